#pragma once
/// A mailbox's fault plan through the API: replacing it, reading what is
/// left of it, clearing it. The dispatcher (api.cc) has already decided who
/// may call which and found the mailbox in the caller's scope; these check
/// the steps and answer.

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "server/http/api.h"
#include "server/store/store.h"

namespace yav::server {

/// The steps of a PUT body ({"steps": [STEP, ...]}), checked: 400 naming
/// the step and what is wrong with it.
Expected<std::vector<FaultStep>> readFaultPlan(const nlohmann::json& body);

class FaultsApi {
 public:
  explicit FaultsApi(Store& store) : store_(store) {}

  /// PUT with steps read by readFaultPlan: replaces the plan (no steps:
  /// clears it); 200 with the plan.
  Expected<ApiResponse> set(const std::string& mailbox_id, const std::vector<FaultStep>& steps);
  /// GET: 200 with the plan as it stands, each step with its uses left.
  Expected<ApiResponse> get(const std::string& mailbox_id);
  /// DELETE: clears the plan; 204.
  Expected<ApiResponse> clear(const std::string& mailbox_id);

 private:
  Store& store_;
};

}  // namespace yav::server
