// The PostgreSQL engine of the store, for several service instances sharing
// one database. Every limit is enforced by the database itself, so that
// concurrent deliveries from any number of processes never over-commit
// whatever they interleave:
//
// - A mailbox's quota: a delivery locks the rows of its mailboxes (in ID
//   order) and raises their usage only within their quotas. Deliveries to
//   different mailboxes never wait on each other.
// - The installation's storage cap, with no row that every delivery locks
//   (escrow, or demarcation): each instance holds an allotment, a slice of
//   the free cap moved to its own row of `allotments` by a short
//   transaction that serialises on the `installation` row, and spends it
//   with its own deliveries. At every commit the bytes stored plus all
//   allotments stay within the cap, so no delivery through any instance can
//   push usage past it. An allotment is given back when its instance stops;
//   one whose lease ran out (its instance died) is taken back by the next
//   instance that needs room. Near the cap, an instance that needs room
//   takes back the unspent allotments of the others too (waiting for their
//   deliveries in flight), so the cap can be used to the last byte.
//
// Row locks are taken in one order: `installation`, allotments, mailboxes;
// a deadlock or serialization failure that still happens is retried.
//
// Connections come from a small pool. A connection that breaks is dropped
// and the next call opens a new one, so the service recovers by itself
// when the database returns; meanwhile every call fails quickly with 503.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/store/postgres/db.h"
#include "server/store/store.h"

namespace yav::server {
namespace {

using pg::Conn;
using pg::Params;
using pg::Result;
using pg::Statement;

/// Nothing to return but success.
struct Done {};

/// Advisory lock keys (per database): schema upgrades and log pruning.
constexpr std::int64_t kMigrationLock = 0x79617600000001;
constexpr std::int64_t kPruneLock = 0x79617600000002;

/// Schema steps; step k brings the database from version k to k + 1. A
/// later version appends steps and never edits one that has shipped. IDs
/// compare byte by byte (COLLATE "C"), as they sort in every engine.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE installation (
  id integer PRIMARY KEY CHECK (id = 1),
  used_bytes bigint NOT NULL
);
INSERT INTO installation (id, used_bytes) VALUES (1, 0);
CREATE TABLE domains (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text COLLATE "C" NOT NULL UNIQUE,
  name text NOT NULL,
  name_key text COLLATE "C" NOT NULL UNIQUE,
  enabled boolean NOT NULL,
  created_at bigint NOT NULL
);
CREATE TABLE mailboxes (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text COLLATE "C" NOT NULL UNIQUE,
  domain_id text COLLATE "C" NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  local_part text NOT NULL,
  local_key text COLLATE "C" NOT NULL,
  name text NOT NULL,
  enabled boolean NOT NULL,
  created_at bigint NOT NULL,
  quota_bytes bigint NOT NULL,
  used_bytes bigint NOT NULL DEFAULT 0,
  message_count bigint NOT NULL DEFAULT 0,
  unread_count bigint NOT NULL DEFAULT 0,
  UNIQUE (domain_id, local_key)
);
CREATE TABLE messages (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text COLLATE "C" NOT NULL UNIQUE,
  mailbox_id text COLLATE "C" NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  envelope_from text NOT NULL,
  envelope_to text NOT NULL,
  subject text NOT NULL,
  from_header text NOT NULL,
  subject_fold text NOT NULL,
  from_fold text NOT NULL,
  received_at bigint NOT NULL,
  size bigint NOT NULL,
  is_read boolean NOT NULL DEFAULT false,
  read_at bigint
);
CREATE INDEX messages_by_mailbox ON messages (mailbox_id, received_at DESC, id DESC);
CREATE TABLE message_raw (
  message_id text COLLATE "C" PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  raw bytea NOT NULL
);
CREATE TABLE tokens (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text COLLATE "C" NOT NULL UNIQUE,
  role text NOT NULL,
  hash text COLLATE "C" NOT NULL UNIQUE,
  fingerprint text COLLATE "C" NOT NULL,
  created_at bigint NOT NULL
);
CREATE INDEX tokens_by_fingerprint ON tokens (fingerprint);
CREATE TABLE audit_log (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL,
  created_at bigint NOT NULL,
  role text NOT NULL,
  token_id text NOT NULL,
  method text NOT NULL,
  path text NOT NULL,
  status integer NOT NULL,
  resource_id text NOT NULL,
  user_agent text NOT NULL,
  duration_ms bigint NOT NULL
);
CREATE INDEX audit_log_by_time ON audit_log (created_at, seq);
CREATE TABLE email_log (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL,
  created_at bigint NOT NULL,
  outcome text NOT NULL,
  stage text NOT NULL,
  smtp_code integer NOT NULL,
  reason text NOT NULL,
  envelope_from text NOT NULL,
  envelope_to text NOT NULL,
  mailbox_id text NOT NULL,
  message_id text NOT NULL,
  size bigint NOT NULL,
  remote_ip text NOT NULL,
  tls boolean NOT NULL
);
CREATE INDEX email_log_by_time ON email_log (created_at, seq);
)sql",
    // The installation's usage is the sum of its mailboxes' (one row that
    // every delivery updated held every instance to one commit at a time);
    // the cap is shared out as allotments instead. The row stays, as the
    // lock that carving allotments takes.
    R"sql(
ALTER TABLE installation DROP COLUMN used_bytes;
CREATE TABLE allotments (
  instance text COLLATE "C" PRIMARY KEY,
  bytes bigint NOT NULL CHECK (bytes >= 0),
  expires_at timestamptz NOT NULL
);
)sql",
    // Raw messages compressed with LZ4 rather than the default pglz, which
    // cost the database about an eighth of its CPU per delivery; a server
    // built without LZ4 keeps pglz.
    R"sql(
DO $$
BEGIN
  ALTER TABLE message_raw ALTER COLUMN raw SET COMPRESSION lz4;
EXCEPTION WHEN feature_not_supported THEN NULL;
END $$;
)sql",
};

const std::string kDomainCols = "SELECT id, name, enabled, created_at FROM domains ";

Domain readDomain(const Result& r, int i) { return Domain{r.text(i, 0), r.text(i, 1), r.boolean(i, 2), r.i64(i, 3)}; }

const std::string kMailboxCols =
    "SELECT m.id, m.domain_id, m.local_part, d.name, m.name, m.enabled, m.created_at, m.quota_bytes, "
    "m.used_bytes, m.message_count FROM mailboxes m JOIN domains d ON d.id = m.domain_id ";

Mailbox readMailbox(const Result& r, int i) {
  Mailbox m;
  m.id = r.text(i, 0);
  m.domain_id = r.text(i, 1);
  m.local_part = r.text(i, 2);
  m.address = m.local_part + "@" + r.text(i, 3);
  m.name = r.text(i, 4);
  m.enabled = r.boolean(i, 5);
  m.created_at = r.i64(i, 6);
  m.quota_bytes = r.i64(i, 7);
  m.used_bytes = r.i64(i, 8);
  m.message_count = r.i64(i, 9);
  return m;
}

const std::string kMessageFields =
    "id, mailbox_id, envelope_from, envelope_to, subject, from_header, received_at, size, is_read, read_at";
const std::string kMessageCols = "SELECT " + kMessageFields + " FROM messages ";

Message readMessage(const Result& r, int i) {
  Message m;
  m.id = r.text(i, 0);
  m.mailbox_id = r.text(i, 1);
  m.envelope_from = r.text(i, 2);
  m.envelope_to = r.text(i, 3);
  m.subject = r.text(i, 4);
  m.from = r.text(i, 5);
  m.received_at = r.i64(i, 6);
  m.size = r.i64(i, 7);
  m.is_read = r.boolean(i, 8);
  if (!r.isNull(i, 9)) m.read_at = r.i64(i, 9);
  return m;
}

const std::string kTokenCols = "SELECT id, role, hash, fingerprint, created_at FROM tokens ";

Token readToken(const Result& r, int i) {
  return Token{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.i64(i, 4)};
}

const std::string kAuditCols =
    "SELECT id, created_at, role, token_id, method, path, status, resource_id, user_agent, duration_ms "
    "FROM audit_log ";

AuditEntry readAudit(const Result& r, int i) {
  return AuditEntry{r.text(i, 0), r.i64(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                    r.text(i, 5), static_cast<int>(r.i64(i, 6)), r.text(i, 7), r.text(i, 8), r.i64(i, 9)};
}

const std::string kEmailCols =
    "SELECT id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, mailbox_id, "
    "message_id, size, remote_ip, tls FROM email_log ";

EmailLogEntry readEmail(const Result& r, int i) {
  return EmailLogEntry{r.text(i, 0), r.i64(i, 1),  r.text(i, 2),  r.text(i, 3),   static_cast<int>(r.i64(i, 4)),
                       r.text(i, 5), r.text(i, 6), r.text(i, 7),  r.text(i, 8),   r.text(i, 9),
                       r.i64(i, 10), r.text(i, 11), r.boolean(i, 12)};
}

/// Every row of a query, mapped.
template <class T>
Expected<std::vector<T>> collect(Conn& c, const std::string& sql, const Params& params, T (*read)(const Result&, int)) {
  auto r = c.exec(sql, params);
  if (!r) return r.error();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(r->rows()));
  for (int i = 0; i < r->rows(); ++i) out.push_back(read(*r, i));
  return out;
}

/// The first row of a query, or nothing.
template <class T>
Expected<std::optional<T>> one(Conn& c, const std::string& sql, const Params& params, T (*read)(const Result&, int)) {
  auto r = c.exec(sql, params);
  if (!r) return r.error();
  if (r->rows() == 0) return std::optional<T>();
  return std::optional<T>(read(*r, 0));
}

/// The single integer of an aggregate query.
Expected<std::int64_t> scalar(Conn& c, const std::string& sql, const Params& params = {}) {
  auto r = c.exec(sql, params);
  if (!r) return r.error();
  return r->rows() > 0 && !r->isNull(0, 0) ? r->i64(0, 0) : 0;
}

Error notFound(const char* what) { return Error::api(404, std::string(what) + " not found"); }

/// An address split at its last '@' into lower-case keys; nothing without
/// one, or when a key could not have been stored.
std::optional<std::pair<std::string, std::string>> addressKeys(const std::string& address) {
  const auto at = address.rfind('@');
  if (at == std::string::npos || !pg::storableText(address)) return std::nullopt;
  return std::make_pair(asciiLower(address.substr(0, at)), asciiLower(address.substr(at + 1)));
}

Expected<Domain> domainById(Conn& c, const std::string& id, const char* lock = "") {
  auto d = one<Domain>(c, kDomainCols + "WHERE id = $1" + lock, Params().text(asciiLower(id)), readDomain);
  if (!d) return d.error();
  if (!*d) return notFound("domain");
  return **d;
}

Expected<Mailbox> mailboxById(Conn& c, const std::string& id, const char* lock = "") {
  auto m = one<Mailbox>(c, kMailboxCols + "WHERE m.id = $1" + lock, Params().text(asciiLower(id)), readMailbox);
  if (!m) return m.error();
  if (!*m) return notFound("mailbox");
  return **m;
}

Expected<Message> messageById(Conn& c, const std::string& mailbox_id, const std::string& message_id) {
  auto m = one<Message>(c, kMessageCols + "WHERE id = $1 AND mailbox_id = $2",
                        Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)), readMessage);
  if (!m) return m.error();
  if (!*m) return notFound("message");
  return **m;
}

Statement emailStatement(const EmailLogEntry& e) {
  return {"INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, "
          "mailbox_id, message_id, size, remote_ip, tls) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
          Params()
              .text(e.id.empty() ? newUUID() : e.id)
              .i64(e.created_at != 0 ? e.created_at : nowMicros())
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

std::int64_t sizeOf(const Delivery& d) { return d.raw ? static_cast<std::int64_t>(d.raw->size()) : 0; }

/// The installation's usage: the sum of its mailboxes'.
const std::string kUsedBytes = "SELECT coalesce(sum(used_bytes), 0) FROM mailboxes";

/// Sent right after a delivery's BEGIN. The statement that locks a batch's
/// mailboxes takes an array of IDs, and the server, finding a plan for the
/// array at hand cheaper than one for any array, planned it anew at every
/// call: more work than running it, and a fifth of a small batch's cost.
/// The statements of a delivery are simple; each keeps its one plan.
const Statement kReusePlans{"SET LOCAL plan_cache_mode = force_generic_plan", {}};

/// This instance's allotment ($1), locked until the transaction ends.
const std::string kOwnAllotment = "SELECT bytes FROM allotments WHERE instance = $1 FOR NO KEY UPDATE";

/// The usage and the other instances' allotments ($1 is this one), read in
/// one snapshot: a delivery moves bytes from its allotment to its
/// mailboxes in one commit, so their sum is exact whatever runs meanwhile.
const std::string kCommitted =
    "SELECT (" + kUsedBytes + "), (SELECT coalesce(sum(bytes), 0) FROM allotments WHERE instance <> $1)";

/// The mailboxes of a batch ($1, a text[]), locked in ID order, the order
/// every delivery locks them in.
const std::string kLockMailboxes =
    "SELECT m.id, m.used_bytes, m.quota_bytes, m.enabled AND d.enabled FROM mailboxes m "
    "JOIN domains d ON d.id = m.domain_id WHERE m.id = ANY($1) ORDER BY m.id FOR NO KEY UPDATE OF m";

/// A message, its bytes and its log entry.
const std::string kInsertMessage =
    "WITH msg AS (INSERT INTO messages (id, mailbox_id, envelope_from, envelope_to, subject, from_header, "
    "subject_fold, from_fold, received_at, size) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)), "
    "raw AS (INSERT INTO message_raw (message_id, raw) VALUES ($1, $11)) "
    "INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, "
    "mailbox_id, message_id, size, remote_ip, tls) "
    "VALUES ($12, $13, 'accepted', 'data', 250, '2.0.0 message accepted', $3, $4, $2, $1, $10, $14, $15)";

/// How long RCPT's early answers (a recipient's usage and quota, the
/// installation's room) may lag behind what other instances did; the
/// delivery's transaction is always exact.
constexpr std::chrono::seconds kRcptLag{1};

/// The most an instance carves at once beyond what its batch needs: at
/// 10 KB a message, several thousand messages between two carvings.
constexpr std::int64_t kSlice = 64LL * 1024 * 1024;

/// A WHERE clause assembled from optional filters: only fixed fragments
/// enter the SQL, every value is bound ($1, $2, ... in order).
struct Query {
  std::string where;
  std::vector<pg::Value> values;
  std::string bind(pg::Value v) {
    values.push_back(std::move(v));
    return "$" + std::to_string(values.size());
  }
};

Query logQuery(const LogFilter& f, const char* kind_col, std::initializer_list<const char*> search_cols) {
  Query q;
  q.where = "WHERE true";
  if (f.since) q.where += " AND created_at >= " + q.bind(*f.since);
  if (!f.kind.empty()) q.where += std::string(" AND ") + kind_col + " = " + q.bind(f.kind);
  if (!f.search.empty()) {
    // lower() under the "C" collation folds ASCII only, the same as
    // asciiLower; strpos, not LIKE, so that '%' and '_' are plain characters.
    const std::string needle = q.bind(asciiLower(f.search));
    q.where += " AND (";
    bool first = true;
    for (const char* col : search_cols) {
      if (!first) q.where += " OR ";
      first = false;
      q.where += std::string("strpos(lower(") + col + " COLLATE \"C\"), " + needle + ") > 0";
    }
    q.where += ")";
  }
  return q;
}

bool isState(const Conn& c, const char* state) { return c.lastState() == state; }

/// How a call uses its connection.
enum class Tx {
  kNone,      ///< one statement, no transaction of its own
  kWrite,     ///< BEGIN ... COMMIT
  kSnapshot,  ///< reads that must agree with each other
};

Error migrate(Conn& c);

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, const PostgresOptions& options)
      : url_(std::move(url)), lease_(options.allotment_lease), ready_(!options.wait_for_database) {}

  Error ping() override {
    return status(run<Done>(Tx::kNone, [](Conn& c) -> Expected<Done> {
      auto r = c.exec("SELECT 1");
      if (!r) return r.error();
      return Done{};
    }));
  }

  // Tokens.

  Expected<Token> addToken(const std::string& role, const std::string& hash) override {
    return run<Token>(Tx::kNone, [&](Conn& c) -> Expected<Token> {
      Token t{newUUID(), role, asciiLower(hash), asciiLower(hash).substr(0, 12), nowMicros()};
      auto r = c.exec("INSERT INTO tokens (id, role, hash, fingerprint, created_at) VALUES ($1, $2, $3, $4, $5)",
                      Params().text(t.id).text(t.role).text(t.hash).text(t.fingerprint).i64(t.created_at));
      if (!r) return r.error();
      return t;
    });
  }

  Expected<std::vector<Token>> listTokens() override {
    return run<std::vector<Token>>(Tx::kNone,
                                   [](Conn& c) { return collect<Token>(c, kTokenCols + "ORDER BY seq", {}, readToken); });
  }

  Expected<std::optional<Token>> findToken(const std::string& hash) override {
    if (!pg::storableText(hash)) return std::optional<Token>();
    return run<std::optional<Token>>(Tx::kNone, [&](Conn& c) {
      return one<Token>(c, kTokenCols + "WHERE hash = $1", Params().text(asciiLower(hash)), readToken);
    });
  }

  Error revokeToken(const std::string& id_or_fingerprint) override {
    return status(run<Done>(Tx::kNone, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM tokens WHERE id = $1 OR fingerprint = $1",
                      Params().text(asciiLower(id_or_fingerprint)));
      if (!r) return r.error();
      if (r->affected() == 0) return notFound("token");
      return Done{};
    }));
  }

  // Domains.

  Expected<std::vector<Domain>> listDomains() override {
    return run<std::vector<Domain>>(
        Tx::kNone, [](Conn& c) { return collect<Domain>(c, kDomainCols + "ORDER BY seq", {}, readDomain); });
  }

  Expected<Domain> createDomain(const std::string& name) override {
    return run<Domain>(Tx::kWrite, [&](Conn& c) -> Expected<Domain> {
      if (Error e = domainNameFree(c, name, "")) return e;
      Domain d{newUUID(), name, true, nowMicros()};
      auto r = c.exec("INSERT INTO domains (id, name, name_key, enabled, created_at) VALUES ($1, $2, $3, $4, $5)",
                      Params().text(d.id).text(d.name).text(asciiLower(d.name)).boolean(d.enabled).i64(d.created_at));
      // Another instance may have taken the name since the check.
      if (!r) return isState(c, "23505") ? Error::api(409, "domain already exists") : r.error();
      return d;
    });
  }

  Expected<Domain> findDomain(const std::string& ref) override {
    return run<Domain>(Tx::kNone, [&](Conn& c) -> Expected<Domain> {
      if (isUUIDv4(ref)) return domainById(c, ref);
      if (!pg::storableText(ref)) return notFound("domain");
      auto d = one<Domain>(c, kDomainCols + "WHERE name_key = $1", Params().text(asciiLower(ref)), readDomain);
      if (!d) return d.error();
      if (!*d) return notFound("domain");
      return **d;
    });
  }

  Expected<Domain> updateDomain(const std::string& id, const std::optional<std::string>& name,
                                std::optional<bool> enabled) override {
    const Changing changing{*this};
    return run<Domain>(Tx::kWrite, [&](Conn& c) -> Expected<Domain> {
      auto d = domainById(c, id, " FOR NO KEY UPDATE");
      if (!d) return d;
      if (name) {
        if (Error e = domainNameFree(c, *name, d->id)) return e;
        d->name = *name;
      }
      if (enabled) d->enabled = *enabled;
      auto r = c.exec("UPDATE domains SET name = $1, name_key = $2, enabled = $3 WHERE id = $4",
                      Params().text(d->name).text(asciiLower(d->name)).boolean(d->enabled).text(d->id));
      if (!r) return isState(c, "23505") ? Error::api(409, "domain already exists") : r.error();
      return d;
    });
  }

  Error deleteDomain(const std::string& id, bool cascade) override {
    const Changing changing{*this};
    return status(run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      // The lock keeps new mailboxes out until this commits.
      auto d = domainById(c, id, " FOR UPDATE");
      if (!d) return d.error();
      if (!cascade) {
        auto n = scalar(c, "SELECT count(*) FROM mailboxes WHERE domain_id = $1", Params().text(d->id));
        if (!n) return n.error();
        if (*n > 0) return Error::api(409, "domain has mailboxes; delete them or use cascade");
      }
      // Messages and raw copies follow through ON DELETE CASCADE.
      auto r = c.exec("DELETE FROM domains WHERE id = $1", Params().text(d->id));
      if (!r) return r.error();
      return Done{};
    }));
  }

  // Mailboxes.

  Expected<std::vector<Mailbox>> listMailboxes(const std::optional<std::string>& domain_id) override {
    return run<std::vector<Mailbox>>(Tx::kSnapshot, [&](Conn& c) -> Expected<std::vector<Mailbox>> {
      if (domain_id) {
        auto d = domainById(c, *domain_id);
        if (!d) return d.error();
        return collect<Mailbox>(c, kMailboxCols + "WHERE m.domain_id = $1 ORDER BY m.seq", Params().text(d->id),
                                readMailbox);
      }
      return collect<Mailbox>(c, kMailboxCols + "ORDER BY m.seq", {}, readMailbox);
    });
  }

  Expected<Mailbox> createMailbox(const std::string& domain_id, const std::string& local_part,
                                  const std::string& name, std::int64_t quota_bytes) override {
    return run<Mailbox>(Tx::kWrite, [&](Conn& c) -> Expected<Mailbox> {
      auto d = domainById(c, domain_id);
      if (!d) return d.error();
      if (Error e = localPartFree(c, d->id, local_part, "")) return e;
      const std::string id = newUUID();
      auto r = c.exec(
          "INSERT INTO mailboxes (id, domain_id, local_part, local_key, name, enabled, created_at, quota_bytes) "
          "VALUES ($1, $2, $3, $4, $5, true, $6, $7)",
          Params().text(id).text(d->id).text(local_part).text(asciiLower(local_part)).text(name).i64(nowMicros()).i64(
              quota_bytes));
      if (!r) {
        // Another instance may have taken the address or deleted the domain.
        if (isState(c, "23505")) return Error::api(409, "mailbox already exists");
        if (isState(c, "23503")) return notFound("domain");
        return r.error();
      }
      return mailboxById(c, id);
    });
  }

  Expected<Mailbox> findMailbox(const std::string& ref) override {
    return run<Mailbox>(Tx::kNone, [&](Conn& c) -> Expected<Mailbox> {
      if (isUUIDv4(ref)) return mailboxById(c, ref);
      auto keys = addressKeys(ref);
      if (!keys) return notFound("mailbox");
      auto m = one<Mailbox>(c, kMailboxCols + "WHERE d.name_key = $1 AND m.local_key = $2",
                            Params().text(keys->second).text(keys->first), readMailbox);
      if (!m) return m.error();
      if (!*m) return notFound("mailbox");
      return **m;
    });
  }

  Expected<Mailbox> updateMailbox(const std::string& id, const std::optional<std::string>& local_part,
                                  const std::optional<std::string>& name, std::optional<bool> enabled,
                                  std::optional<std::int64_t> quota_bytes) override {
    const Changing changing{*this};
    return run<Mailbox>(Tx::kWrite, [&](Conn& c) -> Expected<Mailbox> {
      // Locked, so that no delivery raises the usage the quota is checked against.
      auto m = mailboxById(c, id, " FOR NO KEY UPDATE OF m");
      if (!m) return m;
      if (local_part) {
        if (Error e = localPartFree(c, m->domain_id, *local_part, m->id)) return e;
        m->local_part = *local_part;
      }
      if (name) m->name = *name;
      if (enabled) m->enabled = *enabled;
      if (quota_bytes) {
        if (*quota_bytes < m->used_bytes) return Error::api(409, "quota is below current usage");
        m->quota_bytes = *quota_bytes;
      }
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
      if (!r) return isState(c, "23505") ? Error::api(409, "mailbox already exists") : r.error();
      return mailboxById(c, m->id);
    });
  }

  Error deleteMailbox(const std::string& id) override {
    const Changing changing{*this};
    return status(run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM mailboxes WHERE id = $1", Params().text(asciiLower(id)));
      if (!r) return r.error();
      if (r->affected() == 0) return notFound("mailbox");
      return Done{};
    }));
  }

  // Messages.

  Expected<Page<Message>> listMessages(const std::string& mailbox_id, const MessageFilter& f) override {
    // One snapshot, so that the page and its total agree.
    return run<Page<Message>>(Tx::kSnapshot, [&](Conn& c) { return listMessagesIn(c, mailbox_id, f); });
  }

  Expected<Message> findMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return run<Message>(Tx::kNone, [&](Conn& c) { return messageById(c, mailbox_id, message_id); });
  }

  Expected<std::string> rawMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return run<std::string>(Tx::kNone, [&](Conn& c) -> Expected<std::string> {
      auto r = c.exec(
          "SELECT r.raw FROM message_raw r JOIN messages m ON m.id = r.message_id "
          "WHERE m.id = $1 AND m.mailbox_id = $2",
          Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)), /*binary_result=*/true);
      if (!r) return r.error();
      if (r->rows() == 0) return notFound("message");
      return r->text(0, 0);
    });
  }

  Expected<Message> markRead(const std::string& mailbox_id, const std::string& message_id, bool is_read) override {
    return run<Message>(Tx::kWrite, [&](Conn& c) -> Expected<Message> {
      // Only a change of state writes; a second mark-read, from whichever
      // instance, finds the message read and keeps the first read_at.
      auto changed = one<Message>(
          c,
          "UPDATE messages SET is_read = $3, read_at = CASE WHEN $3 THEN coalesce(read_at, $4) END "
          "WHERE id = $1 AND mailbox_id = $2 AND is_read <> $3 RETURNING " +
              kMessageFields,
          Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)).boolean(is_read).i64(nowMicros()),
          readMessage);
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
    return status(run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM messages WHERE id = $1 AND mailbox_id = $2 RETURNING mailbox_id, size, is_read",
                      Params().text(asciiLower(message_id)).text(asciiLower(mailbox_id)));
      if (!r) return r.error();
      if (r->rows() == 0) return notFound("message");
      const std::int64_t size = r->i64(0, 1);
      auto m = c.exec(
          "UPDATE mailboxes SET used_bytes = used_bytes - $1, message_count = message_count - 1, "
          "unread_count = unread_count - $2 WHERE id = $3",
          Params().i64(size).i64(r->boolean(0, 2) ? 0 : 1).text(r->text(0, 0)));
      if (!m) return m.error();
      return Done{};
    }));
  }

  Expected<std::int64_t> purgeMailbox(const std::string& mailbox_id) override {
    const Changing changing{*this};
    return run<std::int64_t>(Tx::kWrite, [&](Conn& c) -> Expected<std::int64_t> {
      // Locked first, so that no delivery lands between the count and the purge.
      auto m = mailboxById(c, mailbox_id, " FOR NO KEY UPDATE OF m");
      if (!m) return m.error();
      auto deleted = c.exec("DELETE FROM messages WHERE mailbox_id = $1", Params().text(m->id));
      if (!deleted) return deleted.error();
      auto r = c.exec("UPDATE mailboxes SET used_bytes = 0, message_count = 0, unread_count = 0 WHERE id = $1",
                      Params().text(m->id));
      if (!r) return r.error();
      return deleted->affected();
    });
  }

  Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                        std::int64_t limit) override {
    const Changing changing{*this};
    return run<std::int64_t>(Tx::kWrite, [&](Conn& c) -> Expected<std::int64_t> {
      auto m = mailboxById(c, mailbox_id);
      if (!m) return m.error();
      const std::int64_t excess =
          rules.keep_newest > 0 ? std::max<std::int64_t>(0, m->message_count - rules.keep_newest) : 0;
      // Oldest first along the mailbox's index; the first message that
      // neither rule expires ends the batch, since all after it are newer.
      auto oldest = c.exec(
          "SELECT id, received_at FROM messages WHERE mailbox_id = $1 ORDER BY received_at ASC, id ASC LIMIT $2",
          Params().text(m->id).i64(limit));
      if (!oldest) return oldest.error();
      std::int64_t deleted = 0, bytes = 0, unread = 0;
      for (int i = 0; i < oldest->rows(); ++i) {
        const bool old = rules.received_before > 0 && oldest->i64(i, 1) < rules.received_before;
        if (i >= excess && !old) break;
        // Messages come before the mailbox row, as in deleteMessage, and
        // only what this transaction really deleted is counted: another
        // instance may have deleted the same message first.
        auto d = c.exec("DELETE FROM messages WHERE id = $1 RETURNING size, is_read", Params().text(oldest->text(i, 0)));
        if (!d) return d.error();
        if (d->rows() == 0) continue;
        ++deleted;
        bytes += d->i64(0, 0);
        unread += d->boolean(0, 1) ? 0 : 1;
      }
      if (deleted == 0) return std::int64_t{0};
      auto u = c.exec(
          "UPDATE mailboxes SET used_bytes = used_bytes - $1, message_count = message_count - $2, "
          "unread_count = unread_count - $3 WHERE id = $4",
          Params().i64(bytes).i64(deleted).i64(unread).text(m->id));
      if (!u) return u.error();
      return deleted;
    });
  }

  // SMTP.

  Expected<std::optional<Recipient>> findRecipient(const std::string& address) override {
    auto keys = addressKeys(address);
    if (!keys) return std::optional<Recipient>();
    // A mailbox that receives one message after another is looked up once
    // a second, not at every RCPT (a round trip, and more of the database's
    // time than storing a small message). Only mailboxes that accept mail
    // are remembered, so a refusal (550) is never an old answer; whatever
    // this instance changes is forgotten at once, its own deliveries are
    // added as they commit, and the delivery's transaction checks again.
    // While the database is known to be down, RCPT asks it, and so defers.
    const std::string key = keys->first + "@" + keys->second;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(known_mu_);
      const auto k = known_.find(key);
      if (k != known_.end() && now - k->second.at < kRcptLag && !down_) {
        return std::optional<Recipient>(k->second.recipient);
      }
      generation = known_generation_;
    }
    auto found = run<std::optional<Recipient>>(Tx::kNone, [&](Conn& c) {
      return one<Recipient>(c,
                            "SELECT m.id, m.enabled AND d.enabled, m.quota_bytes, m.used_bytes FROM mailboxes m "
                            "JOIN domains d ON d.id = m.domain_id WHERE d.name_key = $1 AND m.local_key = $2",
                            Params().text(keys->second).text(keys->first), [](const Result& r, int i) {
                              return Recipient{r.text(i, 0), r.boolean(i, 1), r.i64(i, 2), r.i64(i, 3)};
                            });
    });
    if (found && *found && (*found)->accepts) {
      std::lock_guard lock(known_mu_);
      // Not when a change of this instance came in between: what was read
      // may predate it.
      if (generation == known_generation_) {
        if (known_.size() >= kMaxKnown) {
          known_.clear();
          known_address_.clear();
        }
        known_[key] = Known{**found, now};
        known_address_[(*found)->mailbox_id] = key;
      }
    }
    return found;
  }

  Expected<std::int64_t> usedBytes() override {
    return run<std::int64_t>(Tx::kNone, [](Conn& c) { return scalar(c, kUsedBytes); });
  }

  Expected<std::int64_t> storageRoom(std::int64_t cap) override {
    // The installation's usage as last counted, for a second: a sum over
    // the mailboxes, which no delivery waits for, rather than a row that
    // every delivery writes. This instance's own deliveries are added as
    // they commit.
    {
      std::lock_guard lock(room_mu_);
      if (used_at_ && std::chrono::steady_clock::now() - *used_at_ < kRcptLag) return cap - used_;
    }
    auto used = usedBytes();
    if (!used) return used.error();
    std::lock_guard lock(room_mu_);
    used_ = *used;
    used_at_ = std::chrono::steady_clock::now();
    return cap - used_;
  }

  Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch, std::int64_t cap) override {
    // What each delivery adds to each of its mailboxes (a mailbox named
    // twice gets two copies), and the bytes of every copy in the batch.
    std::vector<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> adds(batch.size());
    std::set<std::string> ids;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::int64_t size = sizeOf(batch[i]);
      for (const auto& to : batch[i].to) {
        auto& add = adds[i][asciiLower(to.mailbox_id)];
        add.first += size;
        add.second += 1;
        ids.insert(asciiLower(to.mailbox_id));
        total += size;
      }
    }
    // On this instance's allotment alone first; only when that falls short,
    // once more after carving (which serialises with other instances). An
    // allotment carved under another cap is carved again under this one.
    const bool recarve = carved_cap_.load() != cap;
    for (const bool carve : {false, true}) {
      if (!carve && recarve) continue;
      bool short_of_room = false;
      std::int64_t stored_bytes = 0;
      // Bytes and messages added to each mailbox, for the UPDATE and, once
      // committed, for the recipients RCPT remembers.
      std::map<std::string, std::pair<std::int64_t, std::int64_t>> raised;
      auto results = runOn<std::vector<DeliveryResult>>(
          [&](Conn& c, bool& committing) -> Expected<std::vector<DeliveryResult>> {
            short_of_room = false;
            stored_bytes = 0;
            raised.clear();
            const Statement lockBoxes{kLockMailboxes, Params().textArray({ids.begin(), ids.end()})};
            std::int64_t budget = 0;
            std::optional<Expected<std::vector<Result>>> boxes_rs;
            if (!carve) {
              // One round trip: the transaction, this instance's allotment
              // and the rows of the batch's mailboxes, all locked.
              auto rs = c.pipeline({{"BEGIN", {}}, kReusePlans, {kOwnAllotment, Params().text(instance_)}, lockBoxes});
              if (!rs) return rs.error();
              const Result& own = (*rs)[2];
              if (own.rows() == 0 && total > 0) {
                short_of_room = true;
                return Error("no allotment yet");
              }
              budget = own.rows() > 0 ? own.i64(0, 0) : 0;
              boxes_rs = std::move(rs);
            } else {
              auto carved = carveAllotment(c, cap, total);
              if (!carved) return carved.error();
              budget = *carved;
              // Mailboxes after allotments: the order every transaction locks in.
              auto rs = c.pipeline({lockBoxes});
              if (!rs) return rs.error();
              boxes_rs = std::move(rs);
            }
            const Result& box_rows = (**boxes_rs).back();
            struct Box {
              std::int64_t used = 0, quota = 0;
              bool accepts = false;
            };
            std::map<std::string, Box> boxes;
            for (int i = 0; i < box_rows.rows(); ++i) {
              boxes[box_rows.text(i, 0)] = Box{box_rows.i64(i, 1), box_rows.i64(i, 2), box_rows.boolean(i, 3)};
            }
            const std::int64_t allotted = budget;

            // Every decision is made here, on the locked rows, in the order
            // of the batch; the writes then go out together with COMMIT.
            std::vector<DeliveryResult> results(batch.size());
            std::vector<Statement> writes;
            std::set<std::string> arrived;
            const Micros now = nowMicros();
            for (std::size_t i = 0; i < batch.size(); ++i) {
              const Delivery& d = batch[i];
              const std::int64_t size = sizeOf(d);
              // A mailbox that is gone or disabled outranks a full one.
              std::string refusal;
              for (const auto& [id, add] : adds[i]) {
                const auto box = boxes.find(id);
                if (box == boxes.end() || !box->second.accepts) refusal = "gone";
              }
              for (const auto& [id, add] : adds[i]) {
                if (refusal.empty() && boxes[id].used + add.first > boxes[id].quota) refusal = "quota";
              }
              const std::int64_t added = size * static_cast<std::int64_t>(d.to.size());
              if (refusal.empty() && added > budget) {
                if (!carve) {
                  short_of_room = true;
                  return Error("allotment spent");
                }
                refusal = "storage";
              }
              if (!refusal.empty()) {
                results[i].refusal = refusal;
                for (const auto& to : d.to) {
                  EmailLogEntry e;
                  e.created_at = now;
                  e.outcome = "deferred";
                  e.stage = "data";
                  e.smtp_code = refusal == "gone" ? 450 : 452;
                  e.reason = refusal == "quota"     ? "4.2.2 mailbox full"
                             : refusal == "storage" ? "4.3.1 insufficient system storage"
                                                    : "4.2.1 mailbox unavailable";
                  e.envelope_from = d.envelope_from;
                  e.envelope_to = to.envelope_to;
                  e.mailbox_id = asciiLower(to.mailbox_id);
                  e.size = size;
                  e.remote_ip = d.remote_ip;
                  e.tls = d.tls;
                  writes.push_back(emailStatement(e));
                }
                continue;
              }
              budget -= added;
              stored_bytes += added;
              for (const auto& [id, add] : adds[i]) {
                boxes[id].used += add.first;
                raised[id].first += add.first;
                raised[id].second += add.second;
                arrived.insert(id);
              }
              const std::string_view raw = d.raw ? std::string_view(*d.raw) : std::string_view();
              for (const auto& to : d.to) {
                const std::string id = newUUID();
                // The message, its bytes and its log entry in one statement.
                writes.push_back({kInsertMessage, Params()
                                                      .text(id)
                                                      .text(asciiLower(to.mailbox_id))
                                                      .text(d.envelope_from)
                                                      .text(to.envelope_to)
                                                      .text(d.subject)
                                                      .text(d.from)
                                                      .text(d.subject_fold)
                                                      .text(d.from_fold)
                                                      .i64(d.received_at)
                                                      .i64(size)
                                                      .bytes(raw)
                                                      .text(newUUID())
                                                      .i64(now)
                                                      .text(d.remote_ip)
                                                      .boolean(d.tls)});
                results[i].message_ids.push_back(id);
              }
              results[i].stored = true;
            }
            for (const auto& [id, add] : raised) {
              writes.push_back({"UPDATE mailboxes SET used_bytes = used_bytes + $2, message_count = message_count + $3, "
                                "unread_count = unread_count + $3 WHERE id = $1",
                                Params().text(id).i64(add.first).i64(add.second)});
            }
            // What is left of the allotment (the row is locked: no one else
            // changed it), with its lease renewed.
            if (carve || budget != allotted) {
              writes.push_back({"UPDATE allotments SET bytes = $2, expires_at = clock_timestamp() + $3 * interval "
                                "'1 millisecond' WHERE instance = $1",
                                Params().text(instance_).i64(budget).i64(static_cast<std::int64_t>(lease_.count()))});
            }
            writes.push_back({"COMMIT", {}});
            const std::size_t through_commit = writes.size();
            // The news for other instances goes right after COMMIT, in the
            // same round trip but a transaction of its own: NOTIFY locks
            // one object of the whole database from its commit until that
            // commit is on disk, so inside the delivery's transaction it
            // would hold every instance's deliveries to one WAL flush at a
            // time. Its own transaction writes no WAL and holds the lock
            // for microseconds. What a crash between the two could lose,
            // the listeners' `missed` covers: their connections go with it.
            for (Statement& n : notifications(arrived)) writes.push_back(std::move(n));
            committing = true;
            std::size_t answered = 0;
            auto done = c.pipeline(writes, &answered);
            if (!done && answered < through_commit) return done.error();
            if (!done) std::fprintf(stderr, "yav-server: news of arrivals not sent: %s\n", done.error().text().c_str());
            return results;
          });
      if (results) {
        if (carve) {
          carved_ = true;
          carved_cap_ = cap;
        }
        {
          std::lock_guard lock(room_mu_);
          used_ += stored_bytes;
        }
        std::lock_guard lock(known_mu_);
        for (const auto& [id, add] : raised) {
          const auto address = known_address_.find(id);
          if (address != known_address_.end()) known_[address->second].recipient.used_bytes += add.first;
        }
        return results;
      }
      if (!short_of_room) return results;
    }
    return Error("allotment still short after carving");  // not reached: carving refuses instead
  }

  // Histories.

  Error appendAudit(const std::vector<AuditEntry>& entries) override {
    std::vector<Statement> inserts;
    for (const AuditEntry& e : entries) {
      inserts.push_back({"INSERT INTO audit_log (id, created_at, role, token_id, method, path, status, resource_id, "
                         "user_agent, duration_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                         Params()
                             .text(e.id.empty() ? newUUID() : e.id)
                             .i64(e.created_at != 0 ? e.created_at : nowMicros())
                             .text(e.role)
                             .text(e.token_id)
                             .text(e.method)
                             .text(e.path)
                             .i64(e.status)
                             .text(e.resource_id)
                             .text(e.user_agent)
                             .i64(e.duration_ms)});
    }
    return writeTogether(std::move(inserts));
  }

  Error appendEmailLog(const std::vector<EmailLogEntry>& entries) override {
    std::vector<Statement> inserts;
    for (const EmailLogEntry& e : entries) inserts.push_back(emailStatement(e));
    return writeTogether(std::move(inserts));
  }

  Expected<Page<AuditEntry>> listAudit(const LogFilter& f) override {
    return listLog<AuditEntry>(f, "audit_log", kAuditCols, readAudit,
                               logQuery(f, "role", {"path", "resource_id", "user_agent", "token_id", "method"}));
  }

  Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter& f) override {
    return listLog<EmailLogEntry>(
        f, "email_log", kEmailCols, readEmail,
        logQuery(f, "outcome", {"envelope_from", "envelope_to", "mailbox_id", "message_id", "remote_ip", "reason"}));
  }

  Error pruneLogs(Micros oldest, std::int64_t max_entries) override {
    return status(run<Done>(Tx::kWrite, [&](Conn& c) -> Expected<Done> {
      // One instance prunes at a time; the others find the lock taken and
      // leave the work to it.
      auto mine = c.exec("SELECT pg_try_advisory_xact_lock($1)", Params().i64(kPruneLock));
      if (!mine) return mine.error();
      if (!mine->boolean(0, 0)) return Done{};
      for (const char* table : {"audit_log", "email_log"}) {
        const std::string t(table);
        auto old = c.exec("DELETE FROM " + t + " WHERE created_at < $1", Params().i64(oldest));
        if (!old) return old.error();
        // Everything listed after the newest `max_entries` goes: the first
        // entry past them and all that sort below it.
        auto edge = c.exec("SELECT created_at, seq FROM " + t + " ORDER BY created_at DESC, seq DESC LIMIT 1 OFFSET $1",
                           Params().i64(std::max<std::int64_t>(max_entries, 0)));
        if (!edge) return edge.error();
        if (edge->rows() == 0) continue;
        auto excess = c.exec("DELETE FROM " + t + " WHERE (created_at, seq) <= ($1, $2)",
                             Params().i64(edge->i64(0, 0)).i64(edge->i64(0, 1)));
        if (!excess) return excess.error();
      }
      return Done{};
    }));
  }

  Expected<Overview> overview(Micros since) override {
    return run<Overview>(Tx::kSnapshot, [&](Conn& c) { return overviewIn(c, since); });
  }

  Error awaitDatabase(const std::function<bool(std::chrono::milliseconds)>& pause,
                      const std::function<void(const std::string&)>& log) override {
    if (ready_.load()) return {};
    // The count and the pause go on from a call that was told to stop.
    std::chrono::milliseconds& backoff = wait_backoff_;
    for (;;) {
      if (wait_attempts_ > 0) {
        if (!pause(backoff)) return Error("stopped while waiting for the database");
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
      }
      const int attempt = ++wait_attempts_;
      auto conn = Conn::open(url_);
      Error e = conn ? migrate(**conn) : conn.error();
      if (!e) {
        ready_.store(true, std::memory_order_release);
        log("database reachable; schema current");
        return {};
      }
      // Only an unreachable database is waited for; a schema newer than
      // this service, say, is not going to change by waiting.
      const bool reachable = conn && !(*conn)->broken() && !(*conn)->lastState().starts_with("08") &&
                             !(*conn)->lastState().starts_with("57P");
      if (reachable) return e;
      log("waiting for the database (attempt " + std::to_string(attempt) + ", next in " +
          std::to_string(backoff.count()) + " ms): " + e.text());
    }
  }

  void watchArrivals(std::function<void(const std::vector<std::string>&)> arrived,
                     std::function<void()> missed) override {
    if (listener_.joinable() || pipe2(stop_, O_CLOEXEC) != 0) return;
    listener_ = std::thread([this, arrived = std::move(arrived), missed = std::move(missed)] {
      listen(arrived, missed);
    });
  }

  ~PostgresStore() override {
    returnAllotment();
    if (listener_.joinable()) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
      listener_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
  }

 private:
  static Error status(const Expected<Done>& r) { return r ? Error() : r.error(); }

  /// Runs `fn` on a pooled connection, inside a transaction as `tx` says.
  template <class T>
  Expected<T> run(Tx tx, const std::function<Expected<T>(Conn&)>& fn) {
    return runOn<T>([&](Conn& c, bool& committing) -> Expected<T> {
      if (tx == Tx::kNone) return fn(c);
      if (Error e = c.run(tx == Tx::kWrite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return e;
      Expected<T> r = fn(c);
      if (!r) return r;
      committing = true;
      if (Error e = c.run("COMMIT")) return e;
      return r;
    });
  }

  /// The statements in one transaction and one round trip.
  Error writeTogether(std::vector<Statement> statements) {
    if (statements.empty()) return {};
    statements.insert(statements.begin(), Statement{"BEGIN", {}});
    statements.push_back({"COMMIT", {}});
    return status(runOn<Done>([&](Conn& c, bool& committing) -> Expected<Done> {
      committing = true;
      auto r = c.pipeline(statements);
      if (!r) return r.error();
      return Done{};
    }));
  }

  /// Runs `fn` on a pooled connection; `fn` ends any transaction it begins
  /// and sets `committing` before it sends COMMIT. A transaction left open
  /// by a failure is rolled back. A lost connection is dropped: the call is
  /// retried once on a new one when the lost one came from the pool and
  /// nothing can have been committed (the server closed it while idle);
  /// otherwise the call fails with 503. Deadlocks and serialization
  /// failures are retried.
  template <class T>
  Expected<T> runOn(const std::function<Expected<T>(Conn&, bool&)>& fn) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      if (!ready_.load(std::memory_order_acquire)) return Error::api(503, "database unavailable");
      bool reused = false;
      auto conn = take(reused);
      if (!conn) return unavailable(conn.error());
      Conn& c = **conn;
      bool committing = false;
      Expected<T> result = fn(c, committing);
      const std::string state = c.lastState();
      if (result) {
        give(std::move(*conn));
        up();
        return result;
      }
      if (!c.broken() && c.inTransaction()) c.run("ROLLBACK");
      // Class 08 is a connection failure, 57P01-57P03 a server going away.
      const bool lost = c.broken() || state.starts_with("08") || state.starts_with("57P");
      if (lost) {
        discard(std::move(*conn));
        // The others in the pool most likely went with it (a restart).
        dropIdle();
        if (reused && !committing && attempt == 1) continue;
        return unavailable(result.error());
      }
      give(std::move(*conn));
      if ((state == "40001" || state == "40P01") && attempt < kAttempts) continue;
      return result;
    }
  }

  /// An idle connection that still looks alive, or a new one; waits while
  /// all kMaxOpen are in use.
  Expected<std::unique_ptr<Conn>> take(bool& reused) {
    {
      std::unique_lock<std::mutex> lock(pool_mu_);
      pool_cv_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxOpen; });
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        c->poll();
        if (c->broken()) {
          --open_;
          continue;
        }
        reused = true;
        return c;
      }
      ++open_;
    }
    reused = false;
    auto c = Conn::open(url_);
    if (c) {
      // A message answered 250 must be on disk: a server configured not to
      // wait for its commits is overruled on this connection.
      auto sync = (*c)->exec(
          "SELECT set_config('synchronous_commit', 'on', false) WHERE current_setting('synchronous_commit') = 'off'");
      if (sync) return c;
      c = sync.error();
    }
    discard(nullptr);
    return c;
  }

  /// Back to the pool, unless it broke.
  void give(std::unique_ptr<Conn> c) {
    if (c->broken()) return discard(std::move(c));
    std::lock_guard<std::mutex> lock(pool_mu_);
    idle_.push_back(std::move(c));
    pool_cv_.notify_one();
  }

  /// Closes a connection taken from the pool (or frees the place of one
  /// that never opened).
  void discard(std::unique_ptr<Conn> c) {
    c.reset();
    std::lock_guard<std::mutex> lock(pool_mu_);
    --open_;
    pool_cv_.notify_one();
  }

  void dropIdle() {
    std::lock_guard<std::mutex> lock(pool_mu_);
    open_ -= idle_.size();
    idle_.clear();
    pool_cv_.notify_all();
  }

  /// The 503 of an unreachable database; the cause is logged once, when the
  /// database goes away, not on every call while it is gone.
  Error unavailable(const Error& cause) {
    if (!down_.exchange(true)) std::fprintf(stderr, "yav-server: database unavailable: %s\n", cause.text().c_str());
    return Error::api(503, "database unavailable");
  }

  void up() {
    if (down_.load(std::memory_order_relaxed) && down_.exchange(false)) {
      std::fprintf(stderr, "yav-server: database reachable again\n");
    }
  }


  /// 409 when another domain (not `self_id`) has this name in any case.
  static Error domainNameFree(Conn& c, const std::string& name, const std::string& self_id) {
    auto n = scalar(c, "SELECT count(*) FROM domains WHERE name_key = $1 AND id <> $2",
                    Params().text(asciiLower(name)).text(self_id));
    if (!n) return n.error();
    return *n > 0 ? Error::api(409, "domain already exists") : Error();
  }

  /// 409 when another mailbox of the domain has this local part in any case.
  static Error localPartFree(Conn& c, const std::string& domain_id, const std::string& local_part,
                             const std::string& self_id) {
    auto n = scalar(c, "SELECT count(*) FROM mailboxes WHERE domain_id = $1 AND local_key = $2 AND id <> $3",
                    Params().text(domain_id).text(asciiLower(local_part)).text(self_id));
    if (!n) return n.error();
    return *n > 0 ? Error::api(409, "mailbox already exists") : Error();
  }

  static Expected<Page<Message>> listMessagesIn(Conn& c, const std::string& mailbox_id, const MessageFilter& f) {
    auto counters = c.exec("SELECT id, message_count, unread_count FROM mailboxes WHERE id = $1",
                           Params().text(asciiLower(mailbox_id)));
    if (!counters) return counters.error();
    if (counters->rows() == 0) return notFound("mailbox");

    // strpos, not LIKE, so that '%' and '_' in a filter are plain characters.
    Query q;
    q.where = "WHERE mailbox_id = " + q.bind(counters->text(0, 0));
    if (f.since) q.where += " AND received_at >= " + q.bind(*f.since);
    if (f.unread) q.where += " AND NOT is_read";
    if (!f.subject_fold.empty()) q.where += " AND strpos(subject_fold, " + q.bind(f.subject_fold) + ") > 0";
    if (!f.from_fold.empty()) q.where += " AND strpos(from_fold, " + q.bind(f.from_fold) + ") > 0";

    Page<Message> page;
    if (!f.since && f.subject_fold.empty() && f.from_fold.empty()) {
      page.total = f.unread ? counters->i64(0, 2) : counters->i64(0, 1);
    } else {
      auto n = scalar(c, "SELECT count(*) FROM messages " + q.where, Params().values(q.values));
      if (!n) return n.error();
      page.total = *n;
    }
    const std::string limit = q.bind(std::max<std::int64_t>(f.limit, 0));
    const std::string offset = q.bind(std::max<std::int64_t>(f.offset, 0));
    auto data = collect<Message>(
        c, kMessageCols + q.where + " ORDER BY received_at DESC, id DESC LIMIT " + limit + " OFFSET " + offset,
        Params().values(q.values), readMessage);
    if (!data) return data.error();
    page.data = std::move(*data);
    return page;
  }

  template <class T>
  Expected<Page<T>> listLog(const LogFilter& f, const char* table, const std::string& cols,
                            T (*readRow)(const Result&, int), Query q) {
    return run<Page<T>>(Tx::kSnapshot, [&](Conn& c) -> Expected<Page<T>> {
      Page<T> p;
      auto n = scalar(c, std::string("SELECT count(*) FROM ") + table + " " + q.where, Params().values(q.values));
      if (!n) return n.error();
      p.total = *n;
      Query page = q;
      const std::string limit = page.bind(std::max<std::int64_t>(f.limit, 0));
      const std::string offset = page.bind(std::max<std::int64_t>(f.offset, 0));
      auto data = collect<T>(
          c, cols + page.where + " ORDER BY created_at DESC, seq DESC LIMIT " + limit + " OFFSET " + offset,
          Params().values(page.values), readRow);
      if (!data) return data.error();
      p.data = std::move(*data);
      return p;
    });
  }

  static Expected<Overview> overviewIn(Conn& c, Micros since) {
    Overview o;
    auto domains = scalar(c, "SELECT count(*) FROM domains");
    if (!domains) return domains.error();
    o.domains = *domains;
    auto r = c.exec(
        "SELECT count(*), coalesce(sum(message_count), 0), coalesce(sum(unread_count), 0), "
        "coalesce(sum(used_bytes), 0) FROM mailboxes");
    if (!r) return r.error();
    o.mailboxes = r->i64(0, 0);
    o.messages = r->i64(0, 1);
    o.unread = r->i64(0, 2);
    o.used_bytes = r->i64(0, 3);
    auto outcomes =
        c.exec("SELECT outcome, count(*) FROM email_log WHERE created_at >= $1 GROUP BY outcome", Params().i64(since));
    if (!outcomes) return outcomes.error();
    for (int i = 0; i < outcomes->rows(); ++i) {
      const std::string outcome = outcomes->text(i, 0);
      if (outcome == "accepted") o.accepted_24h = outcomes->i64(i, 1);
      if (outcome == "rejected") o.rejected_24h = outcomes->i64(i, 1);
      if (outcome == "deferred") o.deferred_24h = outcomes->i64(i, 1);
    }
    return o;
  }

  /// Sent after a delivery's COMMIT: this instance's ID, then the
  /// mailboxes, in payloads well below the server's 8,000-byte limit.
  std::vector<Statement> notifications(const std::set<std::string>& mailboxes) const {
    std::vector<Statement> out;
    std::string payload;
    auto flush = [&] {
      if (payload.empty()) return;
      out.push_back({"SELECT pg_notify('" + std::string(kArrivalsChannel) + "', $1)",
                     Params().text(instance_ + ":" + payload)});
      payload.clear();
    };
    for (const std::string& id : mailboxes) {
      payload += (payload.empty() ? "" : ",") + id;
      if (payload.size() > 6000) flush();
    }
    flush();
    return out;
  }

  /// Inside a delivery's transaction, with the installation row locked so
  /// that carving is one instance at a time: the allotment this instance
  /// may hold for a batch of `need` bytes under `cap`. Allotments whose
  /// lease ran out go back to the pool first; when the pool is still short,
  /// so do the others' unspent allotments (their rows are locked while a
  /// delivery of theirs is in flight: this waits for it). Leaves the own
  /// row locked; the caller writes the new value.
  Expected<std::int64_t> carveAllotment(Conn& c, std::int64_t cap, std::int64_t need) {
    const Params me = Params().text(instance_);
    auto rs = c.pipeline({{"BEGIN", {}},
                          kReusePlans,
                          {"SELECT id FROM installation WHERE id = 1 FOR UPDATE", {}},
                          {"DELETE FROM allotments WHERE expires_at < clock_timestamp() AND instance <> $1", me},
                          {"INSERT INTO allotments (instance, bytes, expires_at) VALUES ($1, 0, clock_timestamp()) "
                           "ON CONFLICT (instance) DO NOTHING",
                           me},
                          {kOwnAllotment, me},
                          {kCommitted, me}});
    if (!rs) return rs.error();
    const std::int64_t own = (*rs)[5].i64(0, 0);
    std::int64_t used = (*rs)[6].i64(0, 0);
    std::int64_t others = (*rs)[6].i64(0, 1);
    if (cap - used - others < need && others > 0) {
      auto again = c.pipeline({{"UPDATE allotments SET bytes = 0 WHERE instance <> $1 AND bytes > 0", me},
                               {kCommitted, me}});
      if (!again) return again.error();
      used = (*again)[1].i64(0, 0);
      others = (*again)[1].i64(0, 1);
    }
    // The most this instance may hold; of what the batch leaves free, an
    // eighth more (up to a slice) so that the next batches need not carve,
    // and so that near the cap what one instance holds stays small.
    const std::int64_t most = std::max<std::int64_t>(cap - used - others, 0);
    const std::int64_t slack = std::min<std::int64_t>(kSlice, std::max<std::int64_t>(most - need, 0) / 8);
    return std::min(std::max(own, need + slack), most);
  }

  /// A change of this instance that RCPT's early answers depend on: a
  /// domain or mailbox changed or gone, bytes freed. When it is done (the
  /// guard ends after the call's result, so after its COMMIT), the
  /// recipients remembered are forgotten and usage is counted again.
  struct Changing {
    PostgresStore& store;
    explicit Changing(PostgresStore& s) : store(s) {}
    Changing(const Changing&) = delete;
    ~Changing() {
      {
        std::lock_guard lock(store.room_mu_);
        store.used_at_.reset();
      }
      std::lock_guard lock(store.known_mu_);
      store.known_.clear();
      store.known_address_.clear();
      ++store.known_generation_;
    }
  };

  /// Gives this instance's allotment back to the pool (it is stopping).
  void returnAllotment() {
    if (!carved_) return;
    run<Done>(Tx::kNone, [&](Conn& c) -> Expected<Done> {
      auto r = c.exec("DELETE FROM allotments WHERE instance = $1", Params().text(instance_));
      if (!r) return r.error();
      return Done{};
    });
  }

  /// The listening connection's loop, on a thread of its own until the
  /// store is destroyed. Every (re)connection is followed by `missed`: until
  /// LISTEN was in place, news of other instances' deliveries could not
  /// reach this one. A connection silent for a while is checked with a
  /// query, so that a dead link is noticed.
  void listen(const std::function<void(const std::vector<std::string>&)>& arrived,
              const std::function<void()>& missed) {
    std::chrono::milliseconds backoff{100};
    for (;;) {
      auto conn = Conn::open(url_);
      Error e = conn ? (*conn)->run("LISTEN " + std::string(kArrivalsChannel)) : conn.error();
      if (e) {
        if (stopRequested(backoff)) return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
        continue;
      }
      backoff = std::chrono::milliseconds(100);
      missed();
      Conn& c = **conn;
      for (;;) {
        pollfd fds[2] = {{c.socket(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, 30000);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (ready == 0 && c.run("SELECT 1")) break;
        auto payloads = c.notifications();
        if (!payloads) break;
        std::vector<std::string> ids;
        for (const std::string& p : *payloads) {
          const std::size_t colon = p.find(':');
          if (colon == std::string::npos || p.compare(0, colon, instance_) == 0) continue;  // ours: woken already
          for (std::size_t at = colon + 1; at <= p.size();) {
            const std::size_t comma = std::min(p.find(',', at), p.size());
            if (comma > at) ids.push_back(p.substr(at, comma - at));
            at = comma + 1;
          }
        }
        if (!ids.empty()) arrived(ids);
      }
    }
  }

  /// Waits `d` unless the store is being destroyed first.
  bool stopRequested(std::chrono::milliseconds d) const {
    pollfd fd{stop_[0], POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(d.count())) > 0;
  }

  static constexpr char kArrivalsChannel[] = "yav_arrivals";

  /// Connections per instance: enough for the service's threads, few
  /// enough that several instances stay far below the server's limit.
  static constexpr std::size_t kMaxOpen = 8;

  const std::string url_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;  ///< idle and in use
  std::atomic<bool> down_{false};
  /// Names this instance in its notifications, which it hears too, and
  /// its allotment of the storage cap.
  const std::string instance_ = newUUID();
  const std::chrono::milliseconds lease_;
  /// False until the schema is known to be current (awaitDatabase()).
  std::atomic<bool> ready_{true};
  /// Attempts of awaitDatabase() so far, and its next pause.
  int wait_attempts_ = 0;
  std::chrono::milliseconds wait_backoff_{250};
  /// Whether this instance ever held an allotment (to give back), and the
  /// cap it was last carved under.
  std::atomic<bool> carved_{false};
  std::atomic<std::int64_t> carved_cap_{-1};
  /// The installation's usage as storageRoom() last counted it.
  std::mutex room_mu_;
  std::int64_t used_ = 0;
  std::optional<std::chrono::steady_clock::time_point> used_at_;
  /// Recipients that accept mail, as findRecipient() last read them, by
  /// address, and each one's address by mailbox ID (a mailbox has one
  /// address at a time: a rename forgets them all), so that a commit finds
  /// its mailboxes' entries without looking through every one.
  /// `known_generation_` moves on with every change of this instance that
  /// may make one wrong.
  struct Known {
    Recipient recipient;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::size_t kMaxKnown = 4096;
  std::mutex known_mu_;
  std::unordered_map<std::string, Known> known_;
  std::unordered_map<std::string, std::string> known_address_;
  std::uint64_t known_generation_ = 0;
  std::thread listener_;
  int stop_[2] = {-1, -1};  ///< wakes the listener to end it
};

/// Brings the schema to the newest version in one transaction. The advisory
/// lock makes instances that start together take turns: the first upgrades,
/// the others then find the schema current.
Error migrate(Conn& c) {
  if (Error e = c.run("BEGIN")) return e;
  auto run = [&]() -> Error {
    auto locked = c.exec("SELECT pg_advisory_xact_lock($1)", Params().i64(kMigrationLock));
    if (!locked) return locked.error();
    if (Error e = c.run("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)")) return e;
    auto version = scalar(c, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!version) return version.error();
    const std::int64_t newest = static_cast<std::int64_t>(std::size(kMigrations));
    if (*version > newest) {
      return Error("database schema version " + std::to_string(*version) + " is newer than this service (" +
                   std::to_string(newest) + ")");
    }
    if (*version == newest) return {};
    for (std::int64_t v = *version; v < newest; ++v) {
      if (Error e = c.run(kMigrations[v])) return Error::wrap("schema step " + std::to_string(v + 1) + ": ", e);
    }
    if (Error e = c.run("DELETE FROM schema_version")) return e;
    auto r = c.exec("INSERT INTO schema_version (version) VALUES ($1)", Params().i64(newest));
    return r ? Error() : r.error();
  }();
  if (run) {
    if (!c.broken()) c.run("ROLLBACK");
    return run;
  }
  return c.run("COMMIT");
}

}  // namespace

Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& url, const PostgresOptions& options) {
  if (options.wait_for_database) return std::unique_ptr<Store>(std::make_unique<PostgresStore>(url, options));
  auto conn = Conn::open(url);
  if (!conn) return conn.error();
  if (Error e = migrate(**conn)) return e;
  auto store = std::make_unique<PostgresStore>(url, options);
  if (Error e = store->ping()) return e;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace yav::server
