#include "update/manifest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "update/base64.h"

namespace yav {
namespace {

// Members are visited in document order; a key written twice keeps its first
// position and its last value.
using Json = nlohmann::ordered_json;

Error wrongType(std::string_view what, const Json& value, std::string_view wanted) {
  return Error("json: cannot decode " + std::string(value.type_name()) + " into " +
               std::string(what) + " of type " + std::string(wanted));
}

Expected<Json> parseDocument(std::string_view text) {
  // The reader would skip a byte-order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error("invalid character at offset 0: a byte-order mark is not JSON");
  }
  // The reader takes a NUL byte for the end of its input and would believe
  // a document with anything after it; JSON has no place for one.
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    return Error("invalid character at offset " + std::to_string(at) + ": a NUL byte is not JSON");
  }
  try {
    // Strict: one value, only white space around it, no comments.
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

/// A text field: null leaves it as it was.
Error readString(const Json& value, std::string_view key, std::string& field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return wrongType("field \"" + std::string(key) + "\"", value, "string");
  field = value.get<std::string>();
  return {};
}

/// Calls `on_field(field_name, value)` for every member of `object` whose key
/// names one of `fields` (exactly, or else regardless of letter case), in
/// document order.
template <class F>
Error forEachField(const Json& object, std::initializer_list<std::string_view> fields, F on_field) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    std::string_view matched;
    for (std::string_view f : fields) {
      if (key == f) matched = f;
    }
    if (matched.empty()) {
      for (std::string_view f : fields) {
        if (equalsIgnoreCase(key, f)) matched = f;
      }
    }
    if (matched.empty()) continue;
    if (Error e = on_field(matched, it.value())) return e;
  }
  return {};
}

Error checkTopLevel(const Json& doc, std::string_view what) {
  if (doc.is_null() || doc.is_object()) return {};
  return wrongType(what, doc, "object");
}

Expected<Asset> decodeAsset(const Json& value, const std::string& platform) {
  Asset asset;
  if (value.is_null()) return asset;
  if (!value.is_object()) return wrongType("asset \"" + platform + "\"", value, "object");
  Error e = forEachField(value, {"name", "sha256"}, [&](std::string_view f, const Json& v) {
    return readString(v, f, f == "name" ? asset.Name : asset.SHA256);
  });
  if (e) return e;
  return asset;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

/// Pure Ed25519 (no pre-hash, no context) of `signature` over `message`.
bool verifyEd25519(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // A refused signature leaves reasons on the thread's error queue; they
  // would only confuse a later TLS error report.
  ERR_clear_error();
  return ok;
}

}  // namespace

Expected<SignedManifest> decodeSignedManifest(std::string_view json) {
  auto doc = parseDocument(json);
  if (!doc) return doc.error();
  if (Error e = checkTopLevel(*doc, "release envelope")) return e;
  SignedManifest envelope;
  if (doc->is_null()) return envelope;
  Error e = forEachField(*doc, {"payload", "signature"}, [&](std::string_view f, const Json& v) {
    return readString(v, f, f == "payload" ? envelope.Payload : envelope.Signature);
  });
  if (e) return e;
  return envelope;
}

Expected<Manifest> decodeManifest(std::string_view json) {
  auto doc = parseDocument(json);
  if (!doc) return doc.error();
  if (Error e = checkTopLevel(*doc, "release manifest")) return e;
  Manifest manifest;
  if (doc->is_null()) return manifest;
  Error e = forEachField(*doc, {"version", "release_notes", "assets"},
                         [&](std::string_view f, const Json& v) -> Error {
    if (f == "version") return readString(v, f, manifest.Version);
    if (f == "release_notes") return readString(v, f, manifest.ReleaseNotes);
    if (v.is_null()) return {};
    if (!v.is_object()) return wrongType("field \"assets\"", v, "object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto asset = decodeAsset(it.value(), it.key());
      if (!asset) return asset.error();
      manifest.Assets[it.key()] = std::move(*asset);
    }
    return {};
  });
  if (e) return e;
  return manifest;
}

bool isReleaseVersion(std::string_view text) {
  int runs = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
    if (++runs == 3) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
}

Expected<Manifest> verifyManifest(std::string_view envelope_bytes, std::string_view public_key) {
  auto envelope = decodeSignedManifest(envelope_bytes);
  if (!envelope) return envelope.error();
  auto payload = decodeBase64(envelope->Payload);
  if (!payload) return payload.error();
  auto signature = decodeBase64(envelope->Signature);
  if (!signature) return signature.error();
  auto key = decodeBase64(public_key);
  if (!key || !verifyEd25519(*key, *signature, *payload)) return Error(kSignatureFailed);
  // Only signed bytes are ever read as a manifest.
  auto manifest = decodeManifest(*payload);
  if (!manifest) return manifest.error();
  if (!isReleaseVersion(manifest->Version)) return Error(kInvalidReleaseVersion);
  return manifest;
}

}  // namespace yav
