/*
 * Forwards TCP connections to a loopback port and can pause both directions without closing a
 * socket. One thread runs the io_context, and public calls that change the relay's state are
 * posted to it and waited for. In each connection, each direction alternates one read with one
 * full write. While the relay holds, each next step is parked as a closure, and resuming runs the
 * closures in order. Pending handlers and parked closures keep a connection alive, as the list of
 * connections holds weak pointers.
 */
#include "support/tcp_relay.h"

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <utility>
#include <vector>

// After <utility>: Boost 1.74's Asio uses std::exchange without including it.
#include <boost/asio.hpp>

namespace yav::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// Where the port of `url` is: [begin, end) after the authority's last ':'.
std::pair<std::size_t, std::size_t> portSpan(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find('/', host), url.find('?', host));
  const std::size_t last = end == std::string::npos ? url.size() : end;
  const std::size_t colon = url.rfind(':', last);
  const std::size_t at = url.rfind('@', last);
  if (colon == std::string::npos || colon < host || (at != std::string::npos && at >= host && colon < at)) {
    return {std::string::npos, std::string::npos};
  }
  return {colon + 1, end == std::string::npos ? url.size() : end};
}

}  // namespace

uint16_t TcpRelay::portOf(const std::string& url) {
  const auto [begin, end] = portSpan(url);
  if (begin == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(url.substr(begin, end - begin)));
}

std::string TcpRelay::through(const std::string& url) const {
  const auto [begin, end] = portSpan(url);
  if (begin == std::string::npos) return url;
  return url.substr(0, begin) + std::to_string(port_) + url.substr(end);
}

// Everything but the black-hole flag that callers wait on belongs to the
// relay's one thread.
struct TcpRelay::State {
  struct Link;

  explicit State(uint16_t upstream) : upstream(upstream) {}

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto link = std::make_shared<Link>(*this, std::move(socket));
      links.push_back(link);
      link->start();
      // Queues the next accept. Closing the acceptor completes the pending one with an error,
      // which ends the chain.
      accept();
    });
  }

  /// Runs `fn` on the relay's thread and returns once it ran.
  void onThread(std::function<void()> fn) {
    // Captured by reference, which the wait below makes valid. Call this from another thread: on
    // the relay's own, the wait would block the handler it waits for.
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void hole() {
    holding = true;
    std::lock_guard lock(mu);
    holed = true;
    changed.notify_all();
  }

  void release() {
    // Cleared before the parked steps run, or they would park themselves again.
    holding = false;
    {
      std::lock_guard lock(mu);
      holed = false;
    }
    std::vector<std::function<void()>> waiting;
    waiting.swap(parked);
    for (auto& go : waiting) go();
  }

  void closeAll() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // A pending timer would keep run() from returning. Its handler then gets an error and does not
    // close everything twice.
    lifetime.cancel();
    parked.clear();
    for (auto& weak : links) {
      if (auto link = weak.lock()) link->close();
    }
    links.clear();
  }

  struct Link : std::enable_shared_from_this<Link> {
    Link(State& s, tcp::socket client) : s(s), client(std::move(client)), server(s.io) {}

    void start() {
      const tcp::endpoint up(asio::ip::address_v4::loopback(), s.upstream);
      server.async_connect(up, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return self->close();
        // Reading starts only once the server side is connected, so there is always somewhere to
        // write.
        self->read(0);
        self->read(1);
      });
    }

    /// Direction 0 is client to server, 1 server to client.
    struct Way {
      std::array<char, 64 * 1024> buf;
      std::string tail;  ///< the last bytes read, for a marker split across reads
    };

    tcp::socket& from(int d) { return d == 0 ? client : server; }
    tcp::socket& to(int d) { return d == 0 ? server : client; }

    void read(int d) {
      if (closed) return;
      // A read already under way when holding starts still completes; its bytes are then parked in
      // write().
      if (s.holding) {
        s.parked.push_back([self = shared_from_this(), d] { self->read(d); });
        return;
      }
      from(d).async_read_some(asio::buffer(ways[d].buf),
                              [self = shared_from_this(), d](const boost::system::error_code& ec, std::size_t n) {
                                if (ec) return self->close();
                                self->got(d, n);
                              });
    }

    void got(int d, std::size_t n) {
      Way& w = ways[d];
      if (d == 0 && !s.marker.empty() && !s.holding) {
        std::string window = w.tail;
        window.append(w.buf.data(), n);
        if (window.find(s.marker) != std::string::npos) {
          s.marker.clear();
          s.hole();
        } else {
          // Keeps one byte less than the marker, enough to find it across reads. With "COMMIT", a
          // read of "xxCOM" leaves that as tail, and "MIT;" then completes the match. Only "MIT;"
          // is parked, as "xxCOM" was already passed to write().
          w.tail = window.substr(window.size() - std::min(window.size(), s.marker.size() - 1));
        }
      }
      write(d, n);
    }

    void write(int d, std::size_t n) {
      if (closed) return;
      if (s.holding) {
        s.parked.push_back([self = shared_from_this(), d, n] { self->write(d, n); });
        return;
      }
      // The next read in this direction waits until all n bytes are written, so the buffer is not
      // overwritten while in use or parked.
      asio::async_write(to(d), asio::buffer(ways[d].buf.data(), n),
                        [self = shared_from_this(), d](const boost::system::error_code& ec, std::size_t) {
                          if (ec) return self->close();
                          self->read(d);
                        });
    }

    void close() {
      // Stops steps that are parked or run later. Closing also fails pending operations, whose
      // handlers may call this again without harm.
      closed = true;
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }

    State& s;
    tcp::socket client, server;
    Way ways[2];
    bool closed = false;
  };

  // Declared first, so it outlives the acceptor, the timer and the sockets that parked closures
  // own.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer lifetime{io};
  const uint16_t upstream;
  // Used on the relay's thread without a lock; holed is its copy for waiting callers, guarded by
  // mu.
  bool holding = false;
  std::string marker;
  std::vector<std::function<void()>> parked;
  std::vector<std::weak_ptr<Link>> links;

  std::mutex mu;
  std::condition_variable changed;
  bool holed = false;
};

TcpRelay::TcpRelay(uint16_t upstream, std::chrono::seconds lifetime) : state_(std::make_shared<State>(upstream)) {
  State& s = *state_;
  const tcp::endpoint here(asio::ip::address_v4::loopback(), 0);
  s.acceptor.open(here.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(here);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  s.accept();
  s.lifetime.expires_after(lifetime);
  s.lifetime.async_wait([&s](const boost::system::error_code& ec) {
    if (!ec) s.closeAll();
  });
  // Started last: run() returns at once when no work is queued, and the setup above needs no
  // locking.
  thread_ = std::thread([&s] { s.io.run(); });
}

TcpRelay::~TcpRelay() {
  // Once every socket is closed and nothing waits, the thread runs out of
  // work and ends.
  asio::post(state_->io, [s = state_.get()] { s->closeAll(); });
  thread_.join();
}

void TcpRelay::blackHole() {
  state_->onThread([s = state_.get()] { s->hole(); });
}

void TcpRelay::blackHoleOn(std::string marker) {
  state_->onThread([s = state_.get(), m = std::move(marker)] { s->marker = m; });
}

void TcpRelay::resume() {
  state_->onThread([s = state_.get()] { s->release(); });
}

bool TcpRelay::awaitBlackHole(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate covers a black hole that began before the call, and spurious wake-ups.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->holed; });
}

}  // namespace yav::test
