/*
 * Fills three mailboxes through the store and prints how long listing and delivering take. A page
 * over 100 messages is timed first; then 100000 messages are loaded, several filters run over
 * them, and batches of larger messages are delivered. A failed store call fails the test, but no
 * duration does.
 */
#include "server/store/store_test.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace yav::server {
namespace {

// Measurements, not checks: run with --gtest_also_run_disabled_tests.
TEST_P(StoreTest, DISABLED_Benchmark) {
  // Quotas of 1 TiB, and the same figure as the cap below, keep refusals out of the measurements.
  const Mailbox m = mailbox(domain("bench.test"), "big", 1LL << 40);
  const Mailbox batches = mailbox(domain("bench2.test"), "batches", 1LL << 40);
  const Mailbox small = mailbox(domain("bench3.test"), "small", 1LL << 40);
  {
    std::vector<Delivery> batch;
    for (int k = 0; k < 100; ++k) batch.push_back(delivery({small}, 200, "s", "f", k));
    ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store().listMessages(small.id, MessageFilter{}).ok());
    std::printf("list first page (50) over 100 messages: %.0f us per call\n",
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 200);
  }
  constexpr int kMessages = 100000;
  constexpr int kPerBatch = 1000;
  for (int i = 0; i < kMessages; i += kPerBatch) {
    std::vector<Delivery> batch;
    for (int k = 0; k < kPerBatch; ++k)
      batch.push_back(delivery({m}, 200, std::string("s").append(std::to_string(i + k)), "f", i + k));
    ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
  }
  // An ASSERT inside the lambda returns from the lambda alone: a failed round skips its print, and
  // the later measurements still run.
  auto time = [&](const char* what, const MessageFilter& f, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(store().listMessages(m.id, f).ok());
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf("list %s over %d messages: %.0f us per call\n", what, kMessages, us);
  };
  time("first page (50)", MessageFilter{}, 200);
  MessageFilter unread;
  unread.unread = true;
  time("first unread page", unread, 200);
  MessageFilter since;
  // 99990 is near the top of the values passed as the last argument of delivery() above, which end
  // at 99999.
  since.since = kMessages - 10;
  since.limit = 1;
  time("since, limit 1", since, 200);
  MessageFilter deep;
  deep.offset = 90000;
  time("page at offset 90000", deep, 20);
  MessageFilter subject;
  // Eleven of the loaded subjects begin with this text: s9999 itself and s99990 to s99999.
  subject.subject_fold = "s9999";
  time("subject filter (full count)", subject, 5);

  constexpr int kBatches = 20;
  // Building the batches falls inside the timed span. A total of 2 s would print 10 batches/s, 640
  // messages/s and 100 ms per batch.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatches; ++i) {
    std::vector<Delivery> batch;
    for (int k = 0; k < 64; ++k) batch.push_back(delivery({batches}, 10 * 1024));
    ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("deliver: %.1f batches/s of 64 x 10 KiB (%.0f messages/s, %.1f ms per batch)\n", kBatches / secs,
              kBatches * 64 / secs, secs * 1000 / kBatches);
}

}  // namespace
}  // namespace yav::server
