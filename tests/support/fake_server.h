#pragma once
/// An in-process HTTP and HTTPS server for request-level and end-to-end
/// tests. It listens on 127.0.0.1 only, records every request exactly as
/// received and answers from scripts (statuses, headers, bodies, delays, slow
/// drips, chunked or close-delimited bodies, raw bytes).
///
/// When YAV_REQUEST_LOG names a file at construction, every request received
/// is also appended to it as one JSON line {"method","target","body"}.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "support/listener.h"

namespace yav::test {

struct RecordedRequest {
  std::string method{};
  std::string target{};  ///< the request-target exactly as received
  std::string version{};  ///< "HTTP/1.1"
  std::vector<yav::Header> headers{};  ///< in received order, names as sent
  std::string body{};
  /// The name the client sent with TLS Server Name Indication; "" when it
  /// sent none or spoke plain HTTP.
  std::string server_name{};

  /// First value of a header, name compared without regard to case; "" if none.
  std::string header(std::string_view name) const;
  /// How many times a header occurs (name compared without regard to case).
  int count(std::string_view name) const;
  /// The target before '?'.
  std::string path() const;
  /// The target after '?', "" when there is none.
  std::string query() const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<yav::Header> headers{};
  std::string body{};
  /// Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  /// When positive: send the body one byte per pause (a slow drip).
  std::chrono::milliseconds drip{0};
  /// Send the body with Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  /// With `chunked`: the largest chunk; 0 sends the body as one chunk.
  std::size_t chunk_size = 0;
  /// Send neither Content-Length nor Transfer-Encoding and close the
  /// connection after the body (a close-delimited body).
  bool close_delimited = false;
  /// Declare this Content-Length instead of the body's size (e.g. more than
  /// is sent, to cut an answer short); the connection closes afterwards.
  std::optional<std::size_t> content_length{};
  /// Close the connection after this answer.
  bool close = false;
  /// Reason phrase; empty: the standard phrase of `status`.
  std::string reason{};
  /// When not empty: these bytes are sent verbatim instead of an answer
  /// built from the fields above (delay and drip still apply), then the
  /// connection closes.
  std::string raw{};

  /// A JSON answer: Content-Type application/json and the given body.
  static ScriptedResponse json(int status, std::string body);
};

class FakeServer {
 public:
  enum class Mode {
    kHttp,
    kHttps,  ///< certificate for localhost, 127.0.0.1 and proxied.test
    kHttpsWrongName,  ///< certificate from the same CA, for "wrong.test" only
  };

  /// Listens on 127.0.0.1 (`port` 0: any free port) and serves concurrent
  /// connections in background threads until destroyed.
  explicit FakeServer(Mode mode = Mode::kHttp, uint16_t port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT", or "https://localhost:PORT" for HTTPS.
  std::string origin() const;

  /// Routes. A pattern with '?' matches the whole target exactly, otherwise
  /// the path (target before '?') exactly; exact targets win over paths. The
  /// method "*" matches any method. Each matching request takes the next
  /// response of the list; the last one repeats. Setting a route again
  /// replaces it and starts its list over.
  void on(std::string method, std::string pattern, std::vector<ScriptedResponse> responses);
  void on(std::string method, std::string pattern, ScriptedResponse response);
  /// Answers requests no route matches. Default: 404 with the body
  /// {"error":{"code":"not_found","message":"no route"}}.
  void setFallback(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  /// Thread-safe snapshot of the requests received so far, in order.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  /// How many connections were accepted so far.
  int connectionCount() const;

 private:
  struct Route {
    std::vector<ScriptedResponse> responses;
    std::size_t next = 0;
  };
  void serve(int fd);
  ScriptedResponse answerFor(const RecordedRequest& request);
  void logRequest(const RecordedRequest& request);

  Mode mode_;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  std::string request_log_;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::function<ScriptedResponse(const RecordedRequest&)> fallback_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  // The last member, so that its threads end before the state they use goes.
  Listener listener_;
};

/// PEM file path of the test CA that signed the HTTPS server's certificates
/// (created once per process in a temporary directory, removed at exit).
const std::string& testCaFile();

/// The standard reason phrase of an HTTP status, "" for an unregistered one.
std::string reasonPhrase(int status);

}  // namespace yav::test
