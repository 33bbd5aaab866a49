/*
 * Admits connections under a total and a per-address limit, and runs the accept loop that hands
 * new sockets to a callback. One atomic word per connection settles the race between its session
 * turning busy and the table shedding it. A registered connection holds its place until release()
 * is called with the same pointer. The listener has one accept or one retry pause pending at a
 * time, each leading to the next until stop().
 */
#include "server/common/connections.h"

#include <boost/asio/strand.hpp>

#include <utility>

namespace yav::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Only kBusy is replaced: when the exchange fails, the word keeps the earlier waiting moment or
// kShed.
void Connection::waiting(Clock::time_point now) {
  std::int64_t busy = kBusy;
  state_.compare_exchange_strong(busy, ticks(now));
}

bool Connection::busy() {
  std::int64_t state = state_.load();
  while (state < kShed) {
    // A failed exchange reloads the state, so the loop ends with kBusy stored or with kShed seen,
    // which returns false.
    if (state_.compare_exchange_weak(state, kBusy)) return true;
  }
  return state == kBusy;
}

ConnectionTable::Admission ConnectionTable::admit(const std::shared_ptr<Connection>& connection,
                                                  const std::string& ip) {
  std::shared_ptr<Connection> shed;  // told outside the lock: its end takes the lock
  {
    std::lock_guard lock(mu_);
    const auto count = per_ip_.find(ip);
    const std::size_t held = count == per_ip_.end() ? 0 : count->second;
    // Checked before anything is shed, so a newcomer refused for its address costs no other
    // connection its place.
    if (held >= limits_.max_connections_per_ip) return Admission::kAddressFull;
    // Shed entries stay in the map until released but no longer count: with a limit of 3, four
    // entries of which one is shed are still a full table.
    if (entries_.size() - shedding_ >= limits_.max_connections) {
      shed = chooseToShed();
      if (!shed) return Admission::kFull;
    }
    entries_.emplace(connection.get(), Entry{connection, ip});
    ++per_ip_[ip];
  }
  if (shed) shed->shed();
  return Admission::kAdmitted;
}

std::shared_ptr<Connection> ConnectionTable::chooseToShed() {
  // The latest start of waiting that qualifies: with shed_after at 10 s, a wait of 11 s does and
  // one of 9 s does not.
  const std::int64_t latest = Connection::ticks(Connection::Clock::now() - limits_.shed_after);
  // A connection may turn busy between the look and the mark; then the next
  // oldest is looked for.
  for (;;) {
    Entry* oldest = nullptr;
    std::int64_t since = 0;
    for (auto& [ptr, entry] : entries_) {
      const std::int64_t state = ptr->state_.load();
      if (entry.shed || state >= Connection::kShed || state > latest || (oldest && state >= since)) continue;
      oldest = &entry;
      since = state;
    }
    if (!oldest) return nullptr;
    std::shared_ptr<Connection> connection = oldest->connection.lock();
    if (!connection) {
      // Ending meanwhile: its release() waits for the lock, and its place
      // is as good as free.
      oldest->shed = true;
      ++shedding_;
      continue;
    }
    // Succeeds only if the state is still the moment read in the scan; a session that turned busy
    // since then keeps its connection.
    if (!connection->state_.compare_exchange_strong(since, Connection::kShed)) continue;
    oldest->shed = true;
    ++shedding_;
    return connection;
  }
}

void ConnectionTable::release(const Connection* connection) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  if (it->second.shed) --shedding_;
  auto count = per_ip_.find(it->second.ip);
  // Dropping a count that reaches zero keeps the map to addresses with open connections.
  if (count != per_ip_.end() && --count->second == 0) per_ip_.erase(count);
  entries_.erase(it);
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::open() const {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  out.reserve(entries_.size());
  for (const auto& [ptr, entry] : entries_) {
    if (auto c = entry.connection.lock()) out.push_back(std::move(c));
  }
  return out;
}

Listener::Listener(asio::io_context& io, const tcp::endpoint& endpoint, Log& log, std::string component)
    : io_(io),
      log_(log),
      component_(std::move(component)),
      acceptor_(asio::make_strand(io)),
      retry_(acceptor_.get_executor()) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, since port 0 in the request is replaced by the one the system
  // picked.
  bound_ = acceptor_.local_endpoint();
}

void Listener::start(std::shared_ptr<void> owner, OnAccept on_accept) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    on_accept_ = std::move(on_accept);
  }
  // Called after the lock is released, because accept() takes the same mutex.
  accept(owner);
}

void Listener::stop() {
  std::lock_guard lock(mu_);
  // Set before the close, so that a handler already queued finds it and starts no new accept.
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void Listener::accept(const std::shared_ptr<void>& owner) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  acceptor_.async_accept(asio::make_strand(io_), [this, owner](const boost::system::error_code& ec, tcp::socket s) {
    onAccept(owner, ec, std::move(s));
  });
}

void Listener::onAccept(const std::shared_ptr<void>& owner, const boost::system::error_code& ec,
                        tcp::socket socket) {
  {
    std::unique_lock lock(mu_);
    // Looked at before the error, so that the accept aborted by stop() is not logged as a failure
    // or retried.
    if (stopped_) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (ec) {
      failing_ = true;
      log_.failure(component_, "accept failed: " + ec.message());
      retry_.expires_after(kRetry);
      retry_.async_wait([this, owner](const boost::system::error_code& wait_ec) {
        if (!wait_ec) accept(owner);
      });
      return;
    }
    if (failing_) {
      failing_ = false;
      log_.recovered(component_);
    }
    // The mutex is held and not recursive: a callback that called stop() here would deadlock.
    on_accept_(std::move(socket));
  }
  accept(owner);
}

}  // namespace yav::server
