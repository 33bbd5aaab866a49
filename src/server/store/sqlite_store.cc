// The SQLite engine of the store: one writer connection behind a mutex for
// every change (BEGIN IMMEDIATE ... COMMIT, WAL with full sync, so a
// returned commit is on disk) and a pool of reader connections, so that
// reads never wait for the writer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "server/store/sqlite/db.h"
#include "server/store/store.h"

namespace yav::server {
namespace {

using sqlite::Blob;
using sqlite::Db;
using sqlite::Stmt;

/// Nothing to return but success.
struct Done {};

/// Schema steps; step k brings the database from version k to k + 1. A
/// later version appends steps and never edits one that has shipped.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE domains (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE mailboxes (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  domain_id TEXT NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  local_key TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  quota_bytes INTEGER NOT NULL,
  used_bytes INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE (domain_id, local_key)
);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  envelope_from TEXT NOT NULL,
  envelope_to TEXT NOT NULL,
  subject TEXT NOT NULL,
  from_header TEXT NOT NULL,
  subject_fold TEXT NOT NULL,
  from_fold TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  size INTEGER NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  read_at INTEGER
);
CREATE INDEX messages_by_mailbox ON messages (mailbox_id, received_at DESC, id DESC);
CREATE TABLE message_raw (
  message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  raw BLOB NOT NULL
);
CREATE TABLE tokens (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX tokens_by_fingerprint ON tokens (fingerprint);
CREATE TABLE audit_log (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  role TEXT NOT NULL,
  token_id TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  resource_id TEXT NOT NULL,
  user_agent TEXT NOT NULL,
  duration_ms INTEGER NOT NULL
);
CREATE INDEX audit_log_by_time ON audit_log (created_at);
CREATE TABLE email_log (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  stage TEXT NOT NULL,
  smtp_code INTEGER NOT NULL,
  reason TEXT NOT NULL,
  envelope_from TEXT NOT NULL,
  envelope_to TEXT NOT NULL,
  mailbox_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  remote_ip TEXT NOT NULL,
  tls INTEGER NOT NULL
);
CREATE INDEX email_log_by_time ON email_log (created_at);
)sql",
};

// The column order is a contract with readDomain, which reads by position: adding or moving a
// column here means changing the indexes there. The trailing space lets callers append WHERE or
// ORDER BY directly.
constexpr const char* kDomainCols = "SELECT id, name, enabled, created_at FROM domains ";

Domain readDomain(const Stmt& s) {
  return Domain{s.text(0), s.text(1), s.boolean(2), s.i64(3)};
}

// The join supplies the domain's name as column 3, which readMailbox needs for the address.
// Callers have to qualify their conditions with m. or d., because both tables have columns such as
// id, name and enabled.
constexpr const char* kMailboxCols =
    "SELECT m.id, m.domain_id, m.local_part, d.name, m.name, m.enabled, m.created_at, m.quota_bytes, "
    "m.used_bytes, m.message_count FROM mailboxes m JOIN domains d ON d.id = m.domain_id ";

Mailbox readMailbox(const Stmt& s) {
  Mailbox m;
  m.id = s.text(0);
  m.domain_id = s.text(1);
  m.local_part = s.text(2);
  // The address is not stored but built from the local part and the joined domain name, so
  // renaming a domain changes the address of its mailboxes without touching their rows.
  m.address = m.local_part + "@" + s.text(3);
  m.name = s.text(4);
  m.enabled = s.boolean(5);
  m.created_at = s.i64(6);
  m.quota_bytes = s.i64(7);
  m.used_bytes = s.i64(8);
  m.message_count = s.i64(9);
  return m;
}

constexpr const char* kMessageCols =
    "SELECT id, mailbox_id, envelope_from, envelope_to, subject, from_header, received_at, size, is_read, "
    "read_at FROM messages ";

Message readMessage(const Stmt& s) {
  Message m;
  m.id = s.text(0);
  m.mailbox_id = s.text(1);
  m.envelope_from = s.text(2);
  m.envelope_to = s.text(3);
  m.subject = s.text(4);
  m.from = s.text(5);
  m.received_at = s.i64(6);
  m.size = s.i64(7);
  m.is_read = s.boolean(8);
  // A NULL read_at leaves the optional empty, which keeps "no read time" distinct from a time of
  // 0.
  if (!s.isNull(9)) m.read_at = s.i64(9);
  return m;
}

constexpr const char* kTokenCols = "SELECT id, role, hash, fingerprint, created_at FROM tokens ";

Token readToken(const Stmt& s) { return Token{s.text(0), s.text(1), s.text(2), s.text(3), s.i64(4)}; }

constexpr const char* kAuditCols =
    "SELECT id, created_at, role, token_id, method, path, status, resource_id, user_agent, duration_ms "
    "FROM audit_log ";

// The values fill AuditEntry by position, so the order must match both kAuditCols and the field
// order of the struct. The same holds for readDomain, readToken and readEmail.
AuditEntry readAudit(const Stmt& s) {
  return AuditEntry{s.text(0), s.i64(1), s.text(2), s.text(3), s.text(4),
                    s.text(5), static_cast<int>(s.i64(6)), s.text(7), s.text(8), s.i64(9)};
}

constexpr const char* kEmailCols =
    "SELECT id, created_at, outcome, stage, smtp_code, reason, envelope_from, envelope_to, mailbox_id, "
    "message_id, size, remote_ip, tls FROM email_log ";

EmailLogEntry readEmail(const Stmt& s) {
  return EmailLogEntry{s.text(0), s.i64(1),  s.text(2),  s.text(3),  static_cast<int>(s.i64(4)),
                       s.text(5), s.text(6), s.text(7),  s.text(8),  s.text(9),
                       s.i64(10), s.text(11), s.boolean(12)};
}

/// Runs a prepared query and maps every row.
template <class T, class Read>
Expected<std::vector<T>> collect(Stmt& s, Read read) {
  // Rows are mapped until step() reports that there are no more. An error halfway discards the
  // rows gathered so far, so a caller gets either the complete list or the error, and an empty
  // result is a success with an empty vector.
  std::vector<T> out;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(read(s));
  }
}

/// The single row of a query, or nothing.
template <class T, class Read>
Expected<std::optional<T>> one(Stmt& s, Read read) {
  // There are three outcomes: a step error, success with an empty optional when no row matched,
  // and success with the mapped first row. Further rows are not looked at, so the queries used
  // here should match at most one, as those on UNIQUE columns do.
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(s));
}

/// The single integer of an aggregate query.
Expected<std::int64_t> scalar(Db& db, std::string_view sql, const std::function<void(Stmt&)>& bind = {}) {
  auto s = Stmt::prepare(db, sql);
  if (!s) return s.error();
  // An empty std::function would throw when called, so queries without parameters skip the
  // binding.
  if (bind) bind(*s);
  auto row = s->step();
  if (!row) return row.error();
  // A query that yields no row counts as 0 rather than as an error.
  return *row ? s->i64(0) : 0;
}

Error notFound(const char* what) { return Error::api(404, std::string(what) + " not found"); }

/// An address split at its last '@' into lower-case keys; nothing without one.
std::optional<std::pair<std::string, std::string>> addressKeys(const std::string& address) {
  const auto at = address.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(asciiLower(address.substr(0, at)), asciiLower(address.substr(at + 1)));
}

// Works on whichever connection it is given, so inside write() it sees the changes the running
// transaction has already made. The id is lowered before the comparison, so rows must carry
// lower-case ids to be found. A missing row becomes a 404 error here, and callers need no check
// for an empty optional.
Expected<Domain> domainById(Db& db, const std::string& id) {
  auto s = Stmt::prepare(db, std::string(kDomainCols) + "WHERE id = ?");
  if (!s) return s.error();
  s->bind(asciiLower(id));
  auto d = one<Domain>(*s, readDomain);
  if (!d) return d.error();
  if (!*d) return notFound("domain");
  return **d;
}

Expected<Mailbox> mailboxById(Db& db, const std::string& id) {
  auto s = Stmt::prepare(db, std::string(kMailboxCols) + "WHERE m.id = ?");
  if (!s) return s.error();
  s->bind(asciiLower(id));
  auto m = one<Mailbox>(*s, readMailbox);
  if (!m) return m.error();
  if (!*m) return notFound("mailbox");
  return **m;
}

// Both ids must match, so a message that exists in another mailbox gives the same 404 as one that
// does not exist.
Expected<Message> messageById(Db& db, const std::string& mailbox_id, const std::string& message_id) {
  auto s = Stmt::prepare(db, std::string(kMessageCols) + "WHERE id = ? AND mailbox_id = ?");
  if (!s) return s.error();
  s->bind(asciiLower(message_id)).bind(asciiLower(mailbox_id));
  auto m = one<Message>(*s, readMessage);
  if (!m) return m.error();
  if (!*m) return notFound("message");
  return **m;
}

// Opens no transaction of its own: it runs inside the caller's write(), so in deliverOne the log
// entry commits or rolls back together with the message it describes.
Error appendEmail(Db& db, const EmailLogEntry& e) {
  auto s = Stmt::prepare(db,
                         "INSERT INTO email_log (id, created_at, outcome, stage, smtp_code, reason, envelope_from, "
                         "envelope_to, mailbox_id, message_id, size, remote_ip, tls) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return s.error();
  // An empty id and a zero time mean "not set" and are filled in here. The bind order has to
  // follow the column list above, since the placeholders are positional.
  s->bind(e.id.empty() ? newUUID() : e.id)
      .bind(e.created_at != 0 ? e.created_at : nowMicros())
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

/// The WHERE clause shared by the count and the page of a log list:
/// `search_cols` are compared ignoring ASCII case, `kind_col` holds the role
/// or outcome. Only fixed fragments enter the SQL; every value is bound.
struct LogQuery {
  std::string where;
  // One value for each '?' in `where`, in the same order. Whoever appends a condition must append
  // its value in the same step, or later values move to the wrong placeholder.
  std::vector<sqlite::Value> values;
};

// With since = 5, kind = "x", search = "Ab" and two search columns, `where` gets four placeholders
// and `values` becomes 5, "x", "ab", "ab". The kind is compared exactly, while the search is a
// substring match that one column is enough to satisfy.
LogQuery logQuery(const LogFilter& f, const char* kind_col, std::initializer_list<const char*> search_cols) {
  LogQuery q;
  // A condition that is always true lets each filter append " AND ..." without knowing whether it
  // is the first, and leaves a valid clause when no filter is set.
  q.where = "WHERE 1";
  if (f.since) {
    q.where += " AND created_at >= ?";
    q.values.emplace_back(*f.since);
  }
  if (!f.kind.empty()) {
    q.where += std::string(" AND ") + kind_col + " = ?";
    q.values.emplace_back(f.kind);
  }
  if (!f.search.empty()) {
    // lower() in SQLite folds ASCII only, the same as asciiLower.
    const std::string needle = asciiLower(f.search);
    q.where += " AND (";
    bool first = true;
    for (const char* col : search_cols) {
      if (!first) q.where += " OR ";
      first = false;
      q.where += std::string("instr(lower(") + col + "), ?) > 0";
      // The needle is bound once per column because each instr() has its own placeholder.
      q.values.emplace_back(needle);
    }
    q.where += ")";
  }
  return q;
}

class SQLiteStore final : public Store {
 public:
  SQLiteStore(std::string path, std::unique_ptr<Db> writer) : path_(std::move(path)), writer_(std::move(writer)) {}

  ~SQLiteStore() override {
    // The flag has to be set before the join: the progress handler of the running check polls it
    // and aborts the query, so the join does not wait for a whole file to be read. The join is
    // required because the thread uses members of this object, and destroying a joinable
    // std::thread ends the process.
    stopping_ = true;
    if (checker_.joinable()) checker_.join();
  }

  /// Healthy only while the file can be read and written: a corruption
  /// seen by any operation or by the check at start stays until the
  /// service is restarted (the file does not mend itself); an I/O fault
  /// stays until a write commits again. A load balancer then takes an
  /// instance that cannot serve its data out of rotation.
  Error ping() override {
    {
      // The lock covers only the two strings and is released before read() runs, because read()
      // can take health_mu_ again through noteFault and std::mutex is not recursive. Damage is
      // reported ahead of an I/O fault.
      std::lock_guard<std::mutex> lock(health_mu_);
      if (!corrupt_.empty()) return Error(corrupt_);
      if (!io_fault_.empty()) return Error(io_fault_);
    }
    // With no fault on record the call still goes through read(), so a failure to open a reader
    // connection shows up here.
    auto r = read<std::int64_t>([](Db& db) { return scalar(db, "SELECT 1"); });
    return r ? Error() : r.error();
  }

  /// Starts PRAGMA quick_check on a connection of its own, so that damage
  /// in pages no request has touched yet shows in ping() without delaying
  /// the start; a large file takes a while to read. It gives up when the
  /// store closes.
  void startCheck() {
    // To be called at most once per store, since assigning to a std::thread that is still joinable
    // terminates the process. The connection is opened directly and never enters the pool, so its
    // progress handler cannot interrupt ordinary reads.
    checker_ = std::thread([this] {
      auto db = openReader();
      if (!db) {
        std::lock_guard<std::mutex> lock(health_mu_);
        io_fault_ = db.error().text();
        return;
      }
      // SQLite calls the handler about every 1000 virtual machine steps, and a non-zero return
      // interrupts the statement. The callback is a plain function pointer, so the flag travels
      // through the void* argument, and stopping_ is atomic because another thread sets it.
      sqlite3_progress_handler(
          (*db)->handle(), 1000, [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
          &stopping_);
      // The argument 1 ends the check at the first problem. An intact file answers with the single
      // row "ok"; other text describes the damage.
      auto check = Stmt::prepare(**db, "PRAGMA quick_check(1)");
      if (check) {
        auto row = check->step();
        if (row && *row && check->text(0) != "ok") {
          std::string found = check->text(0);
          // Line breaks in the finding become spaces, so the message reported by ping() stays on
          // one line.
          for (char& c : found) c = c == '\n' ? ' ' : c;
          std::lock_guard<std::mutex> lock(health_mu_);
          // The first finding is kept. A request may already have noted damage while the check was
          // running.
          if (corrupt_.empty()) corrupt_ = "database check: " + found;
        }
      }
      noteFault(**db, false);
    });
  }

  // Tokens.

  Expected<Token> addToken(const std::string& role, const std::string& hash) override {
    return write<Token>([&](Db& db) -> Expected<Token> {
      // The hash is stored in lower case, and the fingerprint is its first 12 characters: a hash
      // starting "ABCDEF0123456789" gets "abcdef012345". findToken and revokeToken lower their
      // input too, so the case in which a caller writes a hash or fingerprint does not matter.
      Token t{newUUID(), role, asciiLower(hash), asciiLower(hash).substr(0, 12), nowMicros()};
      auto s = Stmt::prepare(db, "INSERT INTO tokens (id, role, hash, fingerprint, created_at) VALUES (?, ?, ?, ?, ?)");
      if (!s) return s.error();
      s->bind(t.id).bind(t.role).bind(t.hash).bind(t.fingerprint).bind(t.created_at);
      if (Error e = s->run()) return e;
      return t;
    });
  }

  Expected<std::vector<Token>> listTokens() override {
    return read<std::vector<Token>>([](Db& db) -> Expected<std::vector<Token>> {
      auto s = Stmt::prepare(db, std::string(kTokenCols) + "ORDER BY seq");
      if (!s) return s.error();
      return collect<Token>(*s, readToken);
    });
  }

  // An unknown hash is a success with an empty optional, not a 404 as in findDomain or
  // findMailbox, so the caller can tell "no such token" from a database failure.
  Expected<std::optional<Token>> findToken(const std::string& hash) override {
    return read<std::optional<Token>>([&](Db& db) -> Expected<std::optional<Token>> {
      auto s = Stmt::prepare(db, std::string(kTokenCols) + "WHERE hash = ?");
      if (!s) return s.error();
      s->bind(asciiLower(hash));
      return one<Token>(*s, readToken);
    });
  }

  Error revokeToken(const std::string& id_or_fingerprint) override {
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      // ?1 appears twice, so the one bound value is compared with both columns. Nothing deleted
      // means nothing matched, which becomes a 404 and rolls back the empty transaction.
      auto s = Stmt::prepare(db, "DELETE FROM tokens WHERE id = ?1 OR fingerprint = ?1");
      if (!s) return s.error();
      s->bind(asciiLower(id_or_fingerprint));
      if (Error e = s->run()) return e;
      if (db.changes() == 0) return notFound("token");
      return Done{};
    }));
  }

  // Domains.

  Expected<std::vector<Domain>> listDomains() override {
    return read<std::vector<Domain>>([](Db& db) -> Expected<std::vector<Domain>> {
      auto s = Stmt::prepare(db, std::string(kDomainCols) + "ORDER BY seq");
      if (!s) return s.error();
      return collect<Domain>(*s, readDomain);
    });
  }

  Expected<Domain> createDomain(const std::string& name) override {
    return write<Domain>([&](Db& db) -> Expected<Domain> {
      // The check and the insert share one immediate transaction, so no other writer can take the
      // name in between. Checking first gives the caller a readable 409, while the UNIQUE
      // constraint on name_key would only yield a general SQL error.
      if (Error e = domainNameFree(db, name, "")) return e;
      Domain d{newUUID(), name, true, nowMicros()};
      auto s = Stmt::prepare(db, "INSERT INTO domains (id, name, name_key, enabled, created_at) VALUES (?, ?, ?, ?, ?)");
      if (!s) return s.error();
      s->bind(d.id).bind(d.name).bind(asciiLower(d.name)).bind(d.enabled).bind(d.created_at);
      if (Error e = s->run()) return e;
      return d;
    });
  }

  Expected<Domain> findDomain(const std::string& ref) override {
    return read<Domain>([&](Db& db) -> Expected<Domain> {
      // A reference with the shape of a UUID is tried only as an id, anything else only as a name.
      // There is no second attempt the other way.
      if (isUUIDv4(ref)) return domainById(db, ref);
      auto s = Stmt::prepare(db, std::string(kDomainCols) + "WHERE name_key = ?");
      if (!s) return s.error();
      s->bind(asciiLower(ref));
      auto d = one<Domain>(*s, readDomain);
      if (!d) return d.error();
      if (!*d) return notFound("domain");
      return **d;
    });
  }

  Expected<Domain> updateDomain(const std::string& id, const std::optional<std::string>& name,
                                std::optional<bool> enabled) override {
    return write<Domain>([&](Db& db) -> Expected<Domain> {
      // Loads the current row, lays the given fields over it and writes all of them back. That is
      // correct only because the read happens inside the write transaction. An absent field keeps
      // its value.
      auto d = domainById(db, id);
      if (!d) return d;
      if (name) {
        // The domain's own id is excluded from the check, so changing only the case of a name,
        // such as "example.com" to "Example.com", is not a conflict.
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
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      auto d = domainById(db, id);
      if (!d) return d.error();
      if (!cascade) {
        // Counted inside the write transaction, so no mailbox can be added between this check and
        // the delete below.
        auto n = scalar(db, "SELECT count(*) FROM mailboxes WHERE domain_id = ?", [&](Stmt& s) { s.bind(d->id); });
        if (!n) return n.error();
        if (*n > 0) return Error::api(409, "domain has mailboxes; delete them or use cascade");
      }
      // Mailboxes, messages and raw copies follow through ON DELETE CASCADE.
      auto s = Stmt::prepare(db, "DELETE FROM domains WHERE id = ?");
      if (!s) return s.error();
      s->bind(d->id);
      if (Error e = s->run()) return e;
      return Done{};
    }));
  }

  // Mailboxes.

  Expected<std::vector<Mailbox>> listMailboxes(const std::optional<std::string>& domain_id) override {
    return read<std::vector<Mailbox>>([&](Db& db) -> Expected<std::vector<Mailbox>> {
      if (domain_id) {
        // Looking the domain up first turns an unknown id into a 404. Without it the caller would
        // get an empty list, as for a domain that has no mailboxes.
        auto d = domainById(db, *domain_id);
        if (!d) return d.error();
        auto s = Stmt::prepare(db, std::string(kMailboxCols) + "WHERE m.domain_id = ? ORDER BY m.seq");
        if (!s) return s.error();
        s->bind(d->id);
        return collect<Mailbox>(*s, readMailbox);
      }
      auto s = Stmt::prepare(db, std::string(kMailboxCols) + "ORDER BY m.seq");
      if (!s) return s.error();
      return collect<Mailbox>(*s, readMailbox);
    });
  }

  Expected<Mailbox> createMailbox(const std::string& domain_id, const std::string& local_part,
                                  const std::string& name, std::int64_t quota_bytes) override {
    return write<Mailbox>([&](Db& db) -> Expected<Mailbox> {
      auto d = domainById(db, domain_id);
      if (!d) return d.error();
      if (Error e = localPartFree(db, d->id, local_part, "")) return e;
      const std::string id = newUUID();
      // The usage and message counters are left out and start from their schema default of 0; from
      // then on the delivery, read, delete, purge and expiry methods keep them in step with the
      // messages table.
      auto s = Stmt::prepare(db,
                             "INSERT INTO mailboxes (id, domain_id, local_part, local_key, name, enabled, created_at, "
                             "quota_bytes) VALUES (?, ?, ?, ?, ?, 1, ?, ?)");
      if (!s) return s.error();
      s->bind(id).bind(d->id).bind(local_part).bind(asciiLower(local_part)).bind(name).bind(nowMicros()).bind(
          quota_bytes);
      if (Error e = s->run()) return e;
      // Reads the row back instead of filling a Mailbox by hand, because the address needs the
      // domain name from the join. The same connection sees its own uncommitted insert.
      return mailboxById(db, id);
    });
  }

  Expected<Mailbox> findMailbox(const std::string& ref) override {
    return read<Mailbox>([&](Db& db) -> Expected<Mailbox> {
      if (isUUIDv4(ref)) return mailboxById(db, ref);
      auto keys = addressKeys(ref);
      // Text that is neither a UUID nor contains an '@' cannot name a mailbox, so it is a 404
      // without a query.
      if (!keys) return notFound("mailbox");
      auto s = Stmt::prepare(db, std::string(kMailboxCols) + "WHERE d.name_key = ? AND m.local_key = ?");
      if (!s) return s.error();
      s->bind(keys->second).bind(keys->first);
      auto m = one<Mailbox>(*s, readMailbox);
      if (!m) return m.error();
      if (!*m) return notFound("mailbox");
      return **m;
    });
  }

  Expected<Mailbox> updateMailbox(const std::string& id, const std::optional<std::string>& local_part,
                                  const std::optional<std::string>& name, std::optional<bool> enabled,
                                  std::optional<std::int64_t> quota_bytes) override {
    return write<Mailbox>([&](Db& db) -> Expected<Mailbox> {
      auto m = mailboxById(db, id);
      if (!m) return m;
      if (local_part) {
        if (Error e = localPartFree(db, m->domain_id, *local_part, m->id)) return e;
        m->local_part = *local_part;
      }
      if (name) m->name = *name;
      if (enabled) m->enabled = *enabled;
      if (quota_bytes) {
        // A quota equal to the usage is allowed: with 500 bytes used, 500 passes and 499 is
        // refused. Usage cannot grow between this check and the update, since deliveries need the
        // same write transaction. Changes to earlier fields are still only in memory, so nothing
        // is half applied.
        if (*quota_bytes < m->used_bytes) return Error::api(409, "quota is below current usage");
        m->quota_bytes = *quota_bytes;
      }
      auto s = Stmt::prepare(db,
                             "UPDATE mailboxes SET local_part = ?, local_key = ?, name = ?, enabled = ?, "
                             "quota_bytes = ? WHERE id = ?");
      if (!s) return s.error();
      s->bind(m->local_part).bind(asciiLower(m->local_part)).bind(m->name).bind(m->enabled).bind(m->quota_bytes).bind(
          m->id);
      if (Error e = s->run()) return e;
      return mailboxById(db, m->id);
    });
  }

  Error deleteMailbox(const std::string& id) override {
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      // Needs no counter updates, unlike deleteMessage, because the counters live in the deleted
      // row itself. Its messages and their raw copies go through ON DELETE CASCADE, which SQLite
      // applies only on connections with foreign key enforcement turned on.
      auto s = Stmt::prepare(db, "DELETE FROM mailboxes WHERE id = ?");
      if (!s) return s.error();
      s->bind(asciiLower(id));
      if (Error e = s->run()) return e;
      if (db.changes() == 0) return notFound("mailbox");
      return Done{};
    }));
  }

  // Messages.

  Expected<Page<Message>> listMessages(const std::string& mailbox_id, const MessageFilter& f) override {
    return read<Page<Message>>([&](Db& db) -> Expected<Page<Message>> {
      // One read transaction, so the page and its total agree.
      if (Error e = db.exec("BEGIN")) return e;
      // The work sits in a separate method so that its early returns all come back here and the
      // transaction is ended on the error paths as well. Should COMMIT fail, read() rolls back
      // what is still open before the connection returns to the pool.
      auto page = listMessagesIn(db, mailbox_id, f);
      db.exec("COMMIT");
      return page;
    });
  }

  Expected<Message> findMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return read<Message>([&](Db& db) { return messageById(db, mailbox_id, message_id); });
  }

  Expected<std::string> rawMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return read<std::string>([&](Db& db) -> Expected<std::string> {
      auto s = Stmt::prepare(db,
                             "SELECT r.raw FROM message_raw r JOIN messages m ON m.id = r.message_id "
                             "WHERE m.id = ? AND m.mailbox_id = ?");
      if (!s) return s.error();
      // The mailbox condition on the joined messages row ties the raw copy to its mailbox, so the
      // right message id with the wrong mailbox gives a 404.
      s->bind(asciiLower(message_id)).bind(asciiLower(mailbox_id));
      auto raw = one<std::string>(*s, [](const Stmt& st) { return st.text(0); });
      if (!raw) return raw.error();
      if (!*raw) return notFound("message");
      return std::move(**raw);
    });
  }

  Expected<Message> markRead(const std::string& mailbox_id, const std::string& message_id, bool is_read) override {
    return write<Message>([&](Db& db) -> Expected<Message> {
      auto m = messageById(db, mailbox_id, message_id);
      if (!m) return m;
      // A repeated call changes nothing. Going on would move unread_count a second time for the
      // same message and make it drift from the real number of unread rows.
      if (m->is_read == is_read) return m;
      std::optional<Micros> read_at;
      // A read time already on the row is kept, otherwise the current time is used. For marking
      // unread the optional stays empty, so the earlier time is dropped and the next read mark
      // gets a new one.
      if (is_read) read_at = m->read_at ? *m->read_at : nowMicros();
      auto s = Stmt::prepare(db, "UPDATE messages SET is_read = ?, read_at = ? WHERE id = ?");
      if (!s) return s.error();
      s->bind(is_read).bind(read_at).bind(m->id);
      if (Error e = s->run()) return e;
      auto c = Stmt::prepare(db, "UPDATE mailboxes SET unread_count = unread_count + ? WHERE id = ?");
      if (!c) return c.error();
      // The counter moves against the flag: with 3 unread messages, marking one read gives 2, and
      // marking it unread again gives 3.
      c->bind(std::int64_t{is_read ? -1 : 1}).bind(m->mailbox_id);
      if (Error e = c->run()) return e;
      m->is_read = is_read;
      m->read_at = read_at;
      return m;
    });
  }

  Error deleteMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      // The message is loaded before the delete because its size and read state are needed for the
      // counters below, and they are gone with the row.
      auto m = messageById(db, mailbox_id, message_id);
      if (!m) return m.error();
      auto s = Stmt::prepare(db, "DELETE FROM messages WHERE id = ?");
      if (!s) return s.error();
      s->bind(m->id);
      if (Error e = s->run()) return e;
      auto c = Stmt::prepare(db,
                             "UPDATE mailboxes SET used_bytes = used_bytes - ?, message_count = message_count - 1, "
                             "unread_count = unread_count - ? WHERE id = ?");
      if (!c) return c.error();
      c->bind(m->size).bind(std::int64_t{m->is_read ? 0 : 1}).bind(m->mailbox_id);
      if (Error e = c->run()) return e;
      return Done{};
    }));
  }

  Expected<std::int64_t> purgeMailbox(const std::string& mailbox_id) override {
    return write<std::int64_t>([&](Db& db) -> Expected<std::int64_t> {
      auto m = mailboxById(db, mailbox_id);
      if (!m) return m.error();
      auto s = Stmt::prepare(db, "DELETE FROM messages WHERE mailbox_id = ?");
      if (!s) return s.error();
      s->bind(m->id);
      if (Error e = s->run()) return e;
      // Must be taken before the next statement: the UPDATE below would replace the count with its
      // own single row.
      const std::int64_t deleted = db.changes();
      // The counters are set to zero instead of being reduced, since no message is left in the
      // mailbox at this point of the transaction.
      auto c = Stmt::prepare(db,
                             "UPDATE mailboxes SET used_bytes = 0, message_count = 0, unread_count = 0 WHERE id = ?");
      if (!c) return c.error();
      c->bind(m->id);
      if (Error e = c->run()) return e;
      return deleted;
    });
  }

  Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                        std::int64_t limit) override {
    return write<std::int64_t>([&](Db& db) -> Expected<std::int64_t> {
      auto m = mailboxById(db, mailbox_id);
      if (!m) return m.error();
      // The number of messages above the allowance: 120 messages with keep_newest = 100 gives 20,
      // and 80 messages give 0. A keep_newest of 0 switches this rule off. It relies on
      // message_count matching the rows in the messages table.
      const std::int64_t excess =
          rules.keep_newest > 0 ? std::max<std::int64_t>(0, m->message_count - rules.keep_newest) : 0;
      // Oldest first along the mailbox's index; the first message that
      // neither rule expires ends the batch, since all after it are newer.
      auto s = Stmt::prepare(db,
                             "SELECT id, size, is_read, received_at FROM messages WHERE mailbox_id = ? "
                             "ORDER BY received_at ASC, id ASC LIMIT ?");
      if (!s) return s.error();
      // The limit bounds how many messages one transaction removes, so a result equal to it can
      // mean that more are due. SQLite treats a negative LIMIT as no limit.
      s->bind(m->id).bind(limit);
      std::vector<std::string> doomed;
      std::int64_t bytes = 0, unread = 0;
      for (;;) {
        auto row = s->step();
        if (!row) return row.error();
        if (!*row) break;
        // A received_before of 0 switches the age rule off. The comparison is strict, so a message
        // received exactly at the limit stays.
        const bool old = rules.received_before > 0 && s->i64(3) < rules.received_before;
        // doomed.size() is also the position of the current message, counted from the oldest. With
        // an excess of 20, positions 0 to 19 go whatever their age, and from position 20 on a
        // message goes only if it is old.
        if (static_cast<std::int64_t>(doomed.size()) >= excess && !old) break;
        doomed.push_back(s->text(0));
        bytes += s->i64(1);
        unread += s->boolean(2) ? 0 : 1;
      }
      // The deletes run after the scan has ended, so the SELECT never walks over rows that are
      // being removed under it.
      for (const std::string& id : doomed) {
        auto d = Stmt::prepare(db, "DELETE FROM messages WHERE id = ?");
        if (!d) return d.error();
        d->bind(id);
        if (Error e = d->run()) return e;
      }
      if (doomed.empty()) return std::int64_t{0};
      auto c = Stmt::prepare(db,
                             "UPDATE mailboxes SET used_bytes = used_bytes - ?, message_count = message_count - ?, "
                             "unread_count = unread_count - ? WHERE id = ?");
      if (!c) return c.error();
      // One update covers the batch with the sums gathered during the scan. It is in the same
      // transaction as the deletes, so a reader never sees counters that disagree with the rows.
      c->bind(bytes).bind(static_cast<std::int64_t>(doomed.size())).bind(unread).bind(m->id);
      if (Error e = c->run()) return e;
      return static_cast<std::int64_t>(doomed.size());
    });
  }

  // SMTP.

  Expected<std::optional<Recipient>> findRecipient(const std::string& address) override {
    return read<std::optional<Recipient>>([&](Db& db) -> Expected<std::optional<Recipient>> {
      auto keys = addressKeys(address);
      // An address without '@' is reported like an unknown one, as an empty optional and not as an
      // error.
      if (!keys) return std::optional<Recipient>();
      auto s = Stmt::prepare(db,
                             "SELECT m.id, m.enabled AND d.enabled, m.quota_bytes, m.used_bytes FROM mailboxes m "
                             "JOIN domains d ON d.id = m.domain_id WHERE d.name_key = ? AND m.local_key = ?");
      if (!s) return s.error();
      s->bind(keys->second).bind(keys->first);
      // The second value is true only if both the mailbox and its domain are enabled. A disabled
      // recipient is still returned, which lets the caller tell it apart from an address that does
      // not exist.
      return one<Recipient>(*s, [](const Stmt& st) {
        return Recipient{st.text(0), st.boolean(1), st.i64(2), st.i64(3)};
      });
    });
  }

  Expected<std::int64_t> usedBytes() override {
    return read<std::int64_t>([](Db& db) { return scalar(db, "SELECT coalesce(sum(used_bytes), 0) FROM mailboxes"); });
  }

  Expected<std::int64_t> storageRoom(std::int64_t cap) override {
    // One process owns the file: its usage is the truth and cheap to read.
    auto used = usedBytes();
    if (!used) return used.error();
    // Can be negative when usage is already above the cap: a cap of 100 with 130 used gives -30.
    // It is a snapshot that reserves nothing; deliver() makes the binding check inside its own
    // transaction.
    return cap - *used;
  }

  Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch,
                                                std::int64_t max_storage_bytes) override {
    return write<std::vector<DeliveryResult>>([&](Db& db) -> Expected<std::vector<DeliveryResult>> {
      // The installation's usage, kept current while this batch stores, so
      // that the deliveries of one batch count against each other.
      auto used = scalar(db, "SELECT coalesce(sum(used_bytes), 0) FROM mailboxes");
      if (!used) return used.error();
      std::int64_t total_used = *used;
      std::vector<DeliveryResult> results;
      results.reserve(batch.size());
      for (const Delivery& d : batch) {
        // total_used is passed by reference and grows only when a delivery is stored. With a cap
        // of 100 and 80 used, a first delivery of 15 bytes to one recipient brings it to 95, and a
        // second of the same size is refused because 110 exceeds the cap.
        auto r = deliverOne(db, d, max_storage_bytes, total_used);
        // A refusal is an ordinary result and lets the batch go on. A database error ends it and
        // rolls back all deliveries of the batch, including those already stored, so results are
        // returned in batch order for the whole batch or not at all.
        if (!r) return r.error();
        results.push_back(std::move(*r));
      }
      return results;
    });
  }

  // Histories.

  Error appendAudit(const std::vector<AuditEntry>& entries) override {
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      // All entries go into one transaction, so the cost of a synced commit is paid once per call,
      // and a failing entry leaves none of them in the log.
      for (const AuditEntry& e : entries) {
        auto s = Stmt::prepare(db,
                               "INSERT INTO audit_log (id, created_at, role, token_id, method, path, status, "
                               "resource_id, user_agent, duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s) return s.error();
        s->bind(e.id.empty() ? newUUID() : e.id)
            .bind(e.created_at != 0 ? e.created_at : nowMicros())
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
    }));
  }

  Error appendEmailLog(const std::vector<EmailLogEntry>& entries) override {
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      for (const EmailLogEntry& e : entries) {
        if (Error err = appendEmail(db, e)) return err;
      }
      return Done{};
    }));
  }

  Expected<Page<AuditEntry>> listAudit(const LogFilter& f) override {
    // The column names are concatenated into the SQL, so they have to remain literals. Text from
    // the filter goes only into bound values.
    return listLog<AuditEntry>(f, "audit_log", kAuditCols, readAudit,
                               logQuery(f, "role", {"path", "resource_id", "user_agent", "token_id", "method"}));
  }

  Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter& f) override {
    return listLog<EmailLogEntry>(
        f, "email_log", kEmailCols, readEmail,
        logQuery(f, "outcome",
                 {"envelope_from", "envelope_to", "mailbox_id", "message_id", "remote_ip", "reason"}));
  }

  Error pruneLogs(Micros oldest, std::int64_t max_entries) override {
    return status(write<Done>([&](Db& db) -> Expected<Done> {
      for (const char* table : {"audit_log", "email_log"}) {
        // Table names cannot be bound as parameters, hence the concatenation; they come from the
        // fixed list above. Both tables are pruned in one transaction.
        const std::string t(table);
        auto old = Stmt::prepare(db, "DELETE FROM " + t + " WHERE created_at < ?");
        if (!old) return old.error();
        old->bind(oldest);
        if (Error e = old->run()) return e;
        // Everything listed after the newest `max_entries` goes.
        auto excess = Stmt::prepare(db, "DELETE FROM " + t + " WHERE seq NOT IN (SELECT seq FROM " + t +
                                            " ORDER BY created_at DESC, seq DESC LIMIT ?)");
        if (!excess) return excess.error();
        // The clamp matters because SQLite reads a negative LIMIT as unlimited, which would keep
        // every row. With 0 the subquery is empty and the whole table is cleared; with 10 and 12
        // remaining rows the two oldest go, and equal times are decided by seq.
        excess->bind(std::max<std::int64_t>(max_entries, 0));
        if (Error e = excess->run()) return e;
      }
      return Done{};
    }));
  }

  Expected<Overview> overview(Micros since) override {
    return read<Overview>([&](Db& db) -> Expected<Overview> {
      // One read transaction makes the counts and sums of the several queries describe the same
      // state, even while deliveries commit in between.
      if (Error e = db.exec("BEGIN")) return e;
      auto o = overviewIn(db, since);
      db.exec("COMMIT");
      return o;
    });
  }

 private:
  /// A reader connection for the pool; each is used by one thread at a time.
  Expected<std::unique_ptr<Db>> openReader() {
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads must
    // never use one at the same time. read() ensures this by taking a connection out of the pool
    // for the whole call.
    return Db::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  }

  static Error status(const Expected<Done>& r) { return r ? Error() : r.error(); }

  /// Runs `fn` on the writer inside BEGIN IMMEDIATE ... COMMIT; any error
  /// rolls the whole transaction back.
  template <class T>
  Expected<T> write(const std::function<Expected<T>(Db&)>& fn) {
    // Held for the whole transaction, so `fn` must not call another method that goes through
    // write(): the mutex is not recursive and the thread would block itself. Calling read() from
    // `fn` would use another connection that cannot see the uncommitted changes. This is why
    // helpers take the Db& they work on.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (Error e = writer_->exec("BEGIN IMMEDIATE")) {
      noteFault(*writer_, false);
      return e;
    }
    Expected<T> result = fn(*writer_);
    // An error from `fn` means rollback even for expected answers such as 404 or 409. A method
    // that wants its changes kept has to return success, as deliver() does for refused mail whose
    // log entries must survive.
    if (!result) {
      writer_->exec("ROLLBACK");
      noteFault(*writer_, false);
      return result;
    }
    if (Error e = writer_->exec("COMMIT")) {
      // Some commit failures, such as a busy file, leave the transaction open, while for others
      // SQLite has already rolled back. Autocommit being off shows the first case; without this
      // rollback the next BEGIN on the writer would fail.
      if (!sqlite3_get_autocommit(writer_->handle())) writer_->exec("ROLLBACK");
      noteFault(*writer_, false);
      return e;
    }
    noteFault(*writer_, true);
    return result;
  }

  /// Keeps what `db`'s last operation said about the file for ping();
  /// `committed`: a write transaction went through, so the file takes
  /// writes again.
  void noteFault(Db& db, bool committed) {
    auto [code, text] = db.takeFault();
    if (code == 0 && !committed) return;  // a read went through: nothing to note, no lock taken
    std::lock_guard<std::mutex> lock(health_mu_);
    // Damage and other faults are kept apart because only the latter can be cleared. The first
    // damage text is kept, while a later I/O fault replaces the earlier one. A commit clears the
    // I/O fault only if takeFault() reported no code along with it.
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
      if (corrupt_.empty()) corrupt_ = "database damaged: " + text;
    } else if (code != 0) {
      io_fault_ = "database: " + text;
    } else if (committed) {
      io_fault_.clear();
    }
  }

  /// Runs `fn` on a reader connection of its own for the call.
  template <class T>
  Expected<T> read(const std::function<Expected<T>(Db&)>& fn) {
    std::unique_ptr<Db> db;
    {
      // The pool is locked only to take a connection, not while `fn` runs, so slow reads do not
      // hold up others. The most recently returned connection is reused first.
      std::lock_guard<std::mutex> lock(pool_mu_);
      if (!readers_.empty()) {
        db = std::move(readers_.back());
        readers_.pop_back();
      }
    }
    // An empty pool opens a new connection instead of waiting, so the number of simultaneous
    // readers is not capped here. A failure to open is noted for ping() directly, since there is
    // no connection for noteFault to ask.
    if (!db) {
      auto opened = openReader();
      if (!opened) {
        std::lock_guard<std::mutex> lock(health_mu_);
        io_fault_ = opened.error().text();
        return opened.error();
      }
      db = std::move(*opened);
    }
    Expected<T> result = fn(*db);
    noteFault(*db, false);
    // A connection must not go back with a transaction still open: it would hold on to an old
    // snapshot, and the next BEGIN on it would fail.
    if (!sqlite3_get_autocommit(db->handle())) db->exec("ROLLBACK");
    std::lock_guard<std::mutex> lock(pool_mu_);
    // The limit applies to idle connections only. One that does not fit is destroyed on return,
    // and as `lock` is declared after `db` it is released first, so the connection goes away
    // outside the pool lock.
    if (readers_.size() < kMaxIdleReaders) readers_.push_back(std::move(db));
    return result;
  }

  /// 409 when another domain (not `self_id`) has this name in any case.
  Error domainNameFree(Db& db, const std::string& name, const std::string& self_id) {
    // Compares the lower-case key, so "Example.com" collides with "example.com". Excluding self_id
    // lets an update keep its own name. The answer holds only as long as the caller's write
    // transaction.
    auto n = scalar(db, "SELECT count(*) FROM domains WHERE name_key = ? AND id <> ?",
                    [&](Stmt& s) { s.bind(asciiLower(name)).bind(self_id); });
    if (!n) return n.error();
    return *n > 0 ? Error::api(409, "domain already exists") : Error();
  }

  /// 409 when another mailbox of the domain has this local part in any case.
  Error localPartFree(Db& db, const std::string& domain_id, const std::string& local_part,
                      const std::string& self_id) {
    auto n = scalar(db, "SELECT count(*) FROM mailboxes WHERE domain_id = ? AND local_key = ? AND id <> ?",
                    [&](Stmt& s) { s.bind(domain_id).bind(asciiLower(local_part)).bind(self_id); });
    if (!n) return n.error();
    return *n > 0 ? Error::api(409, "mailbox already exists") : Error();
  }

  Expected<Page<Message>> listMessagesIn(Db& db, const std::string& mailbox_id, const MessageFilter& f) {
    // One row serves three purposes: it proves that the mailbox exists, so an unknown id is a 404
    // and not an empty page, it supplies the id for the filter, and it holds the ready counters
    // for the total.
    auto counters = Stmt::prepare(db, "SELECT id, message_count, unread_count FROM mailboxes WHERE id = ?");
    if (!counters) return counters.error();
    counters->bind(asciiLower(mailbox_id));
    auto row = counters->step();
    if (!row) return row.error();
    if (!*row) return notFound("mailbox");
    const std::string id = counters->text(0);

    // Only fixed fragments enter the SQL; every value is bound. instr, not
    // LIKE, so that '%' and '_' in a filter are plain characters.
    std::string where = "WHERE mailbox_id = ?";
    // Starts with the value for the first placeholder. Each filter below adds its condition and
    // its value together, which keeps both lists in the same order; the unread condition has no
    // placeholder and adds no value.
    std::vector<sqlite::Value> values{id};
    if (f.since) {
      where += " AND received_at >= ?";
      values.emplace_back(*f.since);
    }
    if (f.unread) where += " AND is_read = 0";
    if (!f.subject_fold.empty()) {
      where += " AND instr(subject_fold, ?) > 0";
      values.emplace_back(f.subject_fold);
    }
    if (!f.from_fold.empty()) {
      where += " AND instr(from_fold, ?) > 0";
      values.emplace_back(f.from_fold);
    }
    auto bindFilters = [&](Stmt& s) { s.bindAll(values); };

    Page<Message> page;
    // Without a filter on time, subject or sender the total comes from the mailbox row and no
    // messages are counted. With 40 messages, 7 of them unread, the unread filter alone gives 7.
    // Another filter makes the counters useless, so the rows are counted.
    if (!f.since && f.subject_fold.empty() && f.from_fold.empty()) {
      page.total = f.unread ? counters->i64(2) : counters->i64(1);
    } else {
      auto n = scalar(db, "SELECT count(*) FROM messages " + where, bindFilters);
      if (!n) return n.error();
      page.total = *n;
    }
    auto s = Stmt::prepare(db, std::string(kMessageCols) + where +
                                   " ORDER BY received_at DESC, id DESC LIMIT ? OFFSET ?");
    if (!s) return s.error();
    // The filter values come first and the limit and offset follow, matching the order of the
    // placeholders in the statement.
    bindFilters(*s);
    // A negative limit would mean "no limit" to SQLite, so it is raised to 0 and returns an empty
    // page that still carries its total.
    s->bind(std::max<std::int64_t>(f.limit, 0)).bind(std::max<std::int64_t>(f.offset, 0));
    auto data = collect<Message>(*s, readMessage);
    if (!data) return data.error();
    page.data = std::move(*data);
    return page;
  }

  // Decides first and writes afterwards. All recipients are checked before anything is stored, so
  // one that cannot take the message refuses the delivery for all of them. The checks stay valid
  // during the inserts because both run in the one write transaction.
  Expected<DeliveryResult> deliverOne(Db& db, const Delivery& d, std::int64_t cap, std::int64_t& total_used) {
    const std::int64_t size = d.raw ? static_cast<std::int64_t>(d.raw->size()) : 0;
    // Bytes this delivery adds per mailbox (a mailbox named twice gets two copies).
    std::map<std::string, std::int64_t> adds;
    // Keys are lowered so that the same mailbox in different case is added up: 10 bytes sent twice
    // to one mailbox count as 20 against its quota. Checking each copy alone could let the two
    // together exceed it.
    for (const auto& to : d.to) adds[asciiLower(to.mailbox_id)] += size;

    std::string refusal;
    for (const auto& [mailbox_id, add] : adds) {
      auto s = Stmt::prepare(db,
                             "SELECT m.enabled AND d.enabled, m.used_bytes, m.quota_bytes FROM mailboxes m "
                             "JOIN domains d ON d.id = m.domain_id WHERE m.id = ?");
      if (!s) return s.error();
      s->bind(mailbox_id);
      auto row = s->step();
      if (!row) return row.error();
      if (!*row || !s->boolean(0)) {
        // A missing or disabled mailbox ends the loop and replaces an earlier "quota", so "gone"
        // takes precedence.
        refusal = "gone";
        break;
      }
      // Filling the quota exactly is allowed: with 90 of 100 bytes used, 10 more fit and 11 do
      // not. The loop goes on after a quota refusal because a later mailbox may turn out to be
      // gone.
      if (s->i64(1) + add > s->i64(2)) refusal = "quota";
    }
    // Every recipient gets its own copy, so 10 bytes to three recipients take 30. The storage
    // limit is checked last and only if no mailbox has refused.
    const std::int64_t added = size * static_cast<std::int64_t>(d.to.size());
    if (refusal.empty() && total_used + added > cap) refusal = "storage";

    DeliveryResult result;
    const Micros now = nowMicros();
    // Holds what accepted and deferred entries share. They all carry the same time, taken once per
    // delivery, and the outcome, code and reason are added by the caller.
    auto logEntry = [&](const Delivery::To& to) {
      EmailLogEntry e;
      e.created_at = now;
      e.stage = "data";
      e.envelope_from = d.envelope_from;
      e.envelope_to = to.envelope_to;
      e.mailbox_id = asciiLower(to.mailbox_id);
      e.size = size;
      e.remote_ip = d.remote_ip;
      e.tls = d.tls;
      return e;
    };
    if (!refusal.empty()) {
      result.refusal = refusal;
      for (const auto& to : d.to) {
        EmailLogEntry e = logEntry(to);
        e.outcome = "deferred";
        // Both are temporary SMTP replies, so the sending server may try again: 450 for an
        // unavailable mailbox, 452 for lack of space in the mailbox or the whole store. Each
        // recipient gets its own log entry, although one alone may have caused the refusal.
        e.smtp_code = refusal == "gone" ? 450 : 452;
        e.reason = refusal == "quota"     ? "4.2.2 mailbox full"
                   : refusal == "storage" ? "4.3.1 insufficient system storage"
                                          : "4.2.1 mailbox unavailable";
        if (Error err = appendEmail(db, e)) return err;
      }
      // Returned as a success so that write() commits the entries just logged. Returning an error
      // here would roll them back together with the rest of the batch.
      return result;
    }

    // A view into the delivery's buffer, so the message is not copied here for each recipient. The
    // batch outlives the transaction, which keeps the view valid.
    const std::string_view raw = d.raw ? std::string_view(*d.raw) : std::string_view();
    for (const auto& to : d.to) {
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
      // The messages row has to exist first, because message_id refers to it with a foreign key.
      // Keeping the raw bytes in a table of their own means that listing messages does not read
      // them.
      auto r = Stmt::prepare(db, "INSERT INTO message_raw (message_id, raw) VALUES (?, ?)");
      if (!r) return r.error();
      r->bind(id).bind(Blob{raw});
      if (Error e = r->run()) return e;
      auto c = Stmt::prepare(db,
                             "UPDATE mailboxes SET used_bytes = used_bytes + ?, message_count = message_count + 1, "
                             "unread_count = unread_count + 1 WHERE id = ?");
      if (!c) return c.error();
      // Adds exactly what deleteMessage later takes away: the size, one message and one unread. A
      // mailbox named twice passes here once per copy.
      c->bind(size).bind(mailbox_id);
      if (Error e = c->run()) return e;
      EmailLogEntry e = logEntry(to);
      e.outcome = "accepted";
      e.smtp_code = 250;
      e.reason = "2.0.0 message accepted";
      e.message_id = id;
      if (Error err = appendEmail(db, e)) return err;
      // The ids follow the order of d.to, one for each recipient.
      result.message_ids.push_back(id);
    }
    // Raised only after all copies are written, so a refused delivery takes no room from those
    // that follow in the batch.
    total_used += added;
    result.stored = true;
    return result;
  }

  // Shared by both log lists. `table` and `cols` must name the same table, since the total is
  // counted from one and the page is read through the other, both with the same `q.where`.
  template <class T>
  Expected<Page<T>> listLog(const LogFilter& f, const char* table, const char* cols, T (*readRow)(const Stmt&),
                            const LogQuery& q) {
    return read<Page<T>>([&](Db& db) -> Expected<Page<T>> {
      if (Error e = db.exec("BEGIN")) return e;
      // The lambda is called on the spot, so its early returns leave only the lambda and the
      // COMMIT below runs on every path.
      auto page = [&]() -> Expected<Page<T>> {
        auto bind = [&](Stmt& s) { s.bindAll(q.values); };
        Page<T> p;
        auto n = scalar(db, std::string("SELECT count(*) FROM ") + table + " " + q.where, bind);
        if (!n) return n.error();
        p.total = *n;
        // seq breaks ties between entries with the same time. Without it their order would be
        // open, and an entry could appear on two pages or on none.
        auto s = Stmt::prepare(db, std::string(cols) + q.where + " ORDER BY created_at DESC, seq DESC LIMIT ? OFFSET ?");
        if (!s) return s.error();
        bind(*s);
        s->bind(std::max<std::int64_t>(f.limit, 0)).bind(std::max<std::int64_t>(f.offset, 0));
        auto data = collect<T>(*s, readRow);
        if (!data) return data.error();
        p.data = std::move(*data);
        return p;
      }();
      db.exec("COMMIT");
      return page;
    });
  }

  Expected<Overview> overviewIn(Db& db, Micros since) {
    Overview o;
    auto domains = scalar(db, "SELECT count(*) FROM domains");
    if (!domains) return domains.error();
    o.domains = *domains;
    // Sums the mailbox counters instead of scanning the messages. sum() over no rows is NULL,
    // hence coalesce for an installation without mailboxes.
    auto s = Stmt::prepare(db,
                           "SELECT count(*), coalesce(sum(message_count), 0), coalesce(sum(unread_count), 0), "
                           "coalesce(sum(used_bytes), 0) FROM mailboxes");
    if (!s) return s.error();
    auto row = s->step();
    // Only errors need checking here: an aggregate without GROUP BY yields one row even for an
    // empty table.
    if (!row) return row.error();
    o.mailboxes = s->i64(0);
    o.messages = s->i64(1);
    o.unread = s->i64(2);
    o.used_bytes = s->i64(3);
    auto outcomes = Stmt::prepare(db, "SELECT outcome, count(*) FROM email_log WHERE created_at >= ? GROUP BY outcome");
    if (!outcomes) return outcomes.error();
    outcomes->bind(since);
    while (true) {
      auto more = outcomes->step();
      if (!more) return more.error();
      if (!*more) break;
      const std::string outcome = outcomes->text(0);
      // An outcome with no entries in the period has no row, so its field keeps its initial value,
      // and other outcomes are ignored. The period is whatever the caller passes as `since`.
      if (outcome == "accepted") o.accepted_24h = outcomes->i64(1);
      if (outcome == "rejected") o.rejected_24h = outcomes->i64(1);
      if (outcome == "deferred") o.deferred_24h = outcomes->i64(1);
    }
    return o;
  }

  static constexpr std::size_t kMaxIdleReaders = 16;

  // Kept because new reader connections are opened from it throughout the life of the store.
  const std::string path_;
  // Guards writer_ and is held for a whole transaction. noteFault takes health_mu_ while this one
  // is held, so code holding health_mu_ must never call write().
  std::mutex write_mu_;
  std::unique_ptr<Db> writer_;
  // Guards readers_, which holds idle connections only; one in use belongs to the read() call that
  // took it.
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Db>> readers_;

  // Guards corrupt_ and io_fault_, which request threads and the check thread both write.
  std::mutex health_mu_;
  std::string corrupt_;   // what showed the file damaged; "" while none did
  std::string io_fault_;  // the last read or write fault since a commit went through
  std::atomic<bool> stopping_{false};
  std::thread checker_;
};

/// Brings the schema to the newest version in one transaction.
Error migrate(Db& db) {
  // Taking the write lock before the version is read keeps two processes from both finding the old
  // version and running the same steps.
  if (Error e = db.exec("BEGIN IMMEDIATE")) return e;
  auto run = [&]() -> Error {
    if (Error e = db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) return e;
    // A new file has an empty version table and therefore counts as version 0.
    auto version = scalar(db, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!version) return version.error();
    const std::int64_t newest = static_cast<std::int64_t>(std::size(kMigrations));
    // A schema from a later release is refused before anything is changed, since the queries here
    // may not fit its tables.
    if (*version > newest) {
      return Error("database schema version " + std::to_string(*version) + " is newer than this service (" +
                   std::to_string(newest) + ")");
    }
    // The version is also the index of the next step: a new file at 0 runs kMigrations[0] and ends
    // at version 1. The message counts steps from 1, so a failure there is reported as step 1.
    for (std::int64_t v = *version; v < newest; ++v) {
      if (Error e = db.exec(kMigrations[v])) return Error::wrap("schema step " + std::to_string(v + 1) + ": ", e);
    }
    if (*version == newest) return {};
    // The old entry is removed first, so the table holds a single row with the current version.
    if (Error e = db.exec("DELETE FROM schema_version")) return e;
    auto s = Stmt::prepare(db, "INSERT INTO schema_version (version) VALUES (?)");
    if (!s) return s.error();
    s->bind(newest);
    return s->run();
  }();
  // Schema changes are transactional in SQLite, so a failure in a later step also undoes the
  // earlier ones and the file keeps its previous version.
  if (run) {
    db.exec("ROLLBACK");
    return run;
  }
  return db.exec("COMMIT");
}

/// WAL mode with full synchronisation, and the newest schema.
Error prepareFile(Db& db, const std::string& path) {
  // journal_mode answers with a row; exec discards it.
  if (Error e = db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;")) return e;
  {
    // Asks again because SQLite does not fail when it cannot switch: it keeps the old mode and
    // only reports which one is active. The enclosing block ends the statement before migrate()
    // starts its transaction.
    auto mode = Stmt::prepare(db, "PRAGMA journal_mode");
    if (!mode) return mode.error();
    auto row = mode->step();
    if (!row) return row.error();
    if (!*row || asciiLower(mode->text(0)) != "wal") return Error("open " + path + ": WAL mode is not available");
  }
  return migrate(db);
}

}  // namespace

Expected<std::unique_ptr<Store>> openSQLiteStore(const std::string& path) {
  // Create the file ourselves so that it is private from the first byte;
  // SQLite gives its -wal and -shm files the same mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // O_CREAT without O_EXCL leaves an existing file and its mode as they are. The descriptor is
  // closed before SQLite opens the file, because on POSIX systems closing any descriptor of a file
  // drops the locks the process holds on it.
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  ::close(fd);

  auto writer = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!writer) return writer.error();
  Db& db = **writer;
  // Instances that start together race for a new file: the switch to WAL
  // and the first migration can find the file busy without waiting on the
  // busy handler, so the loser tries again for a while.
  Error setup;
  // With 25 ms between attempts the pauses add up to 10 seconds. Repeating prepareFile is
  // harmless: the WAL switch has no effect once made, and a migration that failed was rolled back.
  for (int attempt = 0; attempt < 400; ++attempt) {
    setup = prepareFile(db, path);
    // SQLITE_BUSY's own text; the code itself is gone after the rollback.
    if (!setup || setup.text().find("database is locked") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Still set if the last attempt was busy as well, so running out of attempts reports the lock
  // error and no store is created.
  if (setup) return setup;
  auto store = std::make_unique<SQLiteStore>(path, std::move(*writer));
  // Opens the first reader, which then waits in the pool, so a file that cannot be opened for
  // reading fails the start instead of the first request. It runs before startCheck(), whose
  // findings therefore never block the opening and appear only in later pings.
  if (Error e = store->ping()) return e;
  store->startCheck();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace yav::server
