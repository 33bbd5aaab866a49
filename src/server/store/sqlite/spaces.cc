/*
 * Stores namespaces and their tokens, keeps their byte usage in step with their mailboxes, and
 * removes ended ones piece by piece. Whether a namespace is live is decided in SQL on the
 * database's clock: endNamespace() only moves expires_at, after which lookups no longer find the
 * namespace although its rows remain. reap() later hands each ended namespace what is left of its
 * row budget through reapOne() and deleteMessagesOf(). Message deletions there pass through
 * lowerCounters() and addUsage(), so mailbox counters and namespace usage fall together.
 */
#include "server/store/sqlite/spaces.h"

#include "base/ascii.h"
#include "server/store/rows.h"
#include "server/store/rules.h"
#include "server/store/sqlite/query.h"

namespace yav::server::sqlite {
namespace {

/// The condition that the namespace joined as `n` has ended.
const std::string& ended() {
  // The moment of expiry already counts as ended: with expires_at 1000, a namespace has not ended
  // at 999 and has at 1000. One without expires_at does not end.
  static const std::string condition = "n.expires_at IS NOT NULL AND n.expires_at <= " + std::string(kNow);
  return condition;
}

/// Deletes at most `limit` of a mailbox's messages, oldest first, with its
/// counters and its namespace's usage; the number deleted.
Expected<std::int64_t> deleteMessagesOf(Db& db, const std::string& mailbox_id, std::int64_t limit) {
  // The subquery carries the order and the limit. Its seq > 0 excludes no message but lets SQLite
  // use the partial index messages_by_arrival. RETURNING hands back what the counters need, since
  // the rows cannot be read afterwards.
  auto s = Stmt::prepare(db,
                         "DELETE FROM messages WHERE seq IN (SELECT seq FROM messages WHERE mailbox_id = ? AND "
                         "seq > 0 ORDER BY seq LIMIT ?) RETURNING size, is_read");
  if (!s) return s.error();
  s->bind(mailbox_id).bind(limit);
  std::int64_t deleted = 0, bytes = 0, unread = 0;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) break;
    ++deleted;
    bytes += s->i64(0);
    unread += s->boolean(1) ? 0 : 1;
  }
  if (deleted == 0) return deleted;
  // Deleting messages of 100, 200 and 300 bytes, one of them read, takes off 600 bytes, 3 messages
  // and 2 unread.
  if (Error e = lowerCounters(db, mailbox_id, bytes, deleted, unread)) return e;
  return deleted;
}

/// Deletes at most `budget` rows of one ended namespace, its messages
/// first and its own row last; the number deleted.
Expected<std::int64_t> reapOne(Db& db, const std::string& namespace_id, std::int64_t budget) {
  // Stays below the budget wherever the code goes on, so each later step has room for one row at
  // least. With a budget of 3 and two mailboxes of 2 messages each plus 2 tokens, three calls
  // delete a mailbox with its messages, then the other, then the tokens and the namespace.
  std::int64_t deleted = 0;
  // Each mailbox handled uses up one row or more, so a call never gets past `budget` of them and
  // need not list more.
  auto boxes = Stmt::prepare(db, "SELECT id FROM mailboxes WHERE namespace_id = ? ORDER BY seq LIMIT ?");
  if (!boxes) return boxes.error();
  boxes->bind(namespace_id).bind(budget);
  auto ids = collect<std::string>(*boxes, [](const Stmt& s) { return s.text(0); });
  if (!ids) return ids.error();
  for (const std::string& id : *ids) {
    auto messages = deleteMessagesOf(db, id, budget - deleted);
    if (!messages) return messages.error();
    deleted += *messages;
    if (deleted == budget) return deleted;  // the mailbox may still hold some
    auto box = Stmt::prepare(db, "DELETE FROM mailboxes WHERE id = ?");
    if (!box) return box.error();
    box->bind(id);
    if (Error e = box->run()) return e;
    if (++deleted == budget) return deleted;
  }
  // Fewer mailboxes than the budget: all of them are gone.
  auto tokens = Stmt::prepare(
      db, "DELETE FROM tokens WHERE seq IN (SELECT seq FROM tokens WHERE namespace_id = ? ORDER BY seq LIMIT ?)");
  if (!tokens) return tokens.error();
  tokens->bind(namespace_id).bind(budget - deleted);
  if (Error e = tokens->run()) return e;
  // changes() tells of the latest statement, so it is read before the next DELETE runs.
  deleted += db.changes();
  if (deleted == budget) return deleted;  // more tokens may follow
  // The namespace's row goes last because mailboxes and tokens refer to it without a cascade, and
  // because reap() finds unfinished work through it.
  auto row = Stmt::prepare(db, "DELETE FROM namespaces WHERE id = ?");
  if (!row) return row.error();
  row->bind(namespace_id);
  if (Error e = row->run()) return e;
  return deleted + db.changes();
}

}  // namespace

// The clock is part of the SQL text, so the string can be built once and still be judged at the
// time each statement runs. The query using it must join or name the namespace as n.
const std::string& live() {
  static const std::string condition = liveNamespace(kNow);
  return condition;
}

// `column` becomes part of the SQL text, so it must be a column reference and not a value. It must
// not be qualified with b or n, which inside the subquery mean its own tables.
std::string inLiveMailbox(std::string_view column) {
  return std::string("EXISTS (SELECT 1 FROM mailboxes b LEFT JOIN namespaces n ON n.id = b.namespace_id WHERE b.id = ")
      .append(column)
      .append(" AND ")
      .append(live())
      .append(")");
}

// An empty namespace_id is stored as NULL: the foreign key would look for a namespace with the ID
// "", and tokens_by_namespace would index the row.
Error insertToken(Db& db, const Token& t) {
  auto s = Stmt::prepare(db,
                         "INSERT INTO tokens (id, role, hash, fingerprint, created_at, namespace_id, access) "
                         "VALUES (?, ?, ?, ?, ?, nullif(?, ''), ?)");
  if (!s) return s.error();
  s->bind(t.id).bind(t.role).bind(t.hash).bind(t.fingerprint).bind(t.created_at).bind(t.namespace_id).bind(t.access);
  return s->run();
}

// The other functions here that take a namespace's ID and need it live mostly start with this
// lookup, then use the ID of the row it returns.
Expected<Namespace> namespaceById(Db& db, const std::string& id) {
  static const std::string query = sql(kNamespaceSelect, "WHERE n.id = ? AND " + live());
  auto s = Stmt::prepare(db, query);
  if (!s) return s.error();
  s->bind(asciiLower(id));
  return found(one<Namespace>(*s, readNamespace<Stmt>), "namespace");
}

Expected<NewNamespace> insertNamespace(Db& db, const std::string& name, std::optional<Micros> expires_at,
                                       std::optional<std::int64_t> quota_bytes, const std::string& token_hash) {
  NewNamespace out;
  Namespace& n = out.space;
  n.id = newUUID();
  n.name = name;
  n.created_at = nowMicros();
  n.expires_at = expires_at;
  n.quota_bytes = quota_bytes;
  auto s = Stmt::prepare(db, "INSERT INTO namespaces (id, name, created_at, expires_at, quota_bytes) VALUES (?, ?, ?, ?, ?)");
  if (!s) return s.error();
  s->bind(n.id).bind(n.name).bind(n.created_at).bind(n.expires_at).bind(n.quota_bytes);
  if (Error e = s->run()) return e;
  // The namespace's row is inserted before its token, whose namespace_id refers to it.
  out.token = newToken("agent", token_hash);
  out.token.namespace_id = n.id;
  if (Error e = insertToken(db, out.token)) return e;
  return out;
}

Expected<Namespace> changeNamespace(Db& db, const std::string& id, const std::optional<std::string>& name,
                                    std::optional<Micros> expires_at, std::optional<std::int64_t> quota_bytes) {
  auto n = namespaceById(db, id);
  if (!n) return n;
  // A refused update returns before anything is written. The UPDATE below writes all three fields,
  // those not given with the values just read, so the read and the write belong in one
  // transaction.
  if (Error e = applyNamespaceUpdate(*n, name, expires_at, quota_bytes)) return e;
  auto s = Stmt::prepare(db, "UPDATE namespaces SET name = ?, expires_at = ?, quota_bytes = ? WHERE id = ?");
  if (!s) return s.error();
  s->bind(n->name).bind(n->expires_at).bind(n->quota_bytes).bind(n->id);
  if (Error e = s->run()) return e;
  return n;
}

Error endNamespace(Db& db, const std::string& id) {
  // A live namespace's expires_at is later than now or none, so now is
  // never later than the one it had.
  static const std::string query =
      "UPDATE namespaces AS n SET expires_at = " + std::string(kNow) + " WHERE n.id = ? AND " + live();
  auto s = Stmt::prepare(db, query);
  if (!s) return s.error();
  s->bind(asciiLower(id));
  if (Error e = s->run()) return e;
  // No row changed means the ID is unknown or the namespace had already ended; ending it twice is
  // therefore "not found" the second time.
  return db.changes() == 0 ? notFound("namespace") : Error();
}

Expected<Token> insertNamespaceToken(Db& db, const std::string& namespace_id, const std::string& access,
                                     const std::string& hash) {
  auto n = namespaceById(db, namespace_id);
  if (!n) return n.error();
  Token t = newToken("agent", hash);
  t.namespace_id = n->id;
  t.access = access;
  if (Error e = insertToken(db, t)) return e;
  return t;
}

Expected<std::vector<Token>> namespaceTokens(Db& db, const std::string& namespace_id) {
  // Looked up first so that an unknown or ended namespace is an error, not an empty list.
  auto n = namespaceById(db, namespace_id);
  if (!n) return n.error();
  auto s = Stmt::prepare(db, sql(kTokenSelect, "WHERE t.namespace_id = ? ORDER BY t.seq"));
  if (!s) return s.error();
  s->bind(n->id);
  return collect<Token>(*s, readToken<Stmt>);
}

Error deleteNamespaceToken(Db& db, const std::string& namespace_id, const std::string& token_id) {
  auto n = namespaceById(db, namespace_id);
  if (!n) return n.error();
  // Matching the namespace too keeps a token of another namespace, or of none, from being deleted
  // by its ID alone.
  auto s = Stmt::prepare(db, "DELETE FROM tokens WHERE id = ? AND namespace_id = ?");
  if (!s) return s.error();
  s->bind(asciiLower(token_id)).bind(n->id);
  if (Error e = s->run()) return e;
  return db.changes() == 0 ? notFound("token") : Error();
}

// Does not ask whether the namespace is live, since reaping lowers the usage of ended ones through
// it.
Error addUsage(Db& db, const std::string& namespace_id, std::int64_t bytes) {
  if (namespace_id.empty() || bytes == 0) return {};
  auto s = Stmt::prepare(db, "UPDATE namespaces SET used_bytes = used_bytes + ? WHERE id = ?");
  if (!s) return s.error();
  s->bind(bytes).bind(namespace_id);
  return s->run();
}

Error lowerCounters(Db& db, const std::string& mailbox_id, std::int64_t bytes, std::int64_t messages,
                    std::int64_t unread) {
  auto s = Stmt::prepare(db,
                         "UPDATE mailboxes SET used_bytes = used_bytes - ?, message_count = message_count - ?, "
                         "unread_count = unread_count - ? WHERE id = ? RETURNING coalesce(namespace_id, '')");
  if (!s) return s.error();
  s->bind(bytes).bind(messages).bind(unread).bind(mailbox_id);
  auto row = s->step();
  if (!row) return row.error();
  // Taken before the next step leaves the row. An unknown mailbox gives no row, hence "", and
  // addUsage() then does nothing.
  const std::string space = *row ? s->text(0) : "";
  // The statement is done only once stepped to its end.
  if (*row) {
    auto more = s->step();
    if (!more) return more.error();
  }
  return addUsage(db, space, -bytes);
}

// Must run before the domain is deleted, as the sums come from its mailboxes' rows. If the
// domain's mailboxes hold 100 and 50 bytes in one namespace and 30 in another, the first drops by
// 150 and the second by 30; usage from other domains stays.
Error releaseDomainUsage(Db& db, const std::string& domain_id) {
  auto s = Stmt::prepare(db,
                         "UPDATE namespaces SET used_bytes = used_bytes - (SELECT coalesce(sum(m.used_bytes), 0) "
                         "FROM mailboxes m WHERE m.domain_id = ?1 AND m.namespace_id = namespaces.id) "
                         "WHERE id IN (SELECT namespace_id FROM mailboxes WHERE domain_id = ?1 AND "
                         "namespace_id IS NOT NULL)");
  if (!s) return s.error();
  s->bind(domain_id);
  return s->run();
}

// A limit of 0 or less deletes nothing and only counts the ended namespaces.
Expected<Reaped> reap(Db& db, std::int64_t limit) {
  // Each namespace reaped takes one row of the budget at least.
  static const std::string endedQuery =
      "SELECT n.id FROM namespaces n WHERE " + ended() + " ORDER BY n.seq LIMIT ?";
  static const std::string waitingQuery = "SELECT count(*) FROM namespaces n WHERE " + ended();
  Reaped out;
  if (limit > 0) {
    auto s = Stmt::prepare(db, endedQuery);
    if (!s) return s.error();
    s->bind(limit);
    auto ids = collect<std::string>(*s, [](const Stmt& st) { return st.text(0); });
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
      auto deleted = reapOne(db, id, limit - out.deleted);
      if (!deleted) return deleted.error();
      out.deleted += *deleted;
      if (out.deleted == limit) break;
    }
  }
  // Counted after the deletions, so a namespace reaped only in part is still waiting: 9 rows at 3
  // a call give 1, 1 and then 0.
  auto waiting = scalar(db, waitingQuery);
  if (!waiting) return waiting.error();
  out.waiting = *waiting;
  return out;
}

}  // namespace yav::server::sqlite
