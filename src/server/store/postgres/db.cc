#include "server/store/postgres/db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/utf8.h"

namespace yav::server::pg {
namespace {

// Type OIDs of the parameters (pg_type.h is a server header).
constexpr unsigned kBool = 16;
constexpr unsigned kBytea = 17;
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;
constexpr unsigned kTextArray = 1009;

/// Appends `v` in network byte order, as binary parameters want it.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

/// The length of the valid UTF-8 sequence at `s[i]`, or 0 when the bytes
/// there are not one or are NUL, which PostgreSQL's text cannot hold.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  if (s[i] == '\0') return 0;
  char32_t cp = 0;
  return utf8Sequence(s, i, cp);
}

std::string storable(std::string_view s) {
  if (storableText(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

/// libpq's message on one line: its lines joined, the last newline gone.
std::string trimmed(const char* message) {
  std::string m;
  for (const char* p = message ? message : ""; *p; ++p) {
    if (*p == '\n') {
      m += ' ';
    } else if (*p != '\t') {
      m += *p;
    }
  }
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

using Clock = std::chrono::steady_clock;

/// Waits until `fd` is ready for `events` or `deadline` passes: the events
/// that came, 0 at the deadline, -1 on failure.
int waitFor(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return -1;  // the connection is gone
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return -1;
  }
}

/// The positive number the URL gives for `key`, or 0.
std::int64_t givenNumber(const std::map<std::string, std::string>& given, const char* key) {
  const auto g = given.find(key);
  if (g == given.end()) return 0;
  std::int64_t v = 0;
  const char* end = g->second.data() + g->second.size();
  return std::from_chars(g->second.data(), end, v).ptr == end && v > 0 ? v : 0;
}

/// `ours`, unless the URL gives a stricter positive value for `key`.
std::string stricter(const std::map<std::string, std::string>& given, const char* key, std::int64_t ours) {
  const std::int64_t v = givenNumber(given, key);
  return std::to_string(v > 0 && v < ours ? v : ours);
}

/// Run on every new connection: the server's side of the bounds, each
/// unless the session already has a stricter one (from the URL's options,
/// the role or the server's configuration; 0 is none).
const std::string kSessionBounds =
    "SELECT set_config(w.name, w.value::text, false) FROM (VALUES "
    "('statement_timeout', " + std::to_string(kStatementBound.count()) + "), "
    "('idle_in_transaction_session_timeout', " + std::to_string(kIdleInTransactionBound.count()) + "), "
    "('tcp_user_timeout', " + std::to_string(kUnacknowledgedBound.count()) + "), "
    "('tcp_keepalives_idle', " + std::to_string(kKeepaliveIdleSeconds) + "), "
    "('tcp_keepalives_interval', " + std::to_string(kKeepaliveIntervalSeconds) + "), "
    "('tcp_keepalives_count', " + std::to_string(kKeepaliveCount) + ")"
    ") AS w(name, value) JOIN pg_settings s ON s.name = w.name WHERE s.setting::bigint NOT BETWEEN 1 AND w.value";

}  // namespace

bool storableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && validUTF8(text);
}

void Params::add(unsigned type, std::string owned, int format) {
  types_.push_back(type);
  owned_.push_back(std::move(owned));
  borrowed_.emplace_back();
  null_.push_back(false);
  formats_.push_back(format);
}

Params& Params::text(std::string_view value) {
  add(kText, storable(value), 1);
  return *this;
}

Params& Params::i64(std::int64_t value) {
  add(kInt8, std::to_string(value), 0);
  return *this;
}

Params& Params::i64(std::optional<std::int64_t> value) {
  if (value) return i64(*value);
  add(kInt8, "", 0);
  null_.back() = true;
  return *this;
}

Params& Params::boolean(bool value) {
  add(kBool, value ? "t" : "f", 0);
  return *this;
}

Params& Params::bytes(std::string_view value) {
  add(kBytea, "", 1);
  borrowed_.back() = value;
  return *this;
}

Params& Params::textArray(const std::vector<std::string>& values) {
  // The binary form of a one-dimensional array without NULLs: dimensions,
  // a flag, the element type, then each element's length and bytes.
  std::string out;
  put32(out, values.empty() ? 0 : 1);
  put32(out, 0);
  put32(out, kText);
  if (!values.empty()) {
    put32(out, static_cast<std::uint32_t>(values.size()));
    put32(out, 1);
  }
  for (const std::string& v : values) {
    const std::string text = storable(v);
    put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }
  add(kTextArray, std::move(out), 1);
  return *this;
}

Params& Params::value(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return text(*s);
  return i64(std::get<std::int64_t>(v));
}

Params& Params::values(const std::vector<Value>& vs) {
  for (const Value& v : vs) value(v);
  return *this;
}

Result::~Result() {
  if (r_) PQclear(r_);
}

int Result::rows() const { return PQntuples(r_); }

std::int64_t Result::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string Result::text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

std::int64_t Result::i64(int row, int col) const {
  const char* v = PQgetvalue(r_, row, col);
  std::int64_t out = 0;
  std::from_chars(v, v + PQgetlength(r_, row, col), out);
  return out;
}

bool Result::boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }

bool Result::isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

Expected<std::unique_ptr<Conn>> Conn::open(const std::string& url, std::chrono::milliseconds connect_wait) {
  // What the URL sets itself, so that its stricter bounds are kept.
  std::map<std::string, std::string> given;
  char* parse_error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error)) {
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
      if (o->val) given[o->keyword] = o->val;
    }
    PQconninfoFree(options);
  }
  if (parse_error) PQfreemem(parse_error);
  if (const std::int64_t s = givenNumber(given, "connect_timeout"); s > 0 && s * 1000 < connect_wait.count()) {
    connect_wait = std::chrono::seconds(s);
  }
  const std::string idle = stricter(given, "keepalives_idle", kKeepaliveIdleSeconds);
  const std::string interval = stricter(given, "keepalives_interval", kKeepaliveIntervalSeconds);
  const std::string count = stricter(given, "keepalives_count", kKeepaliveCount);
  const std::string unacknowledged = stricter(given, "tcp_user_timeout", kUnacknowledgedBound.count());
  // The URL overrides the names before it and is overridden by the bounds
  // after it.
  const char* keys[] = {"application_name", "client_encoding", "dbname",           "keepalives",
                        "keepalives_idle",  "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        nullptr};
  const char* values[] = {"yav-server",     "UTF8",           url.c_str(),           "1",
                          idle.c_str(),     interval.c_str(), count.c_str(),         unacknowledged.c_str(),
                          nullptr};
  // Connected step by step rather than by libpq's blocking call, whose
  // time-out is whole seconds and at least two, so that the wait is this
  // one to the millisecond.
  PGconn* c = PQconnectStartParams(keys, values, 1);
  if (!c) return Error("postgres: out of memory");
  const auto deadline = Clock::now() + connect_wait;
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (PQstatus(c) != CONNECTION_BAD && step != PGRES_POLLING_OK && step != PGRES_POLLING_FAILED) {
    const int ready = waitFor(PQsocket(c), step == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (ready <= 0) {
      PQfinish(c);
      return Error("postgres: no connection within " + std::to_string(connect_wait.count()) + " ms");
    }
    step = PQconnectPoll(c);
  }
  if (PQstatus(c) != CONNECTION_OK) {
    Error e("postgres: " + trimmed(PQerrorMessage(c)));
    PQfinish(c);
    return e;
  }
  // Never blocking: every wait is one of this class's, each with its end.
  PQsetnonblocking(c, 1);
  // Notices (of a DROP ... CASCADE, say) are for people at a terminal.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  std::unique_ptr<Conn> conn(new Conn(c));
  conn->deadline_ = deadline;
  conn->wait_ = connect_wait;
  if (Error e = conn->simple(kSessionBounds)) return e;
  return conn;
}

Conn::~Conn() { PQfinish(c_); }

bool Conn::broken() const { return poisoned_ || PQstatus(c_) != CONNECTION_OK; }

void Conn::poll() {
  if (PQconsumeInput(c_) == 1) {
    // Anything unasked for (a notice of shutdown) is dropped.
    while (!PQisBusy(c_)) {
      PGresult* r = PQgetResult(c_);
      if (!r) break;
      PQclear(r);
    }
  }
}

int Conn::socket() const { return PQsocket(c_); }

Expected<std::vector<std::string>> Conn::notifications() {
  if (PQconsumeInput(c_) != 1 || broken()) return Error("postgres: " + trimmed(PQerrorMessage(c_)));
  std::vector<std::string> payloads;
  while (PGnotify* n = PQnotifies(c_)) {
    payloads.emplace_back(n->extra ? n->extra : "");
    PQfreemem(n);
  }
  return payloads;
}

void Conn::begin() {
  state_.clear();
  timed_out_ = false;
  if (longer_ && !inTransaction()) longer_.reset();
  wait_ = longer_ ? *longer_ + (kAnswerBound - kStatementBound) : answer_wait_;
  deadline_ = Clock::now() + wait_;
}

bool Conn::flush() {
  for (;;) {
    const int left = PQflush(c_);
    if (left == 0) return true;
    if (left < 0) break;
    // Whatever the server answers meanwhile is read, so that neither side
    // waits for the other to read.
    const int ready = waitFor(PQsocket(c_), POLLIN | POLLOUT, deadline_);
    if (ready == 0) timed_out_ = true;
    if (ready <= 0 || ((ready & POLLIN) && PQconsumeInput(c_) != 1)) break;
  }
  poisoned_ = true;
  return false;
}

PGresult* Conn::next() {
  while (PQisBusy(c_)) {
    const int ready = waitFor(PQsocket(c_), POLLIN, deadline_);
    if (ready <= 0) {
      timed_out_ = ready == 0;
      poisoned_ = true;
      return nullptr;
    }
    // A lost connection: libpq has its error result ready, at once.
    if (PQconsumeInput(c_) != 1) break;
  }
  return PQgetResult(c_);
}

void Conn::skipRest() {
  while (PGresult* r = next()) PQclear(r);
}

Error Conn::failure(PGresult* r) {
  if (timed_out_) {
    // The server may still be working on it, or gone; nothing more is
    // read from this connection.
    poisoned_ = true;
    state_ = "08006";
    if (r) PQclear(r);
    return Error("postgres: no answer within " + std::to_string(wait_.count()) + " ms");
  }
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  state_ = state ? state : "08006";  // no answer at all: the connection failed
  std::string message = trimmed(r ? PQresultErrorMessage(r) : nullptr);
  if (message.empty()) message = trimmed(PQerrorMessage(c_));
  if (r) PQclear(r);
  return Error("postgres: " + message);
}

Error Conn::simple(const std::string& sql) {
  if (PQsendQuery(c_, sql.c_str()) != 1 || !flush()) {
    poisoned_ = true;
    return failure(nullptr);
  }
  // Every statement's result up to the null that ends them; the first
  // failure is the answer.
  Error first;
  while (PGresult* r = next()) {
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !first) {
      first = failure(r);
    } else {
      PQclear(r);
    }
  }
  // Cut short (no answer in time, or the wait failed): not all was read.
  if (poisoned_ && !first) return failure(nullptr);
  return first;
}

Error Conn::run(const std::string& sql) {
  begin();
  return simple(sql);
}

Error Conn::allowLonger(std::chrono::milliseconds bound) {
  begin();
  if (Error e = simple("SET LOCAL statement_timeout = " + std::to_string(bound.count()))) return e;
  longer_ = bound;
  return {};
}

/// The values of `params` as libpq takes them.
struct Conn::Bound {
  std::vector<const char*> values;
  std::vector<int> lengths;
  explicit Bound(const Params& params)
      : values(static_cast<std::size_t>(params.size())), lengths(static_cast<std::size_t>(params.size())) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (params.null_[i]) continue;
      const std::string_view v = params.borrowed_[i] ? *params.borrowed_[i] : std::string_view(params.owned_[i]);
      // libpq wants a pointer even for an empty value.
      values[i] = v.data() ? v.data() : "";
      lengths[i] = static_cast<int>(v.size());
    }
  }
};

Expected<Result> Conn::exec(const std::string& sql, const Params& params, bool binary_result) {
  begin();
  auto name = prepared_.find(sql);
  if (name == prepared_.end()) {
    std::string id("s");
    id += std::to_string(prepared_.size() + 1);
    if (PQsendPrepare(c_, id.c_str(), sql.c_str(), params.size(), params.types_.data()) != 1 || !flush()) {
      poisoned_ = true;
      return failure(nullptr);
    }
    PGresult* r = next();
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) {
      Error e = failure(r);
      skipRest();
      return e;
    }
    PQclear(r);
    skipRest();
    if (poisoned_) return failure(nullptr);
    name = prepared_.emplace(sql, id).first;
  }
  const Bound bound(params);
  if (PQsendQueryPrepared(c_, name->second.c_str(), params.size(), bound.values.data(), bound.lengths.data(),
                          params.formats_.data(), binary_result ? 1 : 0) != 1 ||
      !flush()) {
    poisoned_ = true;
    return failure(nullptr);
  }
  PGresult* r = next();
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Error e = failure(r);
    skipRest();
    return e;
  }
  Result result(r);
  // Up to the null that ends the answer.
  skipRest();
  if (poisoned_) return failure(nullptr);
  return result;
}

bool Conn::inTransaction() const {
  const PGTransactionStatusType s = PQtransactionStatus(c_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

Expected<std::vector<Result>> Conn::pipeline(const std::vector<Statement>& statements, std::size_t* answered) {
  begin();
  if (answered) *answered = 0;
  if (PQenterPipelineMode(c_) != 1) return failure(nullptr);
  // What each answer belongs to: a preparation (with the SQL it made
  // known) or a statement.
  struct Expect {
    const std::string* prepared_sql = nullptr;
  };
  std::vector<Expect> expects;
  bool sent = true;
  for (const Statement& s : statements) {
    auto name = prepared_.find(s.sql);
    if (name == prepared_.end()) {
      std::string id("s");
      id += std::to_string(prepared_.size() + 1);
      if (PQsendPrepare(c_, id.c_str(), s.sql.c_str(), s.params.size(), s.params.types_.data()) != 1) {
        sent = false;
        break;
      }
      name = prepared_.emplace(s.sql, id).first;
      expects.push_back({&name->first});
    }
    const Bound bound(s.params);
    if (PQsendQueryPrepared(c_, name->second.c_str(), s.params.size(), bound.values.data(), bound.lengths.data(),
                            s.params.formats_.data(), 0) != 1) {
      sent = false;
      break;
    }
    expects.push_back({});
  }
  if (sent && (PQpipelineSync(c_) != 1 || !flush())) sent = false;
  if (!sent) {
    // Half a pipeline went out: the connection is never used again.
    poisoned_ = true;
    Error e = failure(nullptr);
    for (const Expect& x : expects) {
      if (x.prepared_sql) prepared_.erase(*x.prepared_sql);
    }
    return e;
  }

  std::vector<Result> results;
  results.reserve(statements.size());
  Error first;
  std::vector<std::string> unprepared;
  for (const Expect& x : expects) {
    PGresult* r = next();
    if (!r) {
      if (!first) first = failure(nullptr);
      if (x.prepared_sql) unprepared.push_back(*x.prepared_sql);
      if (broken()) break;
      continue;
    }
    const ExecStatusType status = PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok && x.prepared_sql) unprepared.push_back(*x.prepared_sql);
    if (ok && !x.prepared_sql) {
      results.emplace_back(r);
    } else if (!ok && status != PGRES_PIPELINE_ABORTED && !first) {
      first = failure(r);
    } else {
      PQclear(r);
    }
    // Each answer ends with a null result.
    if (PGresult* extra = next()) PQclear(extra);
  }
  if (!broken()) {
    // The synchronisation point that closes the pipeline.
    while (PGresult* r = next()) {
      const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (sync) break;
    }
    if (!broken()) PQexitPipelineMode(c_);
  }
  // An answer that did not come in time is a failure of the whole call,
  // even when the statements' own answers were all read.
  if (poisoned_ && !first) first = failure(nullptr);
  for (const std::string& sql : unprepared) prepared_.erase(sql);
  if (answered) *answered = results.size();
  if (first) return first;
  return results;
}

}  // namespace yav::server::pg
