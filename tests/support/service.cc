/*
 * Runs yav-server as a child process and talks to it over HTTP and SMTP. A Service first creates
 * its tokens with short runs of the server binary, then spawns the server on port 0 and polls its
 * log file until both real addresses stand there. Starting, signalling and stopping share pid_,
 * which is above zero only while there is a child to signal and reap. Api and SmtpClient work from
 * the origin, token and port and report a failed exchange as code 0. PostgreSQL databases are
 * created and queried through psql.
 */
#include "support/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/socket_util.h"

namespace yav::test {
namespace {

using std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

/// The HOST:PORT announced after `prefix` ("http listening on ") in `log`,
/// "" while none is. A line counts only once its newline is there, and only
/// when what follows the prefix reads as HOST:PORT, so that neither a line
/// still being written nor one that other output broke into is taken for an
/// address. The prefix may come after the start of a line: a writer that
/// does not write whole lines may have left a piece of its own before it.
std::string lineValue(const std::string& log, const std::string& prefix) {
  static const std::regex kHostPort(R"((\[[0-9A-Fa-f:.]+\]|[0-9A-Za-z.-]+):[0-9]{1,5})");
  for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) return "";
    std::string value = log.substr(at + prefix.size(), end - at - prefix.size());
    if (std::regex_match(value, kHostPort)) return value;
  }
  return "";
}

/// Status of a waited-for child: its exit status or 128 + its signal.
int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string engineName(Engine engine) { return engine == Engine::kPostgres ? "postgres" : "sqlite"; }

std::string postgresClusterUrl() {
  const char* url = std::getenv("YAV_TEST_POSTGRES_URL");
  return url ? url : "";
}

namespace {

/// psql from PATH (Debian's postgresql-client puts it in /usr/bin).
std::string psqlBinary() {
  std::string psql = "/usr/bin/psql";
  const std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // With "/a:/b" the turns cover 0 to 2 and 3 to 5, then at is 6 and the loop ends; min() turns
  // the missing last colon into the end of the string. Empty entries are skipped.
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/psql";
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return psql;
}

}  // namespace

std::string postgresQuery(const std::string& url, const std::string& sql) {
  RunOptions o;
  o.binary = psqlBinary();
  o.timeout = kBound;
  const RunResult r = run({"-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql}, o);
  if (r.exit_code != 0) throw std::runtime_error("psql " + sql + ": " + r.err);
  return trimmed(r.out);
}

std::string createPostgresDatabase(const std::string& cluster_url) {
  // A name of its own for each database: random, as tests run in parallel
  // processes on one cluster.
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<std::uint64_t>(getpid()));
  static std::mutex mu;
  char name[32];
  {
    std::lock_guard lock(mu);
    // 9 characters of prefix and 16 hex digits make 25, which fits with the terminator; lowercase
    // letters, digits and underscores need no quoting in the SQL below.
    std::snprintf(name, sizeof name, "yav_test_%016llx", static_cast<unsigned long long>(rng()));
  }
  RunOptions o;
  o.binary = psqlBinary();
  o.timeout = kBound;
  const RunResult r =
      run({"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", cluster_url, "-c", std::string("CREATE DATABASE ") + name}, o);
  if (r.exit_code != 0) throw std::runtime_error("psql CREATE DATABASE " + std::string(name) + ": " + r.err);
  // postgres://USER@HOST:PORT/DB?PARAMS: the path becomes the new name.
  const std::size_t authority = cluster_url.find("://");
  const std::size_t path = cluster_url.find('/', authority == std::string::npos ? 0 : authority + 3);
  const std::size_t query = cluster_url.find('?', path == std::string::npos ? 0 : path);
  std::string url = cluster_url.substr(0, path == std::string::npos ? query : path) + "/" + name;
  if (query != std::string::npos) url += cluster_url.substr(query);
  return url;
}

std::string engineUnavailable(Engine engine) {
  if (engine == Engine::kPostgres && postgresClusterUrl().empty()) {
    return "no PostgreSQL: YAV_TEST_POSTGRES_URL is not set (scripts/test starts a cluster with scripts/pg)";
  }
  return "";
}

// data_ is built from dir_, so dir_ has to stay declared before it in the class.
Service::Service(std::vector<std::string> extra_args, Engine engine)
    : data_(dir_ / "data"), extra_args_(std::move(extra_args)), unavailable_(engineUnavailable(engine)) {
  if (!unavailable_.empty()) return;
  if (engine == Engine::kPostgres) database_ = createPostgresDatabase(postgresClusterUrl());
  init();
}

Service::Service(std::vector<std::string> extra_args, std::string database_url)
    : data_(dir_ / "data"), extra_args_(std::move(extra_args)), database_(std::move(database_url)) {
  init();
}

// Token creation and start() both use this, so that the tokens are created in the store the server
// is started on.
std::vector<std::string> Service::databaseArgs() const {
  if (database_.empty()) return {};
  return {"--database", database_};
}

void Service::init() {
  for (std::string* token : {&operator_token_, &agent_token_}) {
    RunOptions o;
    o.binary = YAV_SERVER_BINARY;
    o.home = dir_.path();
    o.timeout = kBound;
    const char* role = token == &operator_token_ ? "operator" : "agent";
    std::vector<std::string> args = {"token", "create", "--role", role, "--data", data_};
    for (const std::string& a : databaseArgs()) args.push_back(a);
    const RunResult r = run(args, o);
    *token = trimmed(r.out);
    if (r.exit_code != 0 || token->empty()) {
      throw std::runtime_error(std::string("yav-server token create --role ") + role + ": " + r.err);
    }
  }
  start();
}

Service::~Service() {
  if (pid_ > 0) kill(SIGTERM);
}

std::string Service::log() const { return readFile(dir_ / "server.log"); }

void Service::start() {
  std::vector<std::string> args = {YAV_SERVER_BINARY, "--data", data_,        "--http",
                                   "127.0.0.1:0",     "--smtp", "127.0.0.1:0"};
  for (const std::string& a : databaseArgs()) args.push_back(a);
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<std::string> env = {"LANG=C", "HOME=" + dir_.path()};
  for (const char* name : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  // These arrays point into the strings of args and env, so neither vector may change between here
  // and posix_spawn.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log_path = dir_ / "server.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // O_TRUNC is what makes restart() work: lineValue() returns the first match, so listening lines
  // left from the previous run would be taken for the new addresses.
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The service starts with default signal handling whatever the runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  // A signal mask survives exec, so a SIGTERM blocked in the runner's thread would start out
  // blocked in the server and could keep kill() waiting for its full bound.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("posix_spawn yav-server: ") + std::strerror(rc));
  }

  const auto deadline = steady_clock::now() + kBound;
  std::string http, smtp;
  while (true) {
    const std::string text = log();
    http = lineValue(text, "http listening on ");
    smtp = lineValue(text, "smtp listening on ");
    if (!http.empty() && !smtp.empty()) break;
    int status = 0;
    const bool ended = waitpid(pid_, &status, WNOHANG) == pid_;
    // When this throws out of a constructor, ~Service does not run, so the child has to be reaped
    // here. If waitpid has already done so, pid_ is only reset, since its number may be reused;
    // otherwise kill() does both.
    if (ended || steady_clock::now() >= deadline) {
      if (ended) {
        pid_ = -1;
      } else {
        kill(SIGKILL);
      }
      throw std::runtime_error("yav-server did not start listening:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  origin_ = "http://" + http;
  smtp_port_ = static_cast<uint16_t>(std::stoi(smtp.substr(smtp.rfind(':') + 1)));
}

// Calls start() and not init(), so the tokens stay the same. An Api made earlier keeps its copy of
// the old origin and has to be made anew.
void Service::restart() {
  if (pid_ > 0) kill(SIGTERM);
  start();
}

void Service::sendSignal(int signal) const {
  // kill with pid -1 would signal every process the user may signal, hence the check.
  if (pid_ > 0) ::kill(pid_, signal);
}

int Service::kill(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const auto deadline = steady_clock::now() + kBound;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return statusOf(status);
}

Api::Api(std::string origin, std::string token)
    : transport_(newDefaultTransport()), origin_(std::move(origin)), token_(std::move(token)) {}

std::pair<int, std::string> Api::call(const std::string& method, const std::string& path, const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.url = origin_ + path;
  req.headers = {{"Authorization", "Bearer " + token_}};
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
  }
  auto res = transport_->roundTrip(req, std::chrono::seconds(30), 64u << 20);
  if (!res) return {0, res.error().text()};
  return {res->status, res->body};
}

nlohmann::json Api::expect(int want, const std::string& method, const std::string& path, const nlohmann::json& body) {
  // A null body sends nothing at all, while an empty object is sent as the two bytes {}.
  const auto [status, text] = call(method, path, body.is_null() ? "" : body.dump());
  EXPECT_EQ(status, want) << method << " " << path << ": " << text;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

SmtpClient::SmtpClient(uint16_t port) : fd_(connectLoopback(port)) {
  if (fd_ < 0) return;
  timeval timeout{.tv_sec = 30, .tv_usec = 0};
  // After 30 seconds recv and send fail, which readReply() and writeAll() treat like a lost
  // connection.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The greeting has to be read before EHLO is sent, or it would be taken for the reply to EHLO.
  connected_ = readReply() == 220 && command("EHLO client.test") == 250;
}

SmtpClient::~SmtpClient() {
  if (fd_ < 0) return;
  if (connected_) command("QUIT");
  close(fd_);
}

// Takes whole lines from buffer_ and receives more only when none is complete; bytes past the
// reply stay there for the next call. "250-SIZE" has a dash in fourth place and continues, "250
// OK" ends the reply with 250. Every other way out of the loop marks the connection as lost.
int SmtpClient::readReply() {
  last_.clear();
  while (fd_ >= 0) {
    const std::size_t eol = buffer_.find("\r\n");
    if (eol == std::string::npos) {
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 2);
    last_ += line + "\n";
    if (line.size() < 3) break;
    if (line.size() == 3 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
  }
  connected_ = false;
  return 0;
}

int SmtpClient::command(const std::string& line) {
  // When the write fails, last_ still holds the reply to the command before.
  if (fd_ < 0 || !writeAll(fd_, line + "\r\n")) {
    connected_ = false;
    return 0;
  }
  return readReply();
}

int SmtpClient::data(const std::string& message) {
  const int code = command("DATA");
  if (code != 354) return code;
  // A refusal may come before the last byte is written (a message too
  // large); the reply is read either way.
  writeAll(fd_, dotStuff(message) + ".\r\n");
  return readReply();
}

SmtpClient::Result SmtpClient::send(const std::string& from, const std::vector<std::string>& to,
                                    const std::string& message, const std::string& mail_params) {
  Result result;
  result.mail = command("MAIL FROM:<" + from + ">" + (mail_params.empty() ? "" : " " + mail_params));
  if (result.mail != 250) return result;
  bool any = false;
  // Goes on after a refusal, so that rcpt[i] belongs to to[i]. Only 250 counts as accepted.
  for (const std::string& rcpt : to) {
    result.rcpt.push_back(command("RCPT TO:<" + rcpt + ">"));
    any = any || result.rcpt.back() == 250;
  }
  // Also reached with an empty `to`. RSET drops the transaction MAIL opened, so the connection can
  // carry another one.
  if (!any) {
    command("RSET");
    return result;
  }
  result.data = data(message);
  return result;
}

SmtpClient::Result sendMail(uint16_t port, const std::string& from, const std::vector<std::string>& to,
                            const std::string& message, const std::string& mail_params) {
  SmtpClient client(port);
  if (!client.connected()) return {};
  return client.send(from, to, message, mail_params);
}

std::string dotStuff(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 2);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (line_start && message[i] == '.') out += '.';
    out += message[i];
    // Only CRLF begins a new line: ".a\r\n.b" becomes "..a\r\n..b\r\n", while the dot in "a\n.b"
    // stays single.
    line_start = message[i] == '\n' && i > 0 && message[i - 1] == '\r';
  }
  // data() appends the closing dot directly, which stands on a line of its own only because the
  // text ends in CRLF. An empty message becomes just CRLF.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace yav::test
