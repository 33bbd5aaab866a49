#pragma once
/// News of deliveries between instances sharing one database: a delivery
/// sends the mailboxes it stored into on channel kArrivalsChannel right
/// after its COMMIT, and every instance listens on a connection of its own.

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/store/postgres/db.h"

namespace yav::server::pg {

inline constexpr char kArrivalsChannel[] = "yav_arrivals";

/// The NOTIFY statements for `mailboxes`: `instance`'s ID, then the
/// mailboxes, in payloads well below the server's 8,000-byte limit.
std::vector<Statement> arrivalNotices(const std::string& instance, const std::set<std::string>& mailboxes);

/// The listening connection, on a thread of its own until destroyed. It
/// calls `arrived` with the mailboxes of other instances' news (its own
/// instance's are skipped: woken already), and `missed` after every
/// (re)connection: until LISTEN was in place, news could not reach it. A
/// connection silent for a while is checked with a query, so that a dead
/// link is noticed.
class Listener {
 public:
  Listener(std::string url, std::string instance, std::function<void(const std::vector<std::string>&)> arrived,
           std::function<void()> missed);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// False when the thread could not be started.
  bool started() const { return thread_.joinable(); }

 private:
  void listen();
  /// Waits `d` unless the listener is being destroyed first.
  bool stopRequested(std::chrono::milliseconds d) const;

  const std::string url_;
  const std::string instance_;
  const std::function<void(const std::vector<std::string>&)> arrived_;
  const std::function<void()> missed_;
  int stop_[2] = {-1, -1};  ///< wakes the thread to end it
  std::thread thread_;
};

}  // namespace yav::server::pg
