/*
 * Loads a PEM certificate, its chain and its private key, and hands them to OpenSSL one handshake
 * at a time. load and reload both go through readPair, which yields an immutable pair only once
 * all parts are read and match. The current pair is the state shared between threads: reload
 * replaces the pointer and selectCertificate copies it, both under the mutex.
 */
#include "server/tls_credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace yav::server {
namespace {

namespace ssl = boost::asio::ssl;

/// OpenSSL's reason for the last failure, or `fallback` when it kept none.
std::string opensslReason(const char* fallback) {
  // ERR_get_error takes the oldest queued entry, so callers must empty the queue before the
  // operation they want explained.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Owns all three objects. The free functions accept null, so a pair abandoned halfway through
// readPair is released correctly.
struct TlsCredentials::Pair {
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Pair() {
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

TlsCredentials::TlsCredentials(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

TlsCredentials::~TlsCredentials() = default;

Expected<std::shared_ptr<const TlsCredentials::Pair>> TlsCredentials::readPair(const std::string& cert_file,
                                                                              const std::string& key_file) {
  ERR_clear_error();
  auto pair = std::make_shared<Pair>();
  BIO* certs = BIO_new_file(cert_file.c_str(), "r");
  if (certs == nullptr) return Error("--tls-cert " + cert_file + ": cannot be read: " + std::strerror(errno));
  pair->cert = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  if (pair->cert != nullptr) {
    // Reading continues where the leaf ended: a file with a leaf and two intermediates gives a
    // chain of two, and a leaf alone gives an empty stack.
    pair->chain = sk_X509_new_null();
    while (X509* more = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) sk_X509_push(pair->chain, more);
  }
  BIO_free(certs);
  if (pair->cert == nullptr) {
    return Error("--tls-cert " + cert_file + ": no PEM certificate: " + opensslReason("empty file"));
  }
  ERR_clear_error();  // the end of the chain is a "no start line" error
  BIO* key = BIO_new_file(key_file.c_str(), "r");
  if (key == nullptr) return Error("--tls-key " + key_file + ": cannot be read: " + std::strerror(errno));
  pair->key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  if (pair->key == nullptr) {
    return Error("--tls-key " + key_file + ": no PEM private key: " + opensslReason("empty file"));
  }
  if (X509_check_private_key(pair->cert, pair->key) != 1) {
    ERR_clear_error();
    return Error("--tls-key " + key_file + ": not the private key of the certificate in " + cert_file);
  }
  return std::shared_ptr<const Pair>(std::move(pair));
}

Expected<std::shared_ptr<TlsCredentials>> TlsCredentials::load(const std::string& cert_file,
                                                               const std::string& key_file) {
  auto pair = readPair(cert_file, key_file);
  if (!pair) return pair.error();
  // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
  // what makes shared_from_this in context() work.
  std::shared_ptr<TlsCredentials> self(new TlsCredentials(cert_file, key_file));
  // No lock is needed, as no other thread can see the object yet.
  self->current_ = std::move(*pair);
  self->context_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  self->context_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The pair is chosen per handshake rather than set on the context, so
  // that a reload never changes a context that handshakes are using.
  SSL_CTX_set_cert_cb(self->context_->native_handle(), &TlsCredentials::selectCertificate, self.get());
  return self;
}

// Returning 0 makes OpenSSL abort the handshake. The local shared_ptr keeps the pair alive if a
// reload replaces it after the lock is released.
int TlsCredentials::selectCertificate(SSL* ssl, void* arg) {
  auto* self = static_cast<TlsCredentials*>(arg);
  std::shared_ptr<const Pair> pair;
  {
    std::lock_guard lock(self->mu_);
    pair = self->current_;
  }
  // The connection takes its own references to the certificate, chain and
  // key, so a later reload frees nothing it uses.
  return SSL_use_cert_and_key(ssl, pair->cert, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

Error TlsCredentials::reload() {
  // The files are read before locking, so handshakes don't wait for the disk, and a failure
  // returns with current_ untouched.
  auto pair = readPair(cert_file_, key_file_);
  if (!pair) return pair.error();
  std::lock_guard lock(mu_);
  current_ = std::move(*pair);
  return {};
}

}  // namespace yav::server
