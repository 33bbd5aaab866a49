#pragma once
/// A service Log whose lines a test reads back, in order, and can wait for
/// (bounded), since most are written by the service's own threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/common/log.h"

namespace yav::test {

class CapturedLog {
  // Before the log, which writes its last lines when destroyed.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;

 public:
  static constexpr std::chrono::seconds kBound{30};

  server::Log log{[this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }};

  /// Every line so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  /// Waits (bounded) until there are `n` lines; every line by then.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return lines_.size() >= n; });
    return lines_;
  }

  /// Waits (bounded) until `n` lines start with `prefix`; those lines.
  std::vector<std::string> wait(const std::string& prefix, std::size_t n) {
    std::unique_lock lock(mu_);
    std::vector<std::string> out;
    cv_.wait_for(lock, kBound, [&] {
      out.clear();
      for (const std::string& l : lines_) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
      }
      return out.size() >= n;
    });
    return out;
  }
};

}  // namespace yav::test
