// yav-server as an operator runs it, against the built executable: backups
// of the live database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/service.h"

namespace yav::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

std::string mail(const std::string& to, const std::string& subject) {
  return "From: ops@app.example\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" +
         std::string(2000, 'x') + "\r\n";
}

/// The message ID of a "250 2.0.0 message stored as ID" reply.
std::string storedId(const std::string& reply) {
  const std::string marker = "stored as ";
  const std::size_t at = reply.find(marker);
  if (at == std::string::npos) return "";
  std::string id = reply.substr(at + marker.size());
  while (!id.empty() && (id.back() == '\r' || id.back() == '\n')) id.pop_back();
  return id;
}

/// Every row of a one-column query on a SQLite file.
std::vector<std::string> queryColumn(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

RunResult runServerCommand(const std::vector<std::string>& args) {
  RunOptions options;
  options.binary = YAV_SERVER_BINARY;
  return run(args, options);
}

TEST(Backup, CopiesTheLiveDatabaseWhileSendersDeliver) {
  Service service({"--rate-limit", "0"});
  Api api(service.origin(), service.operatorToken());
  api.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  api.expect(201, "POST", "/api/v1/mailboxes", {{"domain", "example.com"}, {"local_part", "live"}});

  std::mutex mu;
  std::vector<std::string> acknowledged;  // IDs answered 250, in order
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      SmtpClient smtp(service.smtpPort());
      if (!smtp.connected()) return void(++failures);
      for (int i = 0; i < 400 && !stop && steady_clock::now() < deadline; ++i) {
        auto r = smtp.send("ops@app.example", {"live@example.com"},
                           mail("live@example.com", std::to_string(s) + "-" + std::to_string(i)));
        const std::string id = storedId(smtp.lastReply());
        if (r.data != 250 || id.empty()) return void(++failures);
        std::lock_guard lock(mu);
        acknowledged.push_back(id);
      }
    });
  }
  // Let the load build up, then take the backup in the middle of it.
  while (steady_clock::now() < deadline) {
    std::lock_guard lock(mu);
    if (acknowledged.size() >= 80) break;
  }
  std::vector<std::string> before;
  {
    std::lock_guard lock(mu);
    before = acknowledged;
  }
  TempDir out;
  const std::string copy = out / "yav-backup.db";
  // Options after FILE, as an operator might type them.
  RunResult backup = runServerCommand({"backup", copy, "--data", service.dataDir()});
  std::size_t after_backup;
  {
    std::lock_guard lock(mu);
    after_backup = acknowledged.size();
  }
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(failures.load(), 0) << service.log();
  EXPECT_GT(after_backup, before.size()) << "no delivery completed while the backup ran";

  EXPECT_EQ(modeOf(copy), 0600u);
  EXPECT_EQ(fileNames(out.path()), std::vector<std::string>{"yav-backup.db"}) << "a temporary file was left";
  EXPECT_EQ(queryColumn(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto ids = queryColumn(copy, "SELECT id FROM messages");
  const std::set<std::string> copied(ids.begin(), ids.end());
  for (const std::string& id : before) EXPECT_TRUE(copied.count(id)) << id << " answered 250 before the backup";
  // Counts in the copy agree with its rows: one snapshot, not a mixture.
  EXPECT_EQ(queryColumn(copy, "SELECT message_count = (SELECT count(*) FROM messages) FROM mailboxes"),
            std::vector<std::string>{"1"});
}

TEST(Backup, RefusesWhatItCannotCopy) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"backup", "--data", dir / "none"}, "backup takes one FILE"},
      {{"backup", dir / "a.db", dir / "b.db", "--data", dir / "none"}, "backup takes one FILE"},
      {{"backup", dir / "copy.db", "--data", dir.path(), "--database", dir / "missing.db"}, "missing.db"},
      {{"backup", dir / "copy.db", "--data", dir.path(), "--database", "postgres://u@127.0.0.1:1/db"}, "pg_dump"},
  };
  for (const Case& c : cases) {
    RunResult r = runServerCommand(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "copy.db"));
}


}  // namespace
}  // namespace yav::test
