/*
 * Carries out the token and backup commands and returns their exit status, 0 or 1. Each command
 * checks its words before it touches a database, so a usage mistake opens nothing. Results go to
 * `out`, while failures become one prefixed message on `err`.
 */
#include "server/commands.h"

#include <string>

#include "server/service.h"
#include "server/store/store.h"
#include "server/tokens.h"

namespace yav::server {
namespace {

int fail(std::ostream& err, const std::string& text) {
  err << "yav-server: " << text << "\n";
  return 1;
}

// Buffered output may fail only when flushed, so the stream is tested afterwards; otherwise a
// failed write would still exit with 0.
int finish(std::ostream& out) {
  out.flush();
  return out ? 0 : 1;
}

}  // namespace

int tokenCommand(const Invocation& inv, std::ostream& out, std::ostream& err) {
  const std::string verb = inv.words.size() > 1 ? inv.words[1] : "";
  // The count includes the command word itself: "token revoke ID" is 3 words, "token list" is 2.
  const std::size_t want = verb == "revoke" ? 3 : 2;
  if (verb != "create" && verb != "list" && verb != "revoke") {
    return fail(err, "token needs create, list or revoke; see yav-server --help");
  }
  if (inv.words.size() != want) {
    return fail(err, "token " + verb + (want == 3 ? " takes one ID" : " takes no arguments"));
  }
  if (verb == "create" && inv.role != "agent" && inv.role != "operator") {
    return fail(err, "token create needs --role agent or --role operator");
  }
  auto store = openStore(inv.settings);
  if (!store) return fail(err, store.error().text());
  if (verb == "create") {
    auto token = createToken(**store, inv.role);
    if (!token) return fail(err, token.error().text());
    out << *token << "\n";
  } else if (verb == "list") {
    auto json = listTokensJSON(**store);
    if (!json) return fail(err, json.error().text());
    out << *json << "\n";
  } else {
    // Success prints nothing here; the exit status alone reports it.
    if (Error e = (*store)->revokeToken(inv.words[2])) return fail(err, e.text());
  }
  return finish(out);
}

int backupCommand(const Invocation& inv, std::ostream& out, std::ostream& err) {
  if (inv.words.size() != 2) return fail(err, "backup takes one FILE; see yav-server --help");
  auto engine = databaseEngine(inv.settings);
  if (!engine) return fail(err, engine.error().text());
  // The engine is settled before a path is asked for, since only a SQLite database is copied here.
  if (*engine == DatabaseEngine::kPostgres) {
    return fail(err,
                "backup copies a SQLite database; back up PostgreSQL with pg_dump (e.g. pg_dump -Fc -f FILE DBNAME)");
  }
  auto path = sqlitePath(inv.settings);
  if (!path) return fail(err, path.error().text());
  if (Error e = backupSQLite(*path, inv.words[1])) return fail(err, e.text());
  out << "backed up " << *path << " to " << inv.words[1] << "\n";
  return finish(out);
}

}  // namespace yav::server
