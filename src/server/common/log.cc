/*
 * Composes log lines and passes them to the sink one at a time under a single mutex, folding
 * repeated failures into bursts keyed by component and text. No timer closes a burst: its summary
 * is written when the same failure returns after the quiet time, when the component recovers, or
 * when the log is destroyed.
 */
#include "server/common/log.h"

#include <unistd.h>

#include <cerrno>

namespace yav::server {
namespace {

std::string compose(std::string_view component, std::string_view text) {
  std::string out;
  out.reserve(component.size() + text.size() + 14);
  out += "yav-server: ";
  out += component;
  out += ": ";
  out += text;
  out += '\n';
  return out;
}

/// Writes all of `text` to standard error; a line is one write(2) unless the
/// kernel takes less (a pipe's buffer full), when the rest follows at once.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to say it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Log::Log() : sink_(writeStderr) {}

Log::Log(Sink sink) : sink_(std::move(sink)) {}

Log::~Log() {
  std::lock_guard lock(mu_);
  for (const auto& [key, burst] : bursts_) write(summary(key, burst));
}

// Runs with mu_ held, so a sink must not log through the same Log. Empty text is dropped, which is
// how a burst without repeats ends silently.
void Log::write(std::string_view text) {
  if (!text.empty()) sink_(text);
}

std::string Log::summary(const Key& key, const Burst& burst) {
  if (burst.repeats == 0) return "";
  // Whole tenths of a second, cut off: 12345 ms gives 123 and prints as 12.3.
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(burst.last - burst.first).count() / 100;
  const std::string span = " (" + std::to_string(burst.repeats) + (burst.repeats == 1 ? " more time in " : " more times in ") +
                           std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s)";
  return compose(key.first, key.second + span);
}

void Log::line(std::string_view component, std::string_view text) {
  const std::string out = compose(component, text);
  std::lock_guard lock(mu_);
  write(out);
}

void Log::verbatim(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(mu_);
  write(out);
}

void Log::failure(std::string_view component, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  Key key{std::string(component), std::string(text)};
  std::lock_guard lock(mu_);
  auto it = bursts_.find(key);
  // The gap is measured from the last occurrence, not the first. Failures at 0, 4 and 13 s are one
  // burst; the next at 25 s comes 12 s later, so "2 more times in 13.0 s" is written and a new
  // burst opens.
  if (it != bursts_.end() && now - it->second.last < kQuiet) {
    ++it->second.repeats;
    it->second.last = now;
    return;
  }
  if (it != bursts_.end()) {
    write(summary(it->first, it->second));
    bursts_.erase(it);
  }
  write(compose(key.first, key.second));
  // The key is moved only now, after the line above has read it.
  bursts_.emplace(std::move(key), Burst{0, now, now});
}

void Log::recovered(std::string_view component) {
  std::lock_guard lock(mu_);
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (it->first.first != component) {
      ++it;
      continue;
    }
    write(summary(it->first, it->second));
    // erase() returns the next entry, so the loop advances by itself only past other components.
    it = bursts_.erase(it);
  }
}

}  // namespace yav::server
