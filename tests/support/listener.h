#pragma once
/// The accept loop the test servers share: a socket on 127.0.0.1 whose
/// connections are each served in a thread of their own until the owner
/// stops it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace yav::test {

class Listener {
 public:
  /// Listens on 127.0.0.1:`port` (0: any free port) but accepts nothing
  /// before start(). Throws std::runtime_error on failure.
  explicit Listener(uint16_t port);
  /// Stops (see stop()) and closes the listening socket.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

  /// Accepts connections in a background thread and runs `serve(fd)` for
  /// each in a thread of its own; the socket is closed once `serve` returns.
  void start(std::function<void(int fd)> serve);
  /// Stops accepting, shuts down every open socket so that blocking reads
  /// and writes return, and joins all threads. Owners call it before they
  /// destroy anything `serve` uses.
  void stop();

  /// True once stop() has begun.
  bool stopping() const;
  /// Sleeps for `d` unless stop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds d);

  /// Adds a further socket of a connection (one to an upstream server, say)
  /// for stop() to shut down; it is shut down at once when already stopping.
  void track(int fd);
  /// Forgets and closes a socket given to track().
  void untrack(int fd);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under mu_ when the thread ends
  };

  void acceptLoop();

  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::function<void(int)> serve_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::list<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace yav::test
