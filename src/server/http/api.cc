#include "server/http/api.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/common/log_text.h"
#include "server/http/api_input.h"
#include "server/http/api_json.h"
#include "server/http/faults_api.h"
#include "server/http/namespaces_api.h"
#include "server/http/rate_limiter.h"
#include "server/common/metrics.h"
#include "server/http/static_files.h"
#include "server/mime/mime.h"
#include "server/store/rules.h"

namespace yav::server {
namespace {

constexpr std::int64_t kDefaultQuota = 536870912;
/// On every message list: the longest hold the service grants.
constexpr char kHoldHeader[] = "Yav-Hold";
constexpr char kInvalidToken[] = "missing or invalid bearer token";

enum class Op {
  kMe,
  kListDomains,
  kCreateDomain,
  kGetDomain,
  kPatchDomain,
  kDeleteDomain,
  kListMailboxes,
  kCreateMailbox,
  kGetMailbox,
  kPatchMailbox,
  kDeleteMailbox,
  kListMessages,
  kPurgeMessages,
  kGetMessage,
  kPatchMessage,
  kDeleteMessage,
  kRawMessage,
  kAttachment,
  kOverview,
  kAuditLogs,
  kEmailLogs,
  kListNamespaces,
  kCreateNamespace,
  kGetNamespace,
  kPatchNamespace,
  kDeleteNamespace,
  kListNamespaceTokens,
  kCreateNamespaceToken,
  kRevokeNamespaceToken,
  kSetFaults,
  kGetFaults,
  kClearFaults,
};

/// One operation: its path below /api/v1 ("*" stands for one parameter),
/// who may call it and, for operations with a body, the members it takes.
struct Route {
  std::string_view pattern;
  std::string_view method;
  Op op;
  bool operator_only = false;
  std::vector<std::string> members{};
  bool has_body = false;
  /// An empty body stands for {} (and needs no content type).
  bool body_optional = false;
  /// Refused to a token scoped to a namespace.
  bool unscoped_only = false;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> kRoutes = {
      {"me", "GET", Op::kMe},
      {"domains", "GET", Op::kListDomains},
      {"domains", "POST", Op::kCreateDomain, true, {"name"}, true},
      {"domains/*", "GET", Op::kGetDomain},
      {"domains/*", "PATCH", Op::kPatchDomain, true, {"name", "enabled"}, true},
      {"domains/*", "DELETE", Op::kDeleteDomain, true},
      {"mailboxes", "GET", Op::kListMailboxes},
      {"mailboxes", "POST", Op::kCreateMailbox, false, {"domain", "local_part", "name", "quota_bytes"}, true},
      {"mailboxes/*", "GET", Op::kGetMailbox},
      {"mailboxes/*", "PATCH", Op::kPatchMailbox, false, {"local_part", "name", "enabled", "quota_bytes"}, true},
      {"mailboxes/*", "DELETE", Op::kDeleteMailbox},
      {"mailboxes/*/messages", "GET", Op::kListMessages},
      {"mailboxes/*/messages", "DELETE", Op::kPurgeMessages},
      {"mailboxes/*/messages/*", "GET", Op::kGetMessage},
      {"mailboxes/*/messages/*", "PATCH", Op::kPatchMessage, false, {"read"}, true},
      {"mailboxes/*/messages/*", "DELETE", Op::kDeleteMessage},
      {"mailboxes/*/messages/*/raw", "GET", Op::kRawMessage},
      {"mailboxes/*/messages/*/attachments/*", "GET", Op::kAttachment},
      {"operator/overview", "GET", Op::kOverview, true},
      {"audit-logs", "GET", Op::kAuditLogs, true},
      {"email-logs", "GET", Op::kEmailLogs, true},
      {"namespaces", "GET", Op::kListNamespaces},
      {.pattern = "namespaces",
       .method = "POST",
       .op = Op::kCreateNamespace,
       .members = {"name", "expires_in", "quota_bytes"},
       .has_body = true,
       .body_optional = true,
       .unscoped_only = true},
      {"namespaces/*", "GET", Op::kGetNamespace},
      {"namespaces/*", "PATCH", Op::kPatchNamespace, false, {"name", "expires_in", "quota_bytes"}, true},
      {"namespaces/*", "DELETE", Op::kDeleteNamespace},
      {"namespaces/*/tokens", "GET", Op::kListNamespaceTokens},
      {.pattern = "namespaces/*/tokens",
       .method = "POST",
       .op = Op::kCreateNamespaceToken,
       .members = {"access"},
       .has_body = true,
       .body_optional = true},
      {"namespaces/*/tokens/*", "DELETE", Op::kRevokeNamespaceToken},
      {"mailboxes/*/faults", "PUT", Op::kSetFaults, false, {"steps"}, true},
      {"mailboxes/*/faults", "GET", Op::kGetFaults},
      {"mailboxes/*/faults", "DELETE", Op::kClearFaults},
  };
  return kRoutes;
}

/// Whether `segments` fit `pattern`; the parameters go to `params`.
bool matches(std::string_view pattern, const std::vector<std::string>& segments, std::vector<std::string>& params) {
  // Collected apart, so that `params` stays as it was when a pattern fails halfway.
  std::vector<std::string> found;
  std::size_t i = 0;
  while (true) {
    const std::size_t slash = pattern.find('/');
    const std::string_view word = pattern.substr(0, slash);
    if (i >= segments.size()) return false;
    if (word == "*") {
      found.push_back(segments[i]);
    } else if (segments[i] != word) {
      return false;
    }
    ++i;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  if (i != segments.size()) return false;
  params = std::move(found);
  return true;
}

std::string codeWord(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 409: return "conflict";
    case 415: return "unsupported_media_type";
    case 429: return "rate_limited";
    case 503: return "unavailable";
    // A status without a case above gets this word too, so a new error status needs its own case
    // to be told apart by clients.
    default: return "internal";
  }
}

ApiResponse errorAnswer(int status, const std::string& message) {
  return jsonAnswer(status, errorJson(codeWord(status), message));
}

bool isJsonMediaType(std::string_view content_type) {
  // Parameters are cut off, so "application/json; charset=utf-8" passes. Without a semicolon the
  // whole value is taken.
  const std::size_t semi = content_type.find(';');
  std::string_view type = content_type.substr(0, semi);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return asciiLower(type) == "application/json";
}

/// The token of an "Authorization: Bearer TOKEN" header, "" when there is
/// none.
std::string bearerToken(std::string_view header) {
  static constexpr std::string_view kScheme = "bearer ";
  // The scheme is compared without regard to case. A header no longer than the scheme holds no
  // token, and the length test comes first so that the prefix can be cut.
  if (header.size() <= kScheme.size() || asciiLower(header.substr(0, kScheme.size())) != kScheme) return "";
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

/// Where a path is answered from: the API and /metrics read the store,
/// /releases/ reads files; the rest (the health check, the embedded pages,
/// a path that names nothing) is answered from memory.
enum class Area { kApi, kMetrics, kReleases, kMemory };

Area areaOf(std::string_view path) {
  if (path == "/api/v1" || path.starts_with("/api/v1/")) return Area::kApi;
  if (path == "/metrics") return Area::kMetrics;
  if (path.starts_with("/releases/")) return Area::kReleases;
  return Area::kMemory;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

/// A UUID given in a path is looked up in the lower-case form IDs are
/// stored in; names and addresses are passed on as they are.
std::string idForm(const std::string& ref) { return isUUIDv4(ref) ? asciiLower(ref) : ref; }

/// An attachment's file name reduced to characters that are safe inside a
/// quoted Content-Disposition parameter on every client.
std::string safeFilename(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == ' ';
    if (keep) {
      out.push_back(c);
    } else if (out.empty() || out.back() != '_') {
      // A run of other bytes becomes a single underscore, so a character of several UTF-8 bytes
      // does not leave several of them.
      out.push_back('_');
    }
  }
  // Leading dots and spaces go, and at most 100 characters stay: "../a.txt" has become ".._a.txt"
  // by now and ends as "_a.txt". A name of dots alone leaves nothing and falls back to
  // "attachment".
  const std::size_t first = out.find_first_not_of(". ");
  out = first == std::string::npos ? "" : out.substr(first, 100);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "attachment" : out;
}

}  // namespace

struct Api::Impl {
  Store& store;
  ApiSettings settings;
  RateLimiter limiter;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::unique_ptr<Log> own_log;  // when the settings name none
  Log& log;
  NamespacesApi namespaces;
  FaultsApi faults;

  Impl(Store& s, ApiSettings st)
      : store(s),
        settings(std::move(st)),
        limiter(settings.rate_limit),
        own_log(settings.log ? nullptr : std::make_unique<Log>()),
        log(settings.log ? *settings.log : *own_log),
        namespaces(store, settings),
        faults(store) {}

  /// What one /api/v1 request carries through its handling.
  struct Call {
    explicit Call(const ApiRequest& r) : request(r) {}
    const ApiRequest& request;
    std::string role = "unauthenticated";
    std::string token_id;
    /// The namespace the token is scoped to, "" for the whole installation.
    std::string namespace_id;
    std::string access = "write";  ///< or "read"
    /// The token's hash (never the token), to look it up again while held.
    std::string token_hash;
    /// The mailbox of the path, once the scope check has found it.
    std::optional<Mailbox> mailbox;
    std::vector<std::string> params;
    Query query;
    nlohmann::json body;
    std::string resource_id;
    /// The route for the metrics: method and pattern, "other" when none
    /// matched (never a path from the request, which would not be bounded).
    std::string operation = "other";
  };

  ApiResponse handle(const ApiRequest& request);
  /// Finds the caller's token; an answer when the store failed.
  std::optional<ApiResponse> identify(Call& call);
  ApiResponse metrics(const ApiRequest& request);
  /// Counts one answered request and its latency.
  void count(const std::string& operation, int status, std::chrono::steady_clock::time_point started);
  ApiResponse health();
  ApiResponse api(Call& call, std::string_view path, std::string_view query);
  Expected<ApiResponse> dispatch(Op op, Call& call);
  /// For a token scoped to a namespace: what the path names outside it is
  /// not found, word for word as what does not exist.
  Error confine(Call& call, const Route& route);
  /// The mailbox of the path (the first parameter).
  Expected<Mailbox> mailboxOf(Call& call);
  /// Whether a held request may still be answered: its mailbox still there
  /// (404 otherwise), its token still valid (401).
  Error stillServed(const std::string& token_hash, const std::string& mailbox_id);
  ApiResponse fail(const Error& error, const ApiRequest& request);

  Expected<ApiResponse> createDomain(Call& call);
  Expected<ApiResponse> patchDomain(Call& call);
  Expected<ApiResponse> createMailbox(Call& call);
  Expected<ApiResponse> patchMailbox(Call& call);
  Expected<ApiResponse> listMessages(Call& call);
  Expected<ApiResponse> getMessage(Call& call);
  Expected<ApiResponse> attachment(Call& call);
  Expected<ApiResponse> logs(Call& call, bool audit);
};

Api::Api(Store& store, ApiSettings settings) : impl_(std::make_unique<Impl>(store, std::move(settings))) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Api::~Api() = default;

ApiResponse Api::handle(const ApiRequest& request) {
  try {
    return impl_->handle(request);
  } catch (const std::exception& e) {
    impl_->log.line("api", "internal error on " + logQuote(request.method) + ": " + logQuote(e.what()));
    return errorAnswer(500, "internal error");
  }
}

bool Api::answersAtOnce(const ApiRequest& request) { return areaOf(pathOf(request.target)) == Area::kMemory; }

ApiResponse Api::Impl::fail(const Error& error, const ApiRequest& request) {
  if (error.kind() == ErrorKind::kAPI && error.status() >= 400 && error.status() < 500) {
    return errorAnswer(error.status(), error.message());
  }
  // The store's failures, answered with their own text.
  if (error.kind() == ErrorKind::kNotFound) return errorAnswer(404, error.text());
  if (error.kind() == ErrorKind::kConflict) return errorAnswer(409, error.text());
  if (settings.metrics) settings.metrics->add(metric::kDatabaseErrors, {{"component", "api"}});
  // The database is unreachable for now (the store logs the cause).
  if (error.kind() == ErrorKind::kUnavailable) return errorAnswer(503, error.text());
  // The path is logged without its query; neither tokens nor bodies are.
  log.line("api", "internal error on " + logQuote(request.method) + " " + logQuote(pathOf(request.target)) + ": " +
                      logQuote(error.text()));
  return errorAnswer(500, "internal error");
}

ApiResponse Api::Impl::handle(const ApiRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const Micros created_at = nowMicros();
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  const bool read_only = request.method == "GET" || request.method == "HEAD";

  // A HEAD answer is the GET answer: the HTTP layer sends its headers and
  // length without the body.
  auto staticOnly = [&]() {
    ApiResponse r = errorAnswer(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  };

  const Area area = areaOf(path);
  if (area == Area::kApi) {
    Call call(request);
    ApiResponse r = api(call, path, query);
    const bool operator_read = call.role == "operator" && r.status < 300 && request.method == "GET" &&
                               (path == "/api/v1/operator/overview" || path == "/api/v1/audit-logs" ||
                                path == "/api/v1/email-logs");
    if (operator_read) {
      count(call.operation, r.status, started);
      return r;
    }
    AuditEntry e;
    e.id = newUUID();
    e.created_at = created_at;
    e.role = call.role;
    e.token_id = call.token_id;
    e.method = request.method;
    e.path = std::string(path);
    e.resource_id = call.resource_id;
    e.user_agent = request.user_agent;
    auto audit = [this, started, operation = call.operation](AuditEntry e, int status) {
      count(operation, status, started);
      e.status = status;
      e.duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      settings.audit(std::move(e));
    };
    if (!r.hold) {
      audit(std::move(e), r.status);
      return r;
    }
    // A held request is recorded once, with the answer it finally gets.
    r.hold->recheck = [recheck = std::move(r.hold->recheck), audit, e = std::move(e)](bool last) {
      auto answer = recheck(last);
      if (answer) audit(e, answer->status);
      return answer;
    };
    return r;
  }
  // The rest is counted by route too; a method other than GET or HEAD is
  // "other", since its name comes from the network.
  const auto counted = [&](const char* operation, ApiResponse r) {
    count(read_only ? operation : "other", r.status, started);
    return r;
  };
  if (path == "/healthz") {
    if (!read_only) return counted("other", staticOnly());
    return counted("GET /healthz", health());
  }
  if (area == Area::kMetrics) {
    if (!read_only) return counted("other", staticOnly());
    return counted("GET /metrics", metrics(request));
  }
  if (area == Area::kReleases) {
    if (!read_only) return counted("other", staticOnly());
    auto file = releaseFile(settings.releases_dir, path.substr(std::string_view("/releases/").size()));
    if (file) return counted("GET /releases/*", std::move(*file));
    return counted("GET /releases/*", errorAnswer(404, "not found"));
  }
  if (auto page = publicPage(path)) {
    if (!read_only) return counted("other", staticOnly());
    return counted("GET page", std::move(*page));
  }
  return counted("other", errorAnswer(404, "not found"));
}

void Api::Impl::count(const std::string& operation, int status, std::chrono::steady_clock::time_point started) {
  if (!settings.metrics) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The status class is on the counter alone. On the histogram each further label value would add
  // 18 lines to the page: 15 bounds, "+Inf", the sum and the count.
  settings.metrics->add(metric::kApiRequests, {{"operation", operation}, {"status_class", codeClass(status)}});
  settings.metrics->observe(metric::kApiRequestDuration, {{"operation", operation}}, seconds);
}

ApiResponse Api::Impl::metrics(const ApiRequest& request) {
  // Prometheus sends an operator token as a bearer token; the numbers tell
  // about every mailbox, so an agent token is not enough.
  Call call(request);
  if (auto failed = identify(call)) return std::move(*failed);
  if (call.token_id.empty()) return errorAnswer(401, kInvalidToken);
  if (call.role != "operator") return errorAnswer(403, "operator token required");
  if (!settings.metrics) return errorAnswer(404, "not found");
  return ApiResponse{200, Metrics::kContentType, settings.metrics->render(), {}, {}};
}

std::optional<ApiResponse> Api::Impl::identify(Call& call) {
  // Who calls: a token is found by its hash, and the hashes are compared
  // once more in constant time.
  const std::string token = bearerToken(call.request.authorization);
  if (token.empty()) return std::nullopt;
  const std::string hash = sha256Hex(token);
  auto found = store.findToken(hash);
  if (!found) return fail(found.error(), call.request);
  if (*found && found->value().hash.size() == hash.size() &&
      CRYPTO_memcmp(found->value().hash.data(), hash.data(), hash.size()) == 0) {
    call.role = found->value().role == "operator" ? "operator" : "agent";
    call.token_id = found->value().fingerprint;
    call.namespace_id = found->value().namespace_id;
    call.access = found->value().access;
    call.token_hash = hash;
  }
  return std::nullopt;
}

Error Api::Impl::confine(Call& call, const Route& route) {
  if (call.namespace_id.empty()) return {};
  // The mailbox is looked up before anything else of the request is read,
  // so that one outside the namespace is answered as one that does not
  // exist in every case; a mailbox never changes namespace.
  if (route.pattern.starts_with("mailboxes/*")) {
    auto m = store.findMailbox(idForm(call.params[0]));
    if (!m) return m.error();
    if (m->namespace_id != call.namespace_id) return notFound("mailbox");
    call.mailbox = std::move(*m);
  } else if (route.pattern.starts_with("namespaces/*")) {
    if (asciiLower(call.params[0]) != call.namespace_id) return notFound("namespace");
  }
  return {};
}

Expected<Mailbox> Api::Impl::mailboxOf(Call& call) {
  if (call.mailbox) return *call.mailbox;
  return store.findMailbox(idForm(call.params[0]));
}

Error Api::Impl::stillServed(const std::string& token_hash, const std::string& mailbox_id) {
  // The mailbox first: when a namespace ends, its tokens and mailboxes end
  // together, and the hold on its mailbox ends as not found.
  if (Error e = store.findMailbox(mailbox_id).error()) return e;
  auto token = store.findToken(token_hash);
  if (!token) return token.error();
  if (!*token) return Error::api(401, kInvalidToken);
  return {};
}

ApiResponse Api::Impl::health() {
  // The verdicts are read, not found out here: the database's is the
  // health probe's (which logs its changes), so that a database that does
  // not answer never holds up the answer.
  const bool db = settings.database_up && settings.database_up();
  const bool smtp = settings.smtp_ready && settings.smtp_ready();
  // The contract declares no body for 503.
  if (!db || !smtp) {
    ApiResponse down;
    down.status = 503;
    return down;
  }
  OrderedJson j;
  j["status"] = "ok";
  j["version"] = settings.version;
  j["smtp"] = "ok";
  j["database"] = "ok";
  return jsonAnswer(200, j);
}

ApiResponse Api::Impl::api(Call& call, std::string_view path, std::string_view query) {
  const ApiRequest& request = call.request;

  if (auto failed = identify(call)) return std::move(*failed);

  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
  const std::string bucket = call.token_id.empty() ? "ip:" + request.remote_ip : "token:" + call.token_id;
  if (const std::int64_t wait = limiter.take(bucket, now); wait > 0) {
    if (settings.metrics) settings.metrics->add(metric::kApiRateLimited);
    ApiResponse r = errorAnswer(429, "rate limit exceeded; retry later");
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return r;
  }
  if (call.token_id.empty()) return errorAnswer(401, kInvalidToken);

  auto segments = pathSegments(path);
  if (!segments) return fail(segments.error(), request);
  segments->erase(segments->begin(), segments->begin() + 2);  // "api", "v1"

  const Route* route = nullptr;
  std::string allow;
  for (const Route& r : routes()) {
    std::vector<std::string> params;
    if (!matches(r.pattern, *segments, params)) continue;
    allow += (allow.empty() ? "" : ", ") + std::string(r.method);
    if (r.method == request.method) {
      route = &r;
      call.params = std::move(params);
      call.operation = std::string(r.method) + " /api/v1/" + std::string(r.pattern);
    }
  }
  if (allow.empty()) return errorAnswer(404, "no such API path");
  if (!route) {
    ApiResponse r = errorAnswer(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  if (route->operator_only && call.role != "operator") return errorAnswer(403, "operator token required");
  if (route->unscoped_only && !call.namespace_id.empty()) return errorAnswer(403, "unscoped token required");
  // A read token changes nothing, and does not manage tokens either.
  if (call.access == "read" && (route->method != "GET" || route->op == Op::kListNamespaceTokens)) {
    return errorAnswer(403, "write access required");
  }
  if (route->body_optional && request.body.empty()) {
    call.body = nlohmann::json::object();
  } else if (route->has_body) {
    if (!isJsonMediaType(request.content_type)) {
      return errorAnswer(415, "the request body must be sent as application/json");
    }
    auto body = parseBody(request.body, route->members);
    if (!body) return fail(body.error(), request);
    call.body = std::move(*body);
  }
  auto parsed = Query::parse(query);
  if (!parsed) return fail(parsed.error(), request);
  call.query = std::move(*parsed);

  // Deletions take IDs only, so that a name or an address that now belongs
  // to a re-created resource can never delete it.
  if (request.method == "DELETE") {
    for (const auto& p : call.params) {
      if (!isUUIDv4(p)) {
        return errorAnswer(400, "path parameters of a deletion must be version 4 UUIDs; names and addresses are "
                                "refused so that a deletion never hits a re-created resource");
      }
    }
    call.resource_id = asciiLower(call.params.back());
  }

  try {
    if (Error e = confine(call, *route)) return fail(e, request);
    auto answer = dispatch(route->op, call);
    if (!answer) return fail(answer.error(), request);
    return std::move(*answer);
  } catch (const std::exception& e) {
    return fail(Error(e.what()), request);
  }
}

Expected<ApiResponse> Api::Impl::dispatch(Op op, Call& call) {
  const auto& p = call.params;
  switch (op) {
    case Op::kMe: {
      OrderedJson caps = call.access == "read"
                             ? OrderedJson{"domains:read", "mailboxes:read", "messages:read"}
                             : OrderedJson{"domains:read", "mailboxes:read", "mailboxes:write", "messages:read",
                                           "messages:write"};
      if (call.role == "operator") caps.push_back("domains:write");
      OrderedJson j;
      j["role"] = call.role;
      j["capabilities"] = std::move(caps);
      if (!call.namespace_id.empty()) j["namespace"] = call.namespace_id;
      return jsonAnswer(200, j);
    }
    case Op::kListDomains: {
      auto domains = store.listDomains();
      if (!domains) return domains.error();
      OrderedJson data = OrderedJson::array();
      for (const auto& d : *domains) data.push_back(domainJson(d));
      return jsonAnswer(200, OrderedJson{{"data", std::move(data)}});
    }
    case Op::kCreateDomain: return createDomain(call);
    case Op::kGetDomain: {
      auto d = store.findDomain(idForm(p[0]));
      if (!d) return d.error();
      call.resource_id = d->id;
      return jsonAnswer(200, domainJson(*d));
    }
    case Op::kPatchDomain: return patchDomain(call);
    case Op::kDeleteDomain: {
      auto cascade = call.query.flag("cascade");
      if (!cascade) return cascade.error();
      if (Error e = store.deleteDomain(call.resource_id, *cascade)) return e;
      return ApiResponse{204, "", "", {}, {}};
    }
    case Op::kListMailboxes: {
      std::optional<std::string> domain_id;
      if (const std::string ref = call.query.get("domain"); !ref.empty()) {
        auto d = store.findDomain(idForm(ref));
        if (!d) return d.error();
        domain_id = d->id;
      }
      // A scoped token lists its namespace; another namespace's ID is not
      // found, as one that does not exist.
      std::optional<std::string> namespace_id;
      if (!call.namespace_id.empty()) namespace_id = call.namespace_id;
      if (const std::string ref = call.query.get("namespace"); !ref.empty()) {
        if (!isUUIDv4(ref) || (namespace_id && asciiLower(ref) != *namespace_id)) return notFound("namespace");
        if (!namespace_id) {
          auto n = store.findNamespace(asciiLower(ref));
          if (!n) return n.error();
          namespace_id = n->id;
        }
      }
      auto mailboxes = store.listMailboxes(MailboxFilter{domain_id, namespace_id});
      if (!mailboxes) return mailboxes.error();
      OrderedJson data = OrderedJson::array();
      for (const auto& m : *mailboxes) data.push_back(mailboxJson(m));
      return jsonAnswer(200, OrderedJson{{"data", std::move(data)}});
    }
    case Op::kCreateMailbox: return createMailbox(call);
    case Op::kGetMailbox: {
      auto m = mailboxOf(call);
      if (!m) return m.error();
      call.resource_id = m->id;
      return jsonAnswer(200, mailboxJson(*m));
    }
    case Op::kPatchMailbox: return patchMailbox(call);
    case Op::kDeleteMailbox: {
      if (Error e = store.deleteMailbox(call.resource_id)) return e;
      return ApiResponse{204, "", "", {}, {}};
    }
    case Op::kListMessages: return listMessages(call);
    case Op::kPurgeMessages: {
      // The mailbox must exist: purging an unknown one is not found, not
      // "0 deleted".
      auto m = mailboxOf(call);
      if (!m) return m.error();
      auto deleted = store.purgeMailbox(m->id);
      if (!deleted) return deleted.error();
      return jsonAnswer(200, OrderedJson{{"deleted", *deleted}});
    }
    case Op::kGetMessage: return getMessage(call);
    case Op::kPatchMessage: {
      auto read = boolMember(call.body, "read");
      if (!read) return read.error();
      if (!*read) return Error::api(400, "member \"read\" is required");
      auto m = mailboxOf(call);
      if (!m) return m.error();
      if (!isUUIDv4(p[1])) return Error::api(404, "message not found");
      auto message = store.markRead(m->id, asciiLower(p[1]), **read);
      if (!message) return message.error();
      call.resource_id = message->id;
      return jsonAnswer(200, messageJson(*message));
    }
    case Op::kDeleteMessage: {
      if (Error e = store.deleteMessage(asciiLower(p[0]), call.resource_id)) return e;
      return ApiResponse{204, "", "", {}, {}};
    }
    case Op::kRawMessage: {
      auto m = mailboxOf(call);
      if (!m) return m.error();
      if (!isUUIDv4(p[1])) return Error::api(404, "message not found");
      auto raw = store.rawMessage(m->id, asciiLower(p[1]));
      if (!raw) return raw.error();
      call.resource_id = asciiLower(p[1]);
      return ApiResponse{200, "message/rfc822", std::move(*raw), {}, {}};
    }
    case Op::kAttachment: return attachment(call);
    case Op::kOverview: {
      auto o = store.overview(nowMicros() - 24LL * 3600 * 1000000);
      if (!o) return o.error();
      OrderedJson j;
      j["max_storage_bytes"] = settings.max_storage_bytes;
      j["log_retention_days"] = settings.log_retention_days;
      j["log_max_entries"] = settings.log_max_entries;
      j["message_retention_seconds"] = settings.message_retention_seconds;
      j["mailbox_max_messages"] = settings.mailbox_max_messages;
      j["domains"] = o->domains;
      j["mailboxes"] = o->mailboxes;
      j["messages"] = o->messages;
      j["unread"] = o->unread;
      j["used_bytes"] = o->used_bytes;
      j["smtp_accepted_24h"] = o->accepted_24h;
      j["smtp_rejected_24h"] = o->rejected_24h;
      j["smtp_deferred_24h"] = o->deferred_24h;
      j["version"] = settings.version;
      return jsonAnswer(200, j);
    }
    case Op::kAuditLogs: return logs(call, true);
    case Op::kEmailLogs: return logs(call, false);
    // The namespace's ID is the resource of every namespace call, never a
    // token.
    case Op::kListNamespaces: return namespaces.list(call.namespace_id);
    case Op::kCreateNamespace: return namespaces.create(call.body, call.resource_id);
    case Op::kGetNamespace:
      call.resource_id = idForm(p[0]);
      return namespaces.get(p[0]);
    case Op::kPatchNamespace:
      call.resource_id = idForm(p[0]);
      return namespaces.update(p[0], call.body);
    case Op::kDeleteNamespace: return namespaces.end(call.resource_id);
    case Op::kListNamespaceTokens:
      call.resource_id = idForm(p[0]);
      return namespaces.tokens(p[0]);
    case Op::kCreateNamespaceToken:
      call.resource_id = idForm(p[0]);
      return namespaces.addToken(p[0], call.body);
    case Op::kRevokeNamespaceToken:
      call.resource_id = asciiLower(p[0]);
      return namespaces.revokeToken(call.resource_id, asciiLower(p[1]));
    case Op::kSetFaults: {
      // The steps are checked before the mailbox is looked for, as every
      // change's body is.
      auto steps = readFaultPlan(call.body);
      if (!steps) return steps.error();
      auto m = mailboxOf(call);
      if (!m) return m.error();
      call.resource_id = m->id;
      return faults.set(m->id, *steps);
    }
    case Op::kGetFaults:
    case Op::kClearFaults: {
      auto m = mailboxOf(call);
      if (!m) return m.error();
      call.resource_id = m->id;
      return op == Op::kGetFaults ? faults.get(m->id) : faults.clear(m->id);
    }
  }
  return Error("unknown operation");
}

Expected<ApiResponse> Api::Impl::createDomain(Call& call) {
  auto name = stringMember(call.body, "name");
  if (!name) return name.error();
  // The outer layer has been checked above; an empty optional inside means that the member was not
  // sent.
  if (!*name) return Error::api(400, "member \"name\" is required");
  if (!isHostName(**name)) {
    return Error::api(400, "name must be an ASCII or Punycode domain name without a trailing dot");
  }
  auto d = store.createDomain(**name);
  if (!d) return d.error();
  call.resource_id = d->id;
  return jsonAnswer(201, domainJson(*d));
}

Expected<ApiResponse> Api::Impl::patchDomain(Call& call) {
  auto name = stringMember(call.body, "name");
  if (!name) return name.error();
  auto enabled = boolMember(call.body, "enabled");
  if (!enabled) return enabled.error();
  if (*name && !isHostName(**name)) {
    return Error::api(400, "name must be an ASCII or Punycode domain name without a trailing dot");
  }
  auto d = store.findDomain(idForm(call.params[0]));
  if (!d) return d.error();
  // Set before the update, so that a refused change is audited with the domain it was meant for.
  call.resource_id = d->id;
  // A body with neither member changes nothing: the current domain is returned without a write.
  // Members that are absent go to the store as empty optionals.
  if (!*name && !*enabled) return jsonAnswer(200, domainJson(*d));
  auto updated = store.updateDomain(d->id, *name, *enabled);
  if (!updated) return updated.error();
  return jsonAnswer(200, domainJson(*updated));
}

namespace {

Error checkLocalPart(const std::string& local_part) {
  if (!isLocalPart(local_part)) {
    return Error::api(400, "local_part must be an ASCII dot-atom of 1 to 64 characters");
  }
  return {};
}

Error checkName(const std::string& name) {
  // Counts code points and not bytes, so 200 accented letters pass although they take more than
  // 200 bytes.
  if (codePoints(name) > 200) return Error::api(400, "name must be at most 200 characters");
  return {};
}

}  // namespace

Expected<ApiResponse> Api::Impl::createMailbox(Call& call) {
  auto domain = stringMember(call.body, "domain");
  if (!domain) return domain.error();
  auto local_part = stringMember(call.body, "local_part");
  if (!local_part) return local_part.error();
  auto name = stringMember(call.body, "name");
  if (!name) return name.error();
  auto quota = integerMember(call.body, "quota_bytes");
  if (!quota) return quota.error();
  if (!*domain) return Error::api(400, "member \"domain\" is required");
  if (!*local_part) return Error::api(400, "member \"local_part\" is required");
  if (Error e = checkLocalPart(**local_part)) return e;
  if (*name) {
    if (Error e = checkName(**name)) return e;
  }
  std::int64_t quota_bytes = quota->value_or(0);
  if (quota_bytes < 0) return Error::api(400, "quota_bytes must be at least 1");
  if (Error e = checkQuotaCap(quota_bytes, settings.max_storage_bytes)) return e;
  if (quota_bytes == 0) quota_bytes = kDefaultQuota;
  // An unknown domain in the body is invalid input (400): the path of the
  // request exists, so "not found" would point at the wrong thing.
  auto d = store.findDomain(idForm(**domain));
  if (!d) {
    if (d.error().kind() == ErrorKind::kNotFound) return Error::api(400, "unknown domain \"" + **domain + "\"");
    return d.error();
  }
  // A scoped token's mailboxes belong to its namespace.
  auto m = store.createMailbox(d->id, **local_part, name->value_or(""), quota_bytes, call.namespace_id);
  if (!m) return m.error();
  call.resource_id = m->id;
  return jsonAnswer(201, mailboxJson(*m));
}

Expected<ApiResponse> Api::Impl::patchMailbox(Call& call) {
  auto local_part = stringMember(call.body, "local_part");
  if (!local_part) return local_part.error();
  auto name = stringMember(call.body, "name");
  if (!name) return name.error();
  auto enabled = boolMember(call.body, "enabled");
  if (!enabled) return enabled.error();
  auto quota = integerMember(call.body, "quota_bytes");
  if (!quota) return quota.error();
  if (*local_part) {
    if (Error e = checkLocalPart(**local_part)) return e;
  }
  if (*name) {
    if (Error e = checkName(**name)) return e;
  }
  if (*quota && **quota < 1) return Error::api(400, "quota_bytes must be at least 1");
  if (*quota) {
    if (Error e = checkQuotaCap(**quota, settings.max_storage_bytes)) return e;
  }
  auto m = mailboxOf(call);
  if (!m) return m.error();
  call.resource_id = m->id;
  if (!*local_part && !*name && !*enabled && !*quota) return jsonAnswer(200, mailboxJson(*m));
  auto updated = store.updateMailbox(m->id, *local_part, *name, *enabled, *quota);
  if (!updated) return updated.error();
  return jsonAnswer(200, mailboxJson(*updated));
}

Expected<ApiResponse> Api::Impl::listMessages(Call& call) {
  MessageFilter f;
  auto limit = call.query.limit();
  if (!limit) return limit.error();
  auto offset = call.query.offset();
  if (!offset) return offset.error();
  auto unread = call.query.flag("unread");
  if (!unread) return unread.error();
  auto since = call.query.since();
  if (!since) return since.error();
  f.limit = *limit;
  f.offset = *offset;
  f.unread = *unread;
  f.since = *since;
  f.subject_fold = foldCase(call.query.get("subject"));
  f.from_fold = foldCase(call.query.get("from"));
  auto hold = call.query.duration("hold");
  if (!hold) return hold.error();
  auto m = mailboxOf(call);
  if (!m) return m.error();

  // The answer advertises holding, so that a client learns of it from a
  // list it asked for anyway. Nothing while the page is empty.
  auto read = [this, mailbox_id = m->id, f]() -> Expected<std::pair<ApiResponse, bool>> {
    auto page = store.listMessages(mailbox_id, f);
    if (!page) return page.error();
    ApiResponse r = jsonAnswer(200, pageJson(*page, f.limit, f.offset, messageJson));
    if (settings.arrivals) r.headers.emplace_back(kHoldHeader, formatDuration(settings.max_hold));
    return std::pair(std::move(r), page->data.empty());
  };
  // Subscribed before the first read: a message committed in between
  // wakes the hold at once instead of being missed.
  std::shared_ptr<Arrivals::Waiter> waiter;
  if (*hold > std::chrono::nanoseconds::zero() && settings.arrivals) {
    waiter = settings.arrivals->subscribe(m->id, call.token_id);
  }
  auto first = read();
  if (!first) return first.error();
  if (!first->second || !waiter) return std::move(first->first);

  auto held = std::make_shared<ApiHold>();
  held->waiter = std::move(waiter);
  held->deadline = std::chrono::steady_clock::now() +
                   std::min<std::chrono::nanoseconds>(*hold, settings.max_hold);
  // What the failure log needs of the request, without its token.
  ApiRequest request;
  request.method = call.request.method;
  request.target = call.request.target;
  held->recheck = [this, read, request = std::move(request), token_hash = call.token_hash,
                   mailbox_id = m->id](bool last) -> std::optional<ApiResponse> {
    // While held, the token may have been revoked or the mailbox deleted
    // (its namespace ended): the hold ends as a new request would.
    if (Error e = stillServed(token_hash, mailbox_id)) return fail(e, request);
    auto again = read();
    if (!again) return fail(again.error(), request);
    if (again->second && !last) return std::nullopt;
    return std::move(again->first);
  };
  ApiResponse r;
  r.hold = std::move(held);
  return r;
}

Expected<ApiResponse> Api::Impl::getMessage(Call& call) {
  auto m = mailboxOf(call);
  if (!m) return m.error();
  if (!isUUIDv4(call.params[1])) return Error::api(404, "message not found");
  const std::string id = asciiLower(call.params[1]);
  auto message = store.findMessage(m->id, id);
  if (!message) return message.error();
  auto raw = store.rawMessage(m->id, id);
  if (!raw) return raw.error();
  call.resource_id = id;
  return jsonAnswer(200, messageDetailJson(*message, parseMessage(*raw)));
}

Expected<ApiResponse> Api::Impl::attachment(Call& call) {
  const std::string& text = call.params[2];
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return Error::api(400, "index must be a non-negative integer");
  }
  const auto index = parseDecimal(text);
  auto m = mailboxOf(call);
  if (!m) return m.error();
  if (!isUUIDv4(call.params[1])) return Error::api(404, "message not found");
  const std::string id = asciiLower(call.params[1]);
  auto raw = store.rawMessage(m->id, id);
  if (!raw) return raw.error();
  call.resource_id = id;
  ParsedMessage parsed = parseMessage(*raw);
  // A number too large for an integer is beyond the list as well.
  if (!index || static_cast<std::uint64_t>(*index) >= parsed.attachments.size()) {
    return Error::api(404, "attachment not found");
  }
  MimeAttachment& a = parsed.attachments[static_cast<std::size_t>(*index)];
  ApiResponse r{200, "application/octet-stream", std::move(a.bytes), {}, {}};
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + safeFilename(a.filename) + "\"");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Expected<ApiResponse> Api::Impl::logs(Call& call, bool audit) {
  LogFilter f;
  auto limit = call.query.limit();
  if (!limit) return limit.error();
  auto offset = call.query.offset();
  if (!offset) return offset.error();
  auto since = call.query.since();
  if (!since) return since.error();
  // `audit` selects the filter here and the log to read below. The audit log is narrowed by role
  // and the email log by outcome; both travel in f.kind, so the store method called must fit the
  // list checked here.
  auto kind = audit ? call.query.oneOf("role", {"agent", "operator", "unauthenticated"})
                    : call.query.oneOf("outcome", {"accepted", "rejected", "deferred"});
  if (!kind) return kind.error();
  f.search = call.query.get("search");
  // The limit is in code points, as for mailbox names.
  if (codePoints(f.search) > 200) return Error::api(400, "search must be at most 200 characters");
  f.limit = *limit;
  f.offset = *offset;
  f.since = *since;
  f.kind = *kind;
  if (audit) {
    auto page = store.listAudit(f);
    if (!page) return page.error();
    return jsonAnswer(200, pageJson(*page, f.limit, f.offset, auditJson));
  }
  auto page = store.listEmailLog(f);
  if (!page) return page.error();
  return jsonAnswer(200, pageJson(*page, f.limit, f.offset, emailLogJson));
}

}  // namespace yav::server
