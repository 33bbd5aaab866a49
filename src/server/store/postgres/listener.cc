/*
 * Packs mailbox IDs into pg_notify statements and, on a thread of its own, turns other instances'
 * payloads back into ID lists for a callback. The outer loop connects, listens and reports a
 * possible gap; the inner one polls until the connection fails, then falls back to the outer. A
 * pipe ends the thread: the poll and the back-off wait both watch its read end. Both callbacks run
 * on that thread.
 */
#include "server/store/postgres/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace yav::server::pg {

std::vector<Statement> arrivalNotices(const std::string& instance, const std::set<std::string>& mailboxes) {
  std::vector<Statement> out;
  std::string payload;
  auto flush = [&] {
    if (payload.empty()) return;
    out.push_back(
        {"SELECT pg_notify('" + std::string(kArrivalsChannel) + "', $1)", Params().text(instance + ":" + payload)});
    payload.clear();
  };
  for (const std::string& id : mailboxes) {
    payload += (payload.empty() ? "" : ",") + id;
    // Checked after appending, so a payload passes 6000 bytes by less than one ID and its comma,
    // before the instance prefix.
    if (payload.size() > 6000) flush();
  }
  flush();
  return out;
}

Listener::Listener(std::string url, std::string instance, std::function<void(const std::vector<std::string>&)> arrived,
                   std::function<void()> missed)
    : url_(std::move(url)), instance_(std::move(instance)), arrived_(std::move(arrived)), missed_(std::move(missed)) {
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { listen(); });
}

Listener::~Listener() {
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
    // Joined before the pipe is closed, as the thread still polls its read end.
    thread_.join();
  }
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void Listener::listen() {
  std::chrono::milliseconds backoff{100};
  for (;;) {
    auto conn = Conn::open(url_);
    Error e = conn ? (*conn)->run("LISTEN " + std::string(kArrivalsChannel)) : conn.error();
    if (e) {
      if (stopRequested(backoff)) return;
      // Waits run 100, 200, 400 ms and so on, up to 5 s.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
      continue;
    }
    backoff = std::chrono::milliseconds(100);
    // Only after LISTEN succeeded: earlier news is covered by this call, later news arrives as
    // notifications.
    missed_();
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
        // For "i2:a,b", at goes 3, 5, 7 and yields a and b; empty entries are dropped.
        for (std::size_t at = colon + 1; at <= p.size();) {
          const std::size_t comma = std::min(p.find(',', at), p.size());
          if (comma > at) ids.push_back(p.substr(at, comma - at));
          at = comma + 1;
        }
      }
      if (!ids.empty()) arrived_(ids);
    }
  }
}

bool Listener::stopRequested(std::chrono::milliseconds d) const {
  // The stop byte is never read, so the pipe stays readable for later waits.
  pollfd fd{stop_[0], POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(d.count())) > 0;
}

}  // namespace yav::server::pg
