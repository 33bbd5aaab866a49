// The SQLite engine of the store: one process owns the file, so every change
// goes through the one writer (see Connections) and each rule is checked on
// the rows of the writer's own transaction, with no lock of any row.

#include "server/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "server/store/rows.h"
#include "server/store/rules.h"
#include "server/store/sqlite/connections.h"
#include "server/store/sqlite/faults.h"
#include "server/store/sqlite/query.h"
#include "server/store/sqlite/schema.h"
#include "server/store/sqlite/spaces.h"

namespace yav::server {
namespace {

using sqlite::Blob;
using sqlite::collect;
using sqlite::Connections;
using sqlite::Db;
using sqlite::kNow;
using sqlite::live;
using sqlite::one;
using sqlite::scalar;
using sqlite::Stmt;

// The id is folded to lower case before it is bound, so a caller may pass it in any case. The
// lookup runs on the connection it is given: inside a write it reads the row in the same
// transaction as the change that follows, which updateDomain, deleteDomain and createMailbox rely
// on.
Expected<Domain> domainById(Db& db, const std::string& id) {
  auto s = Stmt::prepare(db, sql(kDomainSelect, "WHERE id = ?"));
  if (!s) return s.error();
  s->bind(asciiLower(id));
  return found(one<Domain>(*s, readDomain<Stmt>), "domain");
}

/// A mailbox of no namespace or of a live one: the rest are gone for
/// every caller until they are reaped.
Expected<Mailbox> mailboxById(Db& db, const std::string& id) {
  // The text is built on the first call and kept for the life of the process, so nothing that
  // varies from call to call may go into it. The id is bound instead, and live() brings no value
  // of its own to bind.
  static const std::string query = sql(kMailboxSelect, "WHERE m.id = ? AND " + live());
  auto s = Stmt::prepare(db, query);
  if (!s) return s.error();
  s->bind(asciiLower(id));
  return found(one<Mailbox>(*s, readMailbox<Stmt>), "mailbox");
}

/// What a lookup of a message that found none says: the messages of a
/// mailbox of an ended namespace are gone with their mailbox.
Error messageMissing(Db& db, const std::string& mailbox_id) {
  // The inner join drops mailboxes without a namespace, so they count 0 and the answer names the
  // message. A mailbox id that matches no row counts 0 as well, and is therefore reported as a
  // missing message, not as a missing mailbox.
  static const std::string query =
      "SELECT count(*) FROM mailboxes m JOIN namespaces n ON n.id = m.namespace_id WHERE m.id = ? AND NOT " + live();
  auto ended = scalar(db, query, [&](Stmt& s) { s.bind(asciiLower(mailbox_id)); });
  if (!ended) return ended.error();
  return notFound(*ended > 0 ? "mailbox" : "message");
}

/// A row of a message lookup, or what its absence says.
template <class T>
Expected<T> foundMessage(Db& db, Expected<std::optional<T>> row, const std::string& mailbox_id) {
  // The two layers mean different things: an error is a query that failed and goes out unchanged,
  // while an empty optional is a query that worked and matched nothing. Only the second one costs
  // the extra query of messageMissing.
  if (!row) return row.error();
  if (!*row) return messageMissing(db, mailbox_id);
  return std::move(**row);
}

// Both ids must match, so a message cannot be reached through the id of another mailbox. The
// parameters are numbered because ?2 is used twice, in the comparison and in the condition on the
// namespace, so two binds are enough.
Expected<Message> messageById(Db& db, const std::string& mailbox_id, const std::string& message_id) {
  static const std::string query =
      sql(kMessageSelect, "WHERE id = ?1 AND mailbox_id = ?2 AND " + sqlite::inLiveMailbox("?2"));
  auto s = Stmt::prepare(db, query);
  if (!s) return s.error();
  s->bind(asciiLower(message_id)).bind(asciiLower(mailbox_id));
  return foundMessage(db, one<Message>(*s, readMessage<Stmt>), mailbox_id);
}

// Shared by appendEmailLog and deliverOne, so that the log rows of a delivery are written in the
// transaction that stores or refuses its messages. The values bound are those of the copy made by
// stamped(), and the binds must keep the order of the column list.
Error appendEmail(Db& db, const EmailLogEntry& entry) {
  const EmailLogEntry e = stamped(entry);
  auto s = Stmt::prepare(db,
                         "INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, "
                         "envelope_to, mailbox_id, message_id, size, remote_ip, tls) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return s.error();
  s->bind(e.id)
      .bind(e.created_at)
      .bind(e.outcome)
      .bind(e.stage)
      .bind(e.smtp_code)
      .bind(e.reason)
      .bind(e.envelope_from)
      .bind(e.envelope_to)
      .bind(e.mailbox_id)
      .bind(e.message_id)
      .bind(e.size)
      .bind(e.remote_ip)
      .bind(e.tls);
  return s->run();
}

/// A WHERE clause assembled from optional filters: only fixed fragments
/// enter the SQL, every value is bound (in order).
struct Where {
  // The text and the values grow together: each "?" added to sql needs its value appended at the
  // same moment, or every later value is bound to the wrong place.
  std::string sql;
  std::vector<sqlite::Value> values;
  // It leaves the clause unchanged, so one Where can serve the count and then the page. Parameters
  // that stand after the clause, such as LIMIT and OFFSET, are bound by the caller after this
  // call.
  void bindTo(Stmt& s) const { s.bindAll(values); }
};

/// The WHERE clause shared by the count and the page of a log list.
Where logWhere(const LogFilter& f, const LogTable& log) {
  // "WHERE 1" holds for every row, so each filter can begin with " AND " without knowing whether
  // it is the first. With only `since` set the text becomes "WHERE 1 AND created_at >= ?" with one
  // value; with no filter the whole log matches.
  Where q{"WHERE 1", {}};
  if (f.since) {
    q.sql += " AND created_at >= ?";
    q.values.emplace_back(*f.since);
  }
  // A column name cannot be a bound parameter, so it is taken from the LogTable and put into the
  // text, while the value asked for is bound.
  if (!f.kind.empty()) {
    q.sql.append(" AND ").append(log.kind).append(" = ?");
    q.values.emplace_back(f.kind);
  }
  if (!f.search.empty()) {
    // lower() in SQLite folds ASCII only, the same as asciiLower; instr,
    // not LIKE, so that '%' and '_' are plain characters.
    const std::string needle = asciiLower(f.search);
    q.sql += " AND (";
    bool first = true;
    // The needle is bound once for each column. Two columns a and b give "(instr(lower(a), ?) > 0
    // OR instr(lower(b), ?) > 0)" and two equal values. The parentheses keep the OR from undoing
    // the filters before it, and the list must hold at least one column, as "()" is not valid SQL.
    for (std::string_view col : log.searched) {
      if (!first) q.sql += " OR ";
      first = false;
      q.sql.append("instr(lower(").append(col).append("), ?) > 0");
      q.values.emplace_back(needle);
    }
    q.sql += ")";
  }
  return q;
}

/// The filters of a message list, for its count and its page.
Where messageWhere(const std::string& mailbox_id, const MessageFilter& f) {
  // The mailbox id is compared as given, with no folding here: listMessages passes the id it has
  // just read from the mailbox row. The clause starts with one "?" and one value, and each filter
  // keeps the two in step.
  Where q{"WHERE mailbox_id = ?", {mailbox_id}};
  if (f.since) {
    q.sql += " AND received_at >= ?";
    q.values.emplace_back(*f.since);
  }
  if (f.unread) q.sql += " AND is_read = 0";
  // The needle is not folded here, so it must arrive folded in the same way as the stored column.
  // As with the log search, instr treats '%' and '_' as plain characters.
  if (!f.subject_fold.empty()) {
    q.sql += " AND instr(subject_fold, ?) > 0";
    q.values.emplace_back(f.subject_fold);
  }
  if (!f.from_fold.empty()) {
    q.sql += " AND instr(from_fold, ?) > 0";
    q.values.emplace_back(f.from_fold);
  }
  return q;
}

// Each method hands a callback to db_: `write` for changes, `read` for simple lookups, and
// `snapshot` where several statements have to agree on one state of the file. A callback returns a
// value or an error; Done is the value of one that has nothing to give back, and the final
// .error() turns that result into a plain Error. Checks and the changes that depend on them belong
// in the same write callback.
class SQLiteStore final : public Store {
 public:
  // Takes over a writer that is already open. openSQLiteStore runs prepareFile on it first, so the
  // schema is in place before any method can be called.
  SQLiteStore(std::string path, std::unique_ptr<Db> writer) : db_(std::move(path), std::move(writer)) {}

  Error ping() override { return db_.health(); }

  // openSQLiteStore calls this after ping has succeeded, while it still holds the store by its
  // concrete type.
  void startCheck() { db_.startCheck(); }

  // Tokens.

  Expected<Token> addToken(const std::string& role, const std::string& hash) override {
    return db_.write<Token>([&](Db& db) -> Expected<Token> {
      Token t = newToken(role, hash);
      if (Error e = sqlite::insertToken(db, t)) return e;
      return t;
    });
  }

  Expected<std::vector<Token>> listTokens() override {
    return db_.read<std::vector<Token>>([](Db& db) -> Expected<std::vector<Token>> {
      auto s = Stmt::prepare(db, sql(kTokenSelect, "WHERE " + live() + " ORDER BY t.seq"));
      if (!s) return s.error();
      return collect<Token>(*s, readToken<Stmt>);
    });
  }

  // An unknown hash gives an empty optional and not an error, so the caller can tell a token that
  // does not exist from a store that failed. A token that live() filters out looks the same as an
  // unknown one.
  Expected<std::optional<Token>> findToken(const std::string& hash) override {
    return db_.read<std::optional<Token>>([&](Db& db) -> Expected<std::optional<Token>> {
      static const std::string query = sql(kTokenSelect, "WHERE t.hash = ? AND " + live());
      auto s = Stmt::prepare(db, query);
      if (!s) return s.error();
      s->bind(asciiLower(hash));
      return one<Token>(*s, readToken<Stmt>);
    });
  }

  Error revokeToken(const std::string& id_or_fingerprint) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      // ?1 stands in both comparisons, so a single bind covers the id and the fingerprint. The
      // argument is folded first and may be either of them in any case.
      auto s = Stmt::prepare(db, "DELETE FROM tokens WHERE id = ?1 OR fingerprint = ?1");
      if (!s) return s.error();
      s->bind(asciiLower(id_or_fingerprint));
      if (Error e = s->run()) return e;
      // A DELETE that matches nothing still succeeds, so the number of changed rows is what tells
      // an unknown token from a revoked one. It has to be read before another statement runs on
      // this connection.
      if (db.changes() == 0) return notFound("token");
      return Done{};
    }).error();
  }

  // Namespaces.

  Expected<NewNamespace> createNamespace(const std::string& name, std::optional<Micros> expires_at,
                                         std::optional<std::int64_t> quota_bytes,
                                         const std::string& token_hash) override {
    return db_.write<NewNamespace>(
        [&](Db& db) { return sqlite::insertNamespace(db, name, expires_at, quota_bytes, token_hash); });
  }

  Expected<std::vector<Namespace>> listNamespaces() override {
    return db_.read<std::vector<Namespace>>([](Db& db) -> Expected<std::vector<Namespace>> {
      auto s = Stmt::prepare(db, sql(kNamespaceSelect, "WHERE " + live() + " ORDER BY n.seq"));
      if (!s) return s.error();
      return collect<Namespace>(*s, readNamespace<Stmt>);
    });
  }

  Expected<Namespace> findNamespace(const std::string& id) override {
    return db_.read<Namespace>([&](Db& db) { return sqlite::namespaceById(db, id); });
  }

  Expected<Namespace> updateNamespace(const std::string& id, const std::optional<std::string>& name,
                                      std::optional<Micros> expires_at,
                                      std::optional<std::int64_t> quota_bytes) override {
    return db_.write<Namespace>(
        [&](Db& db) { return sqlite::changeNamespace(db, id, name, expires_at, quota_bytes); });
  }

  Error endNamespace(const std::string& id) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      if (Error e = sqlite::endNamespace(db, id)) return e;
      return Done{};
    }).error();
  }

  Expected<Token> addNamespaceToken(const std::string& namespace_id, const std::string& access,
                                    const std::string& hash) override {
    return db_.write<Token>([&](Db& db) { return sqlite::insertNamespaceToken(db, namespace_id, access, hash); });
  }

  Expected<std::vector<Token>> listNamespaceTokens(const std::string& namespace_id) override {
    return db_.snapshot<std::vector<Token>>([&](Db& db) { return sqlite::namespaceTokens(db, namespace_id); });
  }

  Error revokeNamespaceToken(const std::string& namespace_id, const std::string& token_id) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      if (Error e = sqlite::deleteNamespaceToken(db, namespace_id, token_id)) return e;
      return Done{};
    }).error();
  }

  Expected<Reaped> reapNamespaces(std::int64_t limit) override {
    return db_.write<Reaped>([&](Db& db) { return sqlite::reap(db, limit); });
  }

  // Domains.

  Expected<std::vector<Domain>> listDomains() override {
    return db_.read<std::vector<Domain>>([](Db& db) -> Expected<std::vector<Domain>> {
      auto s = Stmt::prepare(db, sql(kDomainSelect, "ORDER BY seq"));
      if (!s) return s.error();
      return collect<Domain>(*s, readDomain<Stmt>);
    });
  }

  Expected<Domain> createDomain(const std::string& name) override {
    return db_.write<Domain>([&](Db& db) -> Expected<Domain> {
      // The check and the insert share one write, so no other change can take the name between
      // them. A new domain has no row of its own to leave out of the check.
      if (Error e = domainNameFree(db, name, "")) return e;
      Domain d{newUUID(), name, true, nowMicros()};
      auto s =
          Stmt::prepare(db, "INSERT INTO domains (id, name, name_key, enabled, created_at) VALUES (?, ?, ?, ?, ?)");
      if (!s) return s.error();
      // name keeps the spelling it was given and name_key holds its folded form: "Example.org" is
      // stored with the key "example.org". Lookups and the check for duplicates use the key, so
      // the two columns must be written together.
      s->bind(d.id).bind(d.name).bind(asciiLower(d.name)).bind(d.enabled).bind(d.created_at);
      if (Error e = s->run()) return e;
      return d;
    });
  }

  Expected<Domain> findDomain(const std::string& ref) override {
    return db_.read<Domain>([&](Db& db) -> Expected<Domain> {
      // A reference in the form of a version 4 UUID is looked up as an id and nothing else; there
      // is no second try by name when that finds nothing.
      if (isUUIDv4(ref)) return domainById(db, ref);
      auto s = Stmt::prepare(db, sql(kDomainSelect, "WHERE name_key = ?"));
      if (!s) return s.error();
      s->bind(asciiLower(ref));
      return found(one<Domain>(*s, readDomain<Stmt>), "domain");
    });
  }

  Expected<Domain> updateDomain(const std::string& id, const std::optional<std::string>& name,
                                std::optional<bool> enabled) override {
    return db_.write<Domain>([&](Db& db) -> Expected<Domain> {
      // The row is loaded, changed in memory and written back whole, so a field the caller left
      // out keeps its present value. Loading it inside the write keeps another change from
      // slipping in between and being overwritten.
      auto d = domainById(db, id);
      if (!d) return d;
      if (name) {
        // Passing the domain's own id lets a change of case through: "Mail.test" renamed to
        // "mail.test" has the same key, but the only row with that key is the one being renamed.
        if (Error e = domainNameFree(db, *name, d->id)) return e;
        d->name = *name;
      }
      if (enabled) d->enabled = *enabled;
      auto s = Stmt::prepare(db, "UPDATE domains SET name = ?, name_key = ?, enabled = ? WHERE id = ?");
      if (!s) return s.error();
      s->bind(d->name).bind(asciiLower(d->name)).bind(d->enabled).bind(d->id);
      if (Error e = s->run()) return e;
      return d;
    });
  }

  Error deleteDomain(const std::string& id, bool cascade) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      auto d = domainById(db, id);
      if (!d) return d.error();
      // Without `cascade`, one mailbox that callers can still see is enough to refuse the
      // deletion. The LEFT JOIN keeps mailboxes without a namespace in the count, which an inner
      // join would lose.
      if (!cascade) {
        // Mailboxes of ended namespaces are gone already for every caller:
        // they go with the domain.
        static const std::string query =
            "SELECT count(*) FROM mailboxes m LEFT JOIN namespaces n ON n.id = m.namespace_id "
            "WHERE m.domain_id = ? AND " + live();
        auto n = scalar(db, query, [&](Stmt& s) { s.bind(d->id); });
        if (!n) return n.error();
        if (*n > 0) return Error::conflict(kDomainHasMailboxes);
      }
      // This has to come before the DELETE: the mailbox rows, which tell how many bytes each
      // namespace has in this domain, are removed by the cascade.
      if (Error e = sqlite::releaseDomainUsage(db, d->id)) return e;
      // Mailboxes, messages and raw copies follow through ON DELETE CASCADE.
      auto s = Stmt::prepare(db, "DELETE FROM domains WHERE id = ?");
      if (!s) return s.error();
      s->bind(d->id);
      if (Error e = s->run()) return e;
      return Done{};
    }).error();
  }

  // Mailboxes.

  Expected<std::vector<Mailbox>> listMailboxes(const MailboxFilter& filter) override {
    // The lookups of the filters and the list itself see the same state. An unknown domain or
    // namespace is reported as an error, so the caller can tell it from a known one that has no
    // mailboxes.
    return db_.snapshot<std::vector<Mailbox>>([&](Db& db) -> Expected<std::vector<Mailbox>> {
      Where q{"WHERE " + live(), {}};
      if (filter.domain_id) {
        auto d = domainById(db, *filter.domain_id);
        if (!d) return d.error();
        q.sql += " AND m.domain_id = ?";
        q.values.emplace_back(d->id);
      }
      if (filter.namespace_id) {
        auto n = sqlite::namespaceById(db, *filter.namespace_id);
        if (!n) return n.error();
        q.sql += " AND m.namespace_id = ?";
        q.values.emplace_back(n->id);
      }
      auto s = Stmt::prepare(db, sql(kMailboxSelect, q.sql + " ORDER BY m.seq"));
      if (!s) return s.error();
      q.bindTo(*s);
      return collect<Mailbox>(*s, readMailbox<Stmt>);
    });
  }

  Expected<Mailbox> createMailbox(const std::string& domain_id, const std::string& local_part, const std::string& name,
                                  std::int64_t quota_bytes, const std::string& namespace_id) override {
    return db_.write<Mailbox>([&](Db& db) -> Expected<Mailbox> {
      auto d = domainById(db, domain_id);
      if (!d) return d.error();
      // Stays empty when no namespace is asked for, and nullif() in the INSERT then stores NULL.
      // Otherwise it takes the id from the row found, not the caller's spelling, so that joins on
      // namespace_id match.
      std::string space;
      if (!namespace_id.empty()) {
        auto n = sqlite::namespaceById(db, namespace_id);
        if (!n) return n.error();
        space = n->id;
      }
      if (Error e = localPartFree(db, d->id, local_part, "")) return e;
      const std::string id = newUUID();
      auto s = Stmt::prepare(db,
                             "INSERT INTO mailboxes (id, domain_id, local_part, local_key, name, enabled, created_at, "
                             "quota_bytes, namespace_id) VALUES (?, ?, ?, ?, ?, 1, ?, ?, nullif(?, ''))");
      if (!s) return s.error();
      s->bind(id)
          .bind(d->id)
          .bind(local_part)
          .bind(asciiLower(local_part))
          .bind(name)
          .bind(nowMicros())
          .bind(quota_bytes)
          .bind(space);
      if (Error e = s->run()) return e;
      // The row is read back in the same transaction, so the answer carries the counters and the
      // joined columns as the database holds them.
      return mailboxById(db, id);
    });
  }

  Expected<Mailbox> findMailbox(const std::string& ref) override {
    return db_.read<Mailbox>([&](Db& db) -> Expected<Mailbox> {
      if (isUUIDv4(ref)) return mailboxById(db, ref);
      auto keys = addressKeys(ref);
      // Text that cannot be split into a local part and a domain cannot name a mailbox, so it gets
      // the same answer as an address nobody has.
      if (!keys) return notFound("mailbox");
      static const std::string query = sql(kMailboxSelect, "WHERE d.name_key = ? AND m.local_key = ? AND " + live());
      auto s = Stmt::prepare(db, query);
      if (!s) return s.error();
      // The domain key is `second` and the local key is `first`, while the query asks for the
      // domain first; hence the reversed order of the binds.
      s->bind(keys->second).bind(keys->first);
      return found(one<Mailbox>(*s, readMailbox<Stmt>), "mailbox");
    });
  }

  Expected<Mailbox> updateMailbox(const std::string& id, const std::optional<std::string>& local_part,
                                  const std::optional<std::string>& name, std::optional<bool> enabled,
                                  std::optional<std::int64_t> quota_bytes) override {
    return db_.write<Mailbox>([&](Db& db) -> Expected<Mailbox> {
      auto m = mailboxById(db, id);
      if (!m) return m;
      if (local_part) {
        // Checked against the domain the mailbox is in, leaving out the mailbox itself, so that
        // changing only the case of its local part is no conflict.
        if (Error e = localPartFree(db, m->domain_id, *local_part, m->id)) return e;
      }
      // Changes the loaded copy in place and can refuse the new values; nothing has been written
      // at that point. The UPDATE then writes each column from the copy, changed or not.
      if (Error e = applyMailboxUpdate(*m, local_part, name, enabled, quota_bytes)) return e;
      auto s = Stmt::prepare(db,
                             "UPDATE mailboxes SET local_part = ?, local_key = ?, name = ?, enabled = ?, "
                             "quota_bytes = ? WHERE id = ?");
      if (!s) return s.error();
      s->bind(m->local_part)
          .bind(asciiLower(m->local_part))
          .bind(m->name)
          .bind(m->enabled)
          .bind(m->quota_bytes)
          .bind(m->id);
      if (Error e = s->run()) return e;
      return mailboxById(db, m->id);
    });
  }

  Error deleteMailbox(const std::string& id) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      auto m = mailboxById(db, id);
      if (!m) return m.error();
      // The namespace's usage includes the bytes of its mailboxes, so they are given back with the
      // row: a mailbox with used_bytes 5000 lowers it by 5000. The figure was read in this
      // transaction and cannot be out of date.
      if (Error e = sqlite::addUsage(db, m->namespace_id, -m->used_bytes)) return e;
      auto s = Stmt::prepare(db, "DELETE FROM mailboxes WHERE id = ?");
      if (!s) return s.error();
      s->bind(m->id);
      if (Error e = s->run()) return e;
      return Done{};
    }).error();
  }

  // Messages.

  Expected<Page<Message>> listMessages(const std::string& mailbox_id, const MessageFilter& f) override {
    // The counters, the count and the page are read from one snapshot, so the total fits the rows
    // even while mail is being delivered.
    return db_.snapshot<Page<Message>>([&](Db& db) -> Expected<Page<Message>> {
      // A mailbox of an ended namespace is not found, so that a held wait on
      // it ends.
      static const std::string query =
          "SELECT m.id, m.message_count, m.unread_count FROM mailboxes m "
          "LEFT JOIN namespaces n ON n.id = m.namespace_id WHERE m.id = ? AND " + live();
      auto counters = Stmt::prepare(db, query);
      if (!counters) return counters.error();
      counters->bind(asciiLower(mailbox_id));
      auto row = counters->step();
      if (!row) return row.error();
      if (!*row) return notFound("mailbox");
      const Where where = messageWhere(counters->text(0), f);
      Page<Message> page;
      // Where the filter allows it, the total comes from the counters kept on the mailbox row,
      // which saves a count over the messages. This is why each change to messages has to update
      // message_count and unread_count in the same transaction.
      if (totalFromCounters(f)) {
        page.total = counterTotal(f, counters->i64(1), counters->i64(2));
      } else {
        auto n = scalar(db, "SELECT count(*) FROM messages " + where.sql, [&](Stmt& s) { where.bindTo(s); });
        if (!n) return n.error();
        page.total = *n;
      }
      auto s = Stmt::prepare(db, sql(kMessageSelect, where.sql + kMessageListOrder + " LIMIT ? OFFSET ?"));
      if (!s) return s.error();
      where.bindTo(*s);
      const PageBounds bounds = pageOf(f.limit, f.offset);
      // LIMIT and OFFSET follow the clause in the text, so they are bound after its values. Both
      // pass through pageOf and are not taken straight from the filter.
      s->bind(bounds.limit).bind(bounds.offset);
      auto data = collect<Message>(*s, readMessage<Stmt>);
      if (!data) return data.error();
      page.data = std::move(*data);
      return page;
    });
  }

  Expected<Message> findMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return db_.read<Message>([&](Db& db) { return messageById(db, mailbox_id, message_id); });
  }

  Expected<std::string> rawMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return db_.read<std::string>([&](Db& db) -> Expected<std::string> {
      static const std::string query =
          "SELECT r.raw FROM message_raw r JOIN messages m ON m.id = r.message_id "
          "WHERE m.id = ?1 AND m.mailbox_id = ?2 AND " + sqlite::inLiveMailbox("?2");
      auto s = Stmt::prepare(db, query);
      if (!s) return s.error();
      s->bind(asciiLower(message_id)).bind(asciiLower(mailbox_id));
      // The raw copy is in a table of its own, and the inner join needs both rows. When either is
      // absent, the answer is worked out as for messageById, naming the mailbox if its namespace
      // has ended.
      return foundMessage(db, one<std::string>(*s, [](const Stmt& st) { return st.text(0); }), mailbox_id);
    });
  }

  Expected<Message> markRead(const std::string& mailbox_id, const std::string& message_id, bool is_read) override {
    return db_.write<Message>([&](Db& db) -> Expected<Message> {
      auto m = messageById(db, mailbox_id, message_id);
      if (!m) return m;
      // A repeated call with the same state writes nothing. Without this return a second "read"
      // would lower unread_count again for a message that is already counted as read.
      if (m->is_read == is_read) return m;
      std::optional<Micros> read_at;
      // A time of reading that is already recorded is kept. When the message is marked unread,
      // read_at stays empty and the UPDATE clears the column.
      if (is_read) read_at = m->read_at ? *m->read_at : nowMicros();
      auto s = Stmt::prepare(db, "UPDATE messages SET is_read = ?, read_at = ? WHERE id = ?");
      if (!s) return s.error();
      s->bind(is_read).bind(read_at).bind(m->id);
      if (Error e = s->run()) return e;
      // The counter moves with the flag, in the same transaction: with 3 unread messages, marking
      // one read adds -1 and leaves 2, and marking it unread adds 1 and gives 3 again.
      auto c = Stmt::prepare(db, "UPDATE mailboxes SET unread_count = unread_count + ? WHERE id = ?");
      if (!c) return c.error();
      c->bind(std::int64_t{is_read ? -1 : 1}).bind(m->mailbox_id);
      if (Error e = c->run()) return e;
      // The copy loaded above is brought in line with what was written, so the row need not be
      // read a second time.
      m->is_read = is_read;
      m->read_at = read_at;
      return m;
    });
  }

  Error deleteMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      // Loaded before the DELETE because its size and read state are needed afterwards to lower
      // the counters, when the row itself is gone.
      auto m = messageById(db, mailbox_id, message_id);
      if (!m) return m.error();
      auto s = Stmt::prepare(db, "DELETE FROM messages WHERE id = ?");
      if (!s) return s.error();
      s->bind(m->id);
      if (Error e = s->run()) return e;
      // Takes off the message's size, one message, and one unread message only if it had not been
      // read. Leaving this out would keep the bytes charged to the mailbox and make the totals of
      // listMessages wrong.
      if (Error e = sqlite::lowerCounters(db, m->mailbox_id, m->size, 1, m->is_read ? 0 : 1)) return e;
      return Done{};
    }).error();
  }

  Expected<std::int64_t> purgeMailbox(const std::string& mailbox_id) override {
    return db_.write<std::int64_t>([&](Db& db) -> Expected<std::int64_t> {
      auto m = mailboxById(db, mailbox_id);
      if (!m) return m.error();
      auto s = Stmt::prepare(db, "DELETE FROM messages WHERE mailbox_id = ?");
      if (!s) return s.error();
      s->bind(m->id);
      if (Error e = s->run()) return e;
      // Read right after the DELETE, as the UPDATE that follows would replace it with its own
      // count.
      const std::int64_t deleted = db.changes();
      auto c =
          Stmt::prepare(db, "UPDATE mailboxes SET used_bytes = 0, message_count = 0, unread_count = 0 WHERE id = ?");
      if (!c) return c.error();
      c->bind(m->id);
      if (Error e = c->run()) return e;
      // `m` was loaded before the counters were set to 0, so it still holds the bytes that were in
      // use, and these are what the namespace gets back.
      if (Error e = sqlite::addUsage(db, m->namespace_id, -m->used_bytes)) return e;
      return deleted;
    });
  }

  Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                        std::int64_t limit) override {
    return db_.write<std::int64_t>([&](Db& db) -> Expected<std::int64_t> {
      auto m = mailboxById(db, mailbox_id);
      if (!m) return m.error();
      // The cut is made from the number of messages before any is removed. The loop below passes
      // it the position of each message, counted from the oldest, with the time it was received.
      const ExpiryCut cut(rules, m->message_count);
      // In the order they were committed, along messages_by_arrival.
      auto s = Stmt::prepare(db,
                             "SELECT id, size, is_read, received_at FROM messages WHERE mailbox_id = ? AND seq > 0 "
                             "ORDER BY seq LIMIT ?");
      if (!s) return s.error();
      s->bind(m->id).bind(limit);
      std::vector<std::string> doomed;
      std::int64_t bytes = 0, unread = 0;
      for (;;) {
        auto row = s->step();
        if (!row) return row.error();
        // The number collected so far is the position of the current message: the first row is
        // asked about as 0, the second as 1. The loop stops at the first message that is to stay,
        // even if a later one has an earlier received_at, so what is removed is an unbroken run
        // from the oldest, of at most `limit` messages.
        if (!*row || !cut.expires(static_cast<std::int64_t>(doomed.size()), s->i64(3))) break;
        doomed.push_back(s->text(0));
        // The sums are taken while the rows still exist, so the counters can be lowered once for
        // the whole run and not once for each message.
        bytes += s->i64(1);
        unread += s->boolean(2) ? 0 : 1;
      }
      // The deletes start only after the walk has ended: the SELECT is not stepped again, so it
      // does not read from a table that is changing under it.
      for (const std::string& id : doomed) {
        auto d = Stmt::prepare(db, "DELETE FROM messages WHERE id = ?");
        if (!d) return d.error();
        d->bind(id);
        if (Error e = d->run()) return e;
      }
      const auto deleted = static_cast<std::int64_t>(doomed.size());
      // With nothing expired the counters are already right, so the update is skipped.
      if (deleted == 0) return deleted;
      if (Error e = sqlite::lowerCounters(db, m->id, bytes, deleted, unread)) return e;
      return deleted;
    });
  }

  // Fault plans.

  Error setFaultPlan(const std::string& mailbox_id, const std::vector<FaultStep>& steps) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      if (Error e = sqlite::replaceFaultPlan(db, mailbox_id, steps)) return e;
      return Done{};
    }).error();
  }

  Expected<std::vector<FaultStep>> faultPlan(const std::string& mailbox_id) override {
    return db_.snapshot<std::vector<FaultStep>>([&](Db& db) { return sqlite::faultPlanOf(db, mailbox_id); });
  }

  Expected<std::optional<TakenFault>> takeFault(const std::string& mailbox_id, const std::string& stage) override {
    // Most calls find the current step at another stage (a plan for the
    // end of data is asked at RCPT and DATA too): those are answered by a
    // reader, without waiting for the writer's batch.
    auto due = db_.snapshot<bool>([&](Db& db) { return sqlite::faultDue(db, mailbox_id, stage); });
    if (!due) return due.error();
    if (!*due) return std::optional<TakenFault>();
    // The reader's yes does not reserve the step: another call can change the plan before this
    // write gets its turn. The question is therefore put again to the writer, and the result may
    // still be empty.
    return db_.write<std::optional<TakenFault>>([&](Db& db) { return sqlite::takeFaultUse(db, mailbox_id, stage); });
  }

  // SMTP.

  Expected<std::optional<Recipient>> findRecipient(const std::string& address) override {
    return db_.read<std::optional<Recipient>>([&](Db& db) -> Expected<std::optional<Recipient>> {
      auto keys = addressKeys(address);
      // An address that cannot be split is answered like an unknown one, with an empty optional.
      // An error is left to mean that the store itself failed.
      if (!keys) return std::optional<Recipient>();
      // A mailbox of an ended namespace is no recipient at all, as an
      // unknown address.
      static const std::string query =
          sql(recipientSelect(kNow), "WHERE d.name_key = ? AND m.local_key = ? AND " + live());
      auto s = Stmt::prepare(db, query);
      if (!s) return s.error();
      s->bind(keys->second).bind(keys->first);
      return one<Recipient>(*s, readRecipient<Stmt>);
    });
  }

  Expected<std::int64_t> usedBytes() override {
    return db_.read<std::int64_t>([](Db& db) { return scalar(db, kUsedBytes); });
  }

  Expected<std::int64_t> storageRoom(std::int64_t cap) override {
    // One process owns the file: its usage is the truth and cheap to read.
    auto used = usedBytes();
    if (!used) return used.error();
    // The result is negative when more is stored than the cap allows, for instance after the cap
    // was lowered: a cap of 1000 with 1200 in use gives -200.
    return cap - *used;
  }

  Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch,
                                                std::int64_t max_storage_bytes) override {
    // The whole batch is one write, and the results are in the order of the deliveries. A refusal
    // is an ordinary result and the batch goes on; an error from the database ends the batch, and
    // no results are returned for it.
    return db_.write<std::vector<DeliveryResult>>([&](Db& db) -> Expected<std::vector<DeliveryResult>> {
      // The installation's usage, kept current while this batch stores, so
      // that the deliveries of one batch count against each other.
      auto used = scalar(db, kUsedBytes);
      if (!used) return used.error();
      std::int64_t total_used = *used;
      std::vector<DeliveryResult> results;
      results.reserve(batch.size());
      for (const Delivery& d : batch) {
        auto r = deliverOne(db, d, max_storage_bytes - total_used);
        if (!r) return r.error();
        // Each recipient gets a copy of its own, so the size counts once for each. With a cap of
        // 1000 and 400 in use, 200 bytes to two recipients bring the total to 800, and the next
        // delivery has 200 left. A refused delivery adds nothing.
        if (r->stored) total_used += sizeOf(d) * static_cast<std::int64_t>(d.to.size());
        results.push_back(std::move(*r));
      }
      return results;
    });
  }

  // Histories.

  Error appendAudit(const std::vector<AuditEntry>& entries) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      for (const AuditEntry& entry : entries) {
        const AuditEntry e = stamped(entry);
        auto s = Stmt::prepare(db,
                               "INSERT INTO audit_log (id, created_at, role, token_id, method, path, status, "
                               "resource_id, user_agent, duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s) return s.error();
        s->bind(e.id)
            .bind(e.created_at)
            .bind(e.role)
            .bind(e.token_id)
            .bind(e.method)
            .bind(e.path)
            .bind(e.status)
            .bind(e.resource_id)
            .bind(e.user_agent)
            .bind(e.duration_ms);
        if (Error err = s->run()) return err;
      }
      return Done{};
    }).error();
  }

  Error appendEmailLog(const std::vector<EmailLogEntry>& entries) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      for (const EmailLogEntry& e : entries) {
        // The first entry that fails ends the loop with its error, and the entries after it are
        // not tried.
        if (Error err = appendEmail(db, e)) return err;
      }
      return Done{};
    }).error();
  }

  Expected<Page<AuditEntry>> listAudit(const LogFilter& f) override {
    return listLog<AuditEntry>(f, kAuditLog, readAudit<Stmt>);
  }

  Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter& f) override {
    return listLog<EmailLogEntry>(f, kEmailLog, readEmail<Stmt>);
  }

  Error pruneLogs(Micros oldest, std::int64_t max_entries) override {
    return db_.write<Done>([&](Db& db) -> Expected<Done> {
      for (const LogTable* log : {&kAuditLog, &kEmailLog}) {
        // A table name cannot be bound, so it becomes part of the text. It comes from the two
        // constants in the loop and not from a caller.
        const std::string t(log->table);
        auto old = Stmt::prepare(db, "DELETE FROM " + t + " WHERE created_at < ?");
        if (!old) return old.error();
        // The comparison is strict, so an entry made exactly at `oldest` stays.
        old->bind(oldest);
        if (Error e = old->run()) return e;
        // All but the last `max_entries` appended go, whatever their times
        // say: a clock that stepped back must not make the newest go first.
        auto excess = Stmt::prepare(
            db, "DELETE FROM " + t + " WHERE seq <= (SELECT seq FROM " + t + " ORDER BY seq DESC LIMIT 1 OFFSET ?)");
        if (!excess) return excess.error();
        // The subquery skips the newest max_entries rows and returns the next one. With seq 5, 6,
        // 7, 8 and a limit of 2 it returns 6, so 5 and 6 go. With too few rows it returns NULL,
        // the comparison is not true for any row, and nothing goes. A negative limit counts as 0,
        // which empties the table.
        excess->bind(std::max<std::int64_t>(max_entries, 0));
        if (Error e = excess->run()) return e;
      }
      return Done{};
    }).error();
  }

  Expected<Overview> overview(Micros since) override {
    // All the figures come from one snapshot, so the domains, the mailbox totals and the log
    // counts describe the same moment.
    return db_.snapshot<Overview>([&](Db& db) -> Expected<Overview> {
      Overview o;
      auto domains = scalar(db, "SELECT count(*) FROM domains");
      if (!domains) return domains.error();
      o.domains = *domains;
      auto s = Stmt::prepare(db, kMailboxTotals);
      if (!s) return s.error();
      auto row = s->step();
      if (!row) return row.error();
      readMailboxTotals(*s, o);
      auto outcomes =
          Stmt::prepare(db, "SELECT outcome, count(*) FROM email_log WHERE created_at >= ? GROUP BY outcome");
      if (!outcomes) return outcomes.error();
      outcomes->bind(since);
      while (true) {
        auto more = outcomes->step();
        if (!more) return more.error();
        if (!*more) break;
        // There is one row for each outcome found in the period. An outcome with no entry since
        // then has no row, so its figure keeps the value it started with.
        countOutcome(o, outcomes->text(0), outcomes->i64(1));
      }
      return o;
    });
  }

 private:
  /// A conflict when another domain (not `self_id`) has this name in any case.
  static Error domainNameFree(Db& db, const std::string& name, const std::string& self_id) {
    // Compares the stored key with the folded name. `self_id` leaves out the row being renamed.
    // The answer holds only within the write that asked, so the caller must insert or update in
    // that same write.
    auto n = scalar(db, "SELECT count(*) FROM domains WHERE name_key = ? AND id <> ?",
                    [&](Stmt& s) { s.bind(asciiLower(name)).bind(self_id); });
    if (!n) return n.error();
    return *n > 0 ? Error::conflict(kDomainExists) : Error();
  }

  /// A conflict when another mailbox of the domain has this local part in any case.
  static Error localPartFree(Db& db, const std::string& domain_id, const std::string& local_part,
                             const std::string& self_id) {
    // The same local part may exist in another domain, but within one domain it is shared by all
    // namespaces. There is no live() condition, so a mailbox of an ended namespace holds its local
    // part until its row is removed.
    auto n = scalar(db, "SELECT count(*) FROM mailboxes WHERE domain_id = ? AND local_key = ? AND id <> ?",
                    [&](Stmt& s) { s.bind(domain_id).bind(asciiLower(local_part)).bind(self_id); });
    if (!n) return n.error();
    return *n > 0 ? Error::conflict(kMailboxExists) : Error();
  }

  /// One delivery inside the batch's transaction, with `room` bytes left
  /// under the storage cap.
  static Expected<DeliveryResult> deliverOne(Db& db, const Delivery& d, std::int64_t room) {
    // Sums the delivery up by mailbox, so that two recipients with the same mailbox are judged by
    // what they add together. The loops over `added` see each mailbox once, while those over d.to
    // see each recipient.
    const std::map<std::string, Added> added = addedBy(d);
    std::map<std::string, BoxState> boxes;
    // The namespaces' rows as this transaction left them: the batch's
    // earlier deliveries already count in their used_bytes.
    SpaceRoom spaces;
    static const std::string query = sql(recipientSelect(kNow), "WHERE m.id = ?");
    for (const auto& [mailbox_id, add] : added) {
      auto s = Stmt::prepare(db, query);
      if (!s) return s.error();
      s->bind(mailbox_id);
      auto box = one<Recipient>(*s, readRecipient<Stmt>);
      if (!box) return box.error();
      // A mailbox that is gone since the recipient was accepted is left out of `boxes` and is no
      // error here. refusalOf receives both maps and can tell which ones are absent.
      if (!*box) continue;
      boxes[mailbox_id] = boxStateOf(**box);
      // Keyed by namespace, so several mailboxes of one namespace share a single entry and draw on
      // the same room.
      if ((*box)->namespace_room) spaces[(*box)->namespace_id] = *(*box)->namespace_room;
    }
    DeliveryResult result;
    // One verdict for the whole delivery, reached before anything is stored: either every
    // recipient gets the message or none does.
    result.refusal = refusalOf(added, boxes, spaces, room);
    // Taken once, so that the log entries of all recipients of this delivery carry the same time.
    const Micros now = nowMicros();
    if (result.refusal != Refusal::kNone) {
      // A refusal is logged once for each recipient. Returning a result and not an error lets the
      // remaining deliveries of the batch go on.
      for (const auto& to : d.to) {
        if (Error e = appendEmail(db, dataLogEntry(d, to, now, result.refusal))) return e;
      }
      return result;
    }

    const std::int64_t size = sizeOf(d);
    // A view and not a copy: the bytes belong to the delivery, which outlives the statements
    // below. A delivery without raw data is stored with an empty copy.
    const std::string_view raw = d.raw ? std::string_view(*d.raw) : std::string_view();
    for (const auto& to : d.to) {
      // Each recipient gets a separate message with its own id and raw copy, so marking or
      // deleting one leaves the others as they are.
      const std::string id = newUUID();
      const std::string mailbox_id = asciiLower(to.mailbox_id);
      auto m = Stmt::prepare(db,
                             "INSERT INTO messages (id, mailbox_id, envelope_from, envelope_to, subject, from_header, "
                             "subject_fold, from_fold, received_at, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!m) return m.error();
      m->bind(id)
          .bind(mailbox_id)
          .bind(d.envelope_from)
          .bind(to.envelope_to)
          .bind(d.subject)
          .bind(d.from)
          .bind(d.subject_fold)
          .bind(d.from_fold)
          .bind(d.received_at)
          .bind(size);
      if (Error e = m->run()) return e;
      // This comes after the message row because it refers to that row by its id, and it goes away
      // with it when the message is deleted.
      auto r = Stmt::prepare(db, "INSERT INTO message_raw (message_id, raw) VALUES (?, ?)");
      if (!r) return r.error();
      r->bind(id).bind(Blob{raw});
      if (Error e = r->run()) return e;
      // Done once for each recipient, so a mailbox named twice counts two messages and twice the
      // size. New messages start unread, so both counters rise together.
      auto c = Stmt::prepare(db,
                             "UPDATE mailboxes SET used_bytes = used_bytes + ?, message_count = message_count + 1, "
                             "unread_count = unread_count + 1 WHERE id = ?");
      if (!c) return c.error();
      c->bind(size).bind(mailbox_id);
      if (Error e = c->run()) return e;
      if (Error e = appendEmail(db, dataLogEntry(d, to, now, Refusal::kNone, id))) return e;
      result.message_ids.push_back(id);
    }
    // The namespace is charged once for each mailbox with its summed bytes. That sum must equal
    // what the loop above added to used_bytes, because deleteMailbox and purgeMailbox later give
    // back used_bytes. boxes.at() throws on an absent key, so refusalOf must have refused a
    // delivery with a mailbox that was not found.
    for (const auto& [mailbox_id, add] : added) {
      if (Error e = sqlite::addUsage(db, boxes.at(mailbox_id).namespace_id, add.bytes)) return e;
    }
    result.stored = true;
    return result;
  }

  // Both logs share this method: the LogTable names the table, its SELECT and the searched
  // columns, and readRow turns a row into T. T has to fit the log's SELECT, which the compiler
  // cannot check.
  template <class T>
  Expected<Page<T>> listLog(const LogFilter& f, const LogTable& log, T (*readRow)(const Stmt&)) {
    const Where where = logWhere(f, log);
    return db_.snapshot<Page<T>>([&](Db& db) -> Expected<Page<T>> {
      // The count and the page use the same clause and the same values, so the total is the number
      // of rows that paging through the list would give.
      auto bind = [&](Stmt& s) { where.bindTo(s); };
      Page<T> p;
      auto n = scalar(db, "SELECT count(*) FROM " + std::string(log.table) + " " + where.sql, bind);
      if (!n) return n.error();
      p.total = *n;
      auto s = Stmt::prepare(db, sql(log.select, where.sql + kLogListOrder + " LIMIT ? OFFSET ?"));
      if (!s) return s.error();
      bind(*s);
      const PageBounds bounds = pageOf(f.limit, f.offset);
      s->bind(bounds.limit).bind(bounds.offset);
      auto data = collect<T>(*s, readRow);
      if (!data) return data.error();
      p.data = std::move(*data);
      return p;
    });
  }

  // The only member of the store. No rows or counters are kept in memory beside it, so each answer
  // comes from the file.
  Connections db_;
};

}  // namespace

Expected<std::unique_ptr<Store>> openSQLiteStore(const std::string& path) {
  // Create the file ourselves so that it is private from the first byte;
  // SQLite gives its -wal and -shm files the same mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  ::close(fd);

  // The flags leave out SQLITE_OPEN_CREATE, as the file has been made above. With NOMUTEX SQLite
  // does not lock the connection itself, so it must not be used by two threads at the same time.
  auto writer = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!writer) return writer.error();
  // Instances that start together race for a new file: the switch to WAL
  // and the first migration can find the file busy without waiting on the
  // busy handler, so the loser tries again for a while.
  Error setup;
  // 400 attempts with 25 ms between them make about 10 seconds of waiting at most, besides the
  // time spent in prepareFile. Success or a different error ends the loop at once; if the file
  // stays busy, the last error is kept in `setup` and returned below.
  for (int attempt = 0; attempt < 400; ++attempt) {
    setup = sqlite::prepareFile(**writer, path);
    // SQLITE_BUSY's own text; the code itself is gone after the rollback.
    if (!setup || setup.text().find("database is locked") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (setup) return setup;
  auto store = std::make_unique<SQLiteStore>(path, std::move(*writer));
  // The store is handed out only after a first health check has passed; on failure the unique_ptr
  // destroys it, and the connections with it.
  if (Error e = store->ping()) return e;
  store->startCheck();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace yav::server
