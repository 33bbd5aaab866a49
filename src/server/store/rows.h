#pragma once
/// The columns both engines select for each of the store's records, and the
/// one reader of each. A reader takes any row with text(col), i64(col),
/// boolean(col) and isNull(col), columns counted from 0 in the order of its
/// SELECT: SQLite's statement is one, PostgreSQL's result is read through a
/// row of it.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/store/store.h"

namespace yav::server {

template <class R>
concept StoreRow = requires(const R& r, int col) {
  { r.text(col) } -> std::convertible_to<std::string>;
  { r.i64(col) } -> std::convertible_to<std::int64_t>;
  { r.boolean(col) } -> std::convertible_to<bool>;
  { r.isNull(col) } -> std::convertible_to<bool>;
};

// Each SELECT ends with a space, for a WHERE or ORDER BY to follow.

/// A SELECT below followed by `rest`.
inline std::string sql(std::string_view select, std::string_view rest) { return std::string(select).append(rest); }

inline constexpr std::string_view kDomainSelect = "SELECT id, name, enabled, created_at FROM domains ";

Domain readDomain(const StoreRow auto& r) { return Domain{r.text(0), r.text(1), r.boolean(2), r.i64(3)}; }

/// The condition that the namespace joined as `n` (LEFT JOIN, so none for a
/// mailbox or token of no namespace) has not ended, `now` being the
/// engine's SQL for the database's clock in microseconds since the epoch.
/// A deletion ends a namespace by setting its expires_at to the moment.
inline std::string liveNamespace(std::string_view now) {
  return std::string("(n.expires_at IS NULL OR n.expires_at > ").append(now).append(")");
}

/// A mailbox with its domain, for the address, and its namespace (joined
/// as `n`, for liveNamespace()).
inline constexpr std::string_view kMailboxSelect =
    "SELECT m.id, m.domain_id, m.local_part, d.name, m.name, m.enabled, m.created_at, m.quota_bytes, "
    "m.used_bytes, m.message_count, coalesce(m.namespace_id, '') FROM mailboxes m "
    "JOIN domains d ON d.id = m.domain_id LEFT JOIN namespaces n ON n.id = m.namespace_id ";

Mailbox readMailbox(const StoreRow auto& r) {
  Mailbox m;
  m.id = r.text(0);
  m.domain_id = r.text(1);
  m.local_part = r.text(2);
  m.address = m.local_part + "@" + r.text(3);
  m.name = r.text(4);
  m.enabled = r.boolean(5);
  m.created_at = r.i64(6);
  m.quota_bytes = r.i64(7);
  m.used_bytes = r.i64(8);
  m.message_count = r.i64(9);
  m.namespace_id = r.text(10);
  return m;
}

inline constexpr std::string_view kMessageSelect =
    "SELECT id, mailbox_id, envelope_from, envelope_to, subject, from_header, received_at, size, is_read, "
    "read_at FROM messages ";
/// The columns alone, for a RETURNING.
inline constexpr std::string_view kMessageColumns =
    kMessageSelect.substr(sizeof("SELECT ") - 1, kMessageSelect.rfind(" FROM ") - (sizeof("SELECT ") - 1));

Message readMessage(const StoreRow auto& r) {
  Message m;
  m.id = r.text(0);
  m.mailbox_id = r.text(1);
  m.envelope_from = r.text(2);
  m.envelope_to = r.text(3);
  m.subject = r.text(4);
  m.from = r.text(5);
  m.received_at = r.i64(6);
  m.size = r.i64(7);
  m.is_read = r.boolean(8);
  if (!r.isNull(9)) m.read_at = r.i64(9);
  return m;
}

/// A token and its namespace (joined as `n`, for liveNamespace()).
inline constexpr std::string_view kTokenSelect =
    "SELECT t.id, t.role, t.hash, t.fingerprint, t.created_at, coalesce(t.namespace_id, ''), t.access "
    "FROM tokens t LEFT JOIN namespaces n ON n.id = t.namespace_id ";

Token readToken(const StoreRow auto& r) {
  return Token{r.text(0), r.text(1), r.text(2), r.text(3), r.i64(4), r.text(5), r.text(6)};
}

/// A namespace with its mailboxes counted (the count along an index).
inline constexpr std::string_view kNamespaceSelect =
    "SELECT n.id, n.name, n.created_at, n.expires_at, n.quota_bytes, n.used_bytes, "
    "(SELECT count(*) FROM mailboxes m WHERE m.namespace_id = n.id) FROM namespaces n ";

Namespace readNamespace(const StoreRow auto& r) {
  Namespace n;
  n.id = r.text(0);
  n.name = r.text(1);
  n.created_at = r.i64(2);
  if (!r.isNull(3)) n.expires_at = r.i64(3);
  if (!r.isNull(4)) n.quota_bytes = r.i64(4);
  n.used_bytes = r.i64(5);
  n.mailbox_count = r.i64(6);
  return n;
}

inline constexpr std::string_view kAuditSelect =
    "SELECT id, created_at, role, token_id, method, path, status, resource_id, user_agent, duration_ms "
    "FROM audit_log ";

AuditEntry readAudit(const StoreRow auto& r) {
  return AuditEntry{r.text(0), r.i64(1),  r.text(2), r.text(3), r.text(4), r.text(5), static_cast<int>(r.i64(6)),
                    r.text(7), r.text(8), r.i64(9)};
}

inline constexpr std::string_view kEmailSelect =
    "SELECT id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, mailbox_id, "
    "message_id, size, remote_ip, tls FROM email_log ";

EmailLogEntry readEmail(const StoreRow auto& r) {
  return EmailLogEntry{r.text(0), r.i64(1),   r.text(2),    r.text(3), static_cast<int>(r.i64(4)),
                       r.text(5), r.text(6),  r.text(7),    r.text(8), r.text(9),
                       r.i64(10), r.text(11), r.boolean(12)};
}

/// What SMTP needs of the mailbox of an address, `now` as for
/// liveNamespace(): a mailbox of an ended namespace does not accept. Whether
/// it has a fault plan comes from the mailbox's own row, so that mail to the
/// others never looks for one.
inline std::string recipientSelect(std::string_view now) {
  return "SELECT m.id, m.enabled AND d.enabled AND " + liveNamespace(now) +
         ", m.quota_bytes, m.used_bytes, coalesce(m.namespace_id, ''), n.quota_bytes - n.used_bytes, n.expires_at, "
         "m.fault_uses > 0 "
         "FROM mailboxes m JOIN domains d ON d.id = m.domain_id LEFT JOIN namespaces n ON n.id = m.namespace_id ";
}

Recipient readRecipient(const StoreRow auto& r) {
  Recipient out{r.text(0), r.boolean(1), r.i64(2), r.i64(3), r.text(4), std::nullopt, std::nullopt, r.boolean(7)};
  if (!r.isNull(5)) out.namespace_room = r.i64(5);
  if (!r.isNull(6)) out.namespace_ends_at = r.i64(6);
  return out;
}

/// A mailbox's fault plan in order (a WHERE on `s.mailbox_id` follows, then
/// an ORDER BY on `s.position`), with each step's place in it.
inline constexpr std::string_view kFaultStepSelect =
    "SELECT s.position, s.at, s.times, s.remaining, s.reply, s.text, s.delay_ms, s.disconnect, "
    "s.disconnect_after_bytes FROM fault_steps s ";

/// The step of a row of kFaultStepSelect; its position is column 0.
FaultStep readFaultStep(const StoreRow auto& r) {
  FaultStep s;
  s.at = r.text(1);
  s.times = r.i64(2);
  s.remaining = r.i64(3);
  s.reply = static_cast<int>(r.i64(4));
  s.text = r.text(5);
  s.delay_ms = r.i64(6);
  s.disconnect = r.boolean(7);
  s.disconnect_after_bytes = r.i64(8);
  return s;
}

/// The installation's usage: the sum of its mailboxes'.
inline constexpr std::string_view kUsedBytes = "SELECT coalesce(sum(used_bytes), 0) FROM mailboxes";

/// The overview's counts of mailboxes, messages, unread messages and bytes.
inline constexpr std::string_view kMailboxTotals =
    "SELECT count(*), coalesce(sum(message_count), 0), coalesce(sum(unread_count), 0), "
    "coalesce(sum(used_bytes), 0) FROM mailboxes";

void readMailboxTotals(const StoreRow auto& r, Overview& o) {
  o.mailboxes = r.i64(0);
  o.messages = r.i64(1);
  o.unread = r.i64(2);
  o.used_bytes = r.i64(3);
}

/// A log's table, the column its `kind` filter compares and the columns
/// its `search` looks in (see LogFilter).
struct LogTable {
  std::string_view table;
  std::string_view select;
  std::string_view kind;
  std::span<const std::string_view> searched;
};
inline constexpr std::string_view kAuditSearched[] = {"path", "resource_id", "user_agent", "token_id", "method"};
inline constexpr LogTable kAuditLog{"audit_log", kAuditSelect, "role", kAuditSearched};
inline constexpr std::string_view kEmailSearched[] = {"envelope_from", "envelope_to", "mailbox_id",
                                                      "message_id",    "remote_ip",   "reason"};
inline constexpr LogTable kEmailLog{"email_log", kEmailSelect, "outcome", kEmailSearched};

}  // namespace yav::server
