#include "server/intake/recipients.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "base/ascii.h"

namespace yav::server {
namespace {

/// The store's one answer to a refusal, as RCPT replies it to `to`.
SmtpReply refusalReply(Refusal refusal, const std::string& to) {
  const SmtpAnswer a = answerTo(refusal);
  return {a.code, a.reply(to)};
}

/// What the session does for one use of a step: its reply, its delay
/// before the normal answer, or a close (at once, or after some bytes of
/// the message under a 354).
SmtpReply faultReply(const FaultStep& step) {
  SmtpReply r{354, ""};
  if (step.reply != 0) {
    r = {step.reply, step.text};
  } else if (step.disconnect) {
    r = {0, ""};
    r.disconnect = true;
  } else if (step.disconnect_after_bytes >= 0) {
    r.disconnect_after_bytes = step.disconnect_after_bytes;
  } else {
    r.delay = std::chrono::milliseconds(step.delay_ms);
  }
  return r;
}

/// The email log's reason for an injected answer: where in the plan it
/// came from, and what it was.
std::string faultReason(const TakenFault& f) {
  std::string why = "fault plan: step " + std::to_string(f.position) + " of " + std::to_string(f.steps);
  if (f.step.reply != 0) return why + ": " + f.step.text;
  if (f.step.disconnect) return why + ": closed without a reply";
  return why + ": closed after " + std::to_string(f.step.disconnect_after_bytes) + " bytes of the message";
}

/// One recipient's injected outcome. A connection closed without a reply
/// has no code (0) and is deferred: the sender tries again.
EmailLogEntry faultEntry(const SmtpPeer& peer, const std::string& from, const std::string& to,
                         const std::string& mailbox_id, std::int64_t size, const TakenFault& fault,
                         const SmtpReply& reply, const char* stage) {
  const bool closed = reply.disconnect || reply.disconnect_after_bytes >= 0;
  EmailLogEntry e = outcomeEntry(peer, from, to, mailbox_id, size, closed ? SmtpReply{0, ""} : reply, stage);
  if (closed) e.outcome = "deferred";
  e.reason = faultReason(fault);
  return e;
}

}  // namespace

Recipients::Recipients(Store& store, Writer& writer, RecipientSettings settings, Log& log)
    : store_(store), writer_(writer), settings_(std::move(settings)), log_(log), lookups_(settings_.threads) {}

Recipients::~Recipients() {
  lookups_.stop();
  lookups_.join();
}

void Recipients::injected(const FaultStep& step) {
  if (!settings_.metrics) return;
  const char* kind = step.reply != 0 ? "reply" : step.delay_ms > 0 ? "delay" : "disconnect";
  settings_.metrics->add(metric::kSmtpFaultsInjected, {{"kind", kind}});
}

Expected<Recipients::Verdict> Recipients::decide(const std::string& to, std::int64_t declared_size) {
  // RFC 5321 (4.5.1): mail to <postmaster> without a domain goes to the
  // mailbox the operator named for it.
  const bool postmaster = !settings_.postmaster.empty() && asciiLower(to) == "postmaster";
  auto found = store_.findRecipient(postmaster ? settings_.postmaster : to);
  if (!found) return found.error();
  Verdict v;
  if (!*found || !(*found)->accepts) {
    v.reply = {550, "5.1.1 <" + to + ">: no such mailbox here"};
    return v;
  }
  const Recipient& r = **found;
  v.mailbox_id = r.mailbox_id;
  v.faults = r.faults;
  std::chrono::milliseconds delay{0};
  // Only a mailbox with a plan asks the store for a use: mail to all
  // others goes on as if plans did not exist.
  if (r.faults) {
    auto taken = store_.takeFault(r.mailbox_id, "rcpt");
    if (!taken) return taken.error();
    if (*taken) {
      injected((*taken)->step);
      SmtpReply played = faultReply((*taken)->step);
      if (played.delay.count() == 0) {
        v.reply = std::move(played);
        v.fault = std::move(*taken);
        return v;
      }
      delay = played.delay;
    }
  }
  auto normal = answer(r, to, declared_size);
  if (!normal) return normal.error();
  v.reply = std::move(*normal);
  v.reply.delay = delay;
  return v;
}

Expected<SmtpReply> Recipients::answer(const Recipient& r, const std::string& to, std::int64_t declared_size) {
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
    // The session waits for an answer: it always gets one.
    Expected<Verdict> decided = [&]() -> Expected<Verdict> {
      try {
        return decide(to, declared_size);
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }();
    Verdict v;
    v.reply = kStoreUnavailable;
    if (decided) {
      log_.recovered("store");
      v = std::move(*decided);
    } else {
      log_.failure("store", decided.error().text());
    }
    if (v.reply.code != 250) {
      writer_.record(v.fault ? faultEntry(peer, from, to, v.mailbox_id, declared_size, *v.fault, v.reply, "rcpt")
                             : outcomeEntry(peer, from, to, v.mailbox_id, declared_size, v.reply, "rcpt"));
      v.mailbox_id.clear();
      v.faults = false;
    }
    done(std::move(v.reply), std::move(v.mailbox_id), v.faults);
  });
}

Expected<std::optional<TakenFault>> Recipients::takeFirst(const std::vector<std::string>& mailboxes,
                                                          const char* stage) {
  Expected<std::optional<TakenFault>> taken = std::optional<TakenFault>();
  try {
    for (const std::string& id : mailboxes) {
      taken = store_.takeFault(id, stage);
      if (!taken || *taken) break;
    }
  } catch (const std::exception& e) {
    taken = Error(e.what());
  }
  if (taken) {
    log_.recovered("store");
  } else {
    log_.failure("store", taken.error().text());
  }
  return taken;
}

void Recipients::recordFault(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size,
                             const TakenFault& fault, const SmtpReply& reply) {
  for (const auto& [address, mailbox] : envelope.to) {
    writer_.record(faultEntry(peer, envelope.from, address, mailbox, size, fault, reply, "data"));
  }
}

void Recipients::beforeData(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::function<void(SmtpReply)> done) {
  boost::asio::post(lookups_, [this, peer, envelope, done = std::move(done)] {
    auto taken = takeFirst(envelope.faulted, "data");
    if (!taken) {
      // As when the database fails at RCPT: deferred, never injected.
      refused(peer, envelope, 0, kStoreUnavailable);
      done(kStoreUnavailable);
      return;
    }
    if (!*taken) {
      done(SmtpReply{354, ""});
      return;
    }
    injected((*taken)->step);
    SmtpReply reply = faultReply((*taken)->step);
    // A delay ends in the normal answer, which has an entry of its own.
    if (reply.delay.count() == 0) recordFault(peer, envelope, 0, **taken, reply);
    done(std::move(reply));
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
  if (envelope.faulted.empty()) {
    writer_.deliver(std::move(d), std::move(done));
    return;
  }
  boost::asio::post(lookups_, [this, peer, envelope, d = std::move(d), done = std::move(done)]() mutable {
    const auto size = static_cast<std::int64_t>(d.raw->size());
    auto taken = takeFirst(envelope.faulted, "end");
    if (!taken) {
      refused(peer, envelope, size, kStoreUnavailable);
      done(kStoreUnavailable);
      return;
    }
    if (!*taken) {
      writer_.deliver(std::move(d), std::move(done));
      return;
    }
    injected((*taken)->step);
    SmtpReply reply = faultReply((*taken)->step);
    if (reply.delay.count() == 0) {
      recordFault(peer, envelope, size, **taken, reply);
      done(std::move(reply));
      return;
    }
    // The normal handling, after the delay: stored, then answered. The
    // wait is a timer, never a thread of the look-ups held.
    auto timer = std::make_shared<boost::asio::steady_timer>(lookups_, reply.delay);
    timer->async_wait([this, timer, d = std::move(d), done = std::move(done)](const boost::system::error_code&) mutable {
      writer_.deliver(std::move(d), std::move(done));
    });
  });
}

void Recipients::refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size,
                         const SmtpReply& reply) {
  for (const auto& [address, mailbox] : envelope.to) {
    writer_.record(outcomeEntry(peer, envelope.from, address, mailbox, size, reply, "data"));
  }
}

}  // namespace yav::server
