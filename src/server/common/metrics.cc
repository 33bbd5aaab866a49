/*
 * Keeps metric families in the order of their declaration, under one mutex, and writes them as
 * Prometheus text. Counted families hold their own series, which add and observe update; read
 * families hold a callback that render calls for current values. A family has to be declared
 * before add or observe names it, because find throws otherwise.
 */
#include "server/common/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace yav::server {
namespace {

/// A sample value as Prometheus reads it: integers without a fraction,
/// others in the fewest digits that read back as the same number.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Below 1e15 a double holds integers exactly and the digits fit buf easily; larger ones take the
  // %g branch, where 1e15 becomes "1e+15".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    // For 0.25, one digit gives "0.2", which reads back differently, and two give "0.25".
    // Seventeen digits are enough for any double, so the loop ends with an exact form.
    for (int digits = 1; digits <= 17; ++digits) {
      std::snprintf(buf, sizeof buf, "%.*g", digits, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
  }
  return buf;
}

/// Backslash and line feed escaped, and the double quote too in a label
/// value (not in a help text, where the format leaves it as it is).
std::string escape(const std::string& v, bool label_value) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && label_value) out += "\\\"";
    else out += c;
  }
  return out;
}

// No labels give an empty string, not "{}". The extra pair goes last, as in
// {kind="reply",le="0.5"}, and its value is not escaped, so it must not need it; render passes
// only numbers and "+Inf".
std::string labelText(const Labels& labels, const std::string& extra_name = "", const std::string& extra_value = "") {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ",") + k + "=\"" + escape(v, true) + "\"";
  if (!extra_name.empty()) out += (out.empty() ? "" : ",") + extra_name + "=\"" + extra_value + "\"";
  return out.empty() ? "" : "{" + out + "}";
}

const char* typeName(Metrics::Type t) {
  switch (t) {
    case Metrics::Type::kCounter: return "counter";
    case Metrics::Type::kGauge: return "gauge";
    case Metrics::Type::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

// Declare each name once: find returns the first match, so a second family of that name would get
// no samples.
void Metrics::declare(const std::string& name, Type type, const std::string& help, std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  families_.push_back(Family{name, help, type, std::move(buckets), nullptr, {}});
}

// `read` must not be empty, since render recognises these families by their having a callback. It
// runs without mu_ held, so it may itself use add or observe.
void Metrics::declareRead(const std::string& name, Type type, const std::string& help,
                          std::function<std::vector<std::pair<Labels, double>>()> read) {
  std::lock_guard lock(mu_);
  families_.push_back(Family{name, help, type, {}, std::move(read), {}});
}

// Call with mu_ held and drop the pointer before releasing it: a later declaration can reallocate
// families_.
Metrics::Family* Metrics::find(const std::string& name) {
  for (Family& f : families_) {
    if (f.name == name) return &f;
  }
  // A name that was never declared is a slip of this program, not of input.
  throw std::logic_error("metric " + name + " was not declared");
}

// Labels are compared as a sequence, so the same pairs in another order make a separate series.
// Adding 0 still creates the series, which is what touch relies on.
void Metrics::add(const std::string& name, const Labels& labels, double n) {
  std::lock_guard lock(mu_);
  find(name)->series[labels].value += n;
}

void Metrics::observe(const std::string& name, const Labels& labels, double value) {
  std::lock_guard lock(mu_);
  Family* f = find(name);
  Series& s = f->series[labels];
  // The first observation sizes the counters to the family's buckets; a series created through add
  // has none.
  if (s.counts.empty()) s.counts.assign(f->buckets.size(), 0);
  for (std::size_t i = 0; i < f->buckets.size(); ++i) {
    // Bounds are inclusive and only the first that fits is counted: with 1, 2, 4 a value of 3 goes
    // to 4. A value above the last bound enters no bucket, only the sum and the total.
    if (value <= f->buckets[i]) {
      ++s.counts[i];
      break;
    }
  }
  s.value += value;
  ++s.total;
}

std::string Metrics::render() const {
  // Gauges read outside the lock: their readers may take time (a query)
  // and must not hold up the counting.
  std::vector<std::vector<std::pair<Labels, double>>> read;
  std::vector<std::function<std::vector<std::pair<Labels, double>>()>> readers;
  {
    std::lock_guard lock(mu_);
    // The callbacks are copied, so they stay valid after the lock is released even if a
    // declaration moves the families.
    for (const Family& f : families_) readers.push_back(f.read);
  }
  // An empty entry for a family without a callback keeps the later indexes in step with families_.
  for (const auto& r : readers) read.push_back(r ? r() : std::vector<std::pair<Labels, double>>{});

  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < families_.size(); ++i) {
    const Family& f = families_[i];
    out += "# HELP " + f.name + " " + escape(f.help, false) + "\n";
    out += "# TYPE " + f.name + " " + typeName(f.type) + "\n";
    if (f.read) {
      for (const auto& [labels, v] : read[i]) out += f.name + labelText(labels) + " " + number(v) + "\n";
      continue;
    }
    for (const auto& [labels, s] : f.series) {
      if (f.type != Type::kHistogram) {
        out += f.name + labelText(labels) + " " + number(s.value) + "\n";
        continue;
      }
      // Prometheus expects each bucket to include the smaller ones. Stored counts 1, 0, 2 are
      // written as 1, 1, 3; with one more observation above the last bound, "+Inf" shows 4.
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < f.buckets.size(); ++b) {
        cumulative += s.counts.empty() ? 0 : s.counts[b];
        out += f.name + "_bucket" + labelText(labels, "le", number(f.buckets[b])) + " " +
               std::to_string(cumulative) + "\n";
      }
      // Taken from the total, not from `cumulative`, which misses observations above the last
      // bound.
      out += f.name + "_bucket" + labelText(labels, "le", "+Inf") + " " + std::to_string(s.total) + "\n";
      out += f.name + "_sum" + labelText(labels) + " " + number(s.value) + "\n";
      out += f.name + "_count" + labelText(labels) + " " + std::to_string(s.total) + "\n";
    }
  }
  return out;
}

// Run this before anything counts into these families. Each touch must follow its declare, or find
// throws.
void declareServiceMetrics(Metrics& m) {
  using T = Metrics::Type;
  m.declare(metric::kSmtpRecipients, T::kCounter,
            "SMTP recipients by final outcome (accepted, deferred, rejected) and reply code class");
  m.declare(metric::kSmtpFaultsInjected, T::kCounter,
            "SMTP answers that mailboxes' fault plans injected, by kind (reply, delay, disconnect)");
  // One series per kind, so that each is on the page at 0 before its first fault. The label name
  // must match the one used when counting, or a second series appears.
  for (const char* kind : {"reply", "delay", "disconnect"}) m.touch(metric::kSmtpFaultsInjected, {{"kind", kind}});
  m.declare(metric::kMessagesStored, T::kCounter, "Messages stored, one per recipient mailbox");
  m.declare(metric::kMessagesStoredBytes, T::kCounter, "Bytes of the messages stored, counted per recipient mailbox");
  m.declare(metric::kMessagesExpired, T::kCounter, "Messages deleted by retention (age or per-mailbox maximum)");
  m.declare(metric::kCommitBatchMessages, T::kHistogram, "Messages committed together in one transaction",
            {1, 2, 4, 8, 16, 32, 64, 128, 256});
  m.declare(metric::kCommitDuration, T::kHistogram, "Time to commit one batch of messages durably, in seconds",
            {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
  m.declare(metric::kApiRequests, T::kCounter, "HTTP requests answered, by operation and status class");
  m.declare(metric::kApiRequestDuration, T::kHistogram,
            "Time from a request to its answer, by operation, in seconds (held requests include their wait)",
            {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
  m.declare(metric::kApiRateLimited, T::kCounter, "API requests refused with 429 by the per-token rate limit");
  m.declare(metric::kDatabaseErrors, T::kCounter, "Failed database operations, by the part of the service");
  for (const char* component : {"api", "ingest"}) m.touch(metric::kDatabaseErrors, {{"component", component}});
  m.touch(metric::kMessagesStored, {});
  m.touch(metric::kMessagesStoredBytes, {});
  m.touch(metric::kMessagesExpired, {});
  m.touch(metric::kApiRateLimited, {});
}

// Integer division gives the class: 250 / 100 is 2, so "2xx". Codes such as 99 or 600 become
// "other", which limits the label to six values.
std::string codeClass(int code) { return code >= 100 && code < 600 ? std::to_string(code / 100) + "xx" : "other"; }

}  // namespace yav::server
