/*
 * Runs an accept loop with one thread per connection and brings them all down on request.
 * acceptLoop() registers each socket and starts its worker; stop() sets the flag, shuts down the
 * registered sockets, wakes the acceptor through a pipe and joins the threads. Both work under
 * mu_, so a new connection is either shut down by stop() or refused by the loop.
 */
#include "support/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/socket_util.h"

namespace yav::test {

Listener::Listener(uint16_t port) {
  listen_fd_ = listenLoopback(port, &port_);
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    std::string err = std::strerror(errno);
    // The destructor does not run when a constructor throws, so the socket is closed here. The
    // error text is taken first because close may change errno.
    close(listen_fd_);
    throw std::runtime_error("pipe: " + err);
  }
}

Listener::~Listener() {
  stop();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

void Listener::start(std::function<void(int fd)> serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// May be called again, as the destructor does: the acceptor is then no longer joinable. A serve
// callback must not call it, as it would join its own thread.
void Listener::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes every blocking read and write of the workers.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  if (acceptor_.joinable()) {
    char byte = 1;
    (void)!write(wake_pipe_[1], &byte, 1);
    acceptor_.join();
  }
  // The acceptor has ended, so nothing adds workers any more.
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
}

bool Listener::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool Listener::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Listener::track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.insert(fd);
  if (stopping_) shutdown(fd, SHUT_RDWR);
}

void Listener::untrack(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removed and closed under one lock, so stop() cannot shut down a number the system has reused.
  open_fds_.erase(fd);
  close(fd);
}

void Listener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.insert(fd);
    // Joins the workers that have finished, so a long run keeps few threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The flag is set under mu_, which is held here, so a finished worker needs the lock no more
      // and the join cannot deadlock.
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<bool>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve_(fd);
                                std::lock_guard<std::mutex> l(mu_);
                                open_fds_.erase(fd);
                                close(fd);
                                *done = true;
                              }),
                              done});
  }
}

}  // namespace yav::test
