/*
 * Exercises Log through a sink that stores each string it is handed, so that the tests can check
 * the exact text and how many times the sink was called. One test writes from eight threads, one
 * follows a repeated failure through suppression, summary and restart, and one checks what a Log
 * still writes on destruction. The sink keeps a pointer to its Captured, so that object is
 * declared before the Log and outlives it.
 */
#include "server/common/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yav::server {
namespace {

/// What a Log wrote, one entry per call of its sink.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  Log::Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    };
  }
};

TEST(LogTest, LinesAreWholeAndInOneFormFromAnyThread) {
  Captured out;
  {
    Log log(out.sink());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.line("store", "thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    // Joining first puts the two verbatim lines after the threads' 1600, at indexes 1600 and 1601.
    for (auto& th : threads) th.join();
    log.verbatim("http listening on 127.0.0.1:8025");
    log.verbatim("ready\n");
  }
  ASSERT_EQ(out.lines.size(), 8u * 200 + 2);
  for (std::size_t i = 0; i < 8 * 200; ++i) {
    EXPECT_EQ(out.lines[i].rfind("yav-server: store: thread ", 0), 0u) << out.lines[i];
    // The first line feed must also be the last character, which rules out two lines merged into
    // one entry.
    EXPECT_EQ(out.lines[i].find('\n'), out.lines[i].size() - 1) << out.lines[i];
  }
  // A missing line feed is added, while the one "ready\n" already has is not doubled.
  EXPECT_EQ(out.lines[8 * 200], "http listening on 127.0.0.1:8025\n");
  EXPECT_EQ(out.lines[8 * 200 + 1], "ready\n");
}

TEST(LogTest, RepeatedFailureIsOneLinePerBurstWithItsCount) {
  Captured out;
  Log log(out.sink());
  for (int i = 0; i < 500; ++i) log.failure("audit log", "HTTP 503: database unavailable");
  log.failure("email log", "HTTP 503: database unavailable");
  log.failure("audit log", "HTTP 500: disk I/O error");  // another failure is news
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], "yav-server: audit log: HTTP 503: database unavailable\n");
  EXPECT_EQ(out.lines[1], "yav-server: email log: HTTP 503: database unavailable\n");
  EXPECT_EQ(out.lines[2], "yav-server: audit log: HTTP 500: disk I/O error\n");

  log.recovered("audit log");
  ASSERT_EQ(out.lines.size(), 4u);  // the burst of one failure has nothing to sum up
  // Of the 500 calls the first was written at once, which leaves 499 for the summary.
  EXPECT_EQ(out.lines[3].rfind("yav-server: audit log: HTTP 503: database unavailable (499 more times in ", 0), 0u)
      << out.lines[3];
  // Once recovered, the same failure starts a new burst and is written again.
  log.failure("audit log", "HTTP 503: database unavailable");
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[4], "yav-server: audit log: HTTP 503: database unavailable\n");
}

TEST(LogTest, OpenBurstsAreSummedUpAtTheEnd) {
  Captured out;
  {
    Log log(out.sink());
    log.failure("smtp", "accept failed: Too many open files");
    log.failure("smtp", "accept failed: Too many open files");
  }
  ASSERT_EQ(out.lines.size(), 2u);
  // Destroying the Log wrote this entry: two calls make one line plus "1 more time", in the
  // singular.
  EXPECT_EQ(out.lines[1].rfind("yav-server: smtp: accept failed: Too many open files (1 more time in ", 0), 0u);
}

}  // namespace
}  // namespace yav::server
