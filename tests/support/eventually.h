#pragma once
/// Waiting in tests for what another thread or process brings about: the
/// condition is polled until a generous bound, never slept for and then
/// asserted, so that a loaded machine only makes a test wait longer.

#include <chrono>
#include <functional>
#include <thread>

namespace yav::test {

/// Polls `done` every `interval` until it holds, for at most `bound`; true
/// once it held, false when the bound passed first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                       std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace yav::test
