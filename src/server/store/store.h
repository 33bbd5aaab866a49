#pragma once
/// The service's one view of its data: domains, mailboxes, messages, tokens
/// and the two histories. Every engine implements `Store`; nothing else in
/// the service sees SQL.
///
/// Errors: the store's failures are kinds of its own, not HTTP statuses, so
/// that it says what went wrong and the HTTP layer alone says how to answer:
/// a missing resource is `ErrorKind::kNotFound` ("mailbox not found"), a
/// duplicate, a resource that is not empty or a quota below usage
/// `kConflict`, a database that cannot be reached for now `kUnavailable`
/// ("database unavailable"); their text is the message the API answers with.
/// Any other error is a failure of the engine.
///
/// Names and addresses are matched without regard to ASCII letter case
/// wherever they are looked up; they are stored as the caller gave them.
/// Every method is safe to call from several threads at once.
///
/// Namespaces: a mailbox may belong to one, and a token may be scoped to
/// one. A namespace has ended once its `expires_at` is not after the
/// database's clock (one clock for every instance that shares it) or it
/// was deleted; from that moment no call
/// finds it, its mailboxes (nor their messages, not even as SMTP
/// recipients) or its tokens, as if they did not exist. reapNamespaces()
/// then deletes their rows in bounded transactions. Who may see what is the
/// API's to decide: the store answers for the whole installation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/common/clock.h"
#include "server/common/log.h"

namespace yav::server {

struct Domain {
  std::string id;
  std::string name;
  bool enabled = true;
  Micros created_at = 0;
};

struct Mailbox {
  std::string id;
  std::string domain_id;
  std::string namespace_id;  ///< "" when the mailbox belongs to no namespace
  std::string address;  ///< local_part + "@" + the domain's current name
  std::string local_part;
  std::string name;
  bool enabled = true;
  Micros created_at = 0;
  std::int64_t quota_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t message_count = 0;
};

struct Message {
  std::string id;
  std::string mailbox_id;
  std::string envelope_from;
  std::string envelope_to;
  std::string subject;  ///< decoded Subject
  std::string from;     ///< decoded From
  Micros received_at = 0;
  std::int64_t size = 0;
  bool is_read = false;
  std::optional<Micros> read_at;  ///< the first mark-read; none while unread
};

/// An isolated space of mailboxes with its own lifetime and byte quota.
struct Namespace {
  std::string id;  ///< UUID
  std::string name;
  Micros created_at = 0;
  std::optional<Micros> expires_at;         ///< none: it never expires
  std::optional<std::int64_t> quota_bytes;  ///< none: no quota of its own
  std::int64_t used_bytes = 0;              ///< of all its mailboxes' messages
  std::int64_t mailbox_count = 0;
};

/// Which mailboxes a list holds; the defaults hold every one.
struct MailboxFilter {
  std::optional<std::string> domain_id;     ///< a domain's only (not found when there is none)
  std::optional<std::string> namespace_id;  ///< one namespace's only (not found when it has ended)
};

/// Filters of the message list; the defaults list everything.
struct MessageFilter {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool unread = false;
  std::optional<Micros> since;  ///< inclusive lower bound on received_at
  /// Case-insensitive substrings, already case-folded by the caller with
  /// the same folding as `Delivery::subject_fold` and `from_fold`; "" = any.
  std::string subject_fold;
  std::string from_fold;
};

template <class T>
struct Page {
  std::vector<T> data;
  std::int64_t total = 0;  ///< entries that pass the filters
};

/// One API request as the service saw it.
struct AuditEntry {
  std::string id;
  Micros created_at = 0;
  std::string role;  ///< "agent", "operator" or "unauthenticated"
  std::string token_id;  ///< the token's fingerprint, "" when none
  std::string method;
  std::string path;  ///< without the query
  int status = 0;
  std::string resource_id;
  std::string user_agent;
  std::int64_t duration_ms = 0;
};

/// One SMTP recipient outcome.
struct EmailLogEntry {
  std::string id;
  Micros created_at = 0;
  std::string outcome;  ///< "accepted", "rejected" or "deferred"
  std::string stage;    ///< "rcpt" or "data"
  int smtp_code = 0;
  std::string reason;
  std::string envelope_from;
  std::string envelope_to;
  std::string mailbox_id;  ///< "" when no mailbox matched
  std::string message_id;  ///< "" unless accepted
  std::int64_t size = 0;
  std::string remote_ip;
  bool tls = false;
};

/// Filters of both logs. `search` is compared, ignoring ASCII case, with the
/// audit entry's path, resource_id, user_agent, token_id and method, or the
/// email entry's envelope addresses, mailbox_id, message_id, remote_ip and
/// reason; `kind` keeps entries whose role (audit) or outcome (email) is
/// that word, "" keeps all.
struct LogFilter {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::optional<Micros> since;  ///< inclusive lower bound on created_at
  std::string search;
  std::string kind;
};

struct Overview {
  std::int64_t domains = 0;
  std::int64_t mailboxes = 0;
  std::int64_t messages = 0;
  std::int64_t unread = 0;
  std::int64_t used_bytes = 0;
  std::int64_t accepted_24h = 0;
  std::int64_t rejected_24h = 0;
  std::int64_t deferred_24h = 0;
};

/// Rules of message retention; zero turns a rule off. "Newest" is by the
/// order in which messages were committed, never by a clock: one that steps
/// back must not make the message just accepted the oldest.
struct Expiry {
  Micros received_before = 0;     ///< messages received earlier expire
  std::int64_t keep_newest = 0;  ///< all but a mailbox's newest this many expire
};

/// An API token as stored: never the token itself.
struct Token {
  std::string id;  ///< UUID
  std::string role;  ///< "agent" or "operator"
  std::string hash;  ///< lower-case hex SHA-256 of the token
  std::string fingerprint;  ///< the first 12 hex digits of `hash`
  Micros created_at = 0;
  /// The namespace the token is scoped to (its role is then "agent"); ""
  /// for a token of the whole installation.
  std::string namespace_id;
  /// "write" or "read"; a token of the whole installation is "write".
  std::string access = "write";
};

/// A namespace just created and the first token scoped to it.
struct NewNamespace {
  Namespace space;
  Token token;
};

/// What one call of reapNamespaces() did.
struct Reaped {
  /// Rows deleted: messages, then mailboxes, tokens and namespaces.
  std::int64_t deleted = 0;
  /// Ended namespaces whose rows remain after the call (for this instance
  /// or another sharing the database to reap).
  std::int64_t waiting = 0;
};

/// One step of a mailbox's fault plan: what SMTP does at stage `at` for
/// the next `remaining` transactions that reach it there, before the next
/// step takes over. A step either answers (`reply`), waits (`delay_ms`
/// before the normal answer), or ends the connection (`disconnect` at
/// "end", `disconnect_after_bytes` at "data").
struct FaultStep {
  std::string at;             ///< "rcpt", "data" or "end"
  std::int64_t times = 1;     ///< the uses the plan gave it (1 to 1,000)
  std::int64_t remaining = 1; ///< the uses left
  int reply = 0;              ///< a 4xx or 5xx code to answer with, 0 for none
  std::string text;           ///< that reply's text, as given
  std::int64_t delay_ms = 0;  ///< wait this long, then behave normally
  bool disconnect = false;    ///< at "end": close without a reply; nothing is stored
  /// At "data": read this many bytes of the message, then close; nothing
  /// is stored. -1 for none.
  std::int64_t disconnect_after_bytes = -1;
};

/// One use taken of a fault plan: the step, its place in the plan (from 1)
/// and the plan's number of steps, for "fault plan: step 1 of 2".
struct TakenFault {
  FaultStep step;
  int position = 0;
  int steps = 0;
};

/// What SMTP needs to decide on one recipient.
struct Recipient {
  std::string mailbox_id;
  bool accepts = false;  ///< both the mailbox and its domain are enabled
  std::int64_t quota_bytes = 0;
  std::int64_t used_bytes = 0;
  std::string namespace_id;  ///< "" for none
  /// Bytes the mailbox's namespace may still take under its quota (0 or
  /// less: full); none when there is no namespace quota.
  std::optional<std::int64_t> namespace_room;
  /// When the mailbox's namespace expires, if it does.
  std::optional<Micros> namespace_ends_at;
  /// The mailbox has a fault plan with uses left (so that mail to every
  /// other mailbox never asks for one).
  bool faults = false;
};

/// One received message for one or more mailboxes (one stored copy each).
struct Delivery {
  struct To {
    std::string mailbox_id;
    std::string envelope_to;
  };
  std::string envelope_from;
  std::vector<To> to;
  std::shared_ptr<const std::string> raw;  ///< exactly the bytes received
  std::string subject, from;               ///< decoded
  std::string subject_fold, from_fold;     ///< case-folded for the filters
  Micros received_at = 0;
  std::string remote_ip;  ///< for the email log
  bool tls = false;
};

/// Why a delivery was not stored; each is temporary for SMTP (4xx).
enum class Refusal {
  kNone,
  kQuota,    ///< a mailbox's quota would be exceeded
  kNamespaceQuota,  ///< a namespace's quota would be exceeded
  kStorage,  ///< the installation's storage cap would be
  kGone,     ///< a mailbox was deleted or disabled since RCPT
  /// A mailbox stayed locked by another transaction for longer than a
  /// delivery waits (an instance cut off in the middle of a delivery, until
  /// the server ends its transaction; a long purge).
  kBusy,
};

/// An SMTP reply: its code, enhanced status code and text.
struct SmtpAnswer {
  int code = 0;
  std::string_view status;  ///< "4.2.2"
  std::string_view text;    ///< "mailbox full"
  /// Whether a reply to one recipient names it: the answer is about that
  /// recipient's own mailbox, not the installation.
  bool names_recipient = false;

  /// The reply's text at DATA and in its email log entry ("4.2.2 mailbox
  /// full"), or at RCPT to `recipient` ("4.2.2 <x@y.test>: mailbox full"
  /// when it names it).
  std::string reply(std::string_view recipient = {}) const;
};

/// The one answer to each refusal: what SMTP replies at RCPT and at DATA
/// and what the email log records. kNone has the acceptance the log records.
SmtpAnswer answerTo(Refusal refusal);

/// The outcome of one delivery.
struct DeliveryResult {
  /// True when a copy was stored for every recipient; then message_ids
  /// holds one new message ID per recipient, in order.
  bool stored = false;
  std::vector<std::string> message_ids;
  /// Why nothing was stored; kNone when stored.
  Refusal refusal = Refusal::kNone;
};

class Store {
 public:
  virtual ~Store() = default;

  /// Whether the database answers.
  virtual Error ping() = 0;

  // Tokens.
  /// A token of the whole installation.
  virtual Expected<Token> addToken(const std::string& role, const std::string& hash) = 0;
  /// Every token, those of live namespaces included, in creation order.
  virtual Expected<std::vector<Token>> listTokens() = 0;
  /// The token with this hash, or nothing (also when its namespace ended).
  virtual Expected<std::optional<Token>> findToken(const std::string& hash) = 0;
  /// Revokes by ID or fingerprint; not found when none matches.
  virtual Error revokeToken(const std::string& id_or_fingerprint) = 0;

  // Namespaces, in creation order; an ended one is not found.
  /// A namespace and its first token ("agent", write access, for `hash`),
  /// in one transaction.
  virtual Expected<NewNamespace> createNamespace(const std::string& name, std::optional<Micros> expires_at,
                                                 std::optional<std::int64_t> quota_bytes,
                                                 const std::string& token_hash) = 0;
  virtual Expected<std::vector<Namespace>> listNamespaces() = 0;
  virtual Expected<Namespace> findNamespace(const std::string& id) = 0;
  /// Changes the given fields; a quota below the namespace's usage is a
  /// conflict (kQuotaBelowUsage).
  virtual Expected<Namespace> updateNamespace(const std::string& id, const std::optional<std::string>& name,
                                              std::optional<Micros> expires_at,
                                              std::optional<std::int64_t> quota_bytes) = 0;
  /// Ends the namespace now: from this call on it, its mailboxes, messages
  /// and tokens are gone for every caller; reapNamespaces() deletes them.
  virtual Error endNamespace(const std::string& id) = 0;
  /// One more token ("agent") scoped to the namespace, with `access`
  /// "read" or "write".
  virtual Expected<Token> addNamespaceToken(const std::string& namespace_id, const std::string& access,
                                            const std::string& hash) = 0;
  virtual Expected<std::vector<Token>> listNamespaceTokens(const std::string& namespace_id) = 0;
  /// Revokes a token of the namespace by ID; not found ("token not found")
  /// when the namespace has no such token.
  virtual Error revokeNamespaceToken(const std::string& namespace_id, const std::string& token_id) = 0;
  /// Deletes rows of ended namespaces in one transaction: at most `limit`
  /// messages (the counters and used bytes kept exact), and, once a
  /// namespace has none left, its mailboxes, tokens and row. Between calls
  /// deliveries commit as usual. On an engine that several instances share,
  /// a namespace another instance is reaping is left to it.
  virtual Expected<Reaped> reapNamespaces(std::int64_t limit) = 0;

  // Domains, in creation order.
  virtual Expected<std::vector<Domain>> listDomains() = 0;
  virtual Expected<Domain> createDomain(const std::string& name) = 0;
  /// By ID or by name.
  virtual Expected<Domain> findDomain(const std::string& ref) = 0;
  virtual Expected<Domain> updateDomain(const std::string& id, const std::optional<std::string>& name,
                                        std::optional<bool> enabled) = 0;
  /// A conflict when mailboxes remain and `cascade` is false; with it, the
  /// mailboxes and their messages go too.
  virtual Error deleteDomain(const std::string& id, bool cascade) = 0;

  // Mailboxes, in creation order.
  virtual Expected<std::vector<Mailbox>> listMailboxes(const MailboxFilter& filter) = 0;
  /// In the namespace `namespace_id` ("" for none; not found when it ended).
  virtual Expected<Mailbox> createMailbox(const std::string& domain_id, const std::string& local_part,
                                          const std::string& name, std::int64_t quota_bytes,
                                          const std::string& namespace_id) = 0;
  /// By ID or by address.
  virtual Expected<Mailbox> findMailbox(const std::string& ref) = 0;
  /// A conflict when the new address exists or the quota is below current
  /// usage.
  virtual Expected<Mailbox> updateMailbox(const std::string& id, const std::optional<std::string>& local_part,
                                          const std::optional<std::string>& name, std::optional<bool> enabled,
                                          std::optional<std::int64_t> quota_bytes) = 0;
  virtual Error deleteMailbox(const std::string& id) = 0;

  // Messages of one mailbox; a message of another mailbox is not found.
  /// Newest received_at first, ties by id descending.
  virtual Expected<Page<Message>> listMessages(const std::string& mailbox_id, const MessageFilter& filter) = 0;
  virtual Expected<Message> findMessage(const std::string& mailbox_id, const std::string& message_id) = 0;
  virtual Expected<std::string> rawMessage(const std::string& mailbox_id, const std::string& message_id) = 0;
  /// Marking read keeps the first read_at; marking unread clears it.
  virtual Expected<Message> markRead(const std::string& mailbox_id, const std::string& message_id, bool read) = 0;
  virtual Error deleteMessage(const std::string& mailbox_id, const std::string& message_id) = 0;
  /// Deletes every message of the mailbox; the number deleted.
  virtual Expected<std::int64_t> purgeMailbox(const std::string& mailbox_id) = 0;
  /// Deletes the oldest messages of the mailbox that `rules` expire, in the
  /// order they were committed, at most `limit` of them, in one transaction
  /// that keeps the mailbox's counts and the used bytes exact. The number
  /// deleted; fewer than `limit` means none that expire are left.
  virtual Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                                std::int64_t limit) = 0;

  // Fault plans. A mailbox of an ended namespace is not found.
  /// Replaces the mailbox's plan (no steps: clears it); each step's
  /// `remaining` is set to its `times`.
  virtual Error setFaultPlan(const std::string& mailbox_id, const std::vector<FaultStep>& steps) {
    (void)mailbox_id;
    (void)steps;
    return Error("fault plans are not kept by this store");
  }
  /// The mailbox's plan as it stands, used-up steps included; none: empty.
  virtual Expected<std::vector<FaultStep>> faultPlan(const std::string& mailbox_id) {
    (void)mailbox_id;
    return Error("fault plans are not kept by this store");
  }
  /// Takes one use of the mailbox's current step (the first with uses
  /// left) when that step is at `stage`, in a transaction durable when this
  /// returns, so that every instance sharing the database together gives
  /// exactly the uses the plan holds and a use once answered is never given
  /// back; nothing when the current step is at another stage or none is
  /// left (or the mailbox is gone).
  virtual Expected<std::optional<TakenFault>> takeFault(const std::string& mailbox_id, const std::string& stage) {
    (void)mailbox_id;
    (void)stage;
    return std::optional<TakenFault>();
  }

  // SMTP.
  /// The mailbox of an address, or nothing when there is none.
  virtual Expected<std::optional<Recipient>> findRecipient(const std::string& address) = 0;
  /// Bytes of all stored messages of the installation.
  virtual Expected<std::int64_t> usedBytes() = 0;
  /// Bytes that may still be stored under `cap`, as far as this instance
  /// knows without contending with others: RCPT's early answer, which
  /// deliver() confirms or corrects. Never above the truth by more than what
  /// other instances stored in the last second or so.
  virtual Expected<std::int64_t> storageRoom(std::int64_t cap) = 0;
  /// Stores the deliveries in one transaction that is durable on disk when
  /// this returns, together with an email log entry for each recipient
  /// (accepted, or deferred with the answer to its refusal). Quotas (the
  /// mailboxes' and their namespaces') and the storage cap are checked
  /// inside the transaction, so that concurrent deliveries never exceed
  /// them. One result per delivery, in order.
  virtual Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch,
                                                        std::int64_t max_storage_bytes) = 0;

  // Histories.
  virtual Error appendAudit(const std::vector<AuditEntry>& entries) = 0;
  virtual Error appendEmailLog(const std::vector<EmailLogEntry>& entries) = 0;
  /// Newest created_at first, ties newest inserted first.
  virtual Expected<Page<AuditEntry>> listAudit(const LogFilter& filter) = 0;
  virtual Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter& filter) = 0;
  /// Deletes entries older than `oldest` and all but the `max_entries` of
  /// each log that were appended last.
  virtual Error pruneLogs(Micros oldest, std::int64_t max_entries) = 0;

  /// Counts of the installation; the SMTP outcomes since `since`.
  virtual Expected<Overview> overview(Micros since) = 0;

  /// From now until the store is destroyed, calls `arrived` (on a thread
  /// of the store's) with the mailboxes that received messages whenever a
  /// delivery commits through another service instance sharing the
  /// database, and `missed` when such news may have been lost (the
  /// listening connection broke and is back). An engine that other
  /// instances cannot share in this way calls neither.
  virtual void watchArrivals(std::function<void(const std::vector<std::string>&)> arrived,
                             std::function<void()> missed) {
    (void)arrived;
    (void)missed;
  }

  /// Returns once the database can be used. A store opened without waiting
  /// is ready at once; one that waits for its database tries again and
  /// again, with a growing pause that `pause` takes (false: stop trying),
  /// and tells `log` of each attempt. Until it returns, every call fails
  /// as unavailable. An error that waiting cannot cure (a schema newer than
  /// the service) is returned.
  virtual Error awaitDatabase(const std::function<bool(std::chrono::milliseconds)>& pause,
                              const std::function<void(const std::string&)>& log) {
    (void)pause;
    (void)log;
    return {};
  }
};

/// Opens (creating when missing, mode 0600) the SQLite database at `path`,
/// in WAL mode with full synchronisation, and brings its schema up to date.
Expected<std::unique_ptr<Store>> openSQLiteStore(const std::string& path);

struct PostgresOptions {
  /// How long an instance's allotment of the storage cap outlives its last
  /// renewal (each delivery renews it); after that, another instance may
  /// take it back into the pool. An instance that stops gives it back at
  /// once; this bounds what one that died keeps from the others.
  std::chrono::milliseconds allotment_lease = std::chrono::seconds(30);
  /// Returns without connecting; awaitDatabase() then connects and brings
  /// the schema up to date.
  bool wait_for_database = false;
  /// Where the store says that the database went away and came back, and
  /// what it could not do meanwhile; nothing is said without one.
  Log* log = nullptr;
};

/// Connects to the PostgreSQL database at `url` (postgres://... or
/// postgresql://...) and brings its schema up to date; several instances
/// may share the database and start at the same moment. Later calls that
/// cannot reach the database fail with kUnavailable ("database
/// unavailable") and recover by themselves when it returns.
Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& url, const PostgresOptions& options = {});

/// Writes a consistent copy of the SQLite database at `path` (which may be
/// in use by a running service) to `copy`, mode 0600. The copy appears under
/// its name only once complete and on disk; an existing file there is
/// replaced.
Error backupSQLite(const std::string& path, const std::string& copy);

}  // namespace yav::server
