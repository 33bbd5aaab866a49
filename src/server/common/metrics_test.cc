/*
 * Compares a whole rendered page byte for byte, checks that counts from several threads add up,
 * and runs codeClass() over its edges.
 */
#include "server/common/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace yav::server {
namespace {

TEST(Metrics, WritesTheTextFormatExactly) {
  Metrics m;
  m.declare("t_requests_total", Metrics::Type::kCounter, "Requests.\nBy \\ kind");
  m.declare("t_duration_seconds", Metrics::Type::kHistogram, "Durations", {0.25, 1});
  m.declareRead("t_up", Metrics::Type::kGauge, "Whether it is up", [] { return std::vector<std::pair<Labels, double>>{{{}, 1}}; });
  m.declare("t_never_total", Metrics::Type::kCounter, "Nothing yet");
  m.add("t_requests_total", {{"op", "a\"b\\c\nd"}, {"class", "2xx"}}, 2);
  // The same labels as the line before, with the default of 1: the series must read 3 and not
  // appear twice.
  m.add("t_requests_total", {{"op", "a\"b\\c\nd"}, {"class", "2xx"}});
  m.add("t_requests_total", {{"op", "x"}, {"class", "5xx"}}, 0.5);
  // 0.25 sits on a bound and must count below it, and 3.0 exceeds the last bound, so it shows up
  // in "+Inf" alone. All four values are exact in binary, which makes the sum exactly 3.875.
  for (double v : {0.125, 0.25, 0.5, 3.0}) m.observe("t_duration_seconds", {{"op", "x"}}, v);
  EXPECT_EQ(m.render(),
            "# HELP t_requests_total Requests.\\nBy \\\\ kind\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{op=\"a\\\"b\\\\c\\nd\",class=\"2xx\"} 3\n"
            "t_requests_total{op=\"x\",class=\"5xx\"} 0.5\n"
            "# HELP t_duration_seconds Durations\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{op=\"x\",le=\"0.25\"} 2\n"
            "t_duration_seconds_bucket{op=\"x\",le=\"1\"} 3\n"
            "t_duration_seconds_bucket{op=\"x\",le=\"+Inf\"} 4\n"
            "t_duration_seconds_sum{op=\"x\"} 3.875\n"
            "t_duration_seconds_count{op=\"x\"} 4\n"
            "# HELP t_up Whether it is up\n"
            "# TYPE t_up gauge\n"
            "t_up 1\n"
            "# HELP t_never_total Nothing yet\n"
            "# TYPE t_never_total counter\n");
  EXPECT_THROW(m.add("t_undeclared_total"), std::logic_error);
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics m;
  declareServiceMetrics(m);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        m.add(metric::kMessagesStored);
        // The value 3 lies between the bounds 2 and 4, so the first stays at 0 while the second
        // gets all 4 * 10000 observations, with a sum of 120000.
        m.observe(metric::kCommitBatchMessages, 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string page = m.render();
  // The line feeds on both sides pin the whole line; without the last one, 400001 would still fail
  // but a longer name in front could pass.
  EXPECT_NE(page.find("\nyav_messages_stored_total 40000\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nyav_commit_batch_messages_bucket{le=\"2\"} 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nyav_commit_batch_messages_bucket{le=\"4\"} 40000\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nyav_commit_batch_messages_sum 120000\n"), std::string::npos) << page;
}

TEST(Metrics, CodeClasses) {
  const struct {
    int code;
    const char* want;
  } cases[] = {{250, "2xx"}, {354, "3xx"}, {452, "4xx"}, {550, "5xx"}, {0, "other"}, {600, "other"}};
  // 0 and 600 lie just outside the classes; a code is printed when its case fails.
  for (const auto& c : cases) EXPECT_EQ(codeClass(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace yav::server
