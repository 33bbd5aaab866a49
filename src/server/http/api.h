#pragma once
/// The JSON API of public/openapi.json, the health check, the public pages
/// and the releases directory, as one function from a request to an answer.
/// It knows nothing of sockets, so that it can be tested in-process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/common/arrivals.h"
#include "server/common/log.h"
#include "server/common/metrics.h"
#include "server/store/store.h"

namespace yav::server {

struct ApiRequest {
  std::string method;  ///< "GET", "POST", ...
  std::string target;  ///< the request-target as received: path and query
  std::string authorization;  ///< the Authorization header, "" when absent
  std::string content_type;
  std::string user_agent;
  std::string body;
  std::string remote_ip;
};

struct ApiHold;

struct ApiResponse {
  int status = 200;
  std::string content_type;  ///< "" for an answer without a body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  ///< extra headers (Retry-After, CSP, ...)
  /// Set instead of an answer when the request is to be held (a message
  /// list asked to wait and found nothing yet).
  std::shared_ptr<ApiHold> hold;
};

/// A held message list. The HTTP layer arms `waiter`, and on each wake-up,
/// at `deadline` or when the service stops, calls `recheck` on a worker.
struct ApiHold {
  /// Subscribed before the list was first read, so no arrival since then
  /// is missed.
  std::shared_ptr<Arrivals::Waiter> waiter;
  std::chrono::steady_clock::time_point deadline;
  /// Reads the list again: the answer to send, or nothing while it is still
  /// empty. With `last` (the hold is over) it always answers, as an
  /// immediate request would answer now.
  std::function<std::optional<ApiResponse>(bool last)> recheck;
};

struct ApiSettings {
  std::string version;  ///< the service's version, as in /healthz and the overview
  std::int64_t max_storage_bytes = 10737418240;  ///< the installation's storage cap
  std::int64_t log_retention_days = 30;
  std::int64_t log_max_entries = 100000;
  /// Message retention in seconds and the most messages a mailbox keeps;
  /// 0 when off. Shown in the overview.
  std::int64_t message_retention_seconds = 0;
  std::int64_t mailbox_max_messages = 0;
  /// Requests per second one token may make, with bursts of twice as many;
  /// 0 turns the limit off. Beyond it: 429 with Retry-After.
  double rate_limit = 100;
  /// Directory served at /releases/ (the layout of the release tool); ""
  /// serves nothing there.
  std::string releases_dir;
  /// Whether the SMTP listener is accepting; /healthz answers 503 otherwise.
  std::function<bool()> smtp_ready;
  /// Whether the database answered its last health probe (HealthProbe);
  /// /healthz answers 503 otherwise. Read instead of a store call, so that
  /// the health check never waits for the database.
  std::function<bool()> database_up;
  /// Where audit entries go (batched by the caller); never null.
  std::function<void(AuditEntry)> audit;
  /// Where held message lists wait for their next message; null: lists are
  /// never held (and holding is not offered).
  Arrivals* arrivals = nullptr;
  /// Where requests are counted, and what GET /metrics shows to an
  /// operator token; null: nothing is counted and /metrics is not found.
  Metrics* metrics = nullptr;
  /// Where internal errors are logged; null: a Log of the API's own, on
  /// standard error.
  Log* log = nullptr;
  /// The longest hold; a longer one asked for is cut to it.
  std::chrono::milliseconds max_hold{30000};
  /// The longest lifetime a namespace may be given, and the one it gets
  /// when none is asked for; zero: no maximum, and no expiry unless asked.
  std::chrono::microseconds namespace_max_lifetime{std::chrono::hours(168)};
  /// Asks for the rows of ended namespaces to be deleted soon (the
  /// writer's); null: they wait for its next sweep.
  std::function<void()> reap_soon;
};

class Api {
 public:
  Api(Store& store, ApiSettings settings);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  /// Answers one request. Thread-safe. A HEAD request is answered like its
  /// GET, body included, so that the HTTP layer can state the length; the
  /// layer sends no body.
  ApiResponse handle(const ApiRequest& request);
  /// Whether handle() answers `request` from memory, without the store or
  /// the disk (the health check, the embedded pages, a path that names
  /// nothing), and so may be called on a thread that must never block.
  static bool answersAtOnce(const ApiRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yav::server
