#pragma once
/// A TCP relay on 127.0.0.1 for tests, between a client and a server on
/// this host (a store and its PostgreSQL), that can be told to black-hole:
/// to stop forwarding both ways without closing anything, as a network path
/// does that drops every packet. Each side then waits for an answer that
/// does not come, and neither sees the other go; bytes sent meanwhile stay
/// where they are (held here or in the kernel's buffers) and go on when the
/// path is resumed, as TCP delivers them once a partition heals.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace yav::test {

class TcpRelay {
 public:
  /// Listens on 127.0.0.1, any free port, and forwards each connection to
  /// 127.0.0.1:`upstream`, until destroyed or `lifetime` has passed
  /// (then every connection is closed), whichever comes first.
  explicit TcpRelay(uint16_t upstream, std::chrono::seconds lifetime = std::chrono::minutes(5));
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  /// The port of `url` (scheme://[user@]host:port/...), 0 when it has none.
  static uint16_t portOf(const std::string& url);
  /// `url` with this relay's port in place of its own: the same server,
  /// reached through the relay.
  std::string through(const std::string& url) const;

  /// Stops forwarding at once: nothing read after this returns is passed on.
  void blackHole();
  /// Black-holes as soon as a client sends `marker`: the bytes that carried
  /// it are held back too, so the server never sees them. A marker split
  /// across reads is found as well.
  void blackHoleOn(std::string marker);
  /// Forwards again, what was held first.
  void resume();
  /// Waits until the relay black-holes (at once when it does); false when
  /// `timeout` passed first.
  bool awaitBlackHole(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace yav::test
