#pragma once
/// The namespace operations of the API: creating, reading, changing and
/// ending namespaces, and the tokens scoped to them. The dispatcher (api.cc)
/// has already decided who may call which, and refused a scoped token
/// every namespace but its own; these check the bodies and answer.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "server/http/api.h"
#include "server/store/store.h"

namespace yav::server {

class NamespacesApi {
 public:
  /// `settings` outlives this: the Api's own.
  NamespacesApi(Store& store, const ApiSettings& settings) : store_(store), settings_(settings) {}

  /// Every live namespace, or for a scoped token (`scope` its namespace)
  /// that one alone.
  Expected<ApiResponse> list(const std::string& scope);
  /// POST with {name?, expires_in?, quota_bytes?}: 201 with the namespace
  /// and its first token, shown this once. `resource_id` gets its ID.
  Expected<ApiResponse> create(const nlohmann::json& body, std::string& resource_id);
  Expected<ApiResponse> get(const std::string& id);
  /// PATCH with {name?, expires_in?, quota_bytes?}; expires_in counts from
  /// now.
  Expected<ApiResponse> update(const std::string& id, const nlohmann::json& body);
  /// DELETE: the namespace ends at once; its rows go soon after.
  Expected<ApiResponse> end(const std::string& id);
  Expected<ApiResponse> tokens(const std::string& id);
  /// POST with {access?: "read"|"write"}: 201 {id, access, token}.
  Expected<ApiResponse> addToken(const std::string& id, const nlohmann::json& body);
  Expected<ApiResponse> revokeToken(const std::string& id, const std::string& token_id);

 private:
  /// The namespace `id` names, or "namespace not found" (also for what is
  /// not a UUID).
  Expected<Namespace> find(const std::string& id);
  /// The held requests look again: those of a token or namespace that just
  /// ended end now.
  void wakeHolds();

  Store& store_;
  const ApiSettings& settings_;
};

}  // namespace yav::server
