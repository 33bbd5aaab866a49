/*
 * Keeps a mailbox's fault steps as rows of fault_steps, and the sum of the uses they have left in
 * mailboxes.fault_uses. The entry points lowercase the mailbox ID and read the plan through
 * stepsOf(), which tells a mailbox that is not live from one without steps. faultDue() and
 * takeFaultUse() both let faultToTake() choose the step, but only the second changes rows. A
 * change to the steps' uses ends in setUses(), so that the sum stays true.
 */
#include "server/store/sqlite/faults.h"

#include "base/ascii.h"
#include "server/store/rows.h"
#include "server/store/rules.h"
#include "server/store/sqlite/query.h"
#include "server/store/sqlite/spaces.h"

namespace yav::server::sqlite {
namespace {

/// The steps of a mailbox, if it is live; nothing when it is not.
Expected<std::optional<std::vector<FaultStep>>> stepsOf(Db& db, const std::string& mailbox_id) {
  // The LEFT JOIN keeps a mailbox that has no namespace; live() judges the columns joined as n.
  static const std::string live_query =
      "SELECT 1 FROM mailboxes m LEFT JOIN namespaces n ON n.id = m.namespace_id WHERE m.id = ? AND " + live();
  auto live_box = Stmt::prepare(db, live_query);
  if (!live_box) return live_box.error();
  live_box->bind(mailbox_id);
  auto row = live_box->step();
  if (!row) return row.error();
  // No value means the mailbox is not live; a live one without a plan gives an empty vector.
  if (!*row) return std::optional<std::vector<FaultStep>>();
  auto s = Stmt::prepare(db, sql(kFaultStepSelect, "WHERE s.mailbox_id = ? ORDER BY s.position"));
  if (!s) return s.error();
  s->bind(mailbox_id);
  auto steps = collect<FaultStep>(*s, readFaultStep<Stmt>);
  if (!steps) return steps.error();
  return std::optional<std::vector<FaultStep>>(std::move(*steps));
}

Error setUses(Db& db, const std::string& mailbox_id, std::int64_t uses) {
  auto s = Stmt::prepare(db, "UPDATE mailboxes SET fault_uses = ? WHERE id = ?");
  if (!s) return s.error();
  s->bind(uses).bind(mailbox_id);
  return s->run();
}

}  // namespace

Error replaceFaultPlan(Db& db, const std::string& mailbox_id, const std::vector<FaultStep>& steps) {
  const std::string id = asciiLower(mailbox_id);
  auto old = stepsOf(db, id);
  if (!old) return old.error();
  if (!*old) return notFound("mailbox");
  // The old rows go first: the new steps are numbered from 1 again and would collide on the
  // primary key (mailbox_id, position).
  auto gone = Stmt::prepare(db, "DELETE FROM fault_steps WHERE mailbox_id = ?");
  if (!gone) return gone.error();
  gone->bind(id);
  if (Error e = gone->run()) return e;
  std::int64_t uses = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const FaultStep& f = steps[i];
    auto s = Stmt::prepare(db,
                           "INSERT INTO fault_steps (mailbox_id, position, at, times, remaining, reply, text, "
                           "delay_ms, disconnect, disconnect_after_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return s.error();
    // f.times fills both times and remaining, so a new step starts unused: steps of 2 and 3 times
    // give fault_uses 5.
    s->bind(id)
        .bind(static_cast<std::int64_t>(i + 1))
        .bind(f.at)
        .bind(f.times)
        .bind(f.times)
        .bind(f.reply)
        .bind(f.text)
        .bind(f.delay_ms)
        .bind(f.disconnect)
        .bind(f.disconnect_after_bytes);
    if (Error e = s->run()) return e;
    uses += f.times;
  }
  return setUses(db, id, uses);
}

Expected<std::vector<FaultStep>> faultPlanOf(Db& db, const std::string& mailbox_id) {
  return found(stepsOf(db, asciiLower(mailbox_id)), "mailbox");
}

Expected<bool> faultDue(Db& db, const std::string& mailbox_id, const std::string& stage) {
  auto plan = stepsOf(db, asciiLower(mailbox_id));
  if (!plan) return plan.error();
  // A mailbox that is not live is simply not due, where faultPlanOf() reports it as not found.
  return *plan && faultToTake(**plan, stage).has_value();
}

Expected<std::optional<TakenFault>> takeFaultUse(Db& db, const std::string& mailbox_id, const std::string& stage) {
  const std::string id = asciiLower(mailbox_id);
  auto plan = stepsOf(db, id);
  if (!plan) return plan.error();
  if (!*plan) return std::optional<TakenFault>();
  auto taken = faultToTake(**plan, stage);
  if (!taken) return taken;
  auto s = Stmt::prepare(db, "UPDATE fault_steps SET remaining = remaining - 1 WHERE mailbox_id = ? AND position = ?");
  if (!s) return s.error();
  s->bind(id).bind(static_cast<std::int64_t>(taken->position));
  if (Error e = s->run()) return e;
  // The plan was read before the UPDATE above, so its sum still counts the use just taken: with 1
  // and 3 left, 4 - 1 = 3 is stored.
  if (Error e = setUses(db, id, faultUses(**plan) - 1)) return e;
  return taken;
}

}  // namespace yav::server::sqlite
