#include "server/common/connections.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"

namespace yav::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Admission = ConnectionTable::Admission;

class FakeConnection : public Connection {
 public:
  void shed() override { ++sheds; }
  int sheds = 0;
};

std::shared_ptr<FakeConnection> waitingSince(Connection::Clock::time_point since) {
  auto c = std::make_shared<FakeConnection>();
  EXPECT_TRUE(c->busy());
  c->waiting(since);
  return c;
}

std::shared_ptr<FakeConnection> busy() {
  auto c = std::make_shared<FakeConnection>();
  EXPECT_TRUE(c->busy());
  return c;
}

// A full table gives the place of the connection that has waited longest to
// the newcomer, never that of a busy one; the place of one being shed is
// free at once, and when nothing may be shed the newcomer is refused.
TEST(ConnectionTableTest, TheLongestWaitingMakesRoomNeverTheBusy) {
  ConnectionTable table({3, 10, {}});
  const auto hour_ago = Connection::Clock::now() - 1h;
  auto older = waitingSince(hour_ago);
  auto working = busy();
  auto old = waitingSince(hour_ago + 1s);
  for (const auto& c : {older, working, old}) ASSERT_EQ(table.admit(c, "192.0.2.1"), Admission::kAdmitted);

  auto first = busy();
  EXPECT_EQ(table.admit(first, "192.0.2.2"), Admission::kAdmitted);
  EXPECT_EQ(older->sheds, 1);
  EXPECT_FALSE(older->busy());  // it ends instead of taking a command
  older->waiting();
  EXPECT_EQ(table.size(), 4u);  // until it has ended

  auto second = busy();
  EXPECT_EQ(table.admit(second, "192.0.2.2"), Admission::kAdmitted);
  EXPECT_EQ(old->sheds, 1);
  EXPECT_EQ(older->sheds, 1);

  // Everyone left is busy.
  auto refused = std::make_shared<FakeConnection>();
  EXPECT_EQ(table.admit(refused, "192.0.2.3"), Admission::kFull);
  table.release(older.get());
  table.release(old.get());
  EXPECT_EQ(table.admit(refused, "192.0.2.3"), Admission::kFull);
  EXPECT_EQ(working->sheds + first->sheds + second->sheds, 0);

  // A busy one that waits again may go, from the moment it waits.
  second->waiting();
  EXPECT_EQ(table.admit(refused, "192.0.2.3"), Admission::kAdmitted);
  EXPECT_EQ(second->sheds, 1);
  EXPECT_EQ(table.size(), 4u);
  table.release(second.get());
  table.release(second.get());  // twice: nothing more
  EXPECT_EQ(table.size(), 3u);
}

// Only a connection that has waited shed_after may make room.
TEST(ConnectionTableTest, OnlyTheLongWaitingMakeRoom) {
  ConnectionTable table({1, 10, 10s});
  auto fresh = waitingSince(Connection::Clock::now());
  ASSERT_EQ(table.admit(fresh, "192.0.2.1"), Admission::kAdmitted);
  auto newcomer = std::make_shared<FakeConnection>();
  EXPECT_EQ(table.admit(newcomer, "192.0.2.2"), Admission::kFull);
  EXPECT_EQ(fresh->sheds, 0);

  ASSERT_TRUE(fresh->busy());
  fresh->waiting(Connection::Clock::now() - 11s);
  EXPECT_EQ(table.admit(newcomer, "192.0.2.2"), Admission::kAdmitted);
  EXPECT_EQ(fresh->sheds, 1);
}

// The share of one address is a hard limit: nothing is shed for it, and a
// place it frees is its own again.
TEST(ConnectionTableTest, AnAddressBeyondItsShareIsRefused) {
  ConnectionTable table({2, 2, {}});
  auto a = waitingSince(Connection::Clock::now() - 1h);
  auto b = waitingSince(Connection::Clock::now() - 1h);
  ASSERT_EQ(table.admit(a, "192.0.2.1"), Admission::kAdmitted);
  ASSERT_EQ(table.admit(b, "192.0.2.1"), Admission::kAdmitted);
  auto c = std::make_shared<FakeConnection>();
  EXPECT_EQ(table.admit(c, "192.0.2.1"), Admission::kAddressFull);
  EXPECT_EQ(a->sheds + b->sheds, 0);
  table.release(a.get());
  EXPECT_EQ(table.admit(c, "192.0.2.1"), Admission::kAdmitted);
  EXPECT_EQ(table.open().size(), 2u);
}

/// Lowers the soft open-file limit to the descriptors in use, so that the
/// next one cannot be made; restores it when dropped.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = ::dup(0);
    ::close(probe);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoMoreDescriptors() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Out of descriptors, every accept fails: the listener tries again shortly
// and logs the first failure of the burst with its cause, never a line per
// retry; once descriptors are back it takes the connections that waited
// and sums the burst up.
TEST(ListenerTest, FailedAcceptsAreRetriedAndLoggedOncePerBurst) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers look at memory through a pipe of their own, which a
  // process out of descriptors cannot open: what they reported here would
  // be false.
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
  test::CapturedLog out;
  asio::io_context io;
  Listener listener(io, {asio::ip::make_address("127.0.0.1"), 0}, out.log, "smtp");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<asio::ip::tcp::socket> accepted;
  auto owner = std::make_shared<int>(0);
  listener.start(owner, [&](asio::ip::tcp::socket socket) {
    std::lock_guard lock(mu);
    accepted.push_back(std::move(socket));
    cv.notify_all();
  });
  struct Running {
    asio::io_context& io;
    std::thread thread{[this] { io.run(); }};
    ~Running() {
      io.stop();
      thread.join();
    }
  } running{io};
  // The clients' sockets are made first: once descriptors are out, only
  // connecting is left, which takes none.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto limit = std::make_unique<NoMoreDescriptors>();
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  std::vector<std::string> lines = out.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "yav-server: smtp: accept failed: Too many open files\n");
  // Let it retry a few times (kRetry apart): still the one line.
  std::this_thread::sleep_for(5 * Listener::kRetry);
  limit.reset();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return accepted.size() == clients.size(); }));
  }
  listener.stop();
  lines = out.waitFor(1);
  ASSERT_LE(lines.size(), 2u);
  // The summary, when the listener had time to retry before descriptors came
  // back (a loaded machine may not have given it any).
  if (lines.size() == 2) {
    EXPECT_EQ(lines[1].rfind("yav-server: smtp: accept failed: Too many open files (", 0), 0u) << lines[1];
  }
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace yav::server
