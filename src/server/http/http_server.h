#pragma once
/// The HTTP(S) listener on Boost.Beast: one session object per connection,
/// keep-alive, a deadline on every read and write, bounded header and body
/// sizes; each request is answered by the handler (`Api::handle` in the
/// service) on a worker thread, never on the threads that serve sockets,
/// except those it answers from memory at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "server/common/log.h"
#include "server/http/api.h"

namespace yav::server {

struct HttpLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;  ///< request bodies: the API takes small JSON objects
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds idle_timeout{60};
  /// At this many, a new connection takes the place of the one that has
  /// waited longest without a request under way (kept alive, an unfinished
  /// header, a TLS handshake); when every one is busy, the newcomer is
  /// closed.
  std::size_t max_connections = 1000;
  /// Connections one peer address may hold; beyond it, its new ones are
  /// closed at once, so that one client cannot keep the others out.
  std::size_t max_connections_per_ip = 100;
};

using HttpHandler = std::function<ApiResponse(const ApiRequest&)>;
/// Whether the handler answers a request at once from memory, never
/// blocking (`Api::answersAtOnce`): such a request is answered on the
/// connection's own thread, so that it never waits behind store calls that
/// hold every worker.
using HttpAtOnce = std::function<bool(const ApiRequest&)>;

class HttpServer {
 public:
  /// Binds and listens at once (port 0 picks a free port); throws
  /// boost::system::system_error when that fails. `tls` may be null: plain
  /// HTTP. The request's `remote_ip` is the peer's address. Failed accepts
  /// and failed handlers are logged to `log`. Without `at_once`, every
  /// request goes to a worker.
  HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, HttpHandler handler,
             boost::asio::thread_pool& workers, std::shared_ptr<boost::asio::ssl::context> tls, HttpLimits limits,
             Log& log, HttpAtOnce at_once = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  void start();
  /// Stops accepting; held requests are answered at once and every answer
  /// closes its connection.
  void stopAccepting();
  /// Requests read and not yet answered, held ones included.
  int answering() const;
  /// Connections open now.
  std::size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace yav::server
