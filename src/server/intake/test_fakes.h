#pragma once
/// The intake's tests' fakes: a store whose calls that SMTP and the writer
/// make are scripted and recorded (the rest fail), and a log that keeps its
/// lines. Both may be waited for.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "server/store/store.h"
#include "support/captured_log.h"

namespace yav::server::test {

/// How long a held call waits at most, so that a test whose code under
/// test waits where it should not fails instead of hanging.
inline constexpr std::chrono::seconds kHoldBound{30};

class FakeStore : public Store {
 public:
  struct ExpireCall {
    std::string mailbox_id;
    Expiry rules;
    std::int64_t limit = 0;
  };

  // ---- The script; set under mu (or before the writer starts).
  std::mutex mu;
  /// While true, deliver() waits in it (and says so through `delivering`).
  bool hold_deliveries = false;
  /// The failures of the next calls, one each, taken in order; none: the
  /// call works.
  std::deque<Error> deliver_failures, audit_failures, email_failures, recipient_failures;
  /// A mailbox ID -> why deliveries to it are refused.
  std::map<std::string, Refusal> refusals;
  /// Addresses (lower case) -> what RCPT finds; others are unknown.
  std::map<std::string, Recipient> recipients;
  std::int64_t room = 1 << 30;  ///< what storageRoom() answers
  /// What listMailboxes() answers.
  std::vector<Mailbox> mailboxes;
  /// The numbers expireMessages() answers, in turn; then 0.
  std::deque<std::int64_t> expired;
  /// What reapNamespaces() answers, in turn; then nothing deleted or
  /// waiting.
  std::deque<Reaped> reaped;
  /// findRecipient() waits while this is true.
  bool hold_recipients = false;
  /// A mailbox ID -> its fault plan, whose uses takeFault() takes as the
  /// engines do (the first step with uses left, when it is at the stage).
  std::map<std::string, std::vector<FaultStep>> plans;
  std::deque<Error> fault_failures;

  // ---- The record, under mu.
  std::vector<std::vector<Delivery>> batches;
  bool delivering = false;  ///< a deliver() call is waiting in hold_deliveries
  std::vector<AuditEntry> audit;
  std::vector<EmailLogEntry> email;
  std::vector<ExpireCall> expire_calls;
  std::vector<std::int64_t> reap_calls;  ///< the limit of each
  int audit_calls = 0, mailbox_lists = 0, recipient_lookups = 0;
  std::vector<std::string> fault_takes;  ///< "MAILBOX STAGE" of each takeFault()

  /// Waits (bounded) until `done` holds, re-checked after every call.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv_.wait_for(lock, kHoldBound, done);
  }
  /// What `f` reads of the record, read under the lock.
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mu);
    return f();
  }
  /// Waits (bounded) until the email log holds `n` entries; each as "TO
  /// OUTCOME CODE STAGE MAILBOX".
  std::vector<std::string> waitEmail(std::size_t n) {
    std::unique_lock lock(mu);
    cv_.wait_for(lock, kHoldBound, [&] { return email.size() >= n; });
    std::vector<std::string> out;
    for (const EmailLogEntry& e : email) {
      out.push_back(e.envelope_to + " " + e.outcome + " " + std::to_string(e.smtp_code) + " " + e.stage + " " +
                    e.mailbox_id);
    }
    return out;
  }
  /// Changes the script and wakes the calls that wait for it.
  void change(const std::function<void()>& edit) {
    {
      std::lock_guard lock(mu);
      edit();
    }
    cv_.notify_all();
  }

  Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch, std::int64_t) override {
    std::unique_lock lock(mu);
    batches.push_back(batch);
    delivering = true;
    cv_.notify_all();
    cv_.wait_for(lock, kHoldBound, [&] { return !hold_deliveries; });
    delivering = false;
    if (Error e = take(deliver_failures)) return e;
    std::vector<DeliveryResult> results;
    for (const Delivery& d : batch) {
      DeliveryResult r;
      for (const Delivery::To& to : d.to) {
        if (auto it = refusals.find(to.mailbox_id); it != refusals.end()) r.refusal = it->second;
      }
      r.stored = r.refusal == Refusal::kNone;
      for (std::size_t k = 0; r.stored && k < d.to.size(); ++k) {
        r.message_ids.push_back("msg-" + std::to_string(++stored_));
      }
      results.push_back(std::move(r));
    }
    return results;
  }
  Error appendAudit(const std::vector<AuditEntry>& entries) override {
    return record(audit_failures, entries, audit, &audit_calls);
  }
  Error appendEmailLog(const std::vector<EmailLogEntry>& entries) override {
    return record(email_failures, entries, email, nullptr);
  }
  Error pruneLogs(Micros, std::int64_t) override { return {}; }
  Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                        std::int64_t limit) override {
    std::lock_guard lock(mu);
    expire_calls.push_back({mailbox_id, rules, limit});
    cv_.notify_all();
    std::int64_t n = 0;
    if (!expired.empty()) {
      n = expired.front();
      expired.pop_front();
    }
    return n;
  }
  Expected<std::vector<Mailbox>> listMailboxes(const MailboxFilter&) override {
    std::lock_guard lock(mu);
    ++mailbox_lists;
    cv_.notify_all();
    return mailboxes;
  }
  Expected<std::optional<Recipient>> findRecipient(const std::string& address) override {
    std::unique_lock lock(mu);
    ++recipient_lookups;
    cv_.notify_all();
    cv_.wait_for(lock, kHoldBound, [&] { return !hold_recipients; });
    if (Error e = take(recipient_failures)) return e;
    auto it = recipients.find(asciiLower(address));
    if (it == recipients.end()) return std::optional<Recipient>();
    return std::optional<Recipient>(it->second);
  }
  Expected<std::optional<TakenFault>> takeFault(const std::string& mailbox_id, const std::string& stage) override {
    std::lock_guard lock(mu);
    fault_takes.push_back(mailbox_id + " " + stage);
    cv_.notify_all();
    if (Error e = take(fault_failures)) return e;
    std::vector<FaultStep>& plan = plans[mailbox_id];
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].remaining <= 0) continue;
      if (plan[i].at != stage) break;
      --plan[i].remaining;
      return std::optional<TakenFault>(TakenFault{plan[i], static_cast<int>(i + 1), static_cast<int>(plan.size())});
    }
    return std::optional<TakenFault>();
  }
  Expected<std::int64_t> storageRoom(std::int64_t) override {
    std::lock_guard lock(mu);
    return room;
  }

  // ---- Not used by the intake.
  Error ping() override { return unused(); }
  Expected<Token> addToken(const std::string&, const std::string&) override { return unused(); }
  Expected<std::vector<Token>> listTokens() override { return unused(); }
  Expected<std::optional<Token>> findToken(const std::string&) override { return unused(); }
  Error revokeToken(const std::string&) override { return unused(); }
  Expected<std::vector<Domain>> listDomains() override { return unused(); }
  Expected<Domain> createDomain(const std::string&) override { return unused(); }
  Expected<Domain> findDomain(const std::string&) override { return unused(); }
  Expected<Domain> updateDomain(const std::string&, const std::optional<std::string>&, std::optional<bool>) override {
    return unused();
  }
  Error deleteDomain(const std::string&, bool) override { return unused(); }
  Expected<Mailbox> createMailbox(const std::string&, const std::string&, const std::string&, std::int64_t,
                                  const std::string&) override {
    return unused();
  }
  Expected<NewNamespace> createNamespace(const std::string&, std::optional<Micros>, std::optional<std::int64_t>,
                                         const std::string&) override {
    return unused();
  }
  Expected<std::vector<Namespace>> listNamespaces() override { return unused(); }
  Expected<Namespace> findNamespace(const std::string&) override { return unused(); }
  Expected<Namespace> updateNamespace(const std::string&, const std::optional<std::string>&, std::optional<Micros>,
                                      std::optional<std::int64_t>) override {
    return unused();
  }
  Error endNamespace(const std::string&) override { return unused(); }
  Expected<Token> addNamespaceToken(const std::string&, const std::string&, const std::string&) override {
    return unused();
  }
  Expected<std::vector<Token>> listNamespaceTokens(const std::string&) override { return unused(); }
  Error revokeNamespaceToken(const std::string&, const std::string&) override { return unused(); }
  Expected<Reaped> reapNamespaces(std::int64_t limit) override {
    std::lock_guard lock(mu);
    reap_calls.push_back(limit);
    cv_.notify_all();
    if (reaped.empty()) return Reaped{};
    const Reaped r = reaped.front();
    reaped.pop_front();
    return r;
  }
  Expected<Mailbox> findMailbox(const std::string&) override { return unused(); }
  Expected<Mailbox> updateMailbox(const std::string&, const std::optional<std::string>&,
                                  const std::optional<std::string>&, std::optional<bool>,
                                  std::optional<std::int64_t>) override {
    return unused();
  }
  Error deleteMailbox(const std::string&) override { return unused(); }
  Expected<Page<Message>> listMessages(const std::string&, const MessageFilter&) override { return unused(); }
  Expected<Message> findMessage(const std::string&, const std::string&) override { return unused(); }
  Expected<std::string> rawMessage(const std::string&, const std::string&) override { return unused(); }
  Expected<Message> markRead(const std::string&, const std::string&, bool) override { return unused(); }
  Error deleteMessage(const std::string&, const std::string&) override { return unused(); }
  Expected<std::int64_t> purgeMailbox(const std::string&) override { return unused(); }
  Expected<std::int64_t> usedBytes() override { return unused(); }
  Expected<Page<AuditEntry>> listAudit(const LogFilter&) override { return unused(); }
  Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter&) override { return unused(); }
  Expected<Overview> overview(Micros) override { return unused(); }

 private:
  static Error unused() { return Error("not used by the intake"); }
  static Error take(std::deque<Error>& failures) {
    if (failures.empty()) return {};
    Error e = failures.front();
    failures.pop_front();
    return e;
  }
  template <class Entry>
  Error record(std::deque<Error>& failures, const std::vector<Entry>& entries, std::vector<Entry>& into, int* calls) {
    std::lock_guard lock(mu);
    if (calls) ++*calls;
    cv_.notify_all();
    if (Error e = take(failures)) return e;
    into.insert(into.end(), entries.begin(), entries.end());
    return {};
  }

  std::condition_variable cv_;
  int stored_ = 0;
};

using yav::test::CapturedLog;

}  // namespace yav::server::test
