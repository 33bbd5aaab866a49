#include "server/smtp/smtp_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "server/common/connections.h"
#include "server/smtp/smtp_protocol.h"

namespace yav::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

/// One read's worth; also what a pipelining client can get ahead of us by.
constexpr std::size_t kReadChunk = 16 * 1024;
/// How long a closing session may take to hand over its last reply and to
/// drain what the client still sends (so that our reply is not lost to a
/// reset).
constexpr std::chrono::seconds kCloseGrace{2};
/// What a message of undeclared size is given at DATA; it grows from there
/// as far as the budget of DATA in flight allows.
constexpr std::int64_t kInitialDataBytes = 64 * 1024;

const SmtpReply kTooMuchInFlight{452, "4.3.1 Too much mail in transit, try again later"};
/// The backend failed to answer (it threw).
const SmtpReply kTemporaryFailure{451, "4.3.0 Temporary failure, try again later"};

/// How a session ended; the names are in kSessionEndNames.
enum SessionEnd : int {
  kEndQuit,
  kEndDisconnected,
  kEndTimeout,
  kEndTooManyErrors,
  kEndTooManyConnections,
  kEndShutdown,
  kEndShed,
  kEndFaultPlan,
  kSessionEnds
};
constexpr const char* kSessionEndNames[kSessionEnds] = {
    "quit", "disconnected", "timeout", "too_many_errors", "too_many_connections", "shutdown", "shed", "fault_plan"};

/// What the sessions share with the server: settings, the backend, the
/// listening socket and the table of open sessions that enforces the
/// connection limits.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::io_context& io_context, const tcp::endpoint& endpoint, SmtpBackend& smtp_backend,
              SmtpLimits smtp_limits, Log& log, std::string name, std::shared_ptr<asio::ssl::context> tls_context)
      : backend(smtp_backend),
        limits(smtp_limits),
        hostname(std::move(name)),
        tls(std::move(tls_context)),
        listener(io_context, endpoint, log, "smtp"),
        table({limits.max_connections, limits.max_connections_per_ip, limits.stressed_idle_timeout}) {}

  /// Starts a session on a new connection, or refuses it with 421 when a
  /// connection limit is reached.
  void onSocket(tcp::socket socket);
  /// Takes `n` bytes of the budget of DATA in flight; false when that would
  /// exceed it.
  bool reserveData(std::int64_t n) {
    std::int64_t used = data_in_flight.load();
    do {
      if (used + n > limits.max_data_in_flight) return false;
    } while (!data_in_flight.compare_exchange_weak(used, used + n));
    return true;
  }
  void releaseData(std::int64_t n) { data_in_flight -= n; }

  SmtpBackend& backend;
  /// Sessions ended, by how (SmtpServer::endedSessions names them).
  std::array<std::atomic<std::uint64_t>, kSessionEnds> ended{};
  const SmtpLimits limits;
  const std::string hostname;
  const std::shared_ptr<asio::ssl::context> tls;
  Listener listener;
  ConnectionTable table;
  std::atomic<std::int64_t> data_in_flight{0};
};

/// The peer's address as text; IPv4 clients of a dual-stack socket are shown
/// as IPv4.
std::string peerAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

/// One connection: an async chain on its own strand. Commands are handled
/// strictly in order from a bounded input buffer; the replies to a batch of
/// pipelined commands go out in one write, and nothing more is read while a
/// write is pending, so a client that never reads cannot make us buffer.
///
/// For the connection table it waits (and may be shed to make room) while
/// it waits for a command or for its TLS handshake, and is busy from a
/// complete command line until its reply is queued: in DATA, while its
/// message is stored, and while it closes.
class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerState> server, tcp::socket socket, std::string ip)
      : server_(std::move(server)),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(executor_),
        delay_(executor_) {
    peer_.remote_ip = std::move(ip);
  }

  ~Session() override {
    server_->table.release(this);
    server_->releaseData(data_reserved_);
    ++server_->ended[end_];
  }

  const asio::any_io_executor& executor() const { return executor_; }

  void start() {
    if (closing_ || closed_) return;  // closed before it began
    reply(220, server_->hostname + " ESMTP ready");
    flush();
  }

  /// Refuses the connection at once (a connection limit was reached).
  void reject() {
    reply(421, "4.7.0 " + server_->hostname + " Too many connections, try again later");
    end_ = kEndTooManyConnections;
    closing_ = true;
    flush();
  }

  /// Ends the session for a shutdown; a client in the middle of something
  /// is told so with 421.
  void closeNow() {
    closeWith(kEndShutdown, "4.3.2 " + server_->hostname + " Service shutting down, closing connection");
  }

  /// Its place goes to a newcomer: the table chose it while it waited for a
  /// command (told so as an idle time-out is) or for its TLS handshake
  /// (closed, since nothing can be said in clear text then).
  void shed() override {
    asio::post(executor_, [self = shared_from_this()] { self->onShed(); });
  }

 private:
  enum class Mode { kCommand, kData };

  // ---- I/O on the plain socket or, after STARTTLS, the TLS stream.

  tcp::socket& raw() { return tls_ ? tls_->next_layer() : socket_; }

  template <class Handler>
  void readSome(Handler&& handler) {
    auto buffer = asio::buffer(chunk_);
    if (tls_) {
      tls_->async_read_some(buffer, std::forward<Handler>(handler));
    } else {
      socket_.async_read_some(buffer, std::forward<Handler>(handler));
    }
  }

  template <class Handler>
  void writeAll(Handler&& handler) {
    auto buffer = asio::buffer(wbuf_);
    if (tls_) {
      asio::async_write(*tls_, buffer, std::forward<Handler>(handler));
    } else {
      asio::async_write(socket_, buffer, std::forward<Handler>(handler));
    }
  }

  void armTimer(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->onTimer(ec); });
  }

  /// Ends the session with a last 421 (`text`), or at once in the middle of
  /// a TLS handshake.
  void closeWith(int end, const std::string& text) {
    if (closed_ || closing_) return;
    if (handshaking_) {
      closeSocket();
      return;
    }
    end_ = end;
    closing_ = true;
    reply(421, text);
    if (writing_) {
      armTimer(kCloseGrace);  // the 421 follows the write under way, if that ends in time
    } else {
      flush();
    }
  }

  void onShed() {
    if (closed_ || closing_) return;
    if (starttls_pending_ || handshaking_) {
      end_ = kEndShed;
      closeSocket();
      return;
    }
    closeWith(kEndShed, idleTimeoutText());
  }

  std::string idleTimeoutText() const { return "4.4.2 " + server_->hostname + " Idle timeout, closing connection"; }

  void onTimer(const error_code& ec) {
    if (ec || closed_) return;
    if (timer_.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
    if (closing_ || lingering_ || writing_ || handshaking_) {
      closeSocket();
      return;
    }
    if (delivering_ || checking_) {  // the client waits for us, not we for it
      armTimer(server_->limits.idle_timeout);
      return;
    }
    closing_ = true;
    end_ = kEndTimeout;
    reply(421, idleTimeoutText());
    flush();
  }

  void startRead() {
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    reading_ = true;
    if (!lingering_) armTimer(server_->limits.idle_timeout);
    readSome([self = shared_from_this()](const error_code& ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      // The client is gone: whatever DATA was under way is dropped.
      closeSocket();
      return;
    }
    if (lingering_) {
      startRead();  // drained and dropped
      return;
    }
    if (closing_) return;
    in_.append(chunk_.data(), n);
    pump();
  }

  void startWrite() {
    writing_ = true;
    wbuf_ = std::move(out_);
    out_.clear();
    armTimer(closing_ ? std::min<std::chrono::steady_clock::duration>(kCloseGrace, server_->limits.idle_timeout)
                      : server_->limits.idle_timeout);
    writeAll([self = shared_from_this()](const error_code& ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(const error_code& ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      closeSocket();
      return;
    }
    pump();
  }

  /// After the last reply: stop sending and drain the client for a moment,
  /// so that unread pipelined input does not turn our close into a reset
  /// that destroys the reply in flight.
  void finish() {
    if (tls_ || lingering_) {
      if (!lingering_) closeSocket();
      return;
    }
    lingering_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armTimer(kCloseGrace);
    if (!reading_) startRead();
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    delay_.cancel();
    error_code ignored;
    raw().shutdown(tcp::socket::shutdown_both, ignored);
    raw().close(ignored);
    server_->table.release(this);
  }

  /// Nothing of ours is under way once the replies are queued: the next
  /// step is the client's (a command or, after STARTTLS, the handshake).
  /// A command answered later (DATA while its message is stored, or any
  /// other answered asynchronously) must keep this false until its reply is
  /// queued: it is never shed in the middle.
  bool clientsTurn() const { return mode_ == Mode::kCommand && !delivering_ && !checking_ && !closing_; }

  /// Decides what happens next once the current step is over.
  void flush() {
    if (closed_ || writing_) return;
    // The replies before a recipient being checked wait for its own, so
    // that a pipelined batch is still answered in one write.
    if (checking_ && !closing_) return;
    if (clientsTurn()) waiting();
    if (!out_.empty()) {
      startWrite();
    } else if (closing_) {
      finish();
    } else if (starttls_pending_) {
      startHandshake();
    } else if (!delivering_ && !handshaking_ && !reading_) {
      startRead();
    }
  }

  // ---- The protocol.

  std::string_view pending() const { return std::string_view(in_).substr(in_pos_); }

  /// Handles all complete input, then writes the replies or reads more.
  void pump() {
    if (closed_) return;
    while (!closing_ && !delivering_ && !checking_ && !handshaking_ && !starttls_pending_) {
      std::string_view in = pending();
      if (in.empty()) break;
      if (mode_ == Mode::kData) {
        if (cut_ >= 0) {
          cutData(in);
          return;
        }
        in_pos_ += data_->feed(in);
        if (!data_->done()) break;
        finishData();
        continue;
      }
      std::size_t lf = in.find('\n');
      if (lf != std::string_view::npos && !busy()) {
        onShed();  // its place went to a newcomer: the command is not taken
        return;
      }
      if (discarding_line_) {
        // The rest of an over-long line is dropped as it comes.
        in_pos_ += lf == std::string_view::npos ? in.size() : lf + 1;
        if (lf == std::string_view::npos) break;
        discarding_line_ = false;
        badCommand(500, "5.5.6 Line too long");
        continue;
      }
      if (lf == std::string_view::npos) {
        if (in.size() > server_->limits.max_line_bytes + 1) {
          discarding_line_ = true;
          in_pos_ += in.size();
        }
        break;
      }
      // A command ends with CRLF; a bare LF is taken as a line end too, for
      // commands only (never inside DATA), since some clients send it.
      std::string_view line = in.substr(0, lf);
      in_pos_ += lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > server_->limits.max_line_bytes) {
        badCommand(500, "5.5.6 Line too long");
        continue;
      }
      handleLine(std::string(line));
    }
    flush();
  }

  void reply(int code, std::string_view text) {
    out_ += std::to_string(code);
    out_ += ' ';
    // A backend's text can never break the reply into more lines.
    for (char c : text) out_ += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out_ += "\r\n";
  }

  void reply(const SmtpReply& r) { reply(r.code, r.text); }

  /// Closes the connection without another reply, as a backend's answer
  /// asked: what is queued still goes out first, and nothing of the
  /// transaction is delivered.
  void drop() {
    checking_ = false;
    delivering_ = false;
    mode_ = Mode::kCommand;
    resetTransaction();
    end_ = kEndFaultPlan;
    closing_ = true;
    flush();
  }

  /// Plays a backend's answer: `then` queues it, at once or after its
  /// delay; a disconnect closes instead. Meanwhile the step that waits for
  /// it (a recipient, DATA, a delivery) stays under way, so nothing else is
  /// handled and the order of replies holds; the time-outs keep running as
  /// for any slow answer, and a client that leaves ends the session at once.
  template <class Then>
  void play(std::chrono::milliseconds delay, bool disconnect, Then then) {
    if (disconnect) {
      drop();
      return;
    }
    if (delay.count() <= 0) {
      then();
      return;
    }
    delay_.expires_after(delay);
    delay_.async_wait([self = shared_from_this(), then = std::move(then)](const error_code& ec) mutable {
      if (!ec && !self->closed_ && !self->closing_) then();
    });
    // What was answered before goes out now; this answer follows it.
    if (!out_.empty() && !writing_) startWrite();
    if (!reading_) startRead();
  }

  /// Ends the session after the reply under way: one of its bounds is
  /// spent (`what` says which).
  void tooMany(std::string_view what) {
    reply(421, "4.7.0 " + server_->hostname + " Too many " + std::string(what) + ", closing connection");
    end_ = kEndTooManyErrors;
    closing_ = true;
  }

  /// Replies to a faulty command; too many of them end the session.
  void badCommand(int code, std::string_view text) {
    reply(code, text);
    if (++errors_ >= server_->limits.max_errors) tooMany("errors");
  }

  /// Counts a command that moved no mail forward, after its reply.
  void junk() {
    if (++junk_ >= server_->limits.max_junk_commands) tooMany("commands without mail");
  }

  void resetTransaction() {
    in_transaction_ = false;
    envelope_ = SmtpEnvelope{};
    declared_size_ = 0;
    smtputf8_ = false;
    accepted_recipients_ = 0;
    data_.reset();
    cut_ = -1;
    // The message is stored (or dropped) by now: its memory is free for
    // others.
    server_->releaseData(data_reserved_);
    data_reserved_ = 0;
  }

  bool reserveData(std::int64_t n) {
    if (!server_->reserveData(n)) return false;
    data_reserved_ += n;
    return true;
  }

  /// Refuses the message for now: the budget of DATA in flight is spent.
  void deferForMemory(std::int64_t size) {
    try {
      server_->backend.refused(peer_, envelope_, size, kTooMuchInFlight);
    } catch (const std::exception&) {
      // Recording is the backend's concern; the client gets its 452.
    }
    reply(kTooMuchInFlight);
  }

  void handleLine(const std::string& line) {
    if (line.find('\0') != std::string::npos) {
      badCommand(500, "5.5.2 NUL character in command");
      return;
    }
    SmtpCommand cmd = splitSmtpCommand(line);
    const std::string& v = cmd.verb;
    if (v == "EHLO" || v == "HELO") {
      onHello(cmd);
    } else if (v == "MAIL") {
      onMail(cmd);
    } else if (v == "RCPT") {
      onRcpt(cmd);
    } else if (v == "DATA") {
      onData(cmd);
    } else if (v == "RSET") {
      resetTransaction();
      reply(250, "2.0.0 OK");
      junk();
    } else if (v == "NOOP") {
      reply(250, "2.0.0 OK");
      junk();
    } else if (v == "QUIT") {
      reply(221, "2.0.0 " + server_->hostname + " closing connection");
      end_ = kEndQuit;
      closing_ = true;
    } else if (v == "VRFY" || v == "EXPN") {
      reply(502, "5.5.1 " + v + " not available");
      junk();
    } else if (v == "HELP") {
      reply(214, "2.0.0 Commands: EHLO HELO MAIL RCPT DATA RSET NOOP QUIT STARTTLS HELP");
      junk();
    } else if (v == "STARTTLS") {
      onStartTls(cmd);
    } else {
      badCommand(500, "5.5.2 Command unrecognized");
    }
  }

  void onHello(const SmtpCommand& cmd) {
    if (cmd.arg.empty()) {
      badCommand(501, "5.5.4 Syntax: " + cmd.verb + " hostname");
      return;
    }
    resetTransaction();
    // A second greeting in the same session (not the one STARTTLS asks
    // for) is junk.
    const bool again = greeted_;
    greeted_ = true;
    const std::string& host = server_->hostname;
    if (cmd.verb == "HELO") {
      reply(250, host);
      if (again) junk();
      return;
    }
    std::vector<std::string> lines = {host, "SIZE " + std::to_string(server_->limits.max_message_bytes),
                                      "8BITMIME", "SMTPUTF8", "PIPELINING", "ENHANCEDSTATUSCODES"};
    if (server_->tls && !tls_) lines.push_back("STARTTLS");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out_ += i + 1 < lines.size() ? "250-" : "250 ";
      out_ += lines[i];
      out_ += "\r\n";
    }
    if (again) junk();
  }

  void onMail(const SmtpCommand& cmd) {
    if (!greeted_) {
      badCommand(503, "5.5.1 Send HELO/EHLO first");
      return;
    }
    if (in_transaction_) {
      badCommand(503, "5.5.1 Nested MAIL command");
      return;
    }
    auto parsed = parseMailFrom(cmd.arg, server_->limits.max_message_bytes);
    if (auto* err = std::get_if<SmtpReply>(&parsed)) {
      if (err->code == 552) {
        reply(*err);
      } else {
        badCommand(err->code, err->text);
      }
      return;
    }
    SmtpMailFrom& mail = std::get<SmtpMailFrom>(parsed);
    in_transaction_ = true;
    envelope_.from = std::move(mail.from);
    declared_size_ = mail.size;
    smtputf8_ = mail.smtputf8;
    reply(250, "2.1.0 Sender OK");
  }

  void onRcpt(const SmtpCommand& cmd) {
    if (!in_transaction_) {
      badCommand(503, "5.5.1 Need MAIL before RCPT");
      return;
    }
    auto parsed = parseRcptTo(cmd.arg, smtputf8_);
    if (auto* err = std::get_if<SmtpReply>(&parsed)) {
      badCommand(err->code, err->text);
      return;
    }
    // Counted per accepted RCPT, duplicates included, so that repeating one
    // address cannot call the backend without end.
    if (accepted_recipients_ >= server_->limits.max_recipients) {
      reply(452, "4.5.3 Too many recipients");
      if (++overshoot_ >= server_->limits.max_recipient_overshoot) tooMany("recipients past the limit");
      return;
    }
    // The backend may take a database round trip: the session waits for
    // it, with what the client pipelined after this RCPT left in the
    // buffer, while this thread serves the other sessions.
    const std::string& to = std::get<std::string>(parsed);
    checking_ = true;
    SmtpBackend::RecipientDone done = [self = shared_from_this(), to](SmtpReply r, std::string mailbox_id,
                                                                      bool faults) {
      asio::post(self->executor_, [self, to, r = std::move(r), mailbox_id = std::move(mailbox_id), faults]() mutable {
        self->onRecipientChecked(std::move(to), std::move(r), std::move(mailbox_id), faults);
      });
    };
    try {
      server_->backend.checkRecipient(peer_, envelope_.from, to, declared_size_, std::move(done));
    } catch (const std::exception&) {
      checking_ = false;
      recipientChecked(to, kTemporaryFailure, "", false);
    }
  }

  void onRecipientChecked(std::string to, SmtpReply r, std::string mailbox_id, bool faults) {
    if (closed_ || closing_) {
      checking_ = false;
      return;
    }
    const auto delay = r.delay;
    const bool disconnect = r.disconnect;
    play(delay, disconnect, [this, to = std::move(to), r = std::move(r), mailbox_id = std::move(mailbox_id), faults] {
      checking_ = false;
      recipientChecked(to, r, mailbox_id, faults);
      pump();
    });
  }

  void recipientChecked(const std::string& to, const SmtpReply& r, const std::string& mailbox_id, bool faults) {
    reply(r);
    if (r.code != 250) {
      if (r.code >= 400 && ++refused_ >= server_->limits.max_refused_recipients) tooMany("recipients refused");
      return;
    }
    ++accepted_recipients_;
    bool seen = false;
    for (const auto& entry : envelope_.to) seen = seen || entry.second == mailbox_id;
    // Two addresses of one mailbox get one copy, for the first of them.
    if (seen) return;
    envelope_.to.emplace_back(to, mailbox_id);
    if (faults) envelope_.faulted.push_back(mailbox_id);
  }

  void onData(const SmtpCommand& cmd) {
    if (!in_transaction_) {
      badCommand(503, "5.5.1 Need MAIL command");
      return;
    }
    if (envelope_.to.empty()) {
      badCommand(554, "5.5.1 No valid recipients");
      return;
    }
    if (!cmd.arg.empty()) {
      badCommand(501, "5.5.4 Syntax: DATA");
      return;
    }
    // Memory for the message is taken from the budget of all DATA in
    // flight before the client may send it: what SIZE declared, or a first
    // piece that grows as the message arrives. A spent budget defers the
    // message (452) instead of letting senders together exhaust memory.
    const std::int64_t max = server_->limits.max_message_bytes;
    const std::int64_t initial = declared_size_ > 0 ? std::min(declared_size_, max) : std::min(kInitialDataBytes, max);
    if (!reserveData(initial)) {
      deferForMemory(0);
      return;
    }
    if (envelope_.faulted.empty()) {
      beginData(initial, -1);
      return;
    }
    // A recipient's fault plan may answer DATA: the backend is asked, as
    // for a recipient, and the session waits for it.
    checking_ = true;
    std::function<void(SmtpReply)> done = [self = shared_from_this(), initial](SmtpReply r) {
      asio::post(self->executor_, [self, initial, r = std::move(r)]() mutable {
        self->onBeforeData(initial, std::move(r));
      });
    };
    try {
      server_->backend.beforeData(peer_, envelope_, std::move(done));
    } catch (const std::exception&) {
      checking_ = false;
      reply(kTemporaryFailure);
      resetTransaction();
    }
  }

  void onBeforeData(std::int64_t initial, SmtpReply r) {
    if (closed_ || closing_) {
      checking_ = false;
      return;
    }
    const auto delay = r.delay;
    const bool disconnect = r.disconnect;
    play(delay, disconnect, [this, initial, r = std::move(r)] {
      checking_ = false;
      if (r.code == 354) {
        beginData(initial, r.disconnect_after_bytes);
      } else {
        // No message follows any other reply: the transaction is over.
        reply(r);
        resetTransaction();
      }
      pump();
    });
  }

  /// Answers 354 and receives the message into memory taken already
  /// (`initial` bytes); with `cut` at 0 or more, only that many bytes of it
  /// are read before the connection is closed.
  void beginData(std::int64_t initial, std::int64_t cut) {
    reply(354, "End data with <CR><LF>.<CR><LF>");
    mode_ = Mode::kData;
    data_ = std::make_unique<SmtpDataReader>(
        server_->limits.max_message_bytes, [this](std::int64_t more) { return reserveData(more); }, initial);
    cut_ = cut;
    if (cut_ == 0) drop();
  }

  /// Reads on until `cut_` bytes of the message have come (or its end, if
  /// that is sooner), then closes; nothing is delivered.
  void cutData(std::string_view in) {
    const std::size_t used = data_->feed(in.substr(0, static_cast<std::size_t>(cut_)));
    in_pos_ += used;
    cut_ -= static_cast<std::int64_t>(used);
    if (cut_ == 0 || data_->done()) {
      drop();
      return;
    }
    flush();
  }

  void finishData() {
    mode_ = Mode::kCommand;
    if (data_->tooLarge()) {
      SmtpReply r{552, "5.3.4 Message size exceeds fixed limit"};
      try {
        server_->backend.refused(peer_, envelope_, data_->size(), r);
      } catch (const std::exception&) {
        // Recording the refusal is the backend's concern; the client gets 552.
      }
      reply(r);
      resetTransaction();
      return;
    }
    if (data_->overBudget()) {
      deferForMemory(data_->size());
      resetTransaction();
      return;
    }
    auto raw = std::make_shared<const std::string>(data_->take());
    data_.reset();
    delivering_ = true;
    std::function<void(SmtpReply)> done = [self = shared_from_this()](SmtpReply r) {
      asio::post(self->executor_, [self, r = std::move(r)]() mutable { self->onDelivered(std::move(r)); });
    };
    try {
      server_->backend.deliver(peer_, envelope_, std::move(raw), std::move(done));
    } catch (const std::exception&) {
      delivering_ = false;
      reply(kTemporaryFailure);
      resetTransaction();
    }
  }

  void onDelivered(SmtpReply r) {
    if (closed_ || closing_) {
      delivering_ = false;
      return;
    }
    const auto delay = r.delay;
    const bool disconnect = r.disconnect;
    play(delay, disconnect, [this, r = std::move(r)] {
      delivering_ = false;
      reply(r);
      // A session that delivers mail may go on as long as it does.
      if (r.code == 250) junk_ = 0;
      resetTransaction();
      pump();
    });
  }

  void onStartTls(const SmtpCommand& cmd) {
    if (!server_->tls) {
      reply(502, "5.5.1 STARTTLS not available");
      junk();
      return;
    }
    if (tls_) {
      badCommand(503, "5.5.1 Already in TLS");
      return;
    }
    if (!cmd.arg.empty()) {
      badCommand(501, "5.5.4 Syntax: STARTTLS");
      return;
    }
    reply(220, "2.0.0 Ready to start TLS");
    // Whatever was sent after STARTTLS in clear text must not count as
    // coming through TLS.
    in_.clear();
    in_pos_ = 0;
    starttls_pending_ = true;
  }

  void startHandshake() {
    starttls_pending_ = false;
    handshaking_ = true;
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), *server_->tls);
    armTimer(server_->limits.idle_timeout);
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this()](const error_code& ec) { self->onHandshake(ec); });
  }

  void onHandshake(const error_code& ec) {
    handshaking_ = false;
    if (closed_) return;
    if (ec) {
      closeSocket();
      return;
    }
    // Done: the wait for EHLO starts now.
    if (!busy()) {
      onShed();
      return;
    }
    // The session starts over: the client says EHLO again.
    peer_.tls = true;
    greeted_ = false;
    resetTransaction();
    pump();
  }

  std::shared_ptr<ServerState> server_;
  asio::any_io_executor executor_;
  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  asio::steady_timer timer_;
  asio::steady_timer delay_;  // a backend's answer that comes late

  std::array<char, kReadChunk> chunk_{};
  std::string in_;          // received and not yet handled from in_pos_ on
  std::size_t in_pos_ = 0;
  std::string out_;         // replies not yet written
  std::string wbuf_;        // the replies being written
  bool reading_ = false;
  bool writing_ = false;
  bool delivering_ = false;
  bool checking_ = false;   // a recipient, or DATA, is with the backend
  bool handshaking_ = false;
  bool starttls_pending_ = false;
  bool closing_ = false;    // write what is left, then close
  bool lingering_ = false;
  bool closed_ = false;

  Mode mode_ = Mode::kCommand;
  bool discarding_line_ = false;
  // Against the session's bounds (SmtpLimits).
  std::size_t errors_ = 0;
  std::size_t refused_ = 0;
  std::size_t junk_ = 0;  // since the last message accepted
  std::size_t overshoot_ = 0;
  int end_ = kEndDisconnected;  // how the session ended, for the metrics
  SmtpPeer peer_;
  bool greeted_ = false;
  bool in_transaction_ = false;
  std::int64_t declared_size_ = 0;
  bool smtputf8_ = false;
  std::size_t accepted_recipients_ = 0;
  SmtpEnvelope envelope_;
  std::unique_ptr<SmtpDataReader> data_;
  std::int64_t cut_ = -1;  // bytes of DATA still to read before closing; -1: none
  std::int64_t data_reserved_ = 0;  // taken from the server's budget of DATA in flight
};

void ServerState::onSocket(tcp::socket socket) {
  std::string ip = peerAddress(socket);
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), ip);
  const bool admitted = table.admit(session, ip) == ConnectionTable::Admission::kAdmitted;
  asio::post(session->executor(), [session, admitted]() {
    if (admitted) {
      session->start();
    } else {
      session->reject();
    }
  });
}

}  // namespace

struct SmtpServer::Impl : ServerState {
  using ServerState::ServerState;
};

SmtpServer::SmtpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                       SmtpBackend& backend, SmtpLimits limits, Log& log, std::string hostname,
                       std::shared_ptr<boost::asio::ssl::context> tls)
    : impl_(std::make_shared<Impl>(io, endpoint, backend, limits, log, std::move(hostname), std::move(tls))) {}

SmtpServer::~SmtpServer() {
  stopAccepting();
  closeAll();
}

boost::asio::ip::tcp::endpoint SmtpServer::endpoint() const { return impl_->listener.endpoint(); }

void SmtpServer::start() {
  impl_->listener.start(impl_, [state = impl_.get()](tcp::socket socket) { state->onSocket(std::move(socket)); });
}

void SmtpServer::stopAccepting() { impl_->listener.stop(); }

std::int64_t SmtpServer::dataInFlight() const { return impl_->data_in_flight; }

std::size_t SmtpServer::sessions() const { return impl_->table.size(); }

std::vector<std::pair<std::string, std::uint64_t>> SmtpServer::endedSessions() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (int i = 0; i < kSessionEnds; ++i) out.emplace_back(kSessionEndNames[i], impl_->ended[i].load());
  return out;
}

void SmtpServer::closeAll() {
  for (auto& c : impl_->table.open()) {
    auto s = std::static_pointer_cast<Session>(c);
    asio::post(s->executor(), [s]() { s->closeNow(); });
  }
}

}  // namespace yav::server
