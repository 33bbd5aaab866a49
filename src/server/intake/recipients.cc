#include "server/intake/recipients.h"

#include <boost/asio/post.hpp>

#include "base/ascii.h"

namespace yav::server {
namespace {

/// The store's one answer to a refusal, as RCPT replies it to `to`.
SmtpReply refusalReply(Refusal refusal, const std::string& to) {
  const SmtpAnswer a = answerTo(refusal);
  return {a.code, a.reply(to)};
}

}  // namespace

Recipients::Recipients(Store& store, Writer& writer, RecipientSettings settings, Log& log)
    : store_(store), writer_(writer), settings_(std::move(settings)), log_(log), lookups_(settings_.threads) {}

Recipients::~Recipients() {
  lookups_.stop();
  lookups_.join();
}

Expected<SmtpReply> Recipients::decide(const std::string& to, std::int64_t declared_size, std::string& mailbox_id) {
  // RFC 5321 (4.5.1): mail to <postmaster> without a domain goes to the
  // mailbox the operator named for it.
  const bool postmaster = !settings_.postmaster.empty() && asciiLower(to) == "postmaster";
  auto found = store_.findRecipient(postmaster ? settings_.postmaster : to);
  if (!found) return found.error();
  if (!*found || !(*found)->accepts) return SmtpReply{550, "5.1.1 <" + to + ">: no such mailbox here"};
  const Recipient& r = **found;
  mailbox_id = r.mailbox_id;
  if (r.used_bytes + declared_size > r.quota_bytes || r.used_bytes >= r.quota_bytes) {
    return refusalReply(Refusal::kQuota, to);
  }
  // The mailbox's namespace with a quota of its own: as for the mailbox's.
  if (r.namespace_room && (*r.namespace_room <= 0 || declared_size > *r.namespace_room)) {
    return refusalReply(Refusal::kNamespaceQuota, to);
  }
  auto room = store_.storageRoom(settings_.max_storage_bytes);
  if (!room) return room.error();
  if (declared_size > *room || *room <= 0) return refusalReply(Refusal::kStorage, to);
  return SmtpReply{250, "2.1.5 recipient ok"};
}

void Recipients::checkRecipient(const SmtpPeer& peer, const std::string& from, const std::string& to,
                                std::int64_t declared_size, RecipientDone done) {
  boost::asio::post(lookups_, [this, peer, from, to, declared_size, done = std::move(done)] {
    std::string mailbox_id;
    // The session waits for an answer: it always gets one.
    Expected<SmtpReply> decided = [&]() -> Expected<SmtpReply> {
      try {
        return decide(to, declared_size, mailbox_id);
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }();
    SmtpReply reply = kStoreUnavailable;
    if (decided) {
      log_.recovered("store");
      reply = std::move(*decided);
    } else {
      log_.failure("store", decided.error().text());
    }
    if (reply.code != 250) {
      writer_.record(outcomeEntry(peer, from, to, mailbox_id, declared_size, reply, "rcpt"));
      mailbox_id.clear();
    }
    done(std::move(reply), std::move(mailbox_id));
  });
}

void Recipients::deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
                         std::function<void(SmtpReply)> done) {
  Delivery d;
  d.envelope_from = envelope.from;
  for (const auto& [address, mailbox] : envelope.to) d.to.push_back({mailbox, address});
  d.raw = std::move(raw);
  d.received_at = nowMicros();
  d.remote_ip = peer.remote_ip;
  d.tls = peer.tls;
  writer_.deliver(std::move(d), std::move(done));
}

void Recipients::refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size,
                         const SmtpReply& reply) {
  for (const auto& [address, mailbox] : envelope.to) {
    writer_.record(outcomeEntry(peer, envelope.from, address, mailbox, size, reply, "data"));
  }
}

}  // namespace yav::server
