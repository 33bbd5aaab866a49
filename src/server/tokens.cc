/*
 * Creates API tokens and lists the stored ones as JSON. createToken() hands the store only a hash,
 * so the secret it returns can't be read back later. bootstrapTokens() uses it to fill an empty
 * store.
 */
#include "server/tokens.h"

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "server/http/token_secret.h"

namespace yav::server {

Expected<std::string> createToken(Store& store, const std::string& role) {
  // The match is exact, so "Operator" is refused, and this happens before a secret is made.
  if (role != "agent" && role != "operator") return Error("--role must be agent or operator");
  auto token = newTokenSecret();
  if (!token) return token.error();
  auto stored = store.addToken(role, sha256Hex(*token));
  if (!stored) return stored.error();
  return token;
}

Error bootstrapTokens(Store& store, const std::string& origin, Log& log) {
  auto tokens = store.listTokens();
  if (!tokens) return tokens.error();
  // One token of either role is enough to skip this. Once all are revoked the list is empty again,
  // and the next call creates a new pair.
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
  // Starting from an explicit array makes an empty store print [] and not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const Token& t : *tokens) {
    // ordered_json keeps the keys in the order written here.
    nlohmann::ordered_json j = {
        {"id", t.id}, {"role", t.role}, {"fingerprint", t.fingerprint}, {"created_at", formatTime(t.created_at)}};
    // A token of the whole installation is listed as it always was.
    if (!t.namespace_id.empty()) {
      j["namespace_id"] = t.namespace_id;
      j["access"] = t.access;
    }
    data.push_back(std::move(j));
  }
  return nlohmann::ordered_json{{"data", data}}.dump(2);
}

}  // namespace yav::server
