#pragma once
/// SMTP intake (RFC 5321) on Asio: the protocol, its limits and its replies.
/// What happens to a recipient or a message is the backend's business.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/common/log.h"

namespace yav::server {

/// One reply: a three-digit code and its text, which starts with the
/// enhanced status code ("5.1.1 mailbox unavailable"). A backend may also
/// ask for it to come late or not at all, as a slow or failing server's
/// would (a fault plan's answers).
struct SmtpReply {
  int code = 250;
  std::string text;
  /// The session waits this long before it sends the reply (its own
  /// time-outs keep running, as for any slow answer).
  std::chrono::milliseconds delay{0};
  /// The session closes the connection instead of sending the reply.
  bool disconnect = false;
  /// On a 354 to DATA: the session reads this many bytes of the message
  /// (or up to its end, if that comes first), then closes the connection;
  /// nothing is delivered. -1 for none.
  std::int64_t disconnect_after_bytes = -1;
};

/// What the backend knows of the session a call comes from.
struct SmtpPeer {
  std::string remote_ip;
  bool tls = false;
};

struct SmtpEnvelope {
  std::string from;  ///< the reverse path as the sender gave it, "" for <>
  /// The accepted recipients, as given, each with the mailbox ID the
  /// backend returned for it.
  std::vector<std::pair<std::string, std::string>> to;
  /// The mailbox IDs among them that have a fault plan, in recipient order;
  /// empty for almost all mail.
  std::vector<std::string> faulted;
};

class SmtpBackend {
 public:
  virtual ~SmtpBackend() = default;
  /// The answer to one RCPT TO: a reply of 250 accepts the recipient for
  /// the mailbox `mailbox_id` (`faults`: that mailbox has a fault plan);
  /// any other reply is sent to the client as it is.
  using RecipientDone = std::function<void(SmtpReply reply, std::string mailbox_id, bool faults)>;
  /// Decides on one RCPT TO and calls `done` exactly once, from any thread.
  /// `declared_size` is MAIL FROM's SIZE, 0 when none was given. The session
  /// reads and handles nothing more until it is answered, so the decision
  /// may take a database round trip, on a thread of the backend's: never on
  /// the calling thread, which serves other sessions.
  virtual void checkRecipient(const SmtpPeer& peer, const std::string& from, const std::string& to,
                              std::int64_t declared_size, RecipientDone done) = 0;
  /// Called at DATA only when some recipient has a fault plan (otherwise
  /// the session answers 354 itself). `done` is called exactly once, from
  /// any thread: a 354 lets the message follow (the session's own text is
  /// sent, after its delay; with disconnect_after_bytes the message is cut
  /// there); any other reply is sent instead and ends the transaction.
  virtual void beforeData(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::function<void(SmtpReply)> done) {
    (void)peer;
    (void)envelope;
    done(SmtpReply{354, ""});
  }
  /// Stores a complete message (exactly the bytes after dot-unstuffing) for
  /// the envelope's recipients. `done` is called exactly once, from any
  /// thread, with the reply to DATA: 250 only once the message is durable
  /// (or a reply that disconnects: nothing is sent).
  virtual void deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
                       std::function<void(SmtpReply)> done) = 0;
  /// A message that was refused while DATA was being received (too large):
  /// recorded for each recipient; `size` counts the bytes received.
  virtual void refused(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::int64_t size,
                       const SmtpReply& reply) = 0;
};

struct SmtpLimits {
  std::int64_t max_message_bytes = 10 * 1024 * 1024;  ///< the SIZE advertised and enforced
  std::size_t max_line_bytes = 1000;  ///< command lines (RFC 5321's 512 is raised for long addresses)
  std::size_t max_recipients = 100;
  std::chrono::seconds idle_timeout{300};
  /// At this many, a new connection takes the place of the session that has
  /// waited longest, and at least `stressed_idle_timeout`, for a command or
  /// for its TLS handshake (a session in DATA, waiting for its delivery or
  /// in the middle of a command never is); when none has, the newcomer gets
  /// 421 4.7.0.
  std::size_t max_connections = 1000;
  /// Refused with 421 4.7.0 beyond it, never made room for: one client
  /// cannot keep the others out.
  std::size_t max_connections_per_ip = 100;
  /// The idle time-out while the connection limit is reached: a session
  /// that has waited this long is closed (with 421 4.4.2, or mid-handshake
  /// without a word) as soon as a newcomer needs its place. Real clients
  /// answer within round trips; it is stalled ones that wait this long.
  std::chrono::seconds stressed_idle_timeout{10};
  std::size_t max_errors = 10;  ///< bad commands before the session is closed
  /// Recipients the backend refused (unknown, full, or a 4xx while the
  /// database fails) before the session is closed: each costs a look-up and
  /// a row of the email log, whose bounded length a sender guessing
  /// addresses would otherwise fill with its guesses. A sender with a stale
  /// list meets a few; twenty, as established mail servers allow, is far
  /// past what honest mail needs.
  std::size_t max_refused_recipients = 20;
  /// Commands that move no mail forward (NOOP, RSET, HELP, VRFY, EXPN, a
  /// second HELO or EHLO, STARTTLS where none is offered), counted since the
  /// last message accepted: a transaction needs one or two, so a hundred, as
  /// established mail servers allow, only cuts a session that keeps a
  /// connection busy without sending mail.
  std::size_t max_junk_commands = 100;
  /// RCPTs past max_recipients (answered 452, to be sent again in a later
  /// transaction) before the session is closed. A client may pipeline more
  /// recipients than we take, so they are not junk, but they are not
  /// endless either.
  std::size_t max_recipient_overshoot = 1000;
  /// Bytes of DATA all sessions together may hold in memory, from the first
  /// byte received until the message is stored; past it, 452 4.3.1.
  std::int64_t max_data_in_flight = 256 * 1024 * 1024;
};

class SmtpServer {
 public:
  /// Binds and listens at once (port 0 picks a free port); throws
  /// boost::system::system_error when that fails. `tls` may be null: then
  /// STARTTLS is not offered. `hostname` is the name in the greeting.
  /// Failed accepts are logged to `log`.
  SmtpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, SmtpBackend& backend,
             SmtpLimits limits, Log& log, std::string hostname, std::shared_ptr<boost::asio::ssl::context> tls);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  /// The address actually bound.
  boost::asio::ip::tcp::endpoint endpoint() const;
  /// Starts accepting on the io_context's threads.
  void start();
  /// Stops accepting new sessions; sessions already open go on.
  void stopAccepting();
  /// Sessions open now.
  std::size_t sessions() const;
  /// Bytes of DATA held now, as taken from `max_data_in_flight`.
  std::int64_t dataInFlight() const;
  /// Sessions ended so far, by how: quit, disconnected, timeout,
  /// too_many_errors, too_many_connections (refused at once), shutdown,
  /// shed (closed while waiting, to make room at the connection limit),
  /// fault_plan (closed by a backend's answer).
  std::vector<std::pair<std::string, std::uint64_t>> endedSessions() const;
  /// Ends every session at once (those in DATA get 421).
  void closeAll();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace yav::server
