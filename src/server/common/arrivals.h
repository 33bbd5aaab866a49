#pragma once
/// Who waits for the next message of which mailbox: held message lists
/// subscribe here before they read the list, and the writer (or another
/// instance, through the database) reports each mailbox that received
/// messages once their transaction has committed. A report that comes
/// between the subscription and the moment the waiter is armed is kept, so
/// no arrival is ever lost between reading the list and starting to wait.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace yav::server {

class Arrivals {
 public:
  /// One subscription. Unsubscribes when destroyed.
  class Waiter {
   public:
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    /// Calls `wake` once, on the reporting thread, at the next arrival for
    /// the mailbox, or at once (on this thread) when one came since the
    /// subscription or the last wake-up. Re-arm after each wake-up.
    void arm(std::function<void()> wake);

   private:
    friend class Arrivals;
    struct State;
    explicit Waiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  /// At most `max_total` waiters in all and `max_per_owner` for one owner
  /// (a token).
  Arrivals(std::size_t max_total, std::size_t max_per_owner);
  ~Arrivals();
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  /// A waiter for the next message of `mailbox_id` (lower-case ID), or null
  /// when a bound is reached: the caller then answers at once.
  std::shared_ptr<Waiter> subscribe(const std::string& mailbox_id, const std::string& owner);

  /// Messages of these mailboxes were committed.
  void arrived(const std::vector<std::string>& mailbox_ids);

  /// Arrivals may have gone unreported (the database's notifications were
  /// lost for a while): every waiter looks again.
  void wakeAll();

  /// Waiters subscribed now.
  std::size_t waiting() const;

 private:
  struct Hub;
  std::shared_ptr<Hub> hub_;
};

}  // namespace yav::server
