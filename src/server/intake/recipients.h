#pragma once
/// What the service's SMTP side decides: whether a recipient is taken at
/// RCPT (unknown, disabled, its mailbox or namespace full, no room left), and what becomes of a
/// message (complete ones go to the Writer; those refused during DATA are
/// recorded). Recipients are looked up in the store on threads of their
/// own: never on the event loop's, which go on serving every other session
/// while the database is slow or away, and never on the API's workers,
/// which a hung database would otherwise fill with RCPTs that /healthz
/// and every API call then wait behind.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <string>

#include "server/common/log.h"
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
  void deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
               std::function<void(SmtpReply)> done) override;
  void refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size, const SmtpReply& reply) override;

 private:
  /// The answer for one recipient, or the store's failure; sets
  /// `mailbox_id` when there is a mailbox.
  Expected<SmtpReply> decide(const std::string& to, std::int64_t declared_size, std::string& mailbox_id);

  Store& store_;
  Writer& writer_;
  const RecipientSettings settings_;
  Log& log_;
  boost::asio::thread_pool lookups_;  // last: stopped before the rest goes
};

}  // namespace yav::server
