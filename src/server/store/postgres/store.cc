// The PostgreSQL engine of the store, for several service instances sharing
// one database. Every limit is enforced by the database itself, so that
// concurrent changes from any number of processes never over-commit
// whatever they interleave: a mailbox's row is locked wherever its usage or
// quota is checked against the other, the storage cap is shared out as
// allotments (see Escrow and deliverBatch), and a deadlock or serialization
// failure that still happens is retried (see Pool).

#include "server/store/store.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "server/store/postgres/delivery.h"
#include "server/store/postgres/escrow.h"
#include "server/store/postgres/faults.h"
#include "server/store/postgres/listener.h"
#include "server/store/postgres/pool.h"
#include "server/store/postgres/query.h"
#include "server/store/postgres/reaper.h"
#include "server/store/postgres/recipient_cache.h"
#include "server/store/postgres/schema.h"
#include "server/store/rows.h"
#include "server/store/rules.h"

namespace yav::server {
namespace {

using pg::collect;
using pg::Conn;
using pg::isState;
using pg::one;
using pg::Params;
using pg::Row;
using pg::scalar;
using pg::Statement;
using pg::Tx;
using pg::Where;

/// Advisory lock of log pruning. Advisory locks are shared by the whole
/// database, so the key is mixed with the schema's name: installations that
/// share a database in schemas of their own each prune their own logs.
constexpr std::int64_t kPruneLock = 0x79617600000002;

/// Mailboxes deleted (a WHERE clause follows on `mailboxes`, then
/// kLowerSpaces), their namespaces' usage lowered by what each held as it
/// went, in one statement that answers the number deleted. Their messages
/// follow through ON DELETE CASCADE.
constexpr char kDeleteMailboxes[] = "WITH gone AS (DELETE FROM mailboxes ";
constexpr char kLowerSpaces[] =
    " RETURNING namespace_id, used_bytes), "
    "spaces AS (UPDATE namespaces n SET used_bytes = n.used_bytes - g.bytes FROM "
    "(SELECT namespace_id, sum(used_bytes) AS bytes FROM gone WHERE namespace_id IS NOT NULL GROUP BY namespace_id) g "
    "WHERE n.id = g.namespace_id) "
    "SELECT count(*) FROM gone";

/// SQLSTATEs of a unique and a foreign key violation.
constexpr char kUniqueViolation[] = "23505";
constexpr char kForeignKeyViolation[] = "23503";

/// An address's keys (see addressKeys()); nothing also when a key could not
/// have been stored.
std::optional<std::pair<std::string, std::string>> storedAddressKeys(const std::string& address) {
  if (!pg::storableText(address)) return std::nullopt;
  return addressKeys(address);
}

Expected<Domain> domainById(Conn& c, const std::string& id, const char* lock = "") {
  return found(
      one<Domain>(c, sql(kDomainSelect, "WHERE id = $1") + lock, Params().text(asciiLower(id)), readDomain<Row>),
      "domain");
}

/// " AND " the namespace joined as `n` has not ended.
const std::string kAndLive = " AND " + liveNamespace(pg::kNow);

/// The condition that the mailbox whose ID is the SQL `mailbox_id` does not
/// belong to a namespace that ended, for queries that do not join it.
std::string mailboxLive(std::string_view mailbox_id) {
  return std::string(
             "NOT EXISTS (SELECT 1 FROM mailboxes lm JOIN namespaces n ON n.id = lm.namespace_id WHERE lm.id = ")
      .append(mailbox_id)
      .append(" AND NOT ")
      .append(liveNamespace(pg::kNow))
      .append(")");
}

Expected<Mailbox> mailboxById(Conn& c, const std::string& id, const char* lock = "") {
  return found(one<Mailbox>(c, sql(kMailboxSelect, "WHERE m.id = $1" + kAndLive) + lock,
                            Params().text(asciiLower(id)), readMailbox<Row>),
               "mailbox");
}

/// A message that a call on `mailbox_id` did not find: the mailbox is not
/// found when it belongs to an ended namespace, as every other call on it
/// answers; else the message.
Error messageMissing(Conn& c, const std::string& mailbox_id) {
  auto r = c.exec("SELECT 1 FROM mailboxes m JOIN namespaces n ON n.id = m.namespace_id WHERE m.id = $1 AND NOT " +
                      liveNamespace(pg::kNow),
                  Params().text(asciiLower(mailbox_id)));
  if (!r) return r.error();
  return notFound(r->rows() > 0 ? "mailbox" : "message");
}

Expected<Message> messageById(Conn& c, const std::string& mailbox_id, const std::string& message_id) {
  auto m = one<Message>(c, sql(kMessageSelect, "WHERE id = $1 AND mailbox_id = $2 AND " + mailboxLive("$2")),
                        Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)), readMessage<Row>);
  if (!m) return m.error();
  if (!*m) return messageMissing(c, mailbox_id);
  return std::move(**m);
}

/// A live namespace by ID; `lock` as for mailboxById().
Expected<Namespace> namespaceById(Conn& c, const std::string& id, const char* lock = "") {
  return found(one<Namespace>(c, sql(kNamespaceSelect, "WHERE n.id = $1" + kAndLive) + lock,
                              Params().text(asciiLower(id)), readNamespace<Row>),
               "namespace");
}

/// The same, but only its ID: whether it is there.
Error namespaceLive(Conn& c, const std::string& id, const char* lock = "") {
  auto r = c.exec("SELECT n.id FROM namespaces n WHERE n.id = $1" + kAndLive + lock, Params().text(asciiLower(id)));
  if (!r) return r.error();
  return r->rows() == 0 ? notFound("namespace") : Error();
}

/// The WHERE clause shared by the count and the page of a log list.
Where logWhere(const LogFilter& f, const LogTable& log) {
  Where q{"WHERE true", {}};
  if (f.since) q.sql += " AND created_at >= " + q.bind(*f.since);
  if (!f.kind.empty()) q.sql.append(" AND ").append(log.kind).append(" = ").append(q.bind(f.kind));
  if (!f.search.empty()) {
    // lower() under the "C" collation folds ASCII only, the same as
    // asciiLower; strpos, not LIKE, so that '%' and '_' are plain characters.
    const std::string needle = q.bind(asciiLower(f.search));
    q.sql += " AND (";
    bool first = true;
    for (std::string_view col : log.searched) {
      if (!first) q.sql += " OR ";
      first = false;
      q.sql.append("strpos(lower(").append(col).append(" COLLATE \"C\"), ").append(needle).append(") > 0");
    }
    q.sql += ")";
  }
  return q;
}

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, const PostgresOptions& options)
      : pool_(std::move(url), options.log, !options.wait_for_database),
        escrow_(instance_, options.allotment_lease),
        log_(options.log) {}

  ~PostgresStore() override {
    escrow_.giveBack(pool_);
    listener_.reset();
  }

  Error ping() override { return pool_.ping(); }

  // Tokens.

  Expected<Token> addToken(const std::string& role, const std::string& hash) override {
    return pool_.run<Token>(Tx::kNone, [&](Conn& c) -> Expected<Token> {
      Token t = newToken(role, hash);
      auto r = c.exec("INSERT INTO tokens (id, role, hash, fingerprint, created_at) VALUES ($1, $2, $3, $4, $5)",
                      Params().text(t.id).text(t.role).text(t.hash).text(t.fingerprint).i64(t.created_at));
      if (!r) return r.error();
      return t;
    });
  }

  Expected<std::vector<Token>> listTokens() override {
    return pool_.run<std::vector<Token>>(Tx::kNone, [](Conn& c) {
      return collect<Token>(c, sql(kTokenSelect, "WHERE " + liveNamespace(pg::kNow) + " ORDER BY t.seq"), {},
                            readToken<Row>);
    });
  }

  Expected<std::optional<Token>> findToken(const std::string& hash) override {
    if (!pg::storableText(hash)) return std::optional<Token>();
    return pool_.run<std::optional<Token>>(Tx::kNone, [&](Conn& c) {
      return one<Token>(c, sql(kTokenSelect, "WHERE t.hash = $1" + kAndLive), Params().text(asciiLower(hash)),
                        readToken<Row>);
    });
  }

  Error revokeToken(const std::string& id_or_fingerprint) override {
    return pool_.run<Done>(Tx::kNone, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM tokens t WHERE (t.id = $1 OR t.fingerprint = $1) AND NOT EXISTS ("
                      "SELECT 1 FROM namespaces n WHERE n.id = t.namespace_id AND NOT " +
                          liveNamespace(pg::kNow) + ")",
                      Params().text(asciiLower(id_or_fingerprint)));
      if (!r) return r.error();
      if (r->affected() == 0) return notFound("token");
      return Done{};
    }).error();
  }

  // Namespaces.

  Expected<NewNamespace> createNamespace(const std::string& name, std::optional<Micros> expires_at,
                                         std::optional<std::int64_t> quota_bytes,
                                         const std::string& token_hash) override {
    NewNamespace made;
    made.space.id = newUUID();
    made.space.name = name;
    made.space.created_at = nowMicros();
    made.space.expires_at = expires_at;
    made.space.quota_bytes = quota_bytes;
    made.token = newToken("agent", token_hash);
    made.token.namespace_id = made.space.id;
    const Namespace& n = made.space;
    const Token& t = made.token;
    // Both rows in one transaction and one round trip.
    if (Error e = pool_.writeTogether(
            {{"INSERT INTO namespaces (id, name, created_at, expires_at, quota_bytes) VALUES ($1, $2, $3, $4, $5)",
              Params().text(n.id).text(n.name).i64(n.created_at).i64(n.expires_at).i64(n.quota_bytes)},
             {"INSERT INTO tokens (id, role, hash, fingerprint, created_at, namespace_id, access) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
              Params().text(t.id).text(t.role).text(t.hash).text(t.fingerprint).i64(t.created_at).text(n.id).text(
                  t.access)}})) {
      return e;
    }
    return made;
  }

  Expected<std::vector<Namespace>> listNamespaces() override {
    return pool_.run<std::vector<Namespace>>(Tx::kNone, [](Conn& c) {
      return collect<Namespace>(c, sql(kNamespaceSelect, "WHERE " + liveNamespace(pg::kNow) + " ORDER BY n.seq"), {},
                                readNamespace<Row>);
    });
  }

  Expected<Namespace> findNamespace(const std::string& id) override {
    if (!pg::storableText(id)) return notFound("namespace");
    return pool_.run<Namespace>(Tx::kNone, [&](Conn& c) { return namespaceById(c, id); });
  }

  Expected<Namespace> updateNamespace(const std::string& id, const std::optional<std::string>& name,
                                      std::optional<Micros> expires_at,
                                      std::optional<std::int64_t> quota_bytes) override {
    if (!pg::storableText(id)) return notFound("namespace");
    const Changing changing{*this};
    return pool_.run<Namespace>(Tx::kWrite, [&](Conn& c) -> Expected<Namespace> {
      // Locked, as its deliveries lock it, so that none raises the usage
      // the quota is checked against.
      auto n = namespaceById(c, id, " FOR NO KEY UPDATE OF n");
      if (!n) return n;
      if (Error e = applyNamespaceUpdate(*n, name, expires_at, quota_bytes)) return e;
      auto r = c.exec("UPDATE namespaces SET name = $1, expires_at = $2, quota_bytes = $3 WHERE id = $4",
                      Params().text(n->name).i64(n->expires_at).i64(n->quota_bytes).text(n->id));
      if (!r) return r.error();
      return n;
    });
  }

  Error endNamespace(const std::string& id) override {
    if (!pg::storableText(id)) return notFound("namespace");
    const Changing changing{*this};
    return pool_.run<Done>(Tx::kNone, [&](Conn& c) -> Expected<Done> {
      // The row lock waits for the namespace's deliveries in flight; every
      // later one finds it ended.
      auto r = c.exec("UPDATE namespaces n SET expires_at = " + std::string(pg::kNow) + " WHERE n.id = $1" + kAndLive,
                      Params().text(asciiLower(id)));
      if (!r) return r.error();
      if (r->affected() == 0) return notFound("namespace");
      return Done{};
    }).error();
  }

  Expected<Token> addNamespaceToken(const std::string& namespace_id, const std::string& access,
                                    const std::string& hash) override {
    if (!pg::storableText(namespace_id)) return notFound("namespace");
    return pool_.run<Token>(Tx::kNone, [&](Conn& c) -> Expected<Token> {
      Token t = newToken("agent", hash);
      t.namespace_id = asciiLower(namespace_id);
      t.access = access;
      auto r = c.exec(
          "INSERT INTO tokens (id, role, hash, fingerprint, created_at, namespace_id, access) "
          "SELECT $1, $2, $3, $4, $5, n.id, $7 FROM namespaces n WHERE n.id = $6" +
              kAndLive,
          Params().text(t.id).text(t.role).text(t.hash).text(t.fingerprint).i64(t.created_at).text(t.namespace_id).text(
              t.access));
      // A namespace being reaped is gone by the time the key is checked.
      if (!r) return isState(c, kForeignKeyViolation) ? notFound("namespace") : r.error();
      if (r->affected() == 0) return notFound("namespace");
      return t;
    });
  }

  Expected<std::vector<Token>> listNamespaceTokens(const std::string& namespace_id) override {
    if (!pg::storableText(namespace_id)) return notFound("namespace");
    return pool_.run<std::vector<Token>>(Tx::kNone, [&](Conn& c) -> Expected<std::vector<Token>> {
      auto tokens = collect<Token>(c, sql(kTokenSelect, "WHERE t.namespace_id = $1" + kAndLive + " ORDER BY t.seq"),
                                   Params().text(asciiLower(namespace_id)), readToken<Row>);
      // No token: a namespace whose tokens were all revoked, or none.
      if (tokens && tokens->empty()) {
        if (Error e = namespaceLive(c, namespace_id)) return e;
      }
      return tokens;
    });
  }

  Error revokeNamespaceToken(const std::string& namespace_id, const std::string& token_id) override {
    if (!pg::storableText(namespace_id)) return notFound("namespace");
    if (!pg::storableText(token_id)) return notFound("token");
    return pool_.run<Done>(Tx::kNone, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM tokens t USING namespaces n WHERE t.id = $2 AND t.namespace_id = $1 AND n.id = $1" +
                          kAndLive,
                      Params().text(asciiLower(namespace_id)).text(asciiLower(token_id)));
      if (!r) return r.error();
      if (r->affected() > 0) return Done{};
      if (Error e = namespaceLive(c, namespace_id)) return e;
      return notFound("token");
    }).error();
  }

  Expected<Reaped> reapNamespaces(std::int64_t limit) override {
    auto reaped = pool_.run<Reaped>(Tx::kWrite, [&](Conn& c) { return pg::reapNamespaces(c, limit); });
    // Bytes freed and addresses free again, after the commit.
    if (reaped && reaped->deleted > 0) {
      usage_.forget();
      recipients_.forget();
    }
    return reaped;
  }

  // Domains.

  Expected<std::vector<Domain>> listDomains() override {
    return pool_.run<std::vector<Domain>>(
        Tx::kNone, [](Conn& c) { return collect<Domain>(c, sql(kDomainSelect, "ORDER BY seq"), {}, readDomain<Row>); });
  }

  Expected<Domain> createDomain(const std::string& name) override {
    const Changing changing{*this};
    return pool_.run<Domain>(Tx::kWrite, [&](Conn& c) -> Expected<Domain> {
      if (Error e = domainNameFree(c, name, "")) return e;
      Domain d{newUUID(), name, true, nowMicros()};
      auto r = c.exec("INSERT INTO domains (id, name, name_key, enabled, created_at) VALUES ($1, $2, $3, $4, $5)",
                      Params().text(d.id).text(d.name).text(asciiLower(d.name)).boolean(d.enabled).i64(d.created_at));
      // Another instance may have taken the name since the check.
      if (!r) return isState(c, kUniqueViolation) ? Error::conflict(kDomainExists) : r.error();
      return d;
    });
  }

  Expected<Domain> findDomain(const std::string& ref) override {
    return pool_.run<Domain>(Tx::kNone, [&](Conn& c) -> Expected<Domain> {
      if (isUUIDv4(ref)) return domainById(c, ref);
      if (!pg::storableText(ref)) return notFound("domain");
      return found(
          one<Domain>(c, sql(kDomainSelect, "WHERE name_key = $1"), Params().text(asciiLower(ref)), readDomain<Row>),
          "domain");
    });
  }

  Expected<Domain> updateDomain(const std::string& id, const std::optional<std::string>& name,
                                std::optional<bool> enabled) override {
    const Changing changing{*this};
    return pool_.run<Domain>(Tx::kWrite, [&](Conn& c) -> Expected<Domain> {
      auto d = domainById(c, id, " FOR NO KEY UPDATE");
      if (!d) return d;
      if (name) {
        if (Error e = domainNameFree(c, *name, d->id)) return e;
        d->name = *name;
      }
      if (enabled) d->enabled = *enabled;
      auto r = c.exec("UPDATE domains SET name = $1, name_key = $2, enabled = $3 WHERE id = $4",
                      Params().text(d->name).text(asciiLower(d->name)).boolean(d->enabled).text(d->id));
      if (!r) return isState(c, kUniqueViolation) ? Error::conflict(kDomainExists) : r.error();
      return d;
    });
  }

  Error deleteDomain(const std::string& id, bool cascade) override {
    const Changing changing{*this};
    return pool_.run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      // A cascade may delete any number of messages, and so may the
      // mailboxes of ended namespaces not reaped yet.
      if (Error e = c.allowLonger(pg::kBulkBound)) return e;
      // The lock keeps new mailboxes out until this commits.
      auto d = domainById(c, id, " FOR UPDATE");
      if (!d) return d.error();
      if (!cascade) {
        // Those of ended namespaces are not there for any call.
        auto n = scalar(c, "SELECT count(*) FROM mailboxes m WHERE m.domain_id = $1 AND " + mailboxLive("m.id"),
                        Params().text(d->id));
        if (!n) return n.error();
        if (*n > 0) return Error::conflict(kDomainHasMailboxes);
      }
      // The mailboxes go first, so that their namespaces' usage falls by
      // what each held as it was deleted; messages and raw copies follow
      // through ON DELETE CASCADE.
      auto boxes =
          c.exec(std::string(kDeleteMailboxes) + "WHERE domain_id = $1" + kLowerSpaces, Params().text(d->id));
      if (!boxes) return boxes.error();
      auto r = c.exec("DELETE FROM domains WHERE id = $1", Params().text(d->id));
      if (!r) return r.error();
      return Done{};
    }).error();
  }

  // Mailboxes.

  Expected<std::vector<Mailbox>> listMailboxes(const MailboxFilter& filter) override {
    if (filter.namespace_id && !pg::storableText(*filter.namespace_id)) return notFound("namespace");
    return pool_.run<std::vector<Mailbox>>(Tx::kSnapshot, [&](Conn& c) -> Expected<std::vector<Mailbox>> {
      Where q{"WHERE " + liveNamespace(pg::kNow), {}};
      if (filter.domain_id) {
        auto d = domainById(c, *filter.domain_id);
        if (!d) return d.error();
        q.sql += " AND m.domain_id = " + q.bind(d->id);
      }
      if (filter.namespace_id) {
        if (Error e = namespaceLive(c, *filter.namespace_id)) return e;
        // Along mailboxes_by_namespace.
        q.sql += " AND m.namespace_id = " + q.bind(asciiLower(*filter.namespace_id));
      }
      return collect<Mailbox>(c, sql(kMailboxSelect, q.sql + " ORDER BY m.seq"), Params().values(q.values),
                              readMailbox<Row>);
    });
  }

  Expected<Mailbox> createMailbox(const std::string& domain_id, const std::string& local_part, const std::string& name,
                                  std::int64_t quota_bytes, const std::string& namespace_id) override {
    if (!pg::storableText(namespace_id)) return notFound("namespace");
    const Changing changing{*this};
    return pool_.run<Mailbox>(Tx::kWrite, [&](Conn& c) -> Expected<Mailbox> {
      auto d = domainById(c, domain_id);
      if (!d) return d.error();
      // Its row is kept from reaping until this commits (which its foreign
      // key would do anyway, in a way that reads as the domain's).
      if (!namespace_id.empty()) {
        if (Error e = namespaceLive(c, namespace_id, " FOR KEY SHARE")) return e;
      }
      if (Error e = localPartFree(c, d->id, local_part, "")) return e;
      const std::string id = newUUID();
      auto r = c.exec(
          "INSERT INTO mailboxes (id, domain_id, local_part, local_key, name, enabled, created_at, quota_bytes, "
          "namespace_id) VALUES ($1, $2, $3, $4, $5, true, $6, $7, nullif($8, ''))",
          Params()
              .text(id)
              .text(d->id)
              .text(local_part)
              .text(asciiLower(local_part))
              .text(name)
              .i64(nowMicros())
              .i64(quota_bytes)
              .text(asciiLower(namespace_id)));
      if (!r) {
        // Another instance may have taken the address or deleted the domain.
        if (isState(c, kUniqueViolation)) return Error::conflict(kMailboxExists);
        if (isState(c, kForeignKeyViolation)) return notFound("domain");
        return r.error();
      }
      return mailboxById(c, id);
    });
  }

  Expected<Mailbox> findMailbox(const std::string& ref) override {
    return pool_.run<Mailbox>(Tx::kNone, [&](Conn& c) -> Expected<Mailbox> {
      if (isUUIDv4(ref)) return mailboxById(c, ref);
      auto keys = storedAddressKeys(ref);
      if (!keys) return notFound("mailbox");
      return found(one<Mailbox>(c, sql(kMailboxSelect, "WHERE d.name_key = $1 AND m.local_key = $2" + kAndLive),
                                Params().text(keys->second).text(keys->first), readMailbox<Row>),
                   "mailbox");
    });
  }

  Expected<Mailbox> updateMailbox(const std::string& id, const std::optional<std::string>& local_part,
                                  const std::optional<std::string>& name, std::optional<bool> enabled,
                                  std::optional<std::int64_t> quota_bytes) override {
    const Changing changing{*this};
    return pool_.run<Mailbox>(Tx::kWrite, [&](Conn& c) -> Expected<Mailbox> {
      // Locked, so that no delivery raises the usage the quota is checked against.
      auto m = mailboxById(c, id, " FOR NO KEY UPDATE OF m");
      if (!m) return m;
      if (local_part) {
        if (Error e = localPartFree(c, m->domain_id, *local_part, m->id)) return e;
      }
      if (Error e = applyMailboxUpdate(*m, local_part, name, enabled, quota_bytes)) return e;
      auto r = c.exec(
          "UPDATE mailboxes SET local_part = $1, local_key = $2, name = $3, enabled = $4, quota_bytes = $5 "
          "WHERE id = $6",
          Params()
              .text(m->local_part)
              .text(asciiLower(m->local_part))
              .text(m->name)
              .boolean(m->enabled)
              .i64(m->quota_bytes)
              .text(m->id));
      if (!r) return isState(c, kUniqueViolation) ? Error::conflict(kMailboxExists) : r.error();
      return mailboxById(c, m->id);
    });
  }

  Error deleteMailbox(const std::string& id) override {
    const Changing changing{*this};
    return pool_.run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      // Its messages go with it, however many.
      if (Error e = c.allowLonger(pg::kBulkBound)) return e;
      auto r = c.exec(std::string(kDeleteMailboxes) + "WHERE id = $1 AND " + mailboxLive("$1") + kLowerSpaces,
                      Params().text(asciiLower(id)));
      if (!r) return r.error();
      if (r->i64(0, 0) == 0) return notFound("mailbox");
      return Done{};
    }).error();
  }

  // Messages.

  Expected<Page<Message>> listMessages(const std::string& mailbox_id, const MessageFilter& f) override {
    // One snapshot, so that the page and its total agree.
    return pool_.run<Page<Message>>(Tx::kSnapshot, [&](Conn& c) -> Expected<Page<Message>> {
      auto counters = c.exec(
          "SELECT m.id, m.message_count, m.unread_count FROM mailboxes m "
          "LEFT JOIN namespaces n ON n.id = m.namespace_id WHERE m.id = $1" +
              kAndLive,
          Params().text(asciiLower(mailbox_id)));
      if (!counters) return counters.error();
      if (counters->rows() == 0) return notFound("mailbox");
      // strpos, not LIKE, so that '%' and '_' in a filter are plain characters.
      Where q;
      q.sql = "WHERE mailbox_id = " + q.bind(counters->text(0, 0));
      if (f.since) q.sql += " AND received_at >= " + q.bind(*f.since);
      if (f.unread) q.sql += " AND NOT is_read";
      if (!f.subject_fold.empty()) q.sql += " AND strpos(subject_fold, " + q.bind(f.subject_fold) + ") > 0";
      if (!f.from_fold.empty()) q.sql += " AND strpos(from_fold, " + q.bind(f.from_fold) + ") > 0";

      Page<Message> page;
      if (totalFromCounters(f)) {
        page.total = counterTotal(f, counters->i64(0, 1), counters->i64(0, 2));
      } else {
        auto n = scalar(c, "SELECT count(*) FROM messages " + q.sql, Params().values(q.values));
        if (!n) return n.error();
        page.total = *n;
      }
      const std::string page_sql = sql(kMessageSelect, q.sql + kMessageListOrder + pageClause(q, f.limit, f.offset));
      auto data = collect<Message>(c, page_sql, Params().values(q.values), readMessage<Row>);
      if (!data) return data.error();
      page.data = std::move(*data);
      return page;
    });
  }

  Expected<Message> findMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return pool_.run<Message>(Tx::kNone, [&](Conn& c) { return messageById(c, mailbox_id, message_id); });
  }

  Expected<std::string> rawMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return pool_.run<std::string>(Tx::kNone, [&](Conn& c) -> Expected<std::string> {
      auto r = c.exec(
          "SELECT r.raw FROM message_raw r JOIN messages m ON m.id = r.message_id "
          "WHERE m.id = $1 AND m.mailbox_id = $2 AND " +
              mailboxLive("$2"),
          Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)), /*binary_result=*/true);
      if (!r) return r.error();
      if (r->rows() == 0) return messageMissing(c, mailbox_id);
      return r->text(0, 0);
    });
  }

  Expected<Message> markRead(const std::string& mailbox_id, const std::string& message_id, bool is_read) override {
    return pool_.run<Message>(Tx::kWrite, [&](Conn& c) -> Expected<Message> {
      // Only a change of state writes; a second mark-read, from whichever
      // instance, finds the message read and keeps the first read_at.
      auto changed = one<Message>(
          c,
          "UPDATE messages SET is_read = $3, read_at = CASE WHEN $3 THEN coalesce(read_at, $4) END "
          "WHERE id = $1 AND mailbox_id = $2 AND is_read <> $3 AND " + mailboxLive("$2") + " RETURNING " +
              std::string(kMessageColumns),
          Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)).boolean(is_read).i64(nowMicros()),
          readMessage<Row>);
      if (!changed) return changed.error();
      if (!*changed) return messageById(c, mailbox_id, message_id);
      auto r = c.exec("UPDATE mailboxes SET unread_count = unread_count + $1 WHERE id = $2",
                      Params().i64(is_read ? -1 : 1).text((*changed)->mailbox_id));
      if (!r) return r.error();
      return **changed;
    });
  }

  Error deleteMessage(const std::string& mailbox_id, const std::string& message_id) override {
    const Changing changing{*this};
    return pool_.run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM messages WHERE id = $1 AND mailbox_id = $2 AND " + mailboxLive("$2") +
                          " RETURNING mailbox_id, size, is_read",
                      Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)));
      if (!r) return r.error();
      if (r->rows() == 0) return messageMissing(c, mailbox_id);
      if (Error e = lowerCounters(c, r->text(0, 0), r->i64(0, 1), 1, r->boolean(0, 2) ? 0 : 1)) return e;
      return Done{};
    }).error();
  }

  Expected<std::int64_t> purgeMailbox(const std::string& mailbox_id) override {
    const Changing changing{*this};
    return pool_.run<std::int64_t>(Tx::kWrite, [&](Conn& c) -> Expected<std::int64_t> {
      if (Error e = c.allowLonger(pg::kBulkBound)) return e;
      // Locked first, so that no delivery lands between the count and the purge.
      auto m = mailboxById(c, mailbox_id, " FOR NO KEY UPDATE OF m");
      if (!m) return m.error();
      auto deleted = c.exec("DELETE FROM messages WHERE mailbox_id = $1", Params().text(m->id));
      if (!deleted) return deleted.error();
      // What the locked row held is what went.
      auto r = c.exec(
          "WITH m AS (UPDATE mailboxes SET used_bytes = 0, message_count = 0, unread_count = 0 WHERE id = $1 "
          "RETURNING namespace_id) "
          "UPDATE namespaces SET used_bytes = used_bytes - $2 WHERE id = (SELECT namespace_id FROM m)",
          Params().text(m->id).i64(m->used_bytes));
      if (!r) return r.error();
      return deleted->affected();
    });
  }

  Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                        std::int64_t limit) override {
    const Changing changing{*this};
    return pool_.run<std::int64_t>(Tx::kWrite, [&](Conn& c) -> Expected<std::int64_t> {
      auto m = mailboxById(c, mailbox_id);
      if (!m) return m.error();
      const ExpiryCut cut(rules, m->message_count);
      // In the order they were committed, along messages_by_arrival.
      auto oldest =
          c.exec("SELECT id, received_at FROM messages WHERE mailbox_id = $1 AND seq > 0 ORDER BY seq LIMIT $2",
                 Params().text(m->id).i64(limit));
      if (!oldest) return oldest.error();
      std::int64_t deleted = 0, bytes = 0, unread = 0;
      for (int i = 0; i < oldest->rows() && cut.expires(i, oldest->i64(i, 1)); ++i) {
        // Messages come before the mailbox row, as in deleteMessage, and
        // only what this transaction really deleted is counted: another
        // instance may have deleted the same message first.
        auto d =
            c.exec("DELETE FROM messages WHERE id = $1 RETURNING size, is_read", Params().text(oldest->text(i, 0)));
        if (!d) return d.error();
        if (d->rows() == 0) continue;
        ++deleted;
        bytes += d->i64(0, 0);
        unread += d->boolean(0, 1) ? 0 : 1;
      }
      if (deleted == 0) return deleted;
      if (Error e = lowerCounters(c, m->id, bytes, deleted, unread)) return e;
      return deleted;
    });
  }

  // Fault plans.

  Error setFaultPlan(const std::string& mailbox_id, const std::vector<FaultStep>& steps) override {
    // RCPT's answers remembered here say whether the mailbox has a plan;
    // other instances see it within kRcptLag.
    const Changing changing{*this};
    return pg::replaceFaultPlan(pool_, mailbox_id, steps);
  }

  Expected<std::vector<FaultStep>> faultPlan(const std::string& mailbox_id) override {
    return pg::faultPlanOf(pool_, mailbox_id);
  }

  Expected<std::optional<TakenFault>> takeFault(const std::string& mailbox_id, const std::string& stage) override {
    bool used_up = false;
    auto taken = pg::takeFaultUse(pool_, mailbox_id, stage, used_up);
    // The last use: RCPT here stops asking at once, as it starts at once
    // when a plan is set here.
    if (used_up) recipients_.forget();
    return taken;
  }

  // SMTP.

  Expected<std::optional<Recipient>> findRecipient(const std::string& address) override {
    auto keys = storedAddressKeys(address);
    if (!keys) return std::optional<Recipient>();
    // A mailbox that receives one message after another is looked up once
    // a second, not at every RCPT (a round trip, and more of the database's
    // time than storing a small message), and so is an address without
    // one. While the database is known to be down, RCPT asks it, and so
    // defers.
    const std::string key = keys->first + "@" + keys->second;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t generation = 0;
    if (auto known = recipients_.find(key, now, generation); known && !pool_.down()) return *known;
    auto recipient = pool_.run<std::optional<Recipient>>(Tx::kNone, [&](Conn& c) {
      return one<Recipient>(c, sql(recipientSelect(pg::kNow), "WHERE d.name_key = $1 AND m.local_key = $2" + kAndLive),
                            Params().text(keys->second).text(keys->first), readRecipient<Row>);
    });
    if (recipient) recipients_.remember(key, *recipient, generation, now);
    return recipient;
  }

  Expected<std::int64_t> usedBytes() override {
    return pool_.run<std::int64_t>(Tx::kNone, [](Conn& c) { return scalar(c, std::string(kUsedBytes)); });
  }

  Expected<std::int64_t> storageRoom(std::int64_t cap) override {
    if (auto used = usage_.find(std::chrono::steady_clock::now())) return cap - *used;
    auto used = usedBytes();
    if (!used) return used.error();
    usage_.remember(*used, std::chrono::steady_clock::now());
    return cap - *used;
  }

  Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch, std::int64_t cap) override {
    auto delivered = pg::deliverBatch(pool_, escrow_, held_, plain_, instance_, log_, batch, cap);
    if (!delivered) return delivered.error();
    usage_.add(delivered->stored_bytes);
    recipients_.raise(delivered->raised);
    return std::move(delivered->results);
  }

  // Histories.

  Error appendAudit(const std::vector<AuditEntry>& entries) override {
    std::vector<Statement> inserts;
    for (const AuditEntry& entry : entries) {
      const AuditEntry e = stamped(entry);
      inserts.push_back(
          {"INSERT INTO audit_log (id, created_at, role, token_id, method, path, status, resource_id, "
           "user_agent, duration_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
           Params()
               .text(e.id)
               .i64(e.created_at)
               .text(e.role)
               .text(e.token_id)
               .text(e.method)
               .text(e.path)
               .i64(e.status)
               .text(e.resource_id)
               .text(e.user_agent)
               .i64(e.duration_ms)});
    }
    return pool_.writeTogether(std::move(inserts));
  }

  Error appendEmailLog(const std::vector<EmailLogEntry>& entries) override {
    std::vector<Statement> inserts;
    for (const EmailLogEntry& e : entries) inserts.push_back(pg::emailInsert(e));
    return pool_.writeTogether(std::move(inserts));
  }

  Expected<Page<AuditEntry>> listAudit(const LogFilter& f) override {
    return listLog<AuditEntry>(f, kAuditLog, readAudit<Row>);
  }

  Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter& f) override {
    return listLog<EmailLogEntry>(f, kEmailLog, readEmail<Row>);
  }

  Error pruneLogs(Micros oldest, std::int64_t max_entries) override {
    return pool_.run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      // The first pruning after a long pause may have much to delete.
      if (Error e = c.allowLonger(pg::kBulkBound)) return e;
      // One instance prunes at a time; the others find the lock taken and
      // leave the work to it.
      auto mine = c.exec("SELECT pg_try_advisory_xact_lock(hashtextextended(coalesce(current_schema(), ''), $1))",
                         Params().i64(kPruneLock));
      if (!mine) return mine.error();
      if (!mine->boolean(0, 0)) return Done{};
      for (const LogTable* log : {&kAuditLog, &kEmailLog}) {
        const std::string t(log->table);
        auto old = c.exec("DELETE FROM " + t + " WHERE created_at < $1", Params().i64(oldest));
        if (!old) return old.error();
        // All but the last `max_entries` appended go, whatever their times
        // say: a clock that stepped back must not make the newest go first.
        auto excess =
            c.exec("DELETE FROM " + t + " WHERE seq <= (SELECT seq FROM " + t + " ORDER BY seq DESC LIMIT 1 OFFSET $1)",
                   Params().i64(std::max<std::int64_t>(max_entries, 0)));
        if (!excess) return excess.error();
      }
      return Done{};
    }).error();
  }

  Expected<Overview> overview(Micros since) override {
    return pool_.run<Overview>(Tx::kSnapshot, [&](Conn& c) -> Expected<Overview> {
      Overview o;
      auto domains = scalar(c, "SELECT count(*) FROM domains");
      if (!domains) return domains.error();
      o.domains = *domains;
      auto r = c.exec(std::string(kMailboxTotals));
      if (!r) return r.error();
      readMailboxTotals(Row{*r, 0}, o);
      auto outcomes = c.exec("SELECT outcome, count(*) FROM email_log WHERE created_at >= $1 GROUP BY outcome",
                             Params().i64(since));
      if (!outcomes) return outcomes.error();
      for (int i = 0; i < outcomes->rows(); ++i) countOutcome(o, outcomes->text(i, 0), outcomes->i64(i, 1));
      return o;
    });
  }

  Error awaitDatabase(const std::function<bool(std::chrono::milliseconds)>& pause,
                      const std::function<void(const std::string&)>& log) override {
    return pool_.await(pause, log, pg::migrate);
  }

  void watchArrivals(std::function<void(const std::vector<std::string>&)> arrived,
                     std::function<void()> missed) override {
    if (listener_) return;
    listener_ = std::make_unique<pg::Listener>(pool_.url(), instance_, std::move(arrived), std::move(missed));
  }

 private:
  /// A conflict when another domain (not `self_id`) has this name in any case.
  static Error domainNameFree(Conn& c, const std::string& name, const std::string& self_id) {
    auto n = scalar(c, "SELECT count(*) FROM domains WHERE name_key = $1 AND id <> $2",
                    Params().text(asciiLower(name)).text(self_id));
    if (!n) return n.error();
    return *n > 0 ? Error::conflict(kDomainExists) : Error();
  }

  /// A conflict when another mailbox of the domain has this local part in any case.
  static Error localPartFree(Conn& c, const std::string& domain_id, const std::string& local_part,
                             const std::string& self_id) {
    auto n = scalar(c, "SELECT count(*) FROM mailboxes WHERE domain_id = $1 AND local_key = $2 AND id <> $3",
                    Params().text(domain_id).text(asciiLower(local_part)).text(self_id));
    if (!n) return n.error();
    return *n > 0 ? Error::conflict(kMailboxExists) : Error();
  }

  /// A mailbox's counters, and its namespace's usage, after `messages` of
  /// its messages (`unread` of them unread, `bytes` together) went.
  static Error lowerCounters(Conn& c, const std::string& mailbox_id, std::int64_t bytes, std::int64_t messages,
                             std::int64_t unread) {
    auto r = c.exec(
        "WITH m AS (UPDATE mailboxes SET used_bytes = used_bytes - $1, message_count = message_count - $2, "
        "unread_count = unread_count - $3 WHERE id = $4 RETURNING namespace_id) "
        "UPDATE namespaces SET used_bytes = used_bytes - $1 WHERE id = (SELECT namespace_id FROM m)",
        Params().i64(bytes).i64(messages).i64(unread).text(mailbox_id));
    return r.error();
  }

  /// " LIMIT $n OFFSET $m" of a page, its values bound in `q`.
  static std::string pageClause(Where& q, std::int64_t limit, std::int64_t offset) {
    const PageBounds bounds = pageOf(limit, offset);
    const std::string l = q.bind(bounds.limit);
    return " LIMIT " + l + " OFFSET " + q.bind(bounds.offset);
  }

  template <class T>
  Expected<Page<T>> listLog(const LogFilter& f, const LogTable& log, T (*readRow)(const Row&)) {
    return pool_.run<Page<T>>(Tx::kSnapshot, [&](Conn& c) -> Expected<Page<T>> {
      Where q = logWhere(f, log);
      Page<T> p;
      auto n = scalar(c, "SELECT count(*) FROM " + std::string(log.table) + " " + q.sql, Params().values(q.values));
      if (!n) return n.error();
      p.total = *n;
      const std::string page_sql = sql(log.select, q.sql + kLogListOrder + pageClause(q, f.limit, f.offset));
      auto data = collect<T>(c, page_sql, Params().values(q.values), readRow);
      if (!data) return data.error();
      p.data = std::move(*data);
      return p;
    });
  }

  /// A change of this instance that RCPT's early answers depend on: a
  /// domain or mailbox new, changed or gone, bytes freed, a fault plan set.
  /// When it is done (the guard ends after the call's result, so after its
  /// COMMIT), the recipients remembered are forgotten and usage is counted
  /// again.
  struct Changing {
    PostgresStore& s;
    explicit Changing(PostgresStore& store) : s(store) {}
    Changing(const Changing&) = delete;
    ~Changing() {
      s.usage_.forget();
      s.recipients_.forget();
    }
  };

  /// Names this instance in its notifications, which it hears too, and
  /// its allotment of the storage cap.
  const std::string instance_ = newUUID();
  pg::Pool pool_;
  pg::Escrow escrow_;
  pg::HeldMailboxes held_;
  pg::PlainMailboxes plain_;
  Log* const log_;
  pg::RecipientCache recipients_;
  pg::UsageCache usage_;
  std::unique_ptr<pg::Listener> listener_;
};

}  // namespace

Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& url, const PostgresOptions& options) {
  if (options.wait_for_database) return std::unique_ptr<Store>(std::make_unique<PostgresStore>(url, options));
  auto conn = Conn::open(url);
  if (!conn) return conn.error();
  if (Error e = pg::migrate(**conn)) return e;
  auto store = std::make_unique<PostgresStore>(url, options);
  if (Error e = store->ping()) return e;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace yav::server
