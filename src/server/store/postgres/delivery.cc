#include "server/store/postgres/delivery.h"

#include <optional>
#include <set>
#include <utility>

#include "server/common/log_text.h"
#include "server/store/postgres/listener.h"

namespace yav::server::pg {
namespace {

/// Begins a delivery's transaction. The statement that locks a batch's
/// mailboxes takes an array of IDs, and the server, finding a plan for the
/// array at hand cheaper than one for any array, planned it anew at every
/// call: more work than running it, and a fifth of a small batch's cost.
/// The statements of a delivery are simple; each keeps its one plan.
std::vector<Statement> opening() { return {{"BEGIN", {}}, {"SET LOCAL plan_cache_mode = force_generic_plan", {}}}; }

/// The mailboxes of a batch ($1, a text[]), locked in ID order, the order
/// every delivery locks them in.
constexpr char kLockMailboxes[] =
    "SELECT m.id, m.used_bytes, m.quota_bytes, m.enabled AND d.enabled FROM mailboxes m "
    "JOIN domains d ON d.id = m.domain_id WHERE m.id = ANY($1) ORDER BY m.id FOR NO KEY UPDATE OF m";

/// A message, its bytes and its log entry, in one statement.
constexpr char kInsertMessage[] =
    "WITH msg AS (INSERT INTO messages (id, mailbox_id, envelope_from, envelope_to, subject, from_header, "
    "subject_fold, from_fold, received_at, size) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)), "
    "raw AS (INSERT INTO message_raw (message_id, raw) VALUES ($1, $11)) "
    "INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, "
    "mailbox_id, message_id, size, remote_ip, tls) "
    "VALUES ($12, $13, $16, $17, $18, $19, $3, $4, $2, $1, $10, $14, $15)";

/// The batch's mailboxes and the allotment to pay from, as locked.
struct Locked {
  std::int64_t budget = 0;
  std::map<std::string, BoxState> boxes;
};

/// Every decision of the batch, and the writes that carry them out, all
/// but those of the mailboxes' counters and the allotment.
struct Decided {
  Delivered delivered;
  std::vector<Statement> writes;
  std::int64_t left = 0;  ///< of the allotment
};

/// One batch, and the tries of its transaction.
class Batch {
 public:
  Batch(const std::vector<Delivery>& batch, Escrow& escrow, const std::string& instance, Log* log, std::int64_t cap)
      : batch_(batch), escrow_(escrow), instance_(instance), log_(log), cap_(cap) {
    for (const Delivery& d : batch_) {
      added_.push_back(addedBy(d));
      for (const auto& [id, add] : added_.back()) {
        mailboxes_.insert(id);
        bytes_ += add.bytes;
      }
    }
  }

  /// The batch, committed, paid from this instance's allotment as it is
  /// or (`carve`) after carving one for it; nothing, and the transaction
  /// rolled back, when the allotment as it is falls short. Carving never
  /// falls short: what does not fit under the cap then is refused.
  Expected<std::optional<Delivered>> attempt(Pool& pool, bool carve) const {
    return pool.runOn<std::optional<Delivered>>([&](Conn& c, bool& committing) -> Expected<std::optional<Delivered>> {
      auto locked = lock(c, carve);
      if (!locked) return locked.error();
      std::optional<Decided> decided;
      if (*locked) decided = decide(**locked, carve);
      if (!decided) {
        if (Error e = c.run("ROLLBACK")) return e;
        return std::optional<Delivered>();
      }
      auto sent = send(c, std::move(*decided), (*locked)->budget, carve, committing);
      if (!sent) return sent.error();
      return std::optional<Delivered>(std::move(*sent));
    });
  }

 private:
  /// Begins the transaction and locks the allotment and the mailboxes, in
  /// one round trip when not carving; nothing when there is no allotment
  /// to spend.
  Expected<std::optional<Locked>> lock(Conn& c, bool carve) const {
    Locked locked;
    std::vector<Statement> statements;
    if (carve) {
      auto carved = escrow_.carve(c, opening(), cap_, bytes_);
      if (!carved) return carved.error();
      locked.budget = *carved;
    } else {
      // One round trip: the transaction, this instance's allotment and the
      // rows of the batch's mailboxes, all locked.
      statements = opening();
      statements.push_back(escrow_.lockOwn());
    }
    // Mailboxes after allotments: the order every transaction locks in.
    statements.push_back({kLockMailboxes, Params().textArray({mailboxes_.begin(), mailboxes_.end()})});
    auto rs = c.pipeline(statements);
    if (!rs) return rs.error();
    if (!carve) {
      const std::optional<std::int64_t> own = Escrow::spendable((*rs)[statements.size() - 2]);
      if (!own && bytes_ > 0) return std::optional<Locked>();
      locked.budget = own.value_or(0);
    }
    const Result& boxes = rs->back();
    for (int i = 0; i < boxes.rows(); ++i) {
      locked.boxes[boxes.text(i, 0)] = BoxState{boxes.i64(i, 1), boxes.i64(i, 2), boxes.boolean(i, 3)};
    }
    return std::optional<Locked>(std::move(locked));
  }

  /// Every decision, on the locked rows, in the order of the batch; nothing
  /// when the allotment falls short and this is no carving.
  std::optional<Decided> decide(Locked locked, bool carve) const {
    Decided out;
    out.delivered.results.resize(batch_.size());
    out.left = locked.budget;
    const Micros now = nowMicros();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const Delivery& d = batch_[i];
      DeliveryResult& result = out.delivered.results[i];
      result.refusal = refusalOf(added_[i], locked.boxes, out.left);
      if (result.refusal == Refusal::kStorage && !carve) return std::nullopt;
      if (result.refusal != Refusal::kNone) {
        for (const auto& to : d.to) out.writes.push_back(emailInsert(dataLogEntry(d, to, now, result.refusal)));
        continue;
      }
      for (const auto& [id, add] : added_[i]) {
        locked.boxes[id].used += add.bytes;
        out.delivered.raised[id].bytes += add.bytes;
        out.delivered.raised[id].messages += add.messages;
        out.left -= add.bytes;
        out.delivered.stored_bytes += add.bytes;
      }
      for (const auto& to : d.to) {
        const std::string id = newUUID();
        out.writes.push_back(insertMessage(d, to, id, stamped(dataLogEntry(d, to, now, Refusal::kNone, id))));
        result.message_ids.push_back(id);
      }
      result.stored = true;
    }
    return out;
  }

  /// The writes, the counters, the allotment and COMMIT in one round trip,
  /// and the news right after it.
  Expected<Delivered> send(Conn& c, Decided decided, std::int64_t allotted, bool carve, bool& committing) const {
    std::vector<Statement>& writes = decided.writes;
    std::set<std::string> arrived;
    for (const auto& [id, add] : decided.delivered.raised) {
      writes.push_back(
          {"UPDATE mailboxes SET used_bytes = used_bytes + $2, message_count = message_count + $3, "
           "unread_count = unread_count + $3 WHERE id = $1",
           Params().text(id).i64(add.bytes).i64(add.messages)});
      arrived.insert(id);
    }
    if (carve || decided.left != allotted) writes.push_back(escrow_.keep(decided.left));
    writes.push_back({"COMMIT", {}});
    const std::size_t through_commit = writes.size();
    // The news for other instances goes right after COMMIT, in the same
    // round trip but a transaction of its own: NOTIFY locks one object of
    // the whole database from its commit until that commit is on disk, so
    // inside the delivery's transaction it would hold every instance's
    // deliveries to one WAL flush at a time. Its own transaction writes no
    // WAL and holds the lock for microseconds. What a crash between the two
    // could lose, the listeners' `missed` covers: their connections go with
    // it.
    for (Statement& n : arrivalNotices(instance_, arrived)) writes.push_back(std::move(n));
    committing = true;
    std::size_t answered = 0;
    auto done = c.pipeline(writes, &answered);
    if (!done && answered < through_commit) return done.error();
    if (!done && log_) log_->failure("store", "news of arrivals not sent: " + logQuote(done.error().text()));
    return std::move(decided.delivered);
  }

  static Statement insertMessage(const Delivery& d, const Delivery::To& to, const std::string& id,
                                 const EmailLogEntry& e) {
    const std::string_view raw = d.raw ? std::string_view(*d.raw) : std::string_view();
    return {kInsertMessage, Params()
                                .text(id)
                                .text(e.mailbox_id)
                                .text(d.envelope_from)
                                .text(to.envelope_to)
                                .text(d.subject)
                                .text(d.from)
                                .text(d.subject_fold)
                                .text(d.from_fold)
                                .i64(d.received_at)
                                .i64(e.size)
                                .bytes(raw)
                                .text(e.id)
                                .i64(e.created_at)
                                .text(e.remote_ip)
                                .boolean(e.tls)
                                .text(e.outcome)
                                .text(e.stage)
                                .i64(e.smtp_code)
                                .text(e.reason)};
  }

  const std::vector<Delivery>& batch_;
  Escrow& escrow_;
  const std::string& instance_;
  Log* const log_;
  const std::int64_t cap_;
  /// What each delivery adds to each of its mailboxes; the mailboxes to
  /// lock; the bytes of every copy in the batch.
  std::vector<std::map<std::string, Added>> added_;
  std::set<std::string> mailboxes_;
  std::int64_t bytes_ = 0;
};

}  // namespace

Statement emailInsert(const EmailLogEntry& entry) {
  const EmailLogEntry e = stamped(entry);
  return {
      "INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, "
      "mailbox_id, message_id, size, remote_ip, tls) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      Params()
          .text(e.id)
          .i64(e.created_at)
          .text(e.outcome)
          .text(e.stage)
          .i64(e.smtp_code)
          .text(e.reason)
          .text(e.envelope_from)
          .text(e.envelope_to)
          .text(e.mailbox_id)
          .text(e.message_id)
          .i64(e.size)
          .text(e.remote_ip)
          .boolean(e.tls)};
}

Expected<Delivered> deliverBatch(Pool& pool, Escrow& escrow, const std::string& instance, Log* log,
                                 const std::vector<Delivery>& batch, std::int64_t cap) {
  const Batch b(batch, escrow, instance, log, cap);
  // On this instance's allotment alone first; only when that falls short,
  // once more after carving, which serialises with other instances.
  if (escrow.heldUnder(cap)) {
    auto spent = b.attempt(pool, false);
    if (!spent) return spent.error();
    if (*spent) return std::move(**spent);
  }
  auto carved = b.attempt(pool, true);
  if (!carved) return carved.error();
  escrow.carved(cap);
  return std::move(carved->value());
}

}  // namespace yav::server::pg
