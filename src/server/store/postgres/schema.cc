// The PostgreSQL engine's schema: the versioned steps that bring any earlier
// database to this service's version, taken by one instance at a time.

#include "server/store/postgres/schema.h"

#include <iterator>
#include <string>

#include "server/store/postgres/query.h"
#include "server/store/rules.h"

namespace yav::server::pg {
namespace {

/// Advisory lock of schema upgrades, mixed with the schema's name as the
/// pruning lock is, so that one schema's upgrade never waits for another's.
constexpr std::int64_t kMigrationLock = 0x79617600000001;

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
    // Retention takes a mailbox's messages in the order they were committed
    // (seq, from the sequence, drawn by the delivery's INSERT after it
    // locked the mailbox's row, so in commit order within a mailbox), not by
    // the times they carry. Every message has a seq above 0: the condition
    // only keeps the index to the queries that say so, so that the planner
    // never takes it and a sort over messages_by_mailbox for the message
    // list (a generic plan did, at 100 times the cost of a page).
    R"sql(
CREATE INDEX messages_by_arrival ON messages (mailbox_id, seq) WHERE seq > 0;
)sql",
    // Namespaces: isolated spaces of mailboxes, each with its own tokens,
    // lifetime and byte quota (used_bytes is kept with every change of its
    // mailboxes' messages, in the same transaction; only that namespace's
    // own deliveries lock its row). A deletion sets expires_at to its
    // moment; the rows go in bounded transactions later. No namespace
    // stands for NULL, so that the indexes hold only those in one.
    R"sql(
CREATE TABLE namespaces (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text COLLATE "C" NOT NULL UNIQUE,
  name text NOT NULL,
  created_at bigint NOT NULL,
  expires_at bigint,
  quota_bytes bigint,
  used_bytes bigint NOT NULL DEFAULT 0
);
CREATE INDEX namespaces_by_expiry ON namespaces (expires_at) WHERE expires_at IS NOT NULL;
ALTER TABLE mailboxes ADD COLUMN namespace_id text COLLATE "C" REFERENCES namespaces(id);
CREATE INDEX mailboxes_by_namespace ON mailboxes (namespace_id, seq) WHERE namespace_id IS NOT NULL;
ALTER TABLE tokens ADD COLUMN namespace_id text COLLATE "C" REFERENCES namespaces(id);
ALTER TABLE tokens ADD COLUMN access text NOT NULL DEFAULT 'write';
CREATE INDEX tokens_by_namespace ON tokens (namespace_id, seq) WHERE namespace_id IS NOT NULL;
)sql",
    // Fault plans: a mailbox's steps in order, each with the uses it has
    // left, and beside the mailbox the sum of those uses (kept by the same
    // transactions), so that RCPT reads from the mailbox's own row whether
    // to ask for a step and mail to every other mailbox costs nothing more.
    // A take locks only its mailbox's steps.
    R"sql(
CREATE TABLE fault_steps (
  mailbox_id text COLLATE "C" NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  position integer NOT NULL,
  at text NOT NULL,
  times bigint NOT NULL,
  remaining bigint NOT NULL CHECK (remaining >= 0),
  reply integer NOT NULL,
  text text NOT NULL,
  delay_ms bigint NOT NULL,
  disconnect boolean NOT NULL,
  disconnect_after_bytes bigint NOT NULL,
  PRIMARY KEY (mailbox_id, position)
);
ALTER TABLE mailboxes ADD COLUMN fault_uses bigint NOT NULL DEFAULT 0;
)sql",
};

}  // namespace

Error migrate(Conn& c) {
  if (Error e = c.run("BEGIN")) return e;
  auto run = [&]() -> Error {
    if (Error e = c.allowLonger(kSchemaBound)) return e;
    auto locked = c.exec("SELECT pg_advisory_xact_lock(hashtextextended(coalesce(current_schema(), ''), $1))",
                         Params().i64(kMigrationLock));
    if (!locked) return locked.error();
    if (Error e = c.run("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)")) return e;
    auto version = scalar(c, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!version) return version.error();
    const std::int64_t newest = static_cast<std::int64_t>(std::size(kMigrations));
    if (Error e = schemaReadable(*version, newest)) return e;
    if (*version == newest) return {};
    for (std::int64_t v = *version; v < newest; ++v) {
      if (Error e = c.run(kMigrations[v])) return Error::wrap("schema step " + std::to_string(v + 1) + ": ", e);
    }
    if (Error e = c.run("DELETE FROM schema_version")) return e;
    auto r = c.exec("INSERT INTO schema_version (version) VALUES ($1)", Params().i64(newest));
    return r.error();
  }();
  if (run) {
    // The step's failure is the one to report; the connection is closed
    // after a failed migration either way.
    if (!c.broken()) (void)c.run("ROLLBACK");
    return run;
  }
  return c.run("COMMIT");
}

}  // namespace yav::server::pg
