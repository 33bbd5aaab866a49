/*
 * Builds a self-signed P-256 authority on first use and issues server certificates from it,
 * keeping all keys in memory and writing only the authority's certificate to disk. Both the file
 * path and the server certificates come from the one instance behind ca(), so a client that loads
 * that file can verify those servers, whichever was asked for first. Each certificate takes the
 * same path: newKey, newCert, addExtension, then sign, which must come last because the signature
 * covers the extensions.
 */
#include "support/test_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace yav::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry off OpenSSL's error queue for the message, so call it right after the
// failed operation.
[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test certificate: " + what + ": " + buf);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// For a self-signed certificate, pass it as its own issuer. The public key must already be set,
// since the "hash" key identifier is computed from it.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  // Position -1 appends. X509_add_ext stores a copy, so the extension made here is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

/// An unsigned certificate for `key` named `common_name`, issued by
/// `issuer`, or by itself when `issuer` is null.
CertPtr newCert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // A random serial keeps certificates of the same issuer distinguishable.
  BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Backdated an hour so that clock skew between threads never matters.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-issued, the subject is copied as the issuer, so its CN entry has to be added first.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing");
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

bool isIpLiteral(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

struct Ca {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
  std::string dir;
  std::string file;
  // Process that ran writeFile(); 0 until then.
  pid_t owner = 0;

  Ca() {
    key = newKey();
    cert = newCert(key.get(), "yav test CA", nullptr);
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, here the certificate's own, so that extension
    // must be added before this one.
    addExtension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    sign(cert.get(), key.get());
    pem = certPem(cert.get());
  }

  // Only the process that wrote the file removes it, so a forked child that
  // runs exit handlers leaves the parent's file alone.
  ~Ca() {
    if (!file.empty() && getpid() == owner) {
      // rmdir removes only an empty directory, so the file goes first.
      std::remove(file.c_str());
      rmdir(dir.c_str());
    }
  }

  void writeFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/yav-test-ca-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so templ holds the real directory name afterwards.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("test CA: mkdtemp failed");
    dir = templ;
    file = dir + "/ca.pem";
    owner = getpid();
    std::ofstream out(file, std::ios::binary);
    out << pem;
    if (!out.flush()) throw std::runtime_error("test CA: cannot write " + file);
  }
};

// Constructed on the first call; C++ makes that initialization thread-safe.
Ca& ca() {
  static Ca instance;
  return instance;
}

}  // namespace


const std::string& testCaFile() {
  static std::once_flag once;
  // If writeFile() throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { ca().writeFile(); });
  return ca().file;
}

const std::vector<std::string>& defaultServerNames() {
  static const std::vector<std::string> names = {"localhost", "127.0.0.1", "proxied.test"};
  return names;
}

const TestCertificate& testServerCertificate(const std::vector<std::string>& names) {
  static std::mutex mu;
  static std::map<std::vector<std::string>, TestCertificate> cache;
  // Held while the certificate is made, so concurrent callers with the same names share one
  // result. The order of names is part of the key: the same names reordered give another
  // certificate.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(names);
  if (it != cache.end()) return it->second;

  Ca& authority = ca();
  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), names.empty() ? "yav test server" : names.front(),
                         authority.cert.get());
  std::string san;
  for (const std::string& name : names) {
    if (!san.empty()) san += ",";
    san += (isIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(cert.get(), authority.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), authority.cert.get(), NID_key_usage,
               "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), authority.cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), authority.cert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), authority.cert.get(), NID_authority_key_identifier, "keyid:always");
  // An empty list of names gives a certificate without this extension.
  if (!san.empty()) addExtension(cert.get(), authority.cert.get(), NID_subject_alt_name, san);
  sign(cert.get(), authority.key.get());
  TestCertificate result{certPem(cert.get()), keyPem(key.get())};
  // Map nodes don't move on later insertions, so returned references stay valid.
  return cache.emplace(names, std::move(result)).first->second;
}

}  // namespace yav::test
