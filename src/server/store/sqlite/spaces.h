#pragma once
/// The SQLite engine's namespaces: their rows and tokens, the usage that
/// moves with their mailboxes' counters, and the reaping of ended ones.
/// Each function runs on a connection in a transaction its caller chose
/// (the writer's for every change), so that a change and the counters it
/// moves commit together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/sqlite/db.h"
#include "server/store/store.h"

namespace yav::server::sqlite {

/// The database's clock in microseconds since the epoch ('now' holds still
/// within one statement).
inline constexpr std::string_view kNow = "CAST((julianday('now') - 2440587.5) * 86400000000.0 AS INTEGER)";

/// liveNamespace() on the database's clock.
const std::string& live();

/// The condition that the mailbox whose ID is in `column` exists and its
/// namespace, if it has one, has not ended.
std::string inLiveMailbox(std::string_view column);

/// Stores a new token (of a namespace when its namespace_id is not "").
Error insertToken(Db& db, const Token& t);

/// The namespace, not found once it ended.
Expected<Namespace> namespaceById(Db& db, const std::string& id);

/// A namespace and its first token, "agent" with write access.
Expected<NewNamespace> insertNamespace(Db& db, const std::string& name, std::optional<Micros> expires_at,
                                       std::optional<std::int64_t> quota_bytes, const std::string& token_hash);

/// Changes the given fields of a live namespace.
Expected<Namespace> changeNamespace(Db& db, const std::string& id, const std::optional<std::string>& name,
                                    std::optional<Micros> expires_at, std::optional<std::int64_t> quota_bytes);

/// Ends a live namespace at the database's now.
Error endNamespace(Db& db, const std::string& id);

/// One more "agent" token of a live namespace.
Expected<Token> insertNamespaceToken(Db& db, const std::string& namespace_id, const std::string& access,
                                     const std::string& hash);

/// The tokens of a live namespace, in creation order.
Expected<std::vector<Token>> namespaceTokens(Db& db, const std::string& namespace_id);

/// Revokes a token of a live namespace; "token not found" when it has none
/// with this ID.
Error deleteNamespaceToken(Db& db, const std::string& namespace_id, const std::string& token_id);

/// Adds `bytes` (negative: takes them off) to the usage of the namespace
/// `namespace_id`; nothing for "" (no namespace).
Error addUsage(Db& db, const std::string& namespace_id, std::int64_t bytes);

/// A mailbox's counters, and its namespace's usage, after `messages` of its
/// messages (`unread` of them unread, `bytes` together) went.
Error lowerCounters(Db& db, const std::string& mailbox_id, std::int64_t bytes, std::int64_t messages,
                    std::int64_t unread);

/// Takes the namespaces' usage off for the mailboxes of a domain about to
/// be deleted with them.
Error releaseDomainUsage(Db& db, const std::string& domain_id);

/// Deletes at most `limit` rows of ended namespaces: their messages first
/// (the counters kept exact), then their empty mailboxes, their tokens and
/// their rows.
Expected<Reaped> reap(Db& db, std::int64_t limit);

}  // namespace yav::server::sqlite
