#pragma once
/// The service's one log sink. Every component is given the same `Log` (as
/// it is given the metrics) and writes through it; each line reaches
/// standard error whole, in one write(2), whatever thread it comes from, so
/// that no two lines can tear each other apart. The form is
/// `yav-server: COMPONENT: text`; values that came from the network are
/// quoted with logQuote() by the caller.
///
/// A failure that repeats (every request during a database outage) is
/// written once per burst: the first at once, the rest counted and summed
/// up in one line when the burst ends.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace yav::server {

class Log {
 public:
  /// Receives each complete line, newline included, one call per line.
  using Sink = std::function<void(std::string_view)>;
  /// A burst ends when its failure has not come again for this long (or
  /// when its component recovers).
  static constexpr std::chrono::seconds kQuiet{10};

  /// Lines go to standard error.
  Log();
  /// Lines go to `sink` (tests capture them so).
  explicit Log(Sink sink);
  /// Sums up the bursts still open.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  /// `yav-server: COMPONENT: TEXT`.
  void line(std::string_view component, std::string_view text);
  /// A line whose exact form supervisors and tests read (`http listening
  /// on ...`, the first start's token block), written as it is; a newline
  /// is added when it has none.
  void verbatim(std::string_view text);
  /// A failure that may repeat: the first of a burst is written as line()
  /// writes it; the same text from the same component again is only
  /// counted, until recovered() or kQuiet without it, and then summed up
  /// as `yav-server: COMPONENT: TEXT (N more times in T s)`.
  void failure(std::string_view component, std::string_view text);
  /// The component works again: its open bursts are summed up and closed.
  void recovered(std::string_view component);

 private:
  struct Burst {
    std::size_t repeats = 0;  ///< after the first
    std::chrono::steady_clock::time_point first, last;
  };
  using Key = std::pair<std::string, std::string>;  ///< component, text
  void write(std::string_view text);
  /// The summing-up line of a burst, or "" when it had no repeats.
  static std::string summary(const Key& key, const Burst& burst);

  Sink sink_;
  std::mutex mu_;  ///< one line at a time, in the order they came
  std::map<Key, Burst> bursts_;
};

}  // namespace yav::server
