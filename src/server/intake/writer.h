#pragma once
/// The service's one writer. Complete messages wait in a queue that one
/// thread commits in batches: every message that arrived while the last
/// commit was running goes into the next transaction, and only when that
/// transaction is on disk do their senders get 250. The same thread writes
/// the two histories in batches, prunes them, expires messages and deletes
/// the rows of ended namespaces; it logs every recipient's outcome.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/common/arrivals.h"
#include "server/common/log.h"
#include "server/common/metrics.h"
#include "server/smtp/smtp_server.h"
#include "server/store/store.h"

namespace yav::server {

/// What SMTP answers while the database fails: the sender tries again.
inline const SmtpReply kStoreUnavailable{451, "4.3.0 temporary failure, try again later"};

struct WriterSettings {
  std::int64_t max_storage_bytes = 10737418240;
  std::int64_t log_max_entries = 100000;
  std::int64_t log_retention_days = 30;
  /// Most messages (and bytes) in one transaction.
  std::size_t max_batch = 256;
  std::int64_t max_batch_bytes = 64 * 1024 * 1024;
  /// Told of the mailboxes that received messages, after each commit, and
  /// woken whole when namespaces have ended (their held requests end).
  Arrivals* arrivals = nullptr;
  /// Message retention, off at 0: messages older than this expire, and
  /// each mailbox keeps only its newest `mailbox_max_messages`.
  Micros message_retention = 0;
  std::int64_t mailbox_max_messages = 0;
  /// Most messages deleted in one transaction, so that expiry never holds
  /// up a commit of deliveries for long.
  std::int64_t expiry_batch = 200;
  /// How often every mailbox is checked for messages past their age, and
  /// the store for namespaces that ended.
  std::chrono::milliseconds expiry_interval{10000};
  /// Where SMTP outcomes, commits and expiries are counted; may be null.
  Metrics* metrics = nullptr;
};

/// One recipient's outcome, as the email log keeps it and the log line
/// shows it; `stage` is "rcpt" or "data".
EmailLogEntry outcomeEntry(const SmtpPeer& peer, const std::string& from, const std::string& to,
                           const std::string& mailbox_id, std::int64_t size, const SmtpReply& reply,
                           const char* stage);

class Writer {
 public:
  Writer(Store& store, WriterSettings settings, Log& log);
  /// Commits what is queued, then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Queues a message for the next transaction (its subject and From are
  /// decoded here, on the writer's thread). `done` is called exactly once,
  /// on the writer's thread, with the reply to DATA.
  void deliver(Delivery delivery, std::function<void(SmtpReply)> done);
  /// Logs one recipient's outcome, counts it and queues it for the email
  /// log.
  void record(EmailLogEntry entry);
  /// Queues an audit entry for the next batch.
  void audit(AuditEntry entry);
  /// A namespace just ended: its rows are deleted between the next
  /// commits rather than at the next sweep.
  void reapSoon();

  /// The counter of rows of ended namespaces deleted.
  static constexpr char kNamespaceRowsReaped[] = "yav_namespace_rows_reaped_total";

 private:
  struct Pending {
    Delivery delivery;
    std::function<void(SmtpReply)> done;
  };
  /// Logs one recipient's final outcome and counts it.
  void outcome(const EmailLogEntry& entry);
  void count(const char* name, const Labels& labels = {}, double n = 1);
  /// A store call failed: counted, and logged once per burst.
  void failed(const char* component, const Error& e);
  void run();
  void commit(std::vector<Pending>& batch);
  bool retains() const { return settings_.message_retention > 0 || settings_.mailbox_max_messages > 0; }
  /// One batch of expiry for each mailbox due; those with more to delete
  /// stay due.
  void expire();
  /// One batch of deleting ended namespaces' rows; more stay due while a
  /// batch is full.
  void reap();

  Store& store_;
  const WriterSettings settings_;
  Log& log_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::vector<AuditEntry> audit_;
  std::vector<EmailLogEntry> email_;
  /// Mailboxes to check for expired messages (writer thread only).
  std::set<std::string> expiring_;
  /// A sweep of ended namespaces is asked for (guarded by mu_); the first
  /// comes at the start, for those that ended while the service was down.
  bool reap_asked_ = true;
  /// A sweep is under way, and whether it has woken the held requests yet
  /// (writer thread only).
  bool reaping_ = false;
  bool reap_woke_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace yav::server
