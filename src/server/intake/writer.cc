#include "server/intake/writer.h"

#include <chrono>

#include "base/ascii.h"
#include "server/common/log_text.h"
#include "server/mime/mime.h"

namespace yav::server {
namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

/// The line of one SMTP outcome; never a message's content. The addresses
/// come from the network and are quoted, so that no address can pass for
/// another field or another line.
std::string outcomeLine(const EmailLogEntry& e) {
  return e.outcome + " " + std::to_string(e.smtp_code) + " stage=" + e.stage + " from=" + logQuote(e.envelope_from) +
         " to=" + logQuote(e.envelope_to) + " size=" + std::to_string(e.size) + " peer=" + e.remote_ip +
         (e.tls ? " tls" : "") + (e.message_id.empty() ? "" : " id=" + e.message_id);
}

}  // namespace

EmailLogEntry outcomeEntry(const SmtpPeer& peer, const std::string& from, const std::string& to,
                           const std::string& mailbox_id, std::int64_t size, const SmtpReply& reply,
                           const char* stage) {
  EmailLogEntry e;
  e.id = newUUID();
  e.created_at = nowMicros();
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

Writer::Writer(Store& store, WriterSettings settings, Log& log) : store_(store), settings_(settings), log_(log) {
  if (settings_.metrics) {
    settings_.metrics->declare(kNamespaceRowsReaped, Metrics::Type::kCounter,
                               "Rows of ended namespaces deleted: messages, mailboxes, tokens and namespaces");
    settings_.metrics->touch(kNamespaceRowsReaped, {});
  }
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Writer::deliver(Delivery delivery, std::function<void(SmtpReply)> done) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(delivery), std::move(done)});
  }
  wake_.notify_one();
}

void Writer::audit(AuditEntry entry) {
  {
    std::lock_guard lock(mu_);
    audit_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Writer::reapSoon() {
  {
    std::lock_guard lock(mu_);
    reap_asked_ = true;
  }
  wake_.notify_one();
}

void Writer::record(EmailLogEntry entry) {
  outcome(entry);
  {
    std::lock_guard lock(mu_);
    email_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Writer::count(const char* name, const Labels& labels, double n) {
  if (settings_.metrics) settings_.metrics->add(name, labels, n);
}

void Writer::failed(const char* component, const Error& e) {
  count(metric::kDatabaseErrors, {{"component", "ingest"}});
  log_.failure(component, e.text());
}

void Writer::outcome(const EmailLogEntry& e) {
  log_.line("smtp", outcomeLine(e));
  count(metric::kSmtpRecipients, {{"outcome", e.outcome}, {"code_class", codeClass(e.smtp_code)}});
}

void Writer::commit(std::vector<Pending>& batch) {
  // Decoding happens here, off the sockets' threads; the header block only.
  std::vector<Delivery> deliveries;
  deliveries.reserve(batch.size());
  for (Pending& p : batch) {
    const MessageSummary summary = summarizeMessage(*p.delivery.raw);
    p.delivery.subject = summary.subject;
    p.delivery.from = summary.from;
    p.delivery.subject_fold = foldCase(summary.subject);
    p.delivery.from_fold = foldCase(summary.from);
    deliveries.push_back(p.delivery);
  }
  const auto started = std::chrono::steady_clock::now();
  auto results = store_.deliver(deliveries, settings_.max_storage_bytes);
  if (settings_.metrics) {
    settings_.metrics->observe(metric::kCommitBatchMessages, static_cast<double>(batch.size()));
    settings_.metrics->observe(metric::kCommitDuration,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  if (!results) {
    failed("store", results.error());
    for (Pending& p : batch) {
      for (const Delivery::To& to : p.delivery.to) {
        SmtpPeer peer{p.delivery.remote_ip, p.delivery.tls};
        record(outcomeEntry(peer, p.delivery.envelope_from, to.envelope_to, to.mailbox_id,
                            static_cast<std::int64_t>(p.delivery.raw->size()), kStoreUnavailable, "data"));
      }
      p.done(kStoreUnavailable);
    }
    return;
  }
  log_.recovered("store");
  std::vector<std::string> received;  // mailboxes that got messages
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!(*results)[i].stored) continue;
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
    const SmtpAnswer answer = answerTo(r.refusal);
    SmtpReply reply{answer.code, answer.reply()};
    if (r.stored) {
      count(metric::kMessagesStored, {}, static_cast<double>(d.to.size()));
      count(metric::kMessagesStoredBytes, {}, static_cast<double>(d.raw->size() * d.to.size()));
      reply = {250, "2.0.0 message stored"};
      if (r.message_ids.size() == 1) reply.text += " as " + r.message_ids[0];
    }
    for (std::size_t k = 0; k < d.to.size(); ++k) {
      EmailLogEntry e = outcomeEntry({d.remote_ip, d.tls}, d.envelope_from, d.to[k].envelope_to, d.to[k].mailbox_id,
                                     static_cast<std::int64_t>(d.raw->size()), reply, "data");
      if (r.stored) e.message_id = r.message_ids[k];
      outcome(e);
    }
    batch[i].done(reply);
  }
}

void Writer::expire() {
  const Expiry rules{settings_.message_retention > 0 ? nowMicros() - settings_.message_retention : 0,
                     settings_.mailbox_max_messages};
  for (auto it = expiring_.begin(); it != expiring_.end();) {
    auto deleted = store_.expireMessages(*it, rules, settings_.expiry_batch);
    if (deleted) {
      count(metric::kMessagesExpired, {}, static_cast<double>(*deleted));
      log_.recovered("retention");
    }
    if (!deleted && deleted.error().kind() != ErrorKind::kNotFound) {
      // Tried again at the next sweep.
      failed("retention", deleted.error());
      it = expiring_.erase(it);
    } else if (deleted && *deleted >= settings_.expiry_batch) {
      ++it;
    } else {
      it = expiring_.erase(it);
    }
  }
}

void Writer::reap() {
  auto reaped = store_.reapNamespaces(settings_.expiry_batch);
  if (!reaped) {
    // Tried again at the next sweep; a database that is away is the
    // store's own line to write.
    if (reaped.error().kind() != ErrorKind::kUnavailable) failed("namespaces", reaped.error());
    reaping_ = false;
    return;
  }
  log_.recovered("namespaces");
  count(kNamespaceRowsReaped, {}, static_cast<double>(reaped->deleted));
  // Requests held on an ended namespace end now: on this instance when
  // one ended by its time or through another, on the others at their own
  // sweep. Once per sweep: each wake-up costs every held request a look.
  if (!reap_woke_ && (reaped->deleted > 0 || reaped->waiting > 0)) {
    reap_woke_ = true;
    if (settings_.arrivals) settings_.arrivals->wakeAll();
  }
  reaping_ = reaped->deleted >= settings_.expiry_batch;
}

void Writer::run() {
  using Clock = std::chrono::steady_clock;
  auto nextPrune = Clock::now();
  auto nextExpiry = Clock::now();
  auto nextReap = Clock::now() + settings_.expiry_interval;
  for (;;) {
    if (retains() && Clock::now() >= nextExpiry) {
      // Every mailbox with messages, so that age catches up with all of
      // them, and with those another instance delivered to.
      if (auto boxes = store_.listMailboxes(MailboxFilter{})) {
        for (const Mailbox& m : *boxes) {
          if (m.message_count > 0) expiring_.insert(asciiLower(m.id));
        }
      } else {
        log_.failure("retention", boxes.error().text());
      }
      nextExpiry = Clock::now() + settings_.expiry_interval;
    }
    std::vector<Pending> batch;
    std::vector<AuditEntry> audit;
    std::vector<EmailLogEntry> email;
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      const auto until = std::min(retains() ? std::min(nextPrune, nextExpiry) : nextPrune, nextReap);
      wake_.wait_until(lock, until, [&] {
        return stopping_ || !queue_.empty() || !audit_.empty() || !email_.empty() || !expiring_.empty() ||
               reap_asked_ || reaping_;
      });
      if (Clock::now() >= nextReap) {
        reap_asked_ = true;
        nextReap = Clock::now() + settings_.expiry_interval;
      }
      if (reap_asked_ && !reaping_) {
        reaping_ = true;
        reap_woke_ = false;
      }
      reap_asked_ = false;
      std::int64_t bytes = 0;
      while (!queue_.empty() && batch.size() < settings_.max_batch &&
             (batch.empty() || bytes + static_cast<std::int64_t>(queue_.front().delivery.raw->size()) <=
                                   settings_.max_batch_bytes)) {
        bytes += static_cast<std::int64_t>(queue_.front().delivery.raw->size());
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      audit.swap(audit_);
      email.swap(email_);
      stop = stopping_ && queue_.empty();
    }
    if (!batch.empty()) commit(batch);
    if (!expiring_.empty() && !stop) expire();
    if (reaping_ && !stop) reap();
    if (!audit.empty()) {
      if (Error e = store_.appendAudit(audit)) {
        failed("audit log", e);
      } else {
        log_.recovered("audit log");
      }
    }
    if (!email.empty()) {
      if (Error e = store_.appendEmailLog(email)) {
        failed("email log", e);
      } else {
        log_.recovered("email log");
      }
    }
    if (Clock::now() >= nextPrune) {
      const Micros oldest = nowMicros() - settings_.log_retention_days * kMicrosPerDay;
      if (Error e = store_.pruneLogs(oldest, settings_.log_max_entries)) {
        // Pruning loses nothing by waiting for the next minute; a database
        // that is away (or not reached yet, at every start that waits for
        // it) is the store's own line to write.
        if (e.kind() != ErrorKind::kUnavailable) log_.failure("pruning logs", e.text());
      } else {
        log_.recovered("pruning logs");
      }
      nextPrune = Clock::now() + std::chrono::minutes(1);
    }
    if (stop) {
      std::lock_guard lock(mu_);
      if (audit_.empty() && email_.empty()) return;
    }
  }
}

}  // namespace yav::server
