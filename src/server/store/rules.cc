/*
 * Holds decisions computed from values the caller has already read, with no SQL or locking of its
 * own. A delivery passes through addedBy(), which sums its copies per mailbox, and refusalOf(),
 * which weighs those sums against mailboxes, namespaces and the storage cap; dataLogEntry() then
 * words the result with answerTo(). The two update functions check before they assign, so an error
 * leaves the object as it was. faultToTake() changes only a copy, and storing the result is left
 * to the caller.
 */
#include "server/store/rules.h"

#include <algorithm>

#include "base/ascii.h"

namespace yav::server {

// Every refusal gets a 4xx code, which in SMTP is a temporary failure, so the sender may try
// again. kGone and kBusy leave the switch for the shared 450 below it.
SmtpAnswer answerTo(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      return {250, "2.0.0", "message accepted"};
    case Refusal::kQuota:
      return {452, "4.2.2", "mailbox full", /*names_recipient=*/true};
    case Refusal::kNamespaceQuota:
      return {452, "4.2.2", "namespace full", /*names_recipient=*/true};
    case Refusal::kStorage:
      return {452, "4.3.1", "insufficient system storage"};
    case Refusal::kGone:
    case Refusal::kBusy:
      break;
  }
  return {450, "4.2.1", "mailbox unavailable", /*names_recipient=*/true};
}

std::string SmtpAnswer::reply(std::string_view recipient) const {
  std::string out(status);
  if (names_recipient && !recipient.empty()) out.append(" <").append(recipient).append(">:");
  return out.append(" ").append(text);
}

Error notFound(std::string_view what) { return Error::notFound(std::string(what) + " not found"); }

Error schemaReadable(std::int64_t version, std::int64_t newest) {
  if (version <= newest) return {};
  return Error("database schema version " + std::to_string(version) + " is newer than this service (" +
               std::to_string(newest) + ")");
}

// The domain cannot contain an '@' but a quoted local part can, hence the search from the end:
// "a@b"@Example.ORG gives "a@b" (quotes kept) and example.org. An empty side is returned as an
// empty key, not as nullopt.
std::optional<std::pair<std::string, std::string>> addressKeys(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(asciiLower(address.substr(0, at)), asciiLower(address.substr(at + 1)));
}

Token newToken(const std::string& role, const std::string& hash) {
  std::string key = asciiLower(hash);
  // Must be copied out before `key` is moved into the token; a hash shorter than 12 characters is
  // taken whole.
  std::string fingerprint = key.substr(0, 12);
  return Token{newUUID(), role, std::move(key), std::move(fingerprint), nowMicros(), "", "write"};
}

Error applyNamespaceUpdate(Namespace& n, const std::optional<std::string>& name, std::optional<Micros> expires_at,
                           std::optional<std::int64_t> quota_bytes) {
  // Tested before the first assignment, so a conflict changes nothing. With 100 bytes used, a
  // quota of 100 passes and 99 is refused.
  if (quota_bytes && *quota_bytes < n.used_bytes) return Error::conflict(kQuotaBelowUsage);
  if (name) n.name = *name;
  if (expires_at) n.expires_at = *expires_at;
  if (quota_bytes) n.quota_bytes = *quota_bytes;
  return {};
}

Error applyMailboxUpdate(Mailbox& m, const std::optional<std::string>& local_part,
                         const std::optional<std::string>& name, std::optional<bool> enabled,
                         std::optional<std::int64_t> quota_bytes) {
  // Compares with the usage loaded in `m`; a row read outside the transaction that saves it could
  // let the quota fall below newer usage.
  if (quota_bytes && *quota_bytes < m.used_bytes) return Error::conflict(kQuotaBelowUsage);
  if (local_part) m.local_part = *local_part;
  if (name) m.name = *name;
  if (enabled) m.enabled = *enabled;
  if (quota_bytes) m.quota_bytes = *quota_bytes;
  return {};
}

// A new filter that narrows the rows must be tested here too, or its lists would report the
// unfiltered total.
bool totalFromCounters(const MessageFilter& f) { return !f.since && f.subject_fold.empty() && f.from_fold.empty(); }

std::int64_t counterTotal(const MessageFilter& f, std::int64_t messages, std::int64_t unread) {
  return f.unread ? unread : messages;
}

// SQLite takes a negative LIMIT as no limit, so a -1 passed through would fetch every row; here it
// becomes an empty page.
PageBounds pageOf(std::int64_t limit, std::int64_t offset) {
  return {std::max<std::int64_t>(limit, 0), std::max<std::int64_t>(offset, 0)};
}

// With keep_newest 100 and 130 messages the excess is 30, so positions 0 to 29 expire. A
// keep_newest of 0 or less turns this rule off. Positions must stay those of the counted list, not
// be renumbered as messages are deleted.
ExpiryCut::ExpiryCut(const Expiry& rules, std::int64_t message_count)
    : excess_(rules.keep_newest > 0 ? std::max<std::int64_t>(0, message_count - rules.keep_newest) : 0),
      received_before_(rules.received_before) {}

// Either rule alone is enough. A received_before_ of 0 turns the age rule off, and a message
// received exactly at the cut stays.
bool ExpiryCut::expires(std::int64_t position, Micros received_at) const {
  return position < excess_ || (received_before_ > 0 && received_at < received_before_);
}

// With remaining 0, 2, 1 the second step is current: it is returned as number 2 of 3 with
// remaining 1. A later step at `stage` does not match until the earlier ones are used up.
std::optional<TakenFault> faultToTake(const std::vector<FaultStep>& plan, std::string_view stage) {
  const auto current = std::find_if(plan.begin(), plan.end(), [](const FaultStep& s) { return s.remaining > 0; });
  if (current == plan.end() || current->at != stage) return std::nullopt;
  TakenFault taken{*current, static_cast<int>(current - plan.begin()) + 1, static_cast<int>(plan.size())};
  --taken.step.remaining;
  return taken;
}

std::int64_t faultUses(const std::vector<FaultStep>& plan) {
  std::int64_t uses = 0;
  for (const FaultStep& s : plan) uses += s.remaining;
  return uses;
}

std::int64_t sizeOf(const Delivery& d) { return d.raw ? static_cast<std::int64_t>(d.raw->size()) : 0; }

// Lower-casing merges spellings of one ID: 10 bytes sent to A, a and b give a 20 bytes in 2
// messages and b 10 bytes in 1.
std::map<std::string, Added> addedBy(const Delivery& d) {
  std::map<std::string, Added> added;
  const std::int64_t size = sizeOf(d);
  for (const auto& to : d.to) {
    Added& a = added[asciiLower(to.mailbox_id)];
    a.bytes += size;
    a.messages += 1;
  }
  return added;
}

Refusal refusalOf(const std::map<std::string, Added>& added, const std::map<std::string, BoxState>& boxes,
                  const SpaceRoom& spaces, std::int64_t room) {
  // A pass of its own, so that a full mailbox early in the map cannot hide a missing one later; it
  // also guarantees that boxes.at() below finds its key.
  for (const auto& [id, add] : added) {
    const auto box = boxes.find(id);
    if (box == boxes.end() || !box->second.accepts) return Refusal::kGone;
  }
  std::int64_t bytes = 0;
  std::map<std::string, std::int64_t> into_space;  // copies of this delivery per namespace
  for (const auto& [id, add] : added) {
    const BoxState& box = boxes.at(id);
    // Filling a mailbox exactly to its quota is allowed; the namespace and storage checks treat
    // their limits the same way.
    if (box.used + add.bytes > box.quota) return Refusal::kQuota;
    if (!box.namespace_id.empty()) into_space[box.namespace_id] += add.bytes;
    bytes += add.bytes;
  }
  // Checked on sums, since two mailboxes adding 60 bytes each would both fit alone into a
  // namespace with 100 left, but not together.
  for (const auto& [space, add] : into_space) {
    const auto left = spaces.find(space);
    if (left != spaces.end() && add > left->second) return Refusal::kNamespaceQuota;
  }
  return bytes > room ? Refusal::kStorage : Refusal::kNone;
}

// The reason is worded without the recipient, whose address is kept in envelope_to. The ID is not
// set here; stamped() can fill it in.
EmailLogEntry dataLogEntry(const Delivery& d, const Delivery::To& to, Micros at, Refusal refusal,
                           const std::string& message_id) {
  const SmtpAnswer answer = answerTo(refusal);
  EmailLogEntry e;
  e.created_at = at;
  e.outcome = refusal == Refusal::kNone ? "accepted" : "deferred";
  e.stage = "data";
  e.smtp_code = answer.code;
  e.reason = answer.reply();
  e.envelope_from = d.envelope_from;
  e.envelope_to = to.envelope_to;
  e.mailbox_id = asciiLower(to.mailbox_id);
  e.message_id = message_id;
  e.size = sizeOf(d);
  e.remote_ip = d.remote_ip;
  e.tls = d.tls;
  return e;
}

// Adds to the counts already there, and an outcome other than these three changes nothing.
void countOutcome(Overview& o, std::string_view outcome, std::int64_t n) {
  if (outcome == "accepted") o.accepted_24h += n;
  if (outcome == "rejected") o.rejected_24h += n;
  if (outcome == "deferred") o.deferred_24h += n;
}

}  // namespace yav::server
