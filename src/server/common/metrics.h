#pragma once
/// The service's numbers for Prometheus: counters, gauges and histograms
/// by name and label values, written in Prometheus' text exposition
/// format. Families are declared once with their help and type; samples
/// are added from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace yav::server {

/// Label names and values of one series, in the family's order.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Metrics {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  /// Declares a family; `buckets` (upper bounds, ascending) for histograms.
  /// Families are written in the order they were declared.
  void declare(const std::string& name, Type type, const std::string& help, std::vector<double> buckets = {});
  /// Declares a counter or gauge whose series are read from elsewhere when
  /// the page is written.
  void declareRead(const std::string& name, Type type, const std::string& help,
                   std::function<std::vector<std::pair<Labels, double>>()> read);

  /// Adds to a counter series (created at 0 on first use).
  void add(const std::string& name, const Labels& labels = {}, double n = 1);
  /// Records one observation of a histogram series.
  void observe(const std::string& name, const Labels& labels, double value);
  void observe(const std::string& name, double value) { observe(name, {}, value); }
  /// Makes a counter series appear at 0 before anything happened, so that
  /// rates over it start from the beginning.
  void touch(const std::string& name, const Labels& labels) { add(name, labels, 0); }

  /// The whole page in the text format (version 0.0.4).
  std::string render() const;

  /// The Content-Type of render()'s page.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Series {
    double value = 0;                 // counters: the count; histograms: the sum
    std::vector<std::uint64_t> counts;  // histograms: per bucket, not cumulative
    std::uint64_t total = 0;          // histograms: observations
  };
  struct Family {
    std::string name, help;
    Type type = Type::kCounter;
    std::vector<double> buckets;
    std::function<std::vector<std::pair<Labels, double>>()> read;
    std::map<Labels, Series> series;
  };
  Family* find(const std::string& name);

  mutable std::mutex mu_;
  std::vector<Family> families_;
};

/// The service's families that are counted as things happen; those read at
/// scrape time are declared where their source lives.
namespace metric {
inline constexpr char kSmtpSessions[] = "yav_smtp_sessions_total";
inline constexpr char kSmtpRecipients[] = "yav_smtp_recipients_total";
inline constexpr char kSmtpFaultsInjected[] = "yav_smtp_faults_injected_total";
inline constexpr char kMessagesStored[] = "yav_messages_stored_total";
inline constexpr char kMessagesStoredBytes[] = "yav_messages_stored_bytes_total";
inline constexpr char kMessagesExpired[] = "yav_messages_expired_total";
inline constexpr char kCommitBatchMessages[] = "yav_commit_batch_messages";
inline constexpr char kCommitDuration[] = "yav_commit_duration_seconds";
inline constexpr char kApiRequests[] = "yav_api_requests_total";
inline constexpr char kApiRequestDuration[] = "yav_api_request_duration_seconds";
inline constexpr char kApiRateLimited[] = "yav_api_rate_limited_requests_total";
inline constexpr char kDatabaseErrors[] = "yav_database_errors_total";
}  // namespace metric

/// Declares the families of namespace metric.
void declareServiceMetrics(Metrics& metrics);

/// "2xx", "4xx", ... of a status or reply code.
std::string codeClass(int code);

}  // namespace yav::server
