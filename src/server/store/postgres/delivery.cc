#include "server/store/postgres/delivery.h"

#include <optional>
#include <set>
#include <utility>

#include "server/common/log_text.h"
#include "server/store/postgres/listener.h"
#include "server/store/postgres/query.h"
#include "server/store/rows.h"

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
const std::string kLockMailboxes =
    sql(recipientSelect(kNow), "WHERE m.id = ANY($1) ORDER BY m.id FOR NO KEY UPDATE OF m");
/// The same without waiting: a row another transaction holds is left out.
const std::string kTryLockMailboxes = kLockMailboxes + " SKIP LOCKED";
/// The namespaces of those mailboxes, locked after them in ID order, the
/// order every delivery locks them in: the room under each one's quota
/// (NULL: none) and whether it is live. A mailbox's namespace never
/// changes, so reading it without the mailbox's lock is exact.
const std::string kLockSpaces =
    "SELECT n.id, n.quota_bytes - n.used_bytes, " + liveNamespace(kNow) +
    " FROM namespaces n WHERE n.id IN (SELECT namespace_id FROM mailboxes WHERE id = ANY($1)) "
    "ORDER BY n.id FOR NO KEY UPDATE OF n";
const std::string kTryLockSpaces = kLockSpaces + " SKIP LOCKED";

/// A mailbox's counters raised by what a delivery stored ($1, bytes $2,
/// messages $3); for one in a namespace ($4), the namespace's usage too, in
/// the same statement.
constexpr char kRaiseMailbox[] =
    "UPDATE mailboxes SET used_bytes = used_bytes + $2, message_count = message_count + $3, "
    "unread_count = unread_count + $3 WHERE id = $1";
const std::string kRaiseInSpace =
    "WITH space AS (UPDATE namespaces SET used_bytes = used_bytes + $2 WHERE id = $4) " + std::string(kRaiseMailbox);

/// Sent before the mailboxes are locked when they are waited for.
const Statement kWaitBriefly{"SET LOCAL lock_timeout = " + std::to_string(kLockWait.count()), {}};
/// The SQLSTATE of a lock waited for in vain.
constexpr char kLockNotAvailable[] = "55P03";

/// A message, its bytes and its log entry, in one statement.
constexpr char kInsertMessage[] =
    "WITH msg AS (INSERT INTO messages (id, mailbox_id, envelope_from, envelope_to, subject, from_header, "
    "subject_fold, from_fold, received_at, size) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)), "
    "raw AS (INSERT INTO message_raw (message_id, raw) VALUES ($1, $11)) "
    "INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, "
    "mailbox_id, message_id, size, remote_ip, tls) "
    "VALUES ($12, $13, $16, $17, $18, $19, $3, $4, $2, $1, $10, $14, $15)";

/// The batch's mailboxes (with their namespaces) and the allotment to pay
/// from, as locked; the mailboxes asked for that were not, or whose
/// namespace was not (held by another transaction, or gone).
struct Locked {
  std::int64_t budget = 0;
  std::map<std::string, BoxState> boxes;
  SpaceRoom spaces;
  std::set<std::string> missing;
};

/// What one transaction of a batch did: its deliveries' results (at their
/// places in the batch) and, of a first pass, the deliveries set aside for
/// their mailboxes and those mailboxes; of a second, whether its wait ran
/// out (then nothing was done).
struct Pass {
  Delivered delivered;
  std::vector<std::size_t> held;
  std::set<std::string> missing;
  bool waited_in_vain = false;
};

/// Every decision of the batch, and the writes that carry them out, all
/// but those of the mailboxes' counters and the allotment.
struct Decided {
  Pass pass;
  std::vector<Statement> writes;
  std::int64_t left = 0;  ///< of the allotment
  std::map<std::string, std::string> space_of;  ///< of each mailbox raised that is in a namespace
};

/// Some deliveries of a batch (`subset`, places in it), and the tries of
/// their transaction. Without `wait`, a mailbox that another transaction
/// holds is skipped and its deliveries set aside, or deferred at once when
/// `held` says it has been held for a while; with it, each mailbox is
/// waited for up to kLockWait.
class Batch {
 public:
  Batch(const std::vector<Delivery>& batch, std::vector<std::size_t> subset, bool wait, HeldMailboxes& held,
        PlainMailboxes& plain, Escrow& escrow, const std::string& instance, Log* log, std::int64_t cap)
      : batch_(batch),
        subset_(std::move(subset)),
        wait_(wait),
        held_(held),
        plain_(plain),
        escrow_(escrow),
        instance_(instance),
        log_(log),
        cap_(cap),
        added_(batch.size()) {
    for (const std::size_t i : subset_) {
      added_[i] = addedBy(batch_[i]);
      for (const auto& [id, add] : added_[i]) {
        mailboxes_.insert(id);
        bytes_ += add.bytes;
      }
    }
  }

  /// The deliveries, committed, paid from this instance's allotment as it
  /// is or (`carve`) after carving one for them; nothing, and the
  /// transaction rolled back, when the allotment as it is falls short.
  /// Carving never falls short: what does not fit under the cap then is
  /// refused.
  Expected<std::optional<Pass>> attempt(Pool& pool, bool carve) const {
    return pool.runOn<std::optional<Pass>>([&](Conn& c, bool& committing) -> Expected<std::optional<Pass>> {
      auto locked = lock(c, carve);
      if (!locked && wait_ && isState(c, kLockNotAvailable)) {
        if (Error e = c.run("ROLLBACK")) return e;
        Pass vain;
        vain.delivered.results.resize(batch_.size());
        vain.waited_in_vain = true;
        return std::optional<Pass>(std::move(vain));
      }
      if (!locked) return locked.error();
      std::optional<Decided> decided;
      if (*locked) decided = decide(**locked, carve);
      if (!decided || (decided->writes.empty() && !carve)) {
        // Short of allotment, or every delivery set aside.
        if (Error e = c.run("ROLLBACK")) return e;
        if (!decided) return std::optional<Pass>();
        return std::optional<Pass>(std::move(decided->pass));
      }
      auto sent = send(c, std::move(*decided), (*locked)->budget, carve, committing);
      if (!sent) return sent.error();
      return std::optional<Pass>(std::move(*sent));
    });
  }

 private:
  /// Begins the transaction and locks the allotment and the mailboxes, in
  /// one round trip when not carving; nothing when there is no allotment
  /// to spend.
  Expected<std::optional<Locked>> lock(Conn& c, bool carve) const {
    Locked locked;
    std::vector<Statement> statements;
    std::size_t own_at = 0;  ///< the allotment's answer, when not carving
    if (carve) {
      auto carved = escrow_.carve(c, opening(), cap_, bytes_);
      if (!carved) return carved.error();
      locked.budget = *carved;
    } else {
      // One round trip: the transaction, this instance's allotment and the
      // rows of the batch's mailboxes, all locked.
      statements = opening();
      own_at = statements.size();
      statements.push_back(escrow_.lockOwn());
    }
    // Mailboxes after allotments: the order every transaction locks in.
    if (wait_) statements.push_back(kWaitBriefly);
    const std::vector<std::string> ids(mailboxes_.begin(), mailboxes_.end());
    statements.push_back({wait_ ? kLockMailboxes : kTryLockMailboxes, Params().textArray(ids)});
    const bool spaces_asked = !plain_.all(mailboxes_);
    if (spaces_asked) statements.push_back({wait_ ? kLockSpaces : kTryLockSpaces, Params().textArray(ids)});
    auto rs = c.pipeline(statements);
    if (!rs) return rs.error();
    if (!carve) {
      const std::optional<std::int64_t> own = Escrow::spendable((*rs)[own_at]);
      if (!own && bytes_ > 0) return std::optional<Locked>();
      locked.budget = own.value_or(0);
    }
    std::map<std::string, bool> live;  // of the namespaces locked
    if (spaces_asked) {
      const Result& spaces = rs->back();
      for (int i = 0; i < spaces.rows(); ++i) {
        live[spaces.text(i, 0)] = spaces.boolean(i, 2);
        if (!spaces.isNull(i, 1)) locked.spaces[spaces.text(i, 0)] = spaces.i64(i, 1);
      }
    }
    const Result& boxes = (*rs)[rs->size() - (spaces_asked ? 2 : 1)];
    std::set<std::string> plain;
    for (int i = 0; i < boxes.rows(); ++i) {
      const Recipient box = readRecipient(Row{boxes, i});
      BoxState state = boxStateOf(box);
      if (box.namespace_id.empty()) {
        plain.insert(box.mailbox_id);
      } else {
        // A mailbox whose namespace another transaction holds waits, as
        // one held itself does.
        const auto space = live.find(box.namespace_id);
        if (space == live.end()) continue;
        state.accepts = state.accepts && space->second;
      }
      locked.boxes[box.mailbox_id] = std::move(state);
    }
    plain_.learn(plain);
    std::set<std::string> free;
    for (const std::string& id : mailboxes_) (locked.boxes.count(id) ? free : locked.missing).insert(id);
    if (!wait_) held_.freed(free);
    return std::optional<Locked>(std::move(locked));
  }

  /// Every decision, on the locked rows, in the order of the batch; nothing
  /// when the allotment falls short and this is no carving.
  std::optional<Decided> decide(Locked locked, bool carve) const {
    Decided out;
    out.pass.delivered.results.resize(batch_.size());
    out.pass.missing = locked.missing;
    out.left = locked.budget;
    const Micros now = nowMicros();
    for (const std::size_t i : subset_) {
      const Delivery& d = batch_[i];
      DeliveryResult& result = out.pass.delivered.results[i];
      // Without waiting, a mailbox not locked may be one another
      // transaction holds: its deliveries wait for the second pass, unless
      // it has been held for a while (a gone one is found gone there).
      bool set_aside = false, busy = false;
      for (const auto& [id, add] : added_[i]) {
        if (!wait_ && locked.missing.count(id)) (held_.isHeld(id) ? busy : set_aside) = true;
      }
      if (set_aside) {
        out.pass.held.push_back(i);
        continue;
      }
      result.refusal = busy ? Refusal::kBusy : refusalOf(added_[i], locked.boxes, locked.spaces, out.left);
      if (result.refusal == Refusal::kStorage && !carve) return std::nullopt;
      if (result.refusal != Refusal::kNone) {
        for (const auto& to : d.to) out.writes.push_back(emailInsert(dataLogEntry(d, to, now, result.refusal)));
        continue;
      }
      Delivered& delivered = out.pass.delivered;
      for (const auto& [id, add] : added_[i]) {
        BoxState& box = locked.boxes[id];
        box.used += add.bytes;
        if (!box.namespace_id.empty()) {
          out.space_of[id] = box.namespace_id;
          // The batch's later deliveries count against it.
          if (const auto room = locked.spaces.find(box.namespace_id); room != locked.spaces.end()) {
            room->second -= add.bytes;
          }
        }
        delivered.raised[id].bytes += add.bytes;
        delivered.raised[id].messages += add.messages;
        out.left -= add.bytes;
        delivered.stored_bytes += add.bytes;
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
  Expected<Pass> send(Conn& c, Decided decided, std::int64_t allotted, bool carve, bool& committing) const {
    std::vector<Statement>& writes = decided.writes;
    std::set<std::string> arrived;
    for (const auto& [id, add] : decided.pass.delivered.raised) {
      const auto space = decided.space_of.find(id);
      Params params = Params().text(id).i64(add.bytes).i64(add.messages);
      if (space == decided.space_of.end()) {
        writes.push_back({kRaiseMailbox, std::move(params)});
      } else {
        writes.push_back({kRaiseInSpace, std::move(params.text(space->second))});
      }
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
    return std::move(decided.pass);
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
  const std::vector<std::size_t> subset_;
  const bool wait_;
  HeldMailboxes& held_;
  PlainMailboxes& plain_;
  Escrow& escrow_;
  const std::string& instance_;
  Log* const log_;
  const std::int64_t cap_;
  /// What each delivery of the subset adds to each of its mailboxes (by
  /// place in the batch); the mailboxes to lock; the bytes of every copy.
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

namespace {

/// The deliveries `subset` of `batch` in one transaction (see Batch).
Expected<Pass> deliverSome(Pool& pool, Escrow& escrow, HeldMailboxes& held, PlainMailboxes& plain,
                           const std::string& instance, Log* log, const std::vector<Delivery>& batch,
                           std::vector<std::size_t> subset, bool wait, std::int64_t cap) {
  const Batch b(batch, std::move(subset), wait, held, plain, escrow, instance, log, cap);
  // On this instance's allotment alone first; only when that falls short,
  // once more after carving, which serialises with other instances.
  if (escrow.heldUnder(cap)) {
    auto spent = b.attempt(pool, false);
    if (!spent) return spent.error();
    if (*spent) return std::move(**spent);
  }
  auto carved = b.attempt(pool, true);
  if (!carved) return carved.error();
  if (!(*carved)->waited_in_vain) escrow.carved(cap);
  return std::move(carved->value());
}

}  // namespace

void HeldMailboxes::held(const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  if (until_.size() + ids.size() > kMost) until_.clear();
  for (const std::string& id : ids) until_[id] = Clock::now() + kBusyFor;
}

bool HeldMailboxes::isHeld(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto u = until_.find(id);
  return u != until_.end() && Clock::now() < u->second;
}

void HeldMailboxes::freed(const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  if (until_.empty()) return;
  for (const std::string& id : ids) until_.erase(id);
}

bool PlainMailboxes::all(const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (!plain_.count(id)) return false;
  }
  return true;
}

void PlainMailboxes::learn(const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  if (plain_.size() + ids.size() > kMost) plain_.clear();
  plain_.insert(ids.begin(), ids.end());
}

Expected<Delivered> deliverBatch(Pool& pool, Escrow& escrow, HeldMailboxes& held, PlainMailboxes& plain,
                                 const std::string& instance, Log* log, const std::vector<Delivery>& batch,
                                 std::int64_t cap) {
  std::vector<std::size_t> all(batch.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto first = deliverSome(pool, escrow, held, plain, instance, log, batch, std::move(all), false, cap);
  if (!first) return first.error();
  Delivered delivered = std::move(first->delivered);
  if (first->held.empty()) return delivered;
  // The deliveries set aside, once the others are committed.
  auto second = deliverSome(pool, escrow, held, plain, instance, log, batch, first->held, true, cap);
  if (!second && first->held.size() == batch.size()) return second.error();
  if (!second || second->waited_in_vain) {
    // Deferred, what the first pass stored staying stored; when the wait
    // ran out, as the log records, and the mailboxes count as held.
    std::vector<Statement> log_entries;
    const Micros now = nowMicros();
    for (const std::size_t i : first->held) {
      delivered.results[i].refusal = Refusal::kBusy;
      for (const auto& to : batch[i].to) {
        log_entries.push_back(emailInsert(dataLogEntry(batch[i], to, now, Refusal::kBusy)));
      }
    }
    if (second) held.held(first->missing);
    // Recorded even when the second pass failed: the senders hear 450, and
    // the email log must say so. A database that is away by now loses the
    // entries, and the log says that instead.
    if (Error e = pool.writeTogether(std::move(log_entries)); e && log) {
      log->failure("store", "email log of deferred deliveries not written: " + logQuote(e.text()));
    }
    return delivered;
  }
  for (const std::size_t i : first->held) delivered.results[i] = std::move(second->delivered.results[i]);
  delivered.stored_bytes += second->delivered.stored_bytes;
  for (const auto& [id, add] : second->delivered.raised) {
    delivered.raised[id].bytes += add.bytes;
    delivered.raised[id].messages += add.messages;
  }
  return delivered;
}

}  // namespace yav::server::pg
