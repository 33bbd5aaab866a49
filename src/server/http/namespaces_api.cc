/*
 * Answers the namespace requests: each method checks the body or ID, makes its store calls and
 * turns the result into a JSON answer or an error. Create and update share one body check, so both
 * refuse the same input. Secrets are generated here and only their SHA-256 reaches the store, so
 * the answer that creates a token is the one place its plain text appears. Ending a namespace or
 * revoking a token changes the store first and then wakes held requests, which look at the store
 * again.
 */
#include "server/http/namespaces_api.h"

#include <chrono>
#include <optional>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/sha256.h"
#include "server/http/api_input.h"
#include "server/http/api_json.h"
#include "server/http/token_secret.h"
#include "server/store/rules.h"

namespace yav::server {
namespace {

/// The longest name, in bytes of UTF-8 (the JSON reader refuses text that
/// is not UTF-8).
constexpr std::size_t kMaxNameBytes = 200;
/// The shortest lifetime: less would end a namespace before a run could use
/// its token.
constexpr std::chrono::minutes kMinLifetime{1};

/// The members a namespace's body may change, checked.
struct Changes {
  std::optional<std::string> name;
  std::optional<Micros> expires_at;
  std::optional<std::int64_t> quota_bytes;

  bool empty() const { return !name && !expires_at && !quota_bytes; }
};

// The readers return two layers: the outer fails on a member of the wrong type, the inner is empty
// when the member is absent. Absent members stay unset in the result, which is how update tells
// "leave alone" from a new value.
Expected<Changes> readChanges(const nlohmann::json& body, const ApiSettings& settings) {
  Changes c;
  auto name = stringMember(body, "name");
  if (!name) return name.error();
  auto expires_in = stringMember(body, "expires_in");
  if (!expires_in) return expires_in.error();
  auto quota = integerMember(body, "quota_bytes");
  if (!quota) return quota.error();
  // Counts bytes, not characters: 100 two-byte letters just fit, and one more byte is refused.
  if (*name && (*name)->size() > kMaxNameBytes) return Error::api(400, "name must be at most 200 bytes");
  c.name = *name;
  if (*expires_in) {
    auto d = parseDuration(**expires_in);
    if (!d) return Error::api(400, "expires_in must be a duration such as 90m or 24h");
    // Also catches negative durations: -1h is below the minimum just as 59s is.
    if (*d < kMinLifetime) return Error::api(400, "expires_in must be at least 1m");
    const auto max = settings.namespace_max_lifetime;
    // A maximum of zero means no limit. With 168h, 168h passes and 168h1s is refused.
    if (max.count() > 0 && *d > max) {
      return Error::api(400, "expires_in must be at most " + formatDuration(max) + ", the service's maximum");
    }
    c.expires_at = nowMicros() + std::chrono::duration_cast<std::chrono::microseconds>(*d).count();
  }
  if (*quota) {
    if (**quota < 1) return Error::api(400, "quota_bytes must be at least 1");
    if (Error e = checkQuotaCap(**quota, settings.max_storage_bytes)) return e;
  }
  c.quota_bytes = *quota;
  return c;
}

ApiResponse noContent() { return ApiResponse{204, "", "", {}, {}}; }

}  // namespace

// Lower-cases the ID before the lookup, so an upper-case UUID finds the same namespace.
Expected<Namespace> NamespacesApi::find(const std::string& id) {
  if (!isUUIDv4(id)) return notFound("namespace");
  return store_.findNamespace(asciiLower(id));
}

// Wakes every held request, not just those concerned; each rechecks its own token and mailbox and
// goes on waiting if they still stand.
void NamespacesApi::wakeHolds() {
  if (settings_.arrivals) settings_.arrivals->wakeAll();
}

Expected<ApiResponse> NamespacesApi::list(const std::string& scope) {
  std::vector<Namespace> spaces;
  if (scope.empty()) {
    auto all = store_.listNamespaces();
    if (!all) return all.error();
    spaces = std::move(*all);
  } else {
    auto own = store_.findNamespace(scope);
    if (own) {
      spaces.push_back(std::move(*own));
    } else if (own.error().kind() != ErrorKind::kNotFound) {
      // A scoped namespace that is not found gives an empty list with 200; other store errors are
      // passed on.
      return own.error();
    }
  }
  OrderedJson data = OrderedJson::array();
  for (const Namespace& n : spaces) data.push_back(namespaceJson(n));
  return jsonAnswer(200, OrderedJson{{"data", std::move(data)}});
}

Expected<ApiResponse> NamespacesApi::create(const nlohmann::json& body, std::string& resource_id) {
  auto changes = readChanges(body, settings_);
  if (!changes) return changes.error();
  // With a maximum lifetime every namespace expires, at the latest then.
  std::optional<Micros> expires_at = changes->expires_at;
  // With a maximum of 168h, a body without expires_in expires 168h from now; with a maximum of
  // zero it gets no expiry.
  if (!expires_at && settings_.namespace_max_lifetime.count() > 0) {
    expires_at = nowMicros() + settings_.namespace_max_lifetime.count();
  }
  auto secret = newTokenSecret();
  if (!secret) return secret.error();
  auto made = store_.createNamespace(changes->name.value_or(""), expires_at, changes->quota_bytes, sha256Hex(*secret));
  if (!made) return made.error();
  resource_id = made->space.id;
  OrderedJson j;
  j["namespace"] = namespaceJson(made->space);
  j["token"] = *secret;
  return jsonAnswer(201, j);
}

Expected<ApiResponse> NamespacesApi::get(const std::string& id) {
  auto n = find(id);
  if (!n) return n.error();
  return jsonAnswer(200, namespaceJson(*n));
}

Expected<ApiResponse> NamespacesApi::update(const std::string& id, const nlohmann::json& body) {
  auto changes = readChanges(body, settings_);
  if (!changes) return changes.error();
  // An empty change writes nothing and answers with the current state, or 404 if there is no such
  // namespace.
  if (changes->empty()) return get(id);
  if (!isUUIDv4(id)) return notFound("namespace");
  auto n = store_.updateNamespace(asciiLower(id), changes->name, changes->expires_at, changes->quota_bytes);
  if (!n) return n.error();
  return jsonAnswer(200, namespaceJson(*n));
}

Expected<ApiResponse> NamespacesApi::end(const std::string& id) {
  // Must succeed before the wake below: a request that rechecked earlier would find the namespace
  // still live and go back to waiting.
  if (Error e = store_.endNamespace(id)) return e;
  // Its held requests end now rather than at their deadline, and its rows
  // go soon rather than at the next sweep.
  wakeHolds();
  if (settings_.reap_soon) settings_.reap_soon();
  return noContent();
}

Expected<ApiResponse> NamespacesApi::tokens(const std::string& id) {
  // Looks the namespace up first, so an unknown one answers 404 rather than an empty list.
  auto n = find(id);
  if (!n) return n.error();
  auto tokens = store_.listNamespaceTokens(n->id);
  if (!tokens) return tokens.error();
  OrderedJson data = OrderedJson::array();
  for (const Token& t : *tokens) data.push_back(namespaceTokenJson(t));
  return jsonAnswer(200, OrderedJson{{"data", std::move(data)}});
}

Expected<ApiResponse> NamespacesApi::addToken(const std::string& id, const nlohmann::json& body) {
  auto access = stringMember(body, "access");
  if (!access) return access.error();
  // A body without access gets a write token.
  const std::string want = access->value_or("write");
  if (want != "read" && want != "write") return Error::api(400, "access must be read or write");
  if (!isUUIDv4(id)) return notFound("namespace");
  auto secret = newTokenSecret();
  if (!secret) return secret.error();
  auto t = store_.addNamespaceToken(asciiLower(id), want, sha256Hex(*secret));
  if (!t) return t.error();
  OrderedJson j;
  j["id"] = t->id;
  j["access"] = t->access;
  j["token"] = *secret;
  return jsonAnswer(201, j);
}

Expected<ApiResponse> NamespacesApi::revokeToken(const std::string& id, const std::string& token_id) {
  if (Error e = store_.revokeNamespaceToken(id, token_id)) return e;
  // A request held with the token ends with 401 now.
  wakeHolds();
  return noContent();
}

}  // namespace yav::server
