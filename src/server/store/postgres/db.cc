#include "server/store/postgres/db.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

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
/// there are not one (overlong forms and surrogates included) or are NUL.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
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

}  // namespace

bool storableText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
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

Expected<std::unique_ptr<Conn>> Conn::open(const std::string& url) {
  // The URL comes last so that its own settings win over these defaults.
  const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
  const char* values[] = {"5", "yav-server", "UTF8", url.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c) return Error("postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    Error e("postgres: " + trimmed(PQerrorMessage(c)));
    PQfinish(c);
    return e;
  }
  // Notices (of a DROP ... CASCADE, say) are for people at a terminal.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(new Conn(c));
}

Conn::~Conn() { PQfinish(c_); }

bool Conn::broken() const { return poisoned_ || PQstatus(c_) != CONNECTION_OK; }

void Conn::poll() {
  if (PQconsumeInput(c_) == 1) {
    // Anything unasked for (a notice of shutdown) is dropped.
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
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

Error Conn::failure(PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  state_ = state ? state : "08006";  // no answer at all: the connection failed
  std::string message = trimmed(r ? PQresultErrorMessage(r) : nullptr);
  if (message.empty()) message = trimmed(PQerrorMessage(c_));
  if (r) PQclear(r);
  return Error("postgres: " + message);
}

Expected<Result> Conn::exec(const std::string& sql, const Params& params, bool binary_result) {
  state_.clear();
  auto name = prepared_.find(sql);
  if (name == prepared_.end()) {
    std::string id("s");
    id += std::to_string(prepared_.size() + 1);
    PGresult* r = PQprepare(c_, id.c_str(), sql.c_str(), params.size(), params.types_.data());
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) return failure(r);
    PQclear(r);
    name = prepared_.emplace(sql, id).first;
  }
  const int n = params.size();
  std::vector<const char*> values(static_cast<std::size_t>(n));
  std::vector<int> lengths(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (params.null_[i]) continue;
    const std::string_view v = params.borrowed_[i] ? *params.borrowed_[i] : std::string_view(params.owned_[i]);
    // libpq wants a pointer even for an empty value.
    values[i] = v.data() ? v.data() : "";
    lengths[i] = static_cast<int>(v.size());
  }
  PGresult* r = PQexecPrepared(c_, name->second.c_str(), n, values.data(), lengths.data(), params.formats_.data(),
                               binary_result ? 1 : 0);
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(r);
  return Result(r);
}

bool Conn::inTransaction() const {
  const PGTransactionStatusType s = PQtransactionStatus(c_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

Expected<std::vector<Result>> Conn::pipeline(const std::vector<Statement>& statements, std::size_t* answered) {
  state_.clear();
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
    const int n = s.params.size();
    std::vector<const char*> values(static_cast<std::size_t>(n));
    std::vector<int> lengths(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (s.params.null_[i]) continue;
      const std::string_view v = s.params.borrowed_[i] ? *s.params.borrowed_[i] : std::string_view(s.params.owned_[i]);
      values[i] = v.data() ? v.data() : "";
      lengths[i] = static_cast<int>(v.size());
    }
    if (PQsendQueryPrepared(c_, name->second.c_str(), n, values.data(), lengths.data(), s.params.formats_.data(), 0) !=
        1) {
      sent = false;
      break;
    }
    expects.push_back({});
  }
  if (sent && PQpipelineSync(c_) != 1) sent = false;
  if (!sent) {
    // Half a pipeline went out: the connection is never used again.
    Error e = failure(nullptr);
    for (const Expect& x : expects) {
      if (x.prepared_sql) prepared_.erase(*x.prepared_sql);
    }
    poisoned_ = true;
    return e;
  }

  std::vector<Result> results;
  results.reserve(statements.size());
  Error first;
  std::vector<std::string> unprepared;
  for (const Expect& x : expects) {
    PGresult* r = PQgetResult(c_);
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
    if (PGresult* extra = PQgetResult(c_)) PQclear(extra);
  }
  if (!broken()) {
    // The synchronisation point that closes the pipeline.
    while (PGresult* r = PQgetResult(c_)) {
      const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (sync) break;
    }
    PQexitPipelineMode(c_);
  }
  for (const std::string& sql : unprepared) prepared_.erase(sql);
  if (answered) *answered = results.size();
  if (first) return first;
  return results;
}

Error Conn::run(const std::string& sql) {
  state_.clear();
  PGresult* r = PQexec(c_, sql.c_str());
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(r);
  PQclear(r);
  return {};
}

}  // namespace yav::server::pg
