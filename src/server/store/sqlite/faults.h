#pragma once
/// The SQLite engine's fault plans: a mailbox's steps and the uses taken
/// of them. Each function runs on a connection in a transaction its caller
/// chose (the writer's for a change), so that the steps and the mailbox's
/// fault_uses commit together.

#include <optional>
#include <string>
#include <vector>

#include "server/store/sqlite/db.h"
#include "server/store/store.h"

namespace yav::server::sqlite {

/// Replaces the plan of a live mailbox (see Store::setFaultPlan()).
Error replaceFaultPlan(Db& db, const std::string& mailbox_id, const std::vector<FaultStep>& steps);

/// The plan of a live mailbox, used-up steps included.
Expected<std::vector<FaultStep>> faultPlanOf(Db& db, const std::string& mailbox_id);

/// Whether a live mailbox's current step is at `stage`, as far as a read
/// outside the writer's transaction tells: when it is not, a take would
/// give nothing at that moment, and need not wait for the writer.
Expected<bool> faultDue(Db& db, const std::string& mailbox_id, const std::string& stage);

/// Takes one use of a live mailbox's current step when it is at `stage`.
Expected<std::optional<TakenFault>> takeFaultUse(Db& db, const std::string& mailbox_id, const std::string& stage);

}  // namespace yav::server::sqlite
