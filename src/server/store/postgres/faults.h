#pragma once
/// The PostgreSQL engine's fault plans, for every instance sharing the
/// database at once: a take locks its mailbox's steps (only those; no
/// delivery locks them) FOR UPDATE, so that concurrent takes through any
/// instances line up and together give exactly the uses the plan holds,
/// and commits before it answers. A replacement locks them first too, then
/// the mailbox's row, in the order every take does.

#include <optional>
#include <string>
#include <vector>

#include "server/store/postgres/pool.h"
#include "server/store/store.h"

namespace yav::server::pg {

/// See Store::setFaultPlan().
Error replaceFaultPlan(Pool& pool, const std::string& mailbox_id, const std::vector<FaultStep>& steps);

/// See Store::faultPlan().
Expected<std::vector<FaultStep>> faultPlanOf(Pool& pool, const std::string& mailbox_id);

/// See Store::takeFault(); `used_up` is set when the use taken was the
/// plan's last.
Expected<std::optional<TakenFault>> takeFaultUse(Pool& pool, const std::string& mailbox_id, const std::string& stage,
                                                 bool& used_up);

}  // namespace yav::server::pg
