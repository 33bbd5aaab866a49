#include "server/store/postgres/escrow.h"

#include <algorithm>
#include <utility>

#include "server/store/rows.h"
#include "server/store/rules.h"

namespace yav::server::pg {
namespace {

/// The most an instance carves at once beyond what its batch needs: at
/// 10 KB a message, several thousand messages between two carvings.
constexpr std::int64_t kSlice = 64LL * 1024 * 1024;

/// This instance's allotment ($1), locked until the transaction ends.
constexpr char kOwnAllotment[] = "SELECT bytes FROM allotments WHERE instance = $1 FOR NO KEY UPDATE";

/// The usage and the other instances' allotments ($1 is this one), read in
/// one snapshot: a delivery moves bytes from its allotment to its
/// mailboxes in one commit, so their sum is exact whatever runs meanwhile.
std::string committed() {
  return "SELECT (" + std::string(kUsedBytes) +
         "), (SELECT coalesce(sum(bytes), 0) FROM allotments WHERE instance <> $1)";
}

}  // namespace

Escrow::Escrow(std::string instance, std::chrono::milliseconds lease) : instance_(std::move(instance)), lease_(lease) {}

Statement Escrow::lockOwn() const { return {kOwnAllotment, Params().text(instance_)}; }

std::optional<std::int64_t> Escrow::spendable(const Result& own) {
  if (own.rows() == 0) return std::nullopt;
  return own.i64(0, 0);
}

Expected<std::int64_t> Escrow::carve(Conn& c, std::vector<Statement> opening, std::int64_t cap,
                                     std::int64_t need) const {
  const Params me = Params().text(instance_);
  std::vector<Statement> first = std::move(opening);
  const std::size_t at = first.size();
  first.push_back({"SELECT id FROM installation WHERE id = 1 FOR UPDATE", {}});
  first.push_back({"DELETE FROM allotments WHERE expires_at < clock_timestamp() AND instance <> $1", me});
  first.push_back(
      {"INSERT INTO allotments (instance, bytes, expires_at) VALUES ($1, 0, clock_timestamp()) "
       "ON CONFLICT (instance) DO NOTHING",
       me});
  first.push_back(lockOwn());
  first.push_back({committed(), me});
  auto rs = c.pipeline(first);
  if (!rs) return rs.error();
  const std::int64_t own = (*rs)[at + 3].i64(0, 0);
  std::int64_t used = (*rs)[at + 4].i64(0, 0);
  std::int64_t others = (*rs)[at + 4].i64(0, 1);
  if (cap - used - others < need && others > 0) {
    auto again =
        c.pipeline({{"UPDATE allotments SET bytes = 0 WHERE instance <> $1 AND bytes > 0", me}, {committed(), me}});
    if (!again) return again.error();
    used = (*again)[1].i64(0, 0);
    others = (*again)[1].i64(0, 1);
  }
  // The most this instance may hold; of what the batch leaves free, an
  // eighth more (up to a slice) so that the next batches need not carve,
  // and so that near the cap what one instance holds stays small.
  const std::int64_t most = std::max<std::int64_t>(cap - used - others, 0);
  const std::int64_t slack = std::min<std::int64_t>(kSlice, std::max<std::int64_t>(most - need, 0) / 8);
  return std::min(std::max(own, need + slack), most);
}

Statement Escrow::keep(std::int64_t left) const {
  return {
      "UPDATE allotments SET bytes = $2, expires_at = clock_timestamp() + $3 * interval '1 millisecond' "
      "WHERE instance = $1",
      Params().text(instance_).i64(left).i64(static_cast<std::int64_t>(lease_.count()))};
}

void Escrow::carved(std::int64_t cap) {
  held_ = true;
  carved_cap_ = cap;
}

void Escrow::giveBack(Pool& pool) {
  if (!held_) return;
  pool.run<Done>(Tx::kNone, [&](Conn& c) -> Expected<Done> {
    auto r = c.exec("DELETE FROM allotments WHERE instance = $1", Params().text(instance_));
    if (!r) return r.error();
    return Done{};
  });
}

}  // namespace yav::server::pg
