#pragma once
/// The service's SMTP back end and its one writer. Recipients are judged at
/// RCPT (unknown, disabled, full); complete messages wait in a queue that
/// one thread commits in batches: every message that arrived while the last
/// commit was running goes into the next transaction, and only when that
/// transaction is on disk do their senders get 250. The same thread writes
/// the two histories in batches and prunes them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/common/arrivals.h"
#include "server/common/metrics.h"
#include "server/smtp/smtp_server.h"
#include "server/store/store.h"

namespace yav::server {

struct IngestSettings {
  std::int64_t max_storage_bytes = 10737418240;
  std::int64_t log_max_entries = 100000;
  std::int64_t log_retention_days = 30;
  /// Most messages (and bytes) in one transaction.
  std::size_t max_batch = 256;
  std::int64_t max_batch_bytes = 64 * 1024 * 1024;
  /// Told of the mailboxes that received messages, after each commit.
  Arrivals* arrivals = nullptr;
  /// The mailbox address that receives mail for <postmaster> (no domain);
  /// "" refuses it, as it does an unknown mailbox.
  std::string postmaster;
  /// Message retention, off at 0: messages older than this expire, and
  /// each mailbox keeps only its newest `mailbox_max_messages`.
  Micros message_retention = 0;
  std::int64_t mailbox_max_messages = 0;
  /// Most messages deleted in one transaction, so that expiry never holds
  /// up a commit of deliveries for long.
  std::int64_t expiry_batch = 200;
  /// How often every mailbox is checked for messages past their age.
  std::chrono::milliseconds expiry_interval{10000};
  /// Where SMTP outcomes, commits and expiries are counted; may be null.
  Metrics* metrics = nullptr;
};

class Ingest : public SmtpBackend {
 public:
  Ingest(Store& store, IngestSettings settings);
  /// Commits what is queued, then stops the writer.
  ~Ingest() override;
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  SmtpReply checkRecipient(const SmtpPeer& peer, const std::string& from, const std::string& to,
                           std::int64_t declared_size, std::string& mailbox_id) override;
  void deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
               std::function<void(SmtpReply)> done) override;
  void refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size,
               const SmtpReply& reply) override;

  /// Queues an audit entry for the next batch.
  void audit(AuditEntry entry);

 private:
  struct Pending {
    Delivery delivery;
    std::function<void(SmtpReply)> done;
  };
  void record(EmailLogEntry entry);
  /// Logs one recipient's final outcome and counts it.
  void outcome(const EmailLogEntry& entry);
  void count(const char* name, const Labels& labels = {}, double n = 1);
  void run();
  void commit(std::vector<Pending>& batch);
  bool retains() const { return settings_.message_retention > 0 || settings_.mailbox_max_messages > 0; }
  /// One batch of expiry for each mailbox due; those with more to delete
  /// stay due.
  void expire();

  Store& store_;
  IngestSettings settings_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::vector<AuditEntry> audit_;
  std::vector<EmailLogEntry> email_;
  /// Mailboxes to check for expired messages (writer thread only).
  std::set<std::string> expiring_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace yav::server
