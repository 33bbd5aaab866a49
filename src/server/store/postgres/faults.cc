#include "server/store/postgres/faults.h"

#include "base/ascii.h"
#include "server/store/postgres/query.h"
#include "server/store/rows.h"
#include "server/store/rules.h"

namespace yav::server::pg {
namespace {

/// Joins a step's mailbox as `m` and its namespace as `n`, for the
/// condition that the mailbox is live.
constexpr char kJoinMailbox[] =
    "JOIN mailboxes m ON m.id = s.mailbox_id LEFT JOIN namespaces n ON n.id = m.namespace_id ";

/// The steps of mailbox $1, if it is live, in order.
const std::string kSteps = sql(kFaultStepSelect, std::string(kJoinMailbox) + "WHERE s.mailbox_id = $1 AND " +
                                                     liveNamespace(kNow) + " ORDER BY s.position");

/// The same, locked: the takes of one mailbox wait for each other here, and
/// each reads what the one before it left (a locked row is read as it was
/// committed last, whatever the statement's snapshot).
const std::string kLockSteps = kSteps + " FOR UPDATE OF s";

/// Mailbox $1, if it is live.
const std::string kLiveMailbox =
    "SELECT 1 FROM mailboxes m LEFT JOIN namespaces n ON n.id = m.namespace_id WHERE m.id = $1 AND " +
    liveNamespace(kNow);

/// A use of step $2 of mailbox $1 taken, the mailbox left with $3 uses.
constexpr char kTakeUse[] =
    "WITH step AS (UPDATE fault_steps SET remaining = remaining - 1 WHERE mailbox_id = $1 AND position = $2) "
    "UPDATE mailboxes SET fault_uses = $3 WHERE id = $1";

std::vector<FaultStep> stepsIn(const Result& r) {
  std::vector<FaultStep> steps;
  steps.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) steps.push_back(readFaultStep(Row{r, i}));
  return steps;
}

}  // namespace

Error replaceFaultPlan(Pool& pool, const std::string& mailbox_id, const std::vector<FaultStep>& steps) {
  if (!storableText(mailbox_id)) return notFound("mailbox");
  const std::string id = asciiLower(mailbox_id);
  std::int64_t uses = 0;
  std::vector<Statement> writes = {{"DELETE FROM fault_steps WHERE mailbox_id = $1", Params().text(id)}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const FaultStep& f = steps[i];
    writes.push_back(
        {"INSERT INTO fault_steps (mailbox_id, position, at, times, remaining, reply, text, delay_ms, "
         "disconnect, disconnect_after_bytes) VALUES ($1, $2, $3, $4, $4, $5, $6, $7, $8, $9)",
         Params()
             .text(id)
             .i64(static_cast<std::int64_t>(i + 1))
             .text(f.at)
             .i64(f.times)
             .i64(f.reply)
             .text(f.text)
             .i64(f.delay_ms)
             .boolean(f.disconnect)
             .i64(f.disconnect_after_bytes)});
    uses += f.times;
  }
  writes.push_back({"COMMIT", {}});
  return pool
      .runOn<Done>([&](Conn& c, bool& committing) -> Expected<Done> {
        // The steps first, as a take locks them, then the mailbox's row, which
        // is also what keeps a concurrent replacement of an empty plan out:
        // its DELETE then sees the rows this one committed.
        auto locked =
            c.pipeline({{"BEGIN", {}},
                        {"SELECT 1 FROM fault_steps WHERE mailbox_id = $1 FOR UPDATE", Params().text(id)},
                        {"UPDATE mailboxes m SET fault_uses = $2 WHERE m.id = $1 AND NOT EXISTS (SELECT 1 FROM "
                         "namespaces n WHERE n.id = m.namespace_id AND NOT " +
                             liveNamespace(kNow) + ")",
                         Params().text(id).i64(uses)}});
        if (!locked) return locked.error();
        if ((*locked)[2].affected() == 0) return notFound("mailbox");
        committing = true;
        auto written = c.pipeline(writes);
        if (!written) return written.error();
        return Done{};
      })
      .error();
}

Expected<std::vector<FaultStep>> faultPlanOf(Pool& pool, const std::string& mailbox_id) {
  if (!storableText(mailbox_id)) return notFound("mailbox");
  const std::string id = asciiLower(mailbox_id);
  return pool.runOn<std::vector<FaultStep>>([&](Conn& c, bool&) -> Expected<std::vector<FaultStep>> {
    // One snapshot, in one round trip: an empty plan of a live mailbox is
    // told from a mailbox that is not there.
    auto r = c.pipeline({{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}},
                         {kLiveMailbox, Params().text(id)},
                         {kSteps, Params().text(id)},
                         {"COMMIT", {}}});
    if (!r) return r.error();
    if ((*r)[1].rows() == 0) return notFound("mailbox");
    return stepsIn((*r)[2]);
  });
}

Expected<std::optional<TakenFault>> takeFaultUse(Pool& pool, const std::string& mailbox_id, const std::string& stage,
                                                 bool& used_up) {
  used_up = false;
  if (!storableText(mailbox_id)) return std::optional<TakenFault>();
  const std::string id = asciiLower(mailbox_id);
  // Most calls find the current step at another stage (a plan for the end
  // of data is asked at RCPT and DATA too): one statement, no lock, says
  // so, and nothing is what a take would give at that moment.
  auto peek = pool.run<std::vector<FaultStep>>(Tx::kNone, [&](Conn& c) -> Expected<std::vector<FaultStep>> {
    auto r = c.exec(kSteps, Params().text(id));
    if (!r) return r.error();
    return stepsIn(*r);
  });
  if (!peek) return peek.error();
  if (!faultToTake(*peek, stage)) return std::optional<TakenFault>();
  return pool.runOn<std::optional<TakenFault>>([&](Conn& c, bool& committing) -> Expected<std::optional<TakenFault>> {
    auto locked = c.pipeline({{"BEGIN", {}}, {kLockSteps, Params().text(id)}});
    if (!locked) return locked.error();
    const std::vector<FaultStep> plan = stepsIn((*locked)[1]);
    auto taken = faultToTake(plan, stage);
    if (!taken) {
      if (Error e = c.run("COMMIT")) return e;
      return taken;
    }
    // Once COMMIT is sent the use may be spent: a connection lost from here
    // on is not tried again, so that no use is taken twice.
    committing = true;
    const std::int64_t left = faultUses(plan) - 1;
    auto written = c.pipeline({{kTakeUse, Params().text(id).i64(taken->position).i64(left)}, {"COMMIT", {}}});
    if (!written) return written.error();
    used_up = left == 0;
    return taken;
  });
}

}  // namespace yav::server::pg
