#pragma once
/// The store's rules that are the same whatever the engine: how its
/// failures read, how an update changes a mailbox, where a list's total
/// comes from and how far a page goes, which messages retention expires,
/// what a delivery adds, when it is refused, and what the email log says of
/// it. The engines keep their own SQL, locking and round trips, where they
/// differ on purpose, and ask these functions for every decision that is
/// not about those.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store/store.h"

namespace yav::server {

// Failures: the texts the API answers with.
inline constexpr char kDomainExists[] = "domain already exists";
inline constexpr char kMailboxExists[] = "mailbox already exists";
inline constexpr char kDomainHasMailboxes[] = "domain has mailboxes; delete them or use cascade";
inline constexpr char kQuotaBelowUsage[] = "quota is below current usage";

/// "WHAT not found" ("domain", "mailbox", "message", "token", "namespace").
Error notFound(std::string_view what);

/// A database whose schema has `version` can be used by this service, which
/// knows the versions up to `newest`; a newer one is an error (it would be
/// misread).
Error schemaReadable(std::int64_t version, std::int64_t newest);

/// What a lookup of one row found, or WHAT not found.
template <class T>
Expected<T> found(Expected<std::optional<T>> row, std::string_view what) {
  if (!row) return row.error();
  if (!*row) return notFound(what);
  return std::move(**row);
}

/// Nothing to return but success; Expected<Done>::error() is the outcome.
struct Done {};

/// An address split at its last '@' into lower-case keys, local part first;
/// nothing without an '@'.
std::optional<std::pair<std::string, std::string>> addressKeys(std::string_view address);

/// A new token of `role` for `hash`, kept in lower case, its fingerprint
/// the hash's first 12 characters.
Token newToken(const std::string& role, const std::string& hash);

/// An entry to append with its ID and time filled in where the caller left
/// them out.
template <class Entry>
Entry stamped(Entry e) {
  if (e.id.empty()) e.id = newUUID();
  if (e.created_at == 0) e.created_at = nowMicros();
  return e;
}

/// Changes the given fields of `n` and keeps the others; a quota below the
/// namespace's usage is a conflict.
Error applyNamespaceUpdate(Namespace& n, const std::optional<std::string>& name, std::optional<Micros> expires_at,
                           std::optional<std::int64_t> quota_bytes);

/// Changes the given fields of `m` and keeps the others; a quota below the
/// mailbox's usage is a conflict. A new local part must have been found
/// free first: only the engine can look.
Error applyMailboxUpdate(Mailbox& m, const std::optional<std::string>& local_part,
                         const std::optional<std::string>& name, std::optional<bool> enabled,
                         std::optional<std::int64_t> quota_bytes);

// Lists.

/// The message list's order, part of the API: newest received_at first,
/// ties by ID descending (the index messages_by_mailbox follows it).
inline constexpr char kMessageListOrder[] = " ORDER BY received_at DESC, id DESC";
/// The logs' order: newest created_at first, ties newest appended first.
inline constexpr char kLogListOrder[] = " ORDER BY created_at DESC, seq DESC";

/// Whether a message list's total is the mailbox's own counter, read in
/// constant time, rather than a count of rows: when no filter but `unread`
/// narrows it.
bool totalFromCounters(const MessageFilter& f);
/// That counter: `unread` with the unread filter, else `messages`.
std::int64_t counterTotal(const MessageFilter& f, std::int64_t messages, std::int64_t unread);

/// LIMIT and OFFSET of a page; a negative one is 0.
struct PageBounds {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};
PageBounds pageOf(std::int64_t limit, std::int64_t offset);

// Retention.

/// Which messages of one mailbox `rules` expire, going through them in the
/// order they were committed, oldest first (never by their times: a clock
/// that stepped back must not make the message just accepted the oldest).
class ExpiryCut {
 public:
  /// `message_count`: the mailbox's messages now.
  ExpiryCut(const Expiry& rules, std::int64_t message_count);
  /// Whether the message at `position` (0 is the oldest) expires. The first
  /// that does not ends a sweep: keep_newest keeps it and every later one,
  /// and a later one was received after it unless a clock stepped back,
  /// which at most delays its expiry by age to a later sweep.
  bool expires(std::int64_t position, Micros received_at) const;

 private:
  std::int64_t excess_;
  Micros received_before_;
};

// Fault plans.

/// The use a take gives of `plan` (a mailbox's steps in order, read under
/// the lock that keeps other takes out): its current step, the first with
/// uses left, when that step is at `stage`, with `remaining` already one
/// less; nothing when the current step is at another stage or none is left.
std::optional<TakenFault> faultToTake(const std::vector<FaultStep>& plan, std::string_view stage);

/// The uses a plan holds (a mailbox's fault_uses): its steps' remaining.
std::int64_t faultUses(const std::vector<FaultStep>& plan);

// Deliveries.

/// Bytes of one copy of the message.
std::int64_t sizeOf(const Delivery& d);

/// What a delivery adds to one mailbox.
struct Added {
  std::int64_t bytes = 0;
  std::int64_t messages = 0;
};
/// What a delivery adds to each of its mailboxes, by lower-case ID; a
/// mailbox named twice gets two copies.
std::map<std::string, Added> addedBy(const Delivery& d);

/// A mailbox as a delivery's check sees it, on the rows the transaction read.
struct BoxState {
  std::int64_t used = 0;
  std::int64_t quota = 0;
  bool accepts = false;  ///< the mailbox and its domain are enabled, its namespace (if any) live
  std::string namespace_id;  ///< "" for none
};

/// Bytes each namespace with a quota may still take, by namespace ID, on
/// the rows the transaction read (and locked, where others could change
/// them); a namespace without a quota is not among them.
using SpaceRoom = std::map<std::string, std::int64_t>;

/// The state of a mailbox read with kRecipientSelect (rows.h).
inline BoxState boxStateOf(const Recipient& r) { return {r.used_bytes, r.quota_bytes, r.accepts, r.namespace_id}; }

/// Whether a delivery that adds `added` may be stored into `boxes` (a
/// mailbox missing from them is gone) with `spaces` left in their
/// namespaces and `room` bytes left under the storage cap for all its
/// copies: a mailbox gone or disabled outranks one that is full, which
/// outranks a full namespace, which outranks the cap.
Refusal refusalOf(const std::map<std::string, Added>& added, const std::map<std::string, BoxState>& boxes,
                  const SpaceRoom& spaces, std::int64_t room);

/// The email log entry of one recipient of a delivery at DATA, logged at
/// `at`: accepted as `message_id`, or deferred with the answer to `refusal`.
EmailLogEntry dataLogEntry(const Delivery& d, const Delivery::To& to, Micros at, Refusal refusal,
                           const std::string& message_id = "");

/// Adds `n` entries of the email log's `outcome` to the overview's counts.
void countOutcome(Overview& o, std::string_view outcome, std::int64_t n);

}  // namespace yav::server
