#pragma once
/// What the service's SMTP side decides: whether a recipient is taken at
/// RCPT (unknown, disabled, its mailbox or namespace full, no room left),
/// and what becomes of a message (complete ones go to the Writer; those
/// refused during DATA are recorded). A mailbox's fault plan answers in
/// their place at the stage each step names: a use is taken from the store
/// at RCPT, at DATA and at the end of the data, only for mailboxes that have
/// a plan, once per transaction and stage (for the first recipient, in
/// order, whose plan gives one). Recipients are looked up in the store on threads of their
/// own: never on the event loop's, which go on serving every other session
/// while the database is slow or away, and never on the API's workers,
/// which a hung database would otherwise fill with RCPTs that /healthz
/// and every API call then wait behind.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/common/log.h"
#include "server/common/metrics.h"
#include "server/intake/writer.h"
#include "server/smtp/smtp_server.h"
#include "server/store/store.h"

namespace yav::server {

struct RecipientSettings {
  /// The installation's storage cap, as the Writer has it.
  std::int64_t max_storage_bytes = 10737418240;
  /// The mailbox address that receives mail for <postmaster> (no domain);
  /// "" refuses it, as it does an unknown mailbox.
  std::string postmaster;
  /// Threads that look recipients up.
  unsigned threads = 2;
  /// Where injected faults are counted; may be null.
  Metrics* metrics = nullptr;
};

class Recipients : public SmtpBackend {
 public:
  /// Refusals and messages go to `writer`.
  Recipients(Store& store, Writer& writer, RecipientSettings settings, Log& log);
  /// Waits for the look-ups under way; those not begun are dropped (their
  /// sessions are gone by then).
  ~Recipients() override;
  Recipients(const Recipients&) = delete;
  Recipients& operator=(const Recipients&) = delete;

  void checkRecipient(const SmtpPeer& peer, const std::string& from, const std::string& to, std::int64_t declared_size,
                      RecipientDone done) override;
  void beforeData(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::function<void(SmtpReply)> done) override;
  void deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
               std::function<void(SmtpReply)> done) override;
  void refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size, const SmtpReply& reply) override;

 private:
  /// One recipient's answer.
  struct Verdict {
    SmtpReply reply;
    std::string mailbox_id;  ///< when there is a mailbox
    bool faults = false;     ///< that mailbox has a fault plan
    /// The use of the plan that made the answer, if one did.
    std::optional<TakenFault> fault;
  };
  /// The answer for one recipient, or the store's failure.
  Expected<Verdict> decide(const std::string& to, std::int64_t declared_size);
  /// What the mailbox's own state answers: its quota, its namespace's, the
  /// room left.
  Expected<SmtpReply> answer(const Recipient& r, const std::string& to, std::int64_t declared_size);
  /// A use of the plan of the first of `mailboxes` that gives one at
  /// `stage`, or the store's failure (logged, answered as any).
  Expected<std::optional<TakenFault>> takeFirst(const std::vector<std::string>& mailboxes, const char* stage);
  /// An injected answer for every recipient of a transaction, in the email
  /// log.
  void recordFault(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size, const TakenFault& fault,
                   const SmtpReply& reply);
  /// Counts an injected answer by kind.
  void injected(const FaultStep& step);

  Store& store_;
  Writer& writer_;
  const RecipientSettings settings_;
  Log& log_;
  boost::asio::thread_pool lookups_;  // last: stopped before the rest goes
};

}  // namespace yav::server
