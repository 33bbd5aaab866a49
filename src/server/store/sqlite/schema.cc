// The SQLite engine's schema: the file's mode and the versioned steps that
// bring any earlier database to this service's version.

#include "server/store/sqlite/schema.h"

#include <iterator>
#include <string>

#include "base/ascii.h"
#include "server/common/clock.h"
#include "server/store/rules.h"
#include "server/store/sqlite/query.h"

namespace yav::server::sqlite {
namespace {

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
    // Retention takes a mailbox's messages in the order they were committed
    // (seq, the rowid the delivery's INSERT assigns, always above every
    // row's there is), not by the times they carry. Every message has a seq
    // above 0: the condition only keeps the index to the queries that say
    // so, so that it never stands in for messages_by_mailbox (and a sort)
    // under the message list.
    R"sql(
CREATE INDEX messages_by_arrival ON messages (mailbox_id, seq) WHERE seq > 0;
)sql",
    // Namespaces: isolated spaces of mailboxes, each with its own tokens,
    // lifetime and byte quota (used_bytes is kept with every change of its
    // mailboxes' messages, in the same transaction). A deletion sets
    // expires_at to its moment; the rows go in bounded transactions later.
    // No namespace stands for NULL, so that the indexes hold only those in
    // one.
    R"sql(
CREATE TABLE namespaces (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  quota_bytes INTEGER,
  used_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX namespaces_by_expiry ON namespaces (expires_at) WHERE expires_at IS NOT NULL;
ALTER TABLE mailboxes ADD COLUMN namespace_id TEXT REFERENCES namespaces(id);
CREATE INDEX mailboxes_by_namespace ON mailboxes (namespace_id, seq) WHERE namespace_id IS NOT NULL;
ALTER TABLE tokens ADD COLUMN namespace_id TEXT REFERENCES namespaces(id);
ALTER TABLE tokens ADD COLUMN access TEXT NOT NULL DEFAULT 'write';
CREATE INDEX tokens_by_namespace ON tokens (namespace_id, seq) WHERE namespace_id IS NOT NULL;
)sql",
    // Fault plans: a mailbox's steps in order, each with the uses it has
    // left, and beside the mailbox the sum of those uses (kept by the same
    // transactions), so that RCPT reads from the mailbox's own row whether
    // to ask for a step and mail to every other mailbox costs nothing more.
    R"sql(
CREATE TABLE fault_steps (
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  at TEXT NOT NULL,
  times INTEGER NOT NULL,
  remaining INTEGER NOT NULL CHECK (remaining >= 0),
  reply INTEGER NOT NULL,
  text TEXT NOT NULL,
  delay_ms INTEGER NOT NULL,
  disconnect INTEGER NOT NULL,
  disconnect_after_bytes INTEGER NOT NULL,
  PRIMARY KEY (mailbox_id, position)
) WITHOUT ROWID;
ALTER TABLE mailboxes ADD COLUMN fault_uses INTEGER NOT NULL DEFAULT 0;
)sql",
};

/// Brings the schema to the newest version in one transaction.
Error migrate(Db& db) {
  if (Error e = db.exec("BEGIN IMMEDIATE")) return e;
  auto run = [&]() -> Error {
    if (Error e = db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) return e;
    auto version = scalar(db, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!version) return version.error();
    const std::int64_t newest = static_cast<std::int64_t>(std::size(kMigrations));
    if (Error e = schemaReadable(*version, newest)) return e;
    for (std::int64_t v = *version; v < newest; ++v) {
      if (Error e = db.exec(kMigrations[v])) return Error::wrap("schema step " + std::to_string(v + 1) + ": ", e);
    }
    if (*version == newest) return {};
    if (Error e = db.exec("DELETE FROM schema_version")) return e;
    auto s = Stmt::prepare(db, "INSERT INTO schema_version (version) VALUES (?)");
    if (!s) return s.error();
    s->bind(newest);
    return s->run();
  }();
  if (run) {
    // The step's failure is the one to report; the database is closed
    // after a failed migration either way.
    (void)db.exec("ROLLBACK");
    return run;
  }
  return db.exec("COMMIT");
}

}  // namespace

Error prepareFile(Db& db, const std::string& path) {
  // journal_mode answers with a row; exec discards it.
  if (Error e = db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;")) return e;
  {
    auto mode = Stmt::prepare(db, "PRAGMA journal_mode");
    if (!mode) return mode.error();
    auto row = mode->step();
    if (!row) return row.error();
    if (!*row || asciiLower(mode->text(0)) != "wal") return Error("open " + path + ": WAL mode is not available");
  }
  return migrate(db);
}

}  // namespace yav::server::sqlite
