/*
 * Turns SIGINT and SIGTERM into a cancellation flag that callers can poll and that cuts a sleep
 * short. The handler sets the flag and writes one byte to a pipe, whose read end sleep() polls
 * with the time left as its timeout. A Context with a negative descriptor ignores the flag and
 * simply sleeps.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "cli/run.h"

namespace yav::cli {

namespace {

std::atomic<bool> gCanceled{false};
int gPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  // Only async-signal-safe work: the flag and one byte that wakes a sleep.
  // Further signals are absorbed.
  const int saved = errno;
  if (!gCanceled.exchange(true)) {
    const char byte = 1;
    // Nothing here reads the byte back, so the pipe stays readable once a signal has arrived.
    [[maybe_unused]] ssize_t n = write(gPipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

Context Context::watchSignals() {
  Context ctx;
  if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return ctx;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ctx.fd_ = gPipe[0];
  return ctx;
}

void Context::releaseSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

bool Context::canceled() const { return fd_ >= 0 && gCanceled.load(); }

Error Context::sleep(std::chrono::nanoseconds d) const {
  const Error canceledError(kCanceled);
  if (canceled()) return canceledError;
  const auto deadline = std::chrono::steady_clock::now() + d;
  // A wait that ends early without cancellation only recomputes the time left, so the deadline
  // holds.
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return {};
    const timespec ts = {
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()),
        static_cast<long>((left % std::chrono::seconds(1)).count())};
    pollfd p = {fd_, POLLIN, 0};
    ppoll(fd_ >= 0 ? &p : nullptr, fd_ >= 0 ? 1 : 0, &ts, nullptr);
    if (canceled()) return canceledError;
  }
}

}  // namespace yav::cli
