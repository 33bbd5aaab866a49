#include "server/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/sha256.h"

namespace yav::server {

Expected<std::string> createToken(Store& store, const std::string& role) {
  if (role != "agent" && role != "operator") return Error("--role must be agent or operator");
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no randomness for a token");
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string token = "yav_";
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(b64[i]);
    if (c == '=') break;
    token += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  auto stored = store.addToken(role, sha256Hex(token));
  if (!stored) return stored.error();
  return token;
}

Error bootstrapTokens(Store& store, const std::string& origin, Log& log) {
  auto tokens = store.listTokens();
  if (!tokens) return tokens.error();
  if (!tokens->empty()) return {};
  // One block, written at once, so that no other line comes between its
  // lines.
  std::string block;
  for (const char* role : {"operator", "agent"}) {
    auto token = createToken(store, role);
    if (!token) return token.error();
    block += std::string("created an ") + role + " token (shown this once; only its hash is stored):\n  " + *token + "\n";
  }
  block += "log the client in with one of them:\n"
           "  printf '%s' TOKEN | yav --server " + origin + " login --token-stdin\n"
           "more tokens: yav-server token create --role agent|operator\n";
  log.verbatim(block);
  return {};
}

Expected<std::string> listTokensJSON(Store& store) {
  auto tokens = store.listTokens();
  if (!tokens) return tokens.error();
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const Token& t : *tokens) {
    data.push_back({{"id", t.id}, {"role", t.role}, {"fingerprint", t.fingerprint}, {"created_at", formatTime(t.created_at)}});
  }
  return nlohmann::ordered_json{{"data", data}}.dump(2);
}

}  // namespace yav::server
