/*
 * Answers SMTP sessions from the store and hands their messages to a single background thread that
 * writes them. checkRecipient() asks the store directly on the caller's thread, while deliver(),
 * audit() and record() only append to lists under mu_ and wake the writer. run() takes work from
 * those lists, commits messages through commit(), deletes old ones through expire(), then writes
 * and prunes the logs. A sender's callback runs on the writer thread, after the store has answered
 * for its batch. Destruction drains the queue before the thread is joined.
 */
#include "server/ingest.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include "server/common/log_text.h"
#include "server/mime/mime.h"

namespace yav::server {
namespace {

// LL makes the product 64-bit: 86,400,000,000 does not fit in 32 bits.
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

// Given whenever the store itself fails. Being a 4xx code, it tells the sender to keep the message
// and retry.
const SmtpReply kUnavailable{451, "4.3.0 temporary failure, try again later"};

/// The store's one answer to a refusal, at RCPT as at DATA.
SmtpReply replyTo(Refusal refusal) {
  const SmtpAnswer a = answerTo(refusal);
  return {a.code, std::string(a.text)};
}

/// One line on standard error per SMTP outcome; never a message's content.
/// The addresses come from the network and are quoted, so that no address
/// can pass for another field or another line.
void logOutcome(const EmailLogEntry& e) {
  // Shared by all callers, since session threads and the writer both log. The line is built before
  // the lock is taken, so the lock covers only the output.
  static std::mutex mu;
  const std::string line = "smtp " + e.outcome + " " + std::to_string(e.smtp_code) + " stage=" + e.stage +
                           " from=" + logQuote(e.envelope_from) + " to=" + logQuote(e.envelope_to) +
                           " size=" + std::to_string(e.size) + " peer=" + e.remote_ip + (e.tls ? " tls" : "") +
                           (e.message_id.empty() ? "" : " id=" + e.message_id) + "\n";
  std::lock_guard lock(mu);
  std::cerr << line << std::flush;
}

EmailLogEntry entryFor(const SmtpPeer& peer, const std::string& from, const std::string& to,
                       const std::string& mailbox_id, std::int64_t size, const SmtpReply& reply, const char* stage) {
  EmailLogEntry e;
  e.id = newUUID();
  e.created_at = nowMicros();
  // The class of the code decides: 250 is accepted, 451 deferred, 550 rejected.
  e.outcome = reply.code < 300 ? "accepted" : reply.code < 500 ? "deferred" : "rejected";
  e.stage = stage;
  e.smtp_code = reply.code;
  e.reason = reply.text;
  e.envelope_from = from;
  e.envelope_to = to;
  e.mailbox_id = mailbox_id;
  e.size = size;
  e.remote_ip = peer.remote_ip;
  e.tls = peer.tls;
  return e;
}

}  // namespace

Ingest::Ingest(Store& store, IngestSettings settings) : store_(store), settings_(settings) {
  // Started in the body, once every member is initialised, because run() uses the mutex, the lists
  // and the settings at once.
  writer_ = std::thread([this] { run(); });
}

Ingest::~Ingest() {
  {
    // Set under the lock so that the writer cannot check its wait condition, miss the flag and
    // then sleep through the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

SmtpReply Ingest::checkRecipient(const SmtpPeer& peer, const std::string& from, const std::string& to,
                                 std::int64_t declared_size, std::string& mailbox_id) {
  // RFC 5321 (4.5.1): mail to <postmaster> without a domain goes to the
  // mailbox the operator named for it.
  const bool postmaster = !settings_.postmaster.empty() && asciiLower(to) == "postmaster";
  // A lambda, so that every refusal leaves through the one place below that records it.
  auto decide = [&]() -> SmtpReply {
    auto found = store_.findRecipient(postmaster ? settings_.postmaster : to);
    if (!found) return kUnavailable;
    if (!*found || !(*found)->accepts) return {550, "5.1.1 <" + to + ">: no such mailbox here"};
    const Recipient& r = **found;
    // Filled in before the quota checks so that the log entry of a full mailbox still names it.
    // The caller sees an id only with a 250.
    mailbox_id = r.mailbox_id;
    // The second test matters when no size was declared: with 1000 of 1000 bytes used and a size
    // of 0, 1000 > 1000 is false, but 1000 >= 1000 refuses.
    if (r.used_bytes + declared_size > r.quota_bytes || r.used_bytes >= r.quota_bytes) {
      return replyTo(Refusal::kQuota);
    }
    auto room = store_.storageRoom(settings_.max_storage_bytes);
    if (!room) return kUnavailable;
    if (declared_size > *room || *room <= 0) return replyTo(Refusal::kStorage);
    return {250, "2.1.5 recipient ok"};
  };
  SmtpReply reply = decide();
  if (reply.code != 250) {
    record(entryFor(peer, from, to, mailbox_id, declared_size, reply, "rcpt"));
    mailbox_id.clear();
  }
  return reply;
}

// Returns without waiting for the store. The reply comes later through `done`, called from
// commit().
void Ingest::deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
                     std::function<void(SmtpReply)> done) {
  Pending p;
  p.delivery.envelope_from = envelope.from;
  for (const auto& [address, mailbox] : envelope.to) p.delivery.to.push_back({mailbox, address});
  p.delivery.raw = std::move(raw);
  p.delivery.received_at = nowMicros();
  p.delivery.remote_ip = peer.remote_ip;
  p.delivery.tls = peer.tls;
  p.done = std::move(done);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
  }
  wake_.notify_one();
}

// Only records a refusal the caller has already decided on, one entry per recipient; nothing is
// queued for delivery.
void Ingest::refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size, const SmtpReply& reply) {
  for (const auto& [address, mailbox] : envelope.to) {
    record(entryFor(peer, envelope.from, address, mailbox, size, reply, "data"));
  }
}

void Ingest::audit(AuditEntry entry) {
  {
    std::lock_guard lock(mu_);
    audit_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Ingest::count(const char* name, const Labels& labels, double n) {
  if (settings_.metrics) settings_.metrics->add(name, labels, n);
}

void Ingest::outcome(const EmailLogEntry& e) {
  logOutcome(e);
  count(metric::kSmtpRecipients, {{"outcome", e.outcome}, {"code_class", codeClass(e.smtp_code)}});
}

// Called by session threads and by the writer itself from commit(). The caller must not hold mu_,
// which is locked here and is not recursive.
void Ingest::record(EmailLogEntry entry) {
  outcome(entry);
  {
    std::lock_guard lock(mu_);
    email_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Ingest::commit(std::vector<Pending>& batch) {
  // Decoding happens here, off the sockets' threads; the header block only.
  std::vector<Delivery> deliveries;
  deliveries.reserve(batch.size());
  for (Pending& p : batch) {
    const MessageSummary summary = summarizeMessage(*p.delivery.raw);
    p.delivery.subject = summary.subject;
    p.delivery.from = summary.from;
    p.delivery.subject_fold = foldCase(summary.subject);
    p.delivery.from_fold = foldCase(summary.from);
    // A copy, because the batch is still needed for the replies; the message bytes are shared
    // through the pointer, not duplicated.
    deliveries.push_back(p.delivery);
  }
  // Taken after the decoding, so the duration measures the store call alone.
  const auto started = std::chrono::steady_clock::now();
  auto results = store_.deliver(deliveries, settings_.max_storage_bytes);
  if (settings_.metrics) {
    settings_.metrics->observe(metric::kCommitBatchMessages, static_cast<double>(batch.size()));
    settings_.metrics->observe(metric::kCommitDuration,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  // The batch fails as a whole: each recipient gets a log entry and each message one 451, so no
  // sender takes its message for stored.
  if (!results) {
    count(metric::kDatabaseErrors, {{"component", "ingest"}});
    std::cerr << "store: " << results.error().text() << "\n";
    for (Pending& p : batch) {
      for (const Delivery::To& to : p.delivery.to) {
        SmtpPeer peer{p.delivery.remote_ip, p.delivery.tls};
        record(entryFor(peer, p.delivery.envelope_from, to.envelope_to, to.mailbox_id,
                        static_cast<std::int64_t>(p.delivery.raw->size()), kUnavailable, "data"));
      }
      p.done(kUnavailable);
    }
    return;
  }
  std::vector<std::string> received;  // mailboxes that got messages
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The store can refuse a single message although the batch succeeded. Results are matched to
    // messages by index.
    if (!(*results)[i].stored) continue;
    // Lowercased as in the sweep in run(), so that a mailbox appears once in expiring_.
    for (const Delivery::To& to : batch[i].delivery.to) received.push_back(asciiLower(to.mailbox_id));
  }
  // A mailbox that is kept to a number of messages is trimmed right after
  // it received more, by this thread, outside the deliveries' transaction.
  if (settings_.mailbox_max_messages > 0) expiring_.insert(received.begin(), received.end());
  // Held lists wake before the senders hear 250: the messages are
  // committed and visible to every reader already.
  if (settings_.arrivals && !received.empty()) settings_.arrivals->arrived(received);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const DeliveryResult& r = (*results)[i];
    const Delivery& d = batch[i].delivery;
    SmtpReply reply = replyTo(r.refusal);
    if (r.stored) {
      count(metric::kMessagesStored, {}, static_cast<double>(d.to.size()));
      // Counted per recipient: a 1000-byte message to three mailboxes adds 3 messages and 3000
      // bytes.
      count(metric::kMessagesStoredBytes, {}, static_cast<double>(d.raw->size() * d.to.size()));
      reply = {250, "2.0.0 message stored"};
      // An id is quoted only when there is a single one; with several recipients each id goes to
      // its own log entry, in the order of d.to.
      if (r.message_ids.size() == 1) reply.text += " as " + r.message_ids[0];
    }
    for (std::size_t k = 0; k < d.to.size(); ++k) {
      EmailLogEntry e = entryFor({d.remote_ip, d.tls}, d.envelope_from, d.to[k].envelope_to, d.to[k].mailbox_id,
                                 static_cast<std::int64_t>(d.raw->size()), reply, "data");
      if (r.stored) e.message_id = r.message_ids[k];
      outcome(e);
    }
    batch[i].done(reply);
  }
}

void Ingest::expire() {
  // A cutoff of 0 stands for no age limit, so the limit on message count can work alone.
  const Expiry rules{settings_.message_retention > 0 ? nowMicros() - settings_.message_retention : 0,
                     settings_.mailbox_max_messages};
  for (auto it = expiring_.begin(); it != expiring_.end();) {
    auto deleted = store_.expireMessages(*it, rules, settings_.expiry_batch);
    if (deleted) count(metric::kMessagesExpired, {}, static_cast<double>(*deleted));
    // A mailbox that no longer exists is no error: it falls through to the last branch and is
    // dropped.
    if (!deleted && deleted.error().kind() != ErrorKind::kNotFound) {
      // Tried again at the next sweep.
      count(metric::kDatabaseErrors, {{"component", "ingest"}});
      std::cerr << "retention: " << deleted.error().text() << "\n";
      it = expiring_.erase(it);
    } else if (deleted && *deleted >= settings_.expiry_batch) {
      ++it;
    } else {
      it = expiring_.erase(it);
    }
  }
}

void Ingest::run() {
  using Clock = std::chrono::steady_clock;
  // Both are due at once, so the first pass already sweeps and prunes.
  auto nextPrune = Clock::now();
  auto nextExpiry = Clock::now();
  for (;;) {
    if (retains() && Clock::now() >= nextExpiry) {
      // Every mailbox with messages, so that age catches up with all of
      // them, and with those another instance delivered to.
      if (auto boxes = store_.listMailboxes(std::nullopt)) {
        for (const Mailbox& m : *boxes) {
          if (m.message_count > 0) expiring_.insert(asciiLower(m.id));
        }
      } else {
        std::cerr << "retention: " << boxes.error().text() << "\n";
      }
      // Moved on even when the listing failed, so a failing store is asked once per interval and
      // not in a tight loop.
      nextExpiry = Clock::now() + settings_.expiry_interval;
    }
    std::vector<Pending> batch;
    std::vector<AuditEntry> audit;
    std::vector<EmailLogEntry> email;
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      const auto until = retains() ? std::min(nextPrune, nextExpiry) : nextPrune;
      // A non-empty expiring_ ends the wait immediately, so unfinished expiry goes on pass by
      // pass, with new deliveries committed in between.
      wake_.wait_until(lock, until, [&] {
        return stopping_ || !queue_.empty() || !audit_.empty() || !email_.empty() || !expiring_.empty();
      });
      std::int64_t bytes = 0;
      // The first message is taken whatever its size, or one above max_batch_bytes would block the
      // queue for good. With a 64 MiB limit, 40 MiB followed by 30 MiB makes two batches.
      // max_batch must be at least 1 for the queue to drain.
      while (!queue_.empty() && batch.size() < settings_.max_batch &&
             (batch.empty() || bytes + static_cast<std::int64_t>(queue_.front().delivery.raw->size()) <=
                                   settings_.max_batch_bytes)) {
        bytes += static_cast<std::int64_t>(queue_.front().delivery.raw->size());
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Swapped out whole, so that other threads can go on appending while the store writes.
      audit.swap(audit_);
      email.swap(email_);
      stop = stopping_ && queue_.empty();
    }
    if (!batch.empty()) commit(batch);
    // Skipped on a stopping pass to keep shutdown short. The set is only in memory, but the sweep
    // at the next start finds the mailboxes again.
    if (!expiring_.empty() && !stop) expire();
    if (!audit.empty()) {
      if (Error e = store_.appendAudit(audit)) {
        count(metric::kDatabaseErrors, {{"component", "ingest"}});
        std::cerr << "audit log: " << e.text() << "\n";
      }
    }
    // Holds what was recorded before the swap; entries that commit() has just added are written on
    // the next pass.
    if (!email.empty()) {
      if (Error e = store_.appendEmailLog(email)) {
        count(metric::kDatabaseErrors, {{"component", "ingest"}});
        std::cerr << "email log: " << e.text() << "\n";
      }
    }
    if (Clock::now() >= nextPrune) {
      // With 30 days kept, the cutoff lies 2,592,000,000,000 microseconds back.
      const Micros oldest = nowMicros() - settings_.log_retention_days * kMicrosPerDay;
      if (Error e = store_.pruneLogs(oldest, settings_.log_max_entries)) std::cerr << "pruning logs: " << e.text() << "\n";
      nextPrune = Clock::now() + std::chrono::minutes(1);
    }
    if (stop) {
      // The last commit may have recorded failures after the swap. In that case another pass
      // writes them before the thread ends.
      std::lock_guard lock(mu_);
      if (audit_.empty() && email_.empty()) return;
    }
  }
}

}  // namespace yav::server
