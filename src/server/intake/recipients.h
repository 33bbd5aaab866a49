#pragma once
/// What the service's SMTP side decides: whether a recipient is taken at
/// RCPT (unknown, disabled, full, no room left), and what becomes of a
/// message (complete ones go to the Writer; those refused during DATA are
/// recorded). Recipients are looked up in the store on the workers, never
/// on the event loop's threads, which go on serving every other session
/// (and /healthz) while the database is slow or away.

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
};

class Recipients : public SmtpBackend {
 public:
  /// Checks run on `workers`; refusals and messages go to `writer`.
  Recipients(Store& store, Writer& writer, boost::asio::thread_pool& workers, RecipientSettings settings, Log& log);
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
  boost::asio::thread_pool& workers_;
  const RecipientSettings settings_;
  Log& log_;
};

}  // namespace yav::server
