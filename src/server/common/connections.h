#pragma once
/// What the HTTP and SMTP listeners share: the listening socket with its
/// accept loop, and the table of open connections that admits them (limits
/// in all and per peer address) and, at the limit, makes room by shedding
/// the connection that has waited longest for its peer. What a connection
/// says and how it ends is its protocol's business.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/common/log.h"

namespace yav::server {

/// One open connection as its table sees it: waiting for its peer (a
/// command, a request, a handshake) since some moment, or busy (something
/// under way that shedding would break). The protocol's session derives
/// from it and says which, from its own thread; the table reads it from
/// the acceptor's.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Connection() = default;

  /// Ends the connection to make room for a newcomer. Called once, by the
  /// table, outside its lock, from the acceptor's thread: the session goes
  /// over to its own thread for it. From then on busy() is false.
  virtual void shed() = 0;

  /// The connection waits for its peer from `now` on; a connection already
  /// waiting keeps the moment it began (a client that sends half a command
  /// has still not sent one). A new connection starts out waiting.
  void waiting(Clock::time_point now = Clock::now());
  /// Something is under way that must not be cut short; false when the
  /// table has chosen the connection to be shed, which then ends instead.
  [[nodiscard]] bool busy();

 private:
  friend class ConnectionTable;
  // Above any moment the clock can tell.
  static constexpr std::int64_t kBusy = INT64_MAX;
  static constexpr std::int64_t kShed = INT64_MAX - 1;
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  /// Since when it waits (clock ticks), or kBusy or kShed: one word, so
  /// that the table's choice and the session's next step cannot both win.
  std::atomic<std::int64_t> state_{ticks(Clock::now())};
};

/// The open connections of one listener.
class ConnectionTable {
 public:
  struct Limits {
    std::size_t max_connections = 1000;
    /// One peer address gets this many only: a hard limit, never made room
    /// for, so that one client cannot keep the others out.
    std::size_t max_connections_per_ip = 100;
    /// At the limit, only a connection that has waited at least this long
    /// is shed; zero sheds any waiting one.
    Connection::Clock::duration shed_after{};
  };
  enum class Admission { kAdmitted, kFull, kAddressFull };

  explicit ConnectionTable(Limits limits) : limits_(limits) {}

  /// Registers a new connection from `ip`, unless that address holds its
  /// share already. When the table is full, the connection that has waited
  /// longest (and at least shed_after) is shed and its place given to the
  /// newcomer; when none has, the newcomer is not registered.
  Admission admit(const std::shared_ptr<Connection>& connection, const std::string& ip);
  /// Unregisters a connection that ends; nothing when it never was.
  void release(const Connection* connection);
  /// Connections registered, those being shed included.
  std::size_t size() const;
  /// The registered connections still alive.
  std::vector<std::shared_ptr<Connection>> open() const;

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::string ip;
    bool shed = false;  // its place was given to a newcomer
  };
  /// Chooses and marks the connection to shed; null when none may be.
  std::shared_ptr<Connection> chooseToShed();

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<const Connection*, Entry> entries_;
  std::unordered_map<std::string, std::size_t> per_ip_;
  std::size_t shedding_ = 0;  // entries shed that have not ended yet
};

/// A listening socket and its accept loop. A failed accept (out of
/// descriptors, mostly) is tried again shortly instead of spinning, and
/// logged once per burst through Log::failure, with its cause; the count
/// follows when accepting works again.
class Listener {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;
  /// Pause after a failed accept.
  static constexpr std::chrono::milliseconds kRetry{100};

  /// Binds and listens at once (port 0 picks a free port); throws
  /// boost::system::system_error when that fails. `component` names the
  /// listener in the log ("smtp").
  Listener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, Log& log,
           std::string component);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// The address actually bound.
  boost::asio::ip::tcp::endpoint endpoint() const { return bound_; }
  /// Accepts until stop(), each socket on a strand of its own, and hands
  /// it to `on_accept`. The pending accept keeps `owner` (what holds this
  /// listener) alive. `on_accept` runs under the listener's lock, so that
  /// no connection is taken once stop() has returned.
  void start(std::shared_ptr<void> owner, OnAccept on_accept);
  /// Closes the listening socket; idempotent.
  void stop();

 private:
  void accept(const std::shared_ptr<void>& owner);
  void onAccept(const std::shared_ptr<void>& owner, const boost::system::error_code& ec,
                boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  Log& log_;
  const std::string component_;
  std::mutex mu_;  // guards everything below
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::ip::tcp::endpoint bound_;
  OnAccept on_accept_;
  bool started_ = false;
  bool stopped_ = false;
  bool failing_ = false;  // a burst of failed accepts is open
};

}  // namespace yav::server
