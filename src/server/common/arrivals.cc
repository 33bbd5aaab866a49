/*
 * Keeps a registry of waiters by mailbox and turns reported arrivals into one-shot callbacks. One
 * mutex in the Hub guards the maps, the counts and each waiter's armed or pending state. Callbacks
 * are collected under that lock and called after it is released, so a callback may itself arm or
 * subscribe.
 */
#include "server/common/arrivals.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace yav::server {

struct Arrivals::Hub {
  std::size_t max_total, max_per_owner;
  mutable std::mutex mu;
  // Raw pointers: ~Waiter removes its entry under `mu` before the State is freed.
  std::unordered_map<std::string, std::unordered_set<Waiter::State*>> by_mailbox;
  std::unordered_map<std::string, std::size_t> per_owner;
  std::size_t total = 0;

  /// Under `mu`: a woken waiter's callback is taken out, to be called
  /// outside the lock.
  static void wake(Waiter::State& w, std::vector<std::function<void()>>& calls);
};

struct Arrivals::Waiter::State {
  // Shared ownership keeps the mutex and maps alive for a Waiter that outlives its Arrivals.
  std::shared_ptr<Hub> hub;
  std::string mailbox_id, owner;
  std::function<void()> wake;  ///< armed; empty once called
  bool pending = false;        ///< an arrival came while not armed
};

void Arrivals::Hub::wake(Waiter::State& w, std::vector<std::function<void()>>& calls) {
  if (w.wake) {
    calls.push_back(std::move(w.wake));
    // A moved-from std::function has an unspecified value, so it is cleared for the armed test to
    // work next time.
    w.wake = nullptr;
  } else {
    w.pending = true;
  }
}

Arrivals::Arrivals(std::size_t max_total, std::size_t max_per_owner)
    : hub_(std::make_shared<Hub>()) {
  hub_->max_total = max_total;
  hub_->max_per_owner = max_per_owner;
}

Arrivals::~Arrivals() = default;

std::shared_ptr<Arrivals::Waiter> Arrivals::subscribe(const std::string& mailbox_id, const std::string& owner) {
  std::lock_guard lock(hub_->mu);
  std::size_t& mine = hub_->per_owner[owner];
  if (hub_->total >= hub_->max_total || mine >= hub_->max_per_owner) {
    // The lookup above created a zero entry for a new owner; a refusal must not leave it behind.
    if (mine == 0) hub_->per_owner.erase(owner);
    return nullptr;
  }
  auto state = std::make_shared<Waiter::State>();
  state->hub = hub_;
  state->mailbox_id = mailbox_id;
  state->owner = owner;
  hub_->by_mailbox[mailbox_id].insert(state.get());
  ++mine;
  ++hub_->total;
  return std::shared_ptr<Waiter>(new Waiter(std::move(state)));
}

Arrivals::Waiter::~Waiter() {
  Hub& hub = *state_->hub;
  // The lock ends with this body, before state_ is destroyed and may release the last hold on the
  // hub. A callback already collected by arrived or wakeAll can still run afterwards.
  std::lock_guard lock(hub.mu);
  auto it = hub.by_mailbox.find(state_->mailbox_id);
  it->second.erase(state_.get());
  if (it->second.empty()) hub.by_mailbox.erase(it);
  if (--hub.per_owner[state_->owner] == 0) hub.per_owner.erase(state_->owner);
  --hub.total;
}

void Arrivals::Waiter::arm(std::function<void()> wake) {
  {
    std::lock_guard lock(state_->hub->mu);
    if (!state_->pending) {
      state_->wake = std::move(wake);
      return;
    }
    state_->pending = false;
  }
  wake();
}

void Arrivals::arrived(const std::vector<std::string>& mailbox_ids) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(hub_->mu);
    for (const std::string& id : mailbox_ids) {
      auto it = hub_->by_mailbox.find(id);
      if (it == hub_->by_mailbox.end()) continue;
      // A mailbox listed twice takes the callback the first time and sets `pending` the second, so
      // the next arm fires at once.
      for (Waiter::State* w : it->second) Hub::wake(*w, calls);
    }
  }
  for (auto& call : calls) call();
}

void Arrivals::wakeAll() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(hub_->mu);
    for (auto& [id, waiters] : hub_->by_mailbox) {
      for (Waiter::State* w : waiters) Hub::wake(*w, calls);
    }
  }
  for (auto& call : calls) call();
}

std::size_t Arrivals::waiting() const {
  std::lock_guard lock(hub_->mu);
  return hub_->total;
}

}  // namespace yav::server
