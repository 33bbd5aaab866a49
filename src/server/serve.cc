#include "server/serve.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "base/build_info.h"
#include "server/common/metrics.h"
#include "server/http/api.h"
#include "server/http/http_server.h"
#include "server/intake/recipients.h"
#include "server/intake/writer.h"
#include "server/mime/mime.h"
#include "server/smtp/smtp_server.h"
#include "server/tls_credentials.h"
#include "server/tokens.h"

extern char** environ;

namespace yav::server {
namespace {

namespace asio = boost::asio;

/// Held message lists in all and for one token; past either, a list is
/// answered at once. The HTTP connection cap binds before the first.
constexpr std::size_t kMaxHeld = 4096;
constexpr std::size_t kMaxHeldPerToken = 512;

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

/// The store the settings name. With `wait`, a PostgreSQL store is returned
/// before its database is reached: see Store::awaitDatabase().
Expected<std::unique_ptr<Store>> openStore(const Settings& s, bool wait = false) {
  auto engine = databaseEngine(s);
  if (!engine) return engine.error();
  // The data directory exists with either engine; with PostgreSQL it holds
  // no database.
  if (Error e = makeDataDir(s.data)) return e;
  if (*engine == DatabaseEngine::kPostgres) {
    return openPostgresStore(s.database, PostgresOptions{
        .allotment_lease = std::chrono::duration_cast<std::chrono::milliseconds>(s.allotment_lease),
        .wait_for_database = wait});
  }
  auto path = sqlitePath(s);
  if (!path) return path.error();
  return openSQLiteStore(*path);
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
ConnectionLimits fitConnectionLimits(std::size_t http, std::size_t smtp, std::ostream& err) {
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
    err << "yav-server: open-file limit " << limit.rlim_cur << ": at most " << fit.http << " HTTP and " << fit.smtp
        << " SMTP connections\n";
  }
  return fit;
}

/// The families read when /metrics is scraped: the SMTP listener's
/// sessions, the held requests and what the database holds.
void declareScrapedMetrics(Metrics& metrics, Store& store, const SmtpServer& smtp, const Arrivals& arrivals) {
  using Series = std::vector<std::pair<Labels, double>>;
  using T = Metrics::Type;
  metrics.declareRead(metric::kSmtpSessions, T::kCounter,
                      "SMTP sessions ended, by how: quit, disconnected, timeout, too_many_errors, "
                      "too_many_connections (refused at once), shutdown",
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
  // One overview answers the three below; when the database does not, the
  // counts are left out rather than shown as zeros.
  metrics.declareRead("yav_database_up", T::kGauge, "Whether the database answers (1) or not (0)", [&store] {
    return Series{{{}, store.ping() ? 0.0 : 1.0}};
  });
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

int serve(const Settings& s, std::ostream& err) {
  if (Error e = checkExposure(s)) {
    err << "yav-server: " << e.text() << "\n";
    return 1;
  }
  // SIGTERM and SIGINT are caught from here on, before the store is opened
  // and anything is announced: a supervisor may stop the service the moment
  // it says it listens. A signal that arrives before the wait below is set
  // up is kept by the signal set and handled once the loop runs.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);

  // A certificate that cannot be used stops the start before anything is
  // created or bound.
  std::shared_ptr<TlsCredentials> credentials;
  std::shared_ptr<asio::ssl::context> tls;
  if (!s.tls_cert.empty()) {
    auto loaded = TlsCredentials::load(s.tls_cert, s.tls_key);
    if (!loaded) {
      err << "yav-server: " << loaded.error().text() << "\n";
      return 1;
    }
    credentials = *loaded;
    tls = credentials->context();
  }
  // Held message lists: woken by this instance's writer after each commit
  // and, on a shared database, by the others' through the store (which
  // therefore goes first).
  Arrivals arrivals(kMaxHeld, kMaxHeldPerToken);
  auto store = openStore(s, /*wait=*/true);
  if (!store) {
    err << "yav-server: " << store.error().text() << "\n";
    return 1;
  }
  initMime();

  const unsigned threads = std::max(2u, usableCores());
  (*store)->watchArrivals([&](const std::vector<std::string>& ids) { arrivals.arrived(ids); },
                          [&] { arrivals.wakeAll(); });
  asio::thread_pool workers(threads);
  // SIGHUP: certificate renewal tools ask for the renewed pair to be used.
  // New handshakes take it; a pair that does not load leaves the old one.
  // Caught from before the listening lines, which tell that it may be sent.
  asio::signal_set hangup(io, SIGHUP);
  std::function<void()> awaitHangup = [&] {
    hangup.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!credentials) {
        err << "tls: SIGHUP ignored: no certificate configured\n" << std::flush;
      } else if (Error e = credentials->reload()) {
        err << "tls: reload failed, keeping the previous certificate: " << e.text() << "\n" << std::flush;
      } else {
        err << "tls: reloaded the certificate and key\n" << std::flush;
      }
      awaitHangup();
    });
  };
  awaitHangup();

  Metrics metrics;
  declareServiceMetrics(metrics);
  Log log;
  Writer writer(**store, WriterSettings{.max_storage_bytes = s.max_storage,
                                        .arrivals = &arrivals,
                                        .message_retention = s.message_retention.count(),
                                        .mailbox_max_messages = s.mailbox_max_messages,
                                        .metrics = &metrics},
                log);
  Recipients recipients(**store, writer,
                        RecipientSettings{.max_storage_bytes = s.max_storage,
                                          .postmaster = s.postmaster,
                                          .threads = threads},
                        log);
  std::atomic<bool> smtpReady{false};

  ApiSettings apiSettings;
  apiSettings.version = build::kVersion;
  apiSettings.max_storage_bytes = s.max_storage;
  apiSettings.rate_limit = s.rate_limit;
  apiSettings.message_retention_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(s.message_retention).count();
  apiSettings.mailbox_max_messages = s.mailbox_max_messages;
  apiSettings.releases_dir = s.releases;
  apiSettings.smtp_ready = [&] { return smtpReady.load(); };
  apiSettings.audit = [&](AuditEntry e) { writer.audit(std::move(e)); };
  apiSettings.arrivals = &arrivals;
  apiSettings.metrics = &metrics;
  Api api(**store, apiSettings);

  HttpLimits httpLimits;
  SmtpLimits limits;
  const ConnectionLimits fit = fitConnectionLimits(httpLimits.max_connections, limits.max_connections, err);
  httpLimits.max_connections = fit.http;
  const auto per_address = static_cast<std::size_t>(s.max_connections_per_address);
  httpLimits.max_connections_per_ip = std::min(per_address, fit.http);
  limits.max_connections = fit.smtp;
  limits.max_connections_per_ip = std::min(per_address, fit.smtp);

  std::unique_ptr<HttpServer> http;
  std::unique_ptr<SmtpServer> smtp;
  try {
    http = std::make_unique<HttpServer>(io, endpointOf(s.http), [&](const ApiRequest& r) { return api.handle(r); },
                                        workers, tls, httpLimits);
    limits.max_message_bytes = s.max_message_size;
    limits.max_data_in_flight = s.max_data_in_flight;
    smtp = std::make_unique<SmtpServer>(io, endpointOf(s.smtp), recipients, limits, s.hostname, tls);
  } catch (const boost::system::system_error& e) {
    err << "yav-server: listen: " << e.what() << "\n";
    return 1;
  }
  declareScrapedMetrics(metrics, **store, *smtp, arrivals);
  const std::string origin = std::string(tls ? "https://" : "http://") + show(http->endpoint());

  // A database that is not there yet (orchestrators start the database and
  // the service in any order) is waited for with the listeners open: SMTP
  // answers 451 and the API and /healthz 503 meanwhile, as during an outage.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  bool stopping = false;
  bool waiting = false;
  const auto logLine = [&](const std::string& line) { err << "yav-server: " + line + "\n" << std::flush; };
  if (Error e = (*store)->awaitDatabase(
          [&](std::chrono::milliseconds) {
            waiting = true;
            return false;
          },
          logLine);
      e && !waiting) {
    err << "yav-server: " << e.text() << "\n";
    return 1;
  }
  if (!waiting) {
    if (Error e = bootstrapTokens(**store, origin, err)) {
      err << "yav-server: tokens: " << e.text() << "\n";
      return 1;
    }
  }
  err << "http listening on " << show(http->endpoint()) << "\n"
      << "smtp listening on " << show(smtp->endpoint()) << "\n"
      << std::flush;
  http->start();
  smtp->start();
  smtpReady = true;

  std::atomic<int> exit_code{0};
  std::thread waiter;
  if (waiting) {
    waiter = std::thread([&] {
      Error e = (*store)->awaitDatabase(
          [&](std::chrono::milliseconds d) {
            std::unique_lock lock(wait_mu);
            return !wait_cv.wait_for(lock, d, [&] { return stopping; });
          },
          logLine);
      if (!e) e = bootstrapTokens(**store, origin, err);
      std::lock_guard lock(wait_mu);
      if (e && !stopping) {
        // Nothing waiting cures (a schema newer than this service): stop as
        // SIGTERM would, and exit with a failure.
        logLine(e.text());
        exit_code = 1;
        ::kill(::getpid(), SIGTERM);
      }
    });
  }

  // SIGTERM and SIGINT: stop accepting, answer held requests at once, give
  // sessions in DATA and answers being made a few seconds to finish, then
  // end the rest.
  asio::steady_timer drain(io);
  auto deadline = std::chrono::steady_clock::now();
  std::function<void()> waitForSessions = [&] {
    if ((smtp->sessions() == 0 && http->answering() == 0) || std::chrono::steady_clock::now() >= deadline) {
      smtp->closeAll();
      io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(50));
    drain.async_wait([&](const boost::system::error_code&) { waitForSessions(); });
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    {
      std::lock_guard lock(wait_mu);
      stopping = true;
    }
    wait_cv.notify_all();
    err << "stopping\n" << std::flush;
    smtpReady = false;
    http->stopAccepting();
    smtp->stopAccepting();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    hangup.cancel();
    waitForSessions();
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (std::thread& t : pool) t.join();
  workers.join();
  {
    std::lock_guard lock(wait_mu);
    stopping = true;
  }
  wait_cv.notify_all();
  if (waiter.joinable()) waiter.join();
  return exit_code;
}

int tokenCommand(const Invocation& inv, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& text) {
    err << "yav-server: " << text << "\n";
    return 1;
  };
  const std::string verb = inv.words.size() > 1 ? inv.words[1] : "";
  const std::size_t want = verb == "revoke" ? 3 : 2;
  if (verb != "create" && verb != "list" && verb != "revoke") {
    return fail("token needs create, list or revoke; see yav-server --help");
  }
  if (inv.words.size() != want) return fail("token " + verb + (want == 3 ? " takes one ID" : " takes no arguments"));
  if (verb == "create" && inv.role != "agent" && inv.role != "operator") {
    return fail("token create needs --role agent or --role operator");
  }
  auto store = openStore(inv.settings);
  if (!store) return fail(store.error().text());
  if (verb == "create") {
    auto token = createToken(**store, inv.role);
    if (!token) return fail(token.error().text());
    out << *token << "\n";
  } else if (verb == "list") {
    auto json = listTokensJSON(**store);
    if (!json) return fail(json.error().text());
    out << *json << "\n";
  } else {
    if (Error e = (*store)->revokeToken(inv.words[2])) return fail(e.text());
  }
  out.flush();
  return out ? 0 : 1;
}

/// `backup FILE`: a consistent copy of the SQLite database, taken while
/// the service runs.
int backupCommand(const Invocation& inv, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& text) {
    err << "yav-server: " << text << "\n";
    return 1;
  };
  if (inv.words.size() != 2) return fail("backup takes one FILE; see yav-server --help");
  auto engine = databaseEngine(inv.settings);
  if (!engine) return fail(engine.error().text());
  if (*engine == DatabaseEngine::kPostgres) {
    return fail("backup copies a SQLite database; back up PostgreSQL with pg_dump (e.g. pg_dump -Fc -f FILE DBNAME)");
  }
  auto path = sqlitePath(inv.settings);
  if (!path) return fail(path.error().text());
  if (Error e = backupSQLite(*path, inv.words[1])) return fail(e.text());
  out << "backed up " << *path << " to " << inv.words[1] << "\n";
  out.flush();
  return out ? 0 : 1;
}

}  // namespace

int runServer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto inv = parseInvocation(args, env);
  if (!inv) {
    err << "yav-server: " << inv.error().text() << "\n";
    return 2;
  }
  if (inv->help) {
    out << helpText();
    return 0;
  }
  if (inv->version) {
    out << "yav-server " << build::kVersion << "\n";
    return 0;
  }
  if (inv->words.empty() || (inv->words[0] == "serve" && inv->words.size() == 1)) return serve(inv->settings, err);
  if (inv->words[0] == "token") return tokenCommand(*inv, out, err);
  if (inv->words[0] == "backup") return backupCommand(*inv, out, err);
  err << "yav-server: unknown command \"" << inv->words[0] << "\"; see yav-server --help\n";
  return 2;
}

}  // namespace yav::server
