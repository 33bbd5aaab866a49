#include "server/store/postgres/reaper.h"

#include <string>
#include <vector>

#include "server/store/postgres/query.h"

namespace yav::server::pg {
namespace {

/// The ended namespaces, along namespaces_by_expiry.
const std::string kEnded = "FROM namespaces WHERE expires_at <= " + std::string(kNow);

/// One ended namespace, locked; one that another transaction holds is left
/// to it rather than waited for, so that instances reaping at the same
/// moment take different ones and none holds a lock that all wait on.
const std::string kTakeOne = "SELECT id " + kEnded + " ORDER BY expires_at, id LIMIT 1 FOR UPDATE SKIP LOCKED";

/// Up to $2 messages of namespace $1, each mailbox's counters and the
/// namespace's usage lowered by what was really deleted, in one statement:
/// the number deleted.
constexpr char kDeleteMessages[] =
    "WITH gone AS (DELETE FROM messages WHERE id IN ("
    "  SELECT g.id FROM mailboxes m JOIN messages g ON g.mailbox_id = m.id WHERE m.namespace_id = $1 LIMIT $2) "
    "  RETURNING mailbox_id, size, is_read), "
    "per AS (SELECT mailbox_id, sum(size) AS bytes, count(*) AS messages, "
    "  count(*) FILTER (WHERE NOT is_read) AS unread FROM gone GROUP BY mailbox_id), "
    "boxes AS (UPDATE mailboxes m SET used_bytes = m.used_bytes - per.bytes, "
    "  message_count = m.message_count - per.messages, unread_count = m.unread_count - per.unread "
    "  FROM per WHERE m.id = per.mailbox_id), "
    "space AS (UPDATE namespaces SET used_bytes = used_bytes - (SELECT coalesce(sum(bytes), 0) FROM per) "
    "  WHERE id = $1) "
    "SELECT count(*) FROM gone";

}  // namespace

Expected<Reaped> reapNamespaces(Conn& c, std::int64_t limit) {
  Reaped out;
  // One namespace after another while the bound leaves room, so that a
  // call that deletes fewer rows than `limit` has left nothing it could
  // take.
  while (out.deleted < limit) {
    auto taken = c.exec(kTakeOne);
    if (!taken) return taken.error();
    if (taken->rows() == 0) break;
    const std::string id = taken->text(0, 0);
    const std::int64_t room = limit - out.deleted;
    auto messages = c.exec(kDeleteMessages, Params().text(id).i64(room));
    if (!messages) return messages.error();
    out.deleted += messages->i64(0, 0);
    if (messages->i64(0, 0) == room) break;
    // None left: no delivery adds any to an ended namespace.
    std::vector<Statement> rest;
    for (const char* table : {"mailboxes", "tokens"}) {
      rest.push_back({std::string("DELETE FROM ") + table + " WHERE namespace_id = $1", Params().text(id)});
    }
    rest.push_back({"DELETE FROM namespaces WHERE id = $1", Params().text(id)});
    auto gone = c.pipeline(rest);
    if (!gone) return gone.error();
    for (const Result& r : *gone) out.deleted += r.affected();
  }
  auto waiting = c.exec("SELECT count(*) " + kEnded);
  if (!waiting) return waiting.error();
  out.waiting = waiting->i64(0, 0);
  return out;
}

}  // namespace yav::server::pg
