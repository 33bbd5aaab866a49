#include "server/service.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "server/common/arrivals.h"
#include "server/common/metrics.h"
#include "server/http/api.h"
#include "server/http/health_probe.h"
#include "server/http/http_server.h"
#include "server/intake/recipients.h"
#include "server/intake/writer.h"
#include "server/mime/mime.h"
#include "server/smtp/smtp_server.h"
#include "server/tls_credentials.h"
#include "server/tokens.h"

namespace yav::server {
namespace {

namespace asio = boost::asio;

/// Held message lists in all and for one token; past either, a list is
/// answered at once. The HTTP connection cap binds before the first.
constexpr std::size_t kMaxHeld = 4096;
constexpr std::size_t kMaxHeldPerToken = 512;

/// After SIGTERM, how long sessions in DATA and answers being made have to
/// finish before the rest are ended.
constexpr std::chrono::seconds kDrainTime{5};

/// The cores this process may run on: its CPU affinity, as a container's
/// cpuset or `taskset` leaves it, not every core of the machine. A thread
/// per core beyond those only adds wake-ups and switches between threads
/// that wait for the same cores.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

/// Creates the data directory with mode 0700 (parents as needed); an
/// existing one is kept as it is.
Error makeDataDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("mkdir " + dir + ": " + std::strerror(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error(dir + ": not a directory");
  return {};
}

asio::ip::tcp::endpoint endpointOf(const std::string& text) {
  auto hp = splitHostPort(text);
  return {asio::ip::make_address(hp->first), hp->second};
}

std::string show(const asio::ip::tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

/// Descriptors kept back from the connection limits: the listeners, the
/// database (SQLite's writer and pool of readers with their journals, or
/// PostgreSQL's connections), the standard streams, the event loop's own,
/// and the one a refused connection holds for a moment.
constexpr rlim_t kReservedDescriptors = 128;

struct ConnectionLimits {
  std::size_t http, smtp;
};

/// Raises the soft open-file limit to the hard one (a supervisor's default
/// soft limit is often 1,024, less than the connection limits allow), then
/// fits the connection limits to the descriptors there are, so that one
/// protocol's connections can never take the descriptors the other needs
/// to accept. Says so when the limits had to be lowered.
ConnectionLimits fitConnectionLimits(std::size_t http, std::size_t smtp, Log& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {http, smtp};
  rlim_t want = limit.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses more than its nr_open.
    want = 1048576;
    std::ifstream("/proc/sys/fs/nr_open") >> want;
  }
  if (limit.rlim_cur < want) {
    const rlimit raised{want, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = want;
  }
  const rlim_t usable = limit.rlim_cur > kReservedDescriptors + 2 ? limit.rlim_cur - kReservedDescriptors : 2;
  ConnectionLimits fit{std::min<std::size_t>(http, usable / 2), 0};
  fit.smtp = std::min<std::size_t>(smtp, usable - fit.http);
  if (fit.http < http || fit.smtp < smtp) {
    log.line("limits", "open-file limit " + std::to_string(limit.rlim_cur) + ": at most " + std::to_string(fit.http) +
                           " HTTP and " + std::to_string(fit.smtp) + " SMTP connections");
  }
  return fit;
}

/// The families read when /metrics is scraped: the SMTP listener's
/// sessions, the held requests and what the database holds.
void declareScrapedMetrics(Metrics& metrics, Store& store, const SmtpServer& smtp, const Arrivals& arrivals,
                           const HealthProbe& health) {
  using Series = std::vector<std::pair<Labels, double>>;
  using T = Metrics::Type;
  metrics.declareRead(metric::kSmtpSessions, T::kCounter,
                      "SMTP sessions ended, by how: quit, disconnected, timeout, too_many_errors, "
                      "too_many_connections (refused at once), shutdown, shed (closed while waiting, to make room), "
                      "fault_plan (closed by a mailbox's fault plan)",
                      [&smtp] {
                        Series out;
                        for (const auto& [how, n] : smtp.endedSessions()) {
                          out.push_back({{{"outcome", how}}, static_cast<double>(n)});
                        }
                        return out;
                      });
  metrics.declareRead("yav_smtp_sessions_open", T::kGauge, "SMTP sessions open now", [&smtp] {
    return Series{{{}, static_cast<double>(smtp.sessions())}};
  });
  metrics.declareRead("yav_api_held_requests", T::kGauge, "Message lists held open waiting for a message", [&arrivals] {
    return Series{{{}, static_cast<double>(arrivals.waiting())}};
  });
  metrics.declareRead("yav_database_up", T::kGauge, "Whether the database answers (1) or not (0)", [&health] {
    return Series{{{}, health.up() ? 1.0 : 0.0}};
  });
  // When the database does not answer, the counts are left out rather than
  // shown as zeros.
  metrics.declareRead("yav_stored_messages", T::kGauge, "Messages stored in all mailboxes", [&store] {
    auto o = store.overview(nowMicros());
    return o ? Series{{{}, static_cast<double>(o->messages)}} : Series{};
  });
  metrics.declareRead("yav_stored_bytes", T::kGauge, "Bytes of the messages stored in all mailboxes", [&store] {
    auto used = store.usedBytes();
    return used ? Series{{{}, static_cast<double>(*used)}} : Series{};
  });
  metrics.declareRead("yav_build_info", T::kGauge, "The running version, as a label", [] {
    return Series{{{{"version", build::kVersion}}, 1}};
  });
}

/// The service from its start to its stop. Its parts are members in the
/// order they are made, so that they go in the reverse order: the
/// listeners first, the store last, once nothing can call it any more.
class Service {
 public:
  Service(const Settings& settings, Log& log) : settings_(settings), log_(log) {}
  ~Service() {
    stopWaiting();
    if (waiter_.joinable()) waiter_.join();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Refuses settings that would expose tokens, reads the TLS pair, opens
  /// the store and makes the metrics, the intake and the API. Nothing is
  /// bound yet. False (and logged) when the start cannot
  /// go on.
  bool open();
  /// Binds both listeners, tries the database once (one that is not there
  /// yet is waited for in the background), starts the health probe, then
  /// announces the listeners and starts accepting.
  bool listen();
  /// Serves until SIGTERM or SIGINT and the drain that follows; the exit
  /// status.
  int run();

 private:
  bool fail(std::string_view component, const Error& error);
  ApiSettings apiSettings();
  /// Fits the connection limits to the descriptors there are and binds
  /// both listeners.
  bool bindListeners();
  /// Tries the database once: when it answers, the first start's tokens
  /// are made; when it is not there yet, the waiter is to wait for it.
  bool tryDatabase();
  std::function<void(const std::string&)> storeLog();
  /// The waiter's thread: waits for the database, then makes the first
  /// start's tokens.
  void awaitDatabase();
  /// Tells the waiter to give up.
  void stopWaiting();
  void awaitHangup();
  /// SIGTERM or SIGINT: stops accepting, answers held requests at once,
  /// gives sessions in DATA and answers being made kDrainTime to finish,
  /// then ends the rest and the event loop.
  void drain();
  void waitForSessions();

  const Settings& settings_;
  Log& log_;
  const unsigned threads_ = std::max(2u, usableCores());
  asio::io_context io_;
  /// The signals are caught from here on, before the store is opened and
  /// anything is announced: a supervisor may stop the service the moment it
  /// says it listens, and a renewal tool send SIGHUP. A signal that comes
  /// before its wait is set up is kept and handled once the loop runs.
  asio::signal_set stop_signals_{io_, SIGINT, SIGTERM};
  asio::signal_set hangup_{io_, SIGHUP};
  asio::steady_timer drain_timer_{io_};
  std::chrono::steady_clock::time_point drain_deadline_;
  std::optional<MimeLogRoute> mime_log_;
  std::shared_ptr<TlsCredentials> credentials_;
  std::shared_ptr<asio::ssl::context> tls_;
  /// Woken by this instance's writer after each commit and, on a shared
  /// database, by the others' through the store (which therefore comes
  /// after it).
  Arrivals arrivals_{kMaxHeld, kMaxHeldPerToken};
  std::unique_ptr<Store> store_;
  asio::thread_pool workers_{threads_};
  Metrics metrics_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Recipients> recipients_;
  std::unique_ptr<HealthProbe> health_;
  std::atomic<bool> smtp_ready_{false};
  std::unique_ptr<Api> api_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<SmtpServer> smtp_;
  std::string origin_;
  /// The wait for a database that was not there at the start.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool stopping_ = false;
  bool waiting_ = false;
  std::thread waiter_;
  std::atomic<int> exit_code_{0};
};

bool Service::fail(std::string_view component, const Error& error) {
  log_.line(component, error.text());
  return false;
}

std::function<void(const std::string&)> Service::storeLog() {
  return [this](const std::string& text) { log_.line("store", text); };
}

bool Service::open() {
  if (Error e = checkExposure(settings_)) return fail("settings", e);
  // A certificate that cannot be used stops the start before anything is
  // created or bound.
  if (!settings_.tls_cert.empty()) {
    auto loaded = TlsCredentials::load(settings_.tls_cert, settings_.tls_key);
    if (!loaded) return fail("tls", loaded.error());
    credentials_ = *loaded;
    tls_ = credentials_->context();
  }
  auto store = openStore(settings_, /*wait=*/true, &log_);
  if (!store) return fail("store", store.error());
  store_ = std::move(*store);
  mime_log_.emplace(log_);
  initMime();
  store_->watchArrivals([this](const std::vector<std::string>& ids) { arrivals_.arrived(ids); },
                        [this] { arrivals_.wakeAll(); });
  declareServiceMetrics(metrics_);
  writer_ = std::make_unique<Writer>(*store_,
                                     WriterSettings{.max_storage_bytes = settings_.max_storage,
                                                    .arrivals = &arrivals_,
                                                    .message_retention = settings_.message_retention.count(),
                                                    .mailbox_max_messages = settings_.mailbox_max_messages,
                                                    .metrics = &metrics_},
                                     log_);
  recipients_ = std::make_unique<Recipients>(*store_, *writer_,
                                             RecipientSettings{.max_storage_bytes = settings_.max_storage,
                                                               .postmaster = settings_.postmaster,
                                                               .threads = threads_,
                                                               .metrics = &metrics_},
                                             log_);
  api_ = std::make_unique<Api>(*store_, apiSettings());
  return true;
}

ApiSettings Service::apiSettings() {
  ApiSettings a;
  a.version = build::kVersion;
  a.max_storage_bytes = settings_.max_storage;
  a.rate_limit = settings_.rate_limit;
  a.message_retention_seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.message_retention).count();
  a.mailbox_max_messages = settings_.mailbox_max_messages;
  a.releases_dir = settings_.releases;
  a.smtp_ready = [this] { return smtp_ready_.load(); };
  a.database_up = [this] { return health_->up(); };
  a.audit = [this](AuditEntry e) { writer_->audit(std::move(e)); };
  a.arrivals = &arrivals_;
  a.metrics = &metrics_;
  a.log = &log_;
  a.namespace_max_lifetime = settings_.namespace_max_lifetime;
  a.reap_soon = [this] { writer_->reapSoon(); };
  return a;
}

bool Service::listen() {
  if (!bindListeners() || !tryDatabase()) return false;
  // Probed once the database has been tried, so that a store still to
  // connect is not taken for one that failed; the first verdict is known
  // before anything can ask for it.
  health_ = std::make_unique<HealthProbe>(*store_, log_);
  declareScrapedMetrics(metrics_, *store_, *smtp_, arrivals_, *health_);
  // Both lines in one write, so that nothing comes between them.
  log_.verbatim("http listening on " + show(http_->endpoint()) + "\nsmtp listening on " + show(smtp_->endpoint()));
  http_->start();
  smtp_->start();
  smtp_ready_ = true;
  if (waiting_) waiter_ = std::thread([this] { awaitDatabase(); });
  return true;
}

bool Service::bindListeners() {
  HttpLimits http_limits;
  SmtpLimits smtp_limits;
  const ConnectionLimits fit = fitConnectionLimits(http_limits.max_connections, smtp_limits.max_connections, log_);
  const auto per_address = static_cast<std::size_t>(settings_.max_connections_per_address);
  http_limits.max_connections = fit.http;
  http_limits.max_connections_per_ip = std::min(per_address, fit.http);
  smtp_limits.max_connections = fit.smtp;
  smtp_limits.max_connections_per_ip = std::min(per_address, fit.smtp);
  smtp_limits.max_message_bytes = settings_.max_message_size;
  smtp_limits.max_data_in_flight = settings_.max_data_in_flight;
  try {
    http_ = std::make_unique<HttpServer>(io_, endpointOf(settings_.http),
                                         [this](const ApiRequest& r) { return api_->handle(r); }, workers_, tls_,
                                         http_limits, log_, &Api::answersAtOnce);
    smtp_ = std::make_unique<SmtpServer>(io_, endpointOf(settings_.smtp), *recipients_, smtp_limits, log_,
                                         settings_.hostname, tls_);
  } catch (const boost::system::system_error& e) {
    return fail("listen", Error(e.what()));
  }
  origin_ = std::string(tls_ ? "https://" : "http://") + show(http_->endpoint());
  return true;
}

bool Service::tryDatabase() {
  // A database that is not there yet (orchestrators start the database and
  // the service in any order) is waited for with the listeners open: SMTP
  // answers 451 and the API and /healthz 503 meanwhile, as during an outage.
  const auto once = [this](std::chrono::milliseconds) {
    waiting_ = true;
    return false;
  };
  if (Error e = store_->awaitDatabase(once, storeLog()); e && !waiting_) return fail("store", e);
  if (waiting_) return true;
  if (Error e = bootstrapTokens(*store_, origin_, log_)) return fail("tokens", e);
  return true;
}

void Service::awaitDatabase() {
  const auto pause = [this](std::chrono::milliseconds d) {
    std::unique_lock lock(wait_mu_);
    return !wait_cv_.wait_for(lock, d, [this] { return stopping_; });
  };
  std::string_view component = "store";
  Error e = store_->awaitDatabase(pause, storeLog());
  if (!e) {
    component = "tokens";
    e = bootstrapTokens(*store_, origin_, log_);
  }
  std::lock_guard lock(wait_mu_);
  if (e && !stopping_) {
    // Nothing waiting cures (a schema newer than this service): stop as
    // SIGTERM would, and exit with a failure.
    log_.line(component, e.text());
    exit_code_ = 1;
    ::kill(::getpid(), SIGTERM);
  }
}

void Service::stopWaiting() {
  {
    std::lock_guard lock(wait_mu_);
    stopping_ = true;
  }
  wait_cv_.notify_all();
}

int Service::run() {
  awaitHangup();
  stop_signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) drain();
  });
  std::vector<std::thread> loops;
  for (unsigned i = 1; i < threads_; ++i) loops.emplace_back([this] { io_.run(); });
  io_.run();
  for (std::thread& t : loops) t.join();
  workers_.join();
  stopWaiting();
  if (waiter_.joinable()) waiter_.join();
  return exit_code_;
}

// SIGHUP: certificate renewal tools ask for the renewed pair to be used.
// New handshakes take it; a pair that does not load leaves the old one.
void Service::awaitHangup() {
  hangup_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (!credentials_) {
      log_.line("tls", "SIGHUP ignored: no certificate configured");
    } else if (Error e = credentials_->reload()) {
      log_.line("tls", "reload failed, keeping the previous certificate: " + e.text());
    } else {
      log_.line("tls", "reloaded the certificate and key");
    }
    awaitHangup();
  });
}

void Service::drain() {
  stopWaiting();
  log_.verbatim("stopping");
  smtp_ready_ = false;
  http_->stopAccepting();
  smtp_->stopAccepting();
  hangup_.cancel();
  drain_deadline_ = std::chrono::steady_clock::now() + kDrainTime;
  waitForSessions();
}

void Service::waitForSessions() {
  if ((smtp_->sessions() == 0 && http_->answering() == 0) || std::chrono::steady_clock::now() >= drain_deadline_) {
    smtp_->closeAll();
    io_.stop();
    return;
  }
  drain_timer_.expires_after(std::chrono::milliseconds(50));
  drain_timer_.async_wait([this](const boost::system::error_code&) { waitForSessions(); });
}

}  // namespace

Expected<std::unique_ptr<Store>> openStore(const Settings& s, bool wait, Log* log) {
  auto engine = databaseEngine(s);
  if (!engine) return engine.error();
  // The data directory exists with either engine; with PostgreSQL it holds
  // no database.
  if (Error e = makeDataDir(s.data)) return e;
  if (*engine == DatabaseEngine::kPostgres) {
    return openPostgresStore(s.database, PostgresOptions{
        .allotment_lease = std::chrono::duration_cast<std::chrono::milliseconds>(s.allotment_lease),
        .wait_for_database = wait,
        .log = log});
  }
  auto path = sqlitePath(s);
  if (!path) return path.error();
  return openSQLiteStore(*path);
}

int serve(const Settings& settings, Log& log) {
  Service service(settings, log);
  if (!service.open() || !service.listen()) return 1;
  return service.run();
}

}  // namespace yav::server
