#pragma once
/// This instance's share of the installation's storage cap, with no row
/// that every delivery locks (escrow, or demarcation): an allotment, a slice
/// of the free cap moved to this instance's own row of `allotments` by a
/// short transaction that serialises on the `installation` row, and spent
/// by its own deliveries. At every commit the bytes stored plus all
/// allotments stay within the cap, so no delivery through any instance can
/// push usage past it. The allotment is given back when the instance stops;
/// one whose lease ran out (its instance died) is taken back by the next
/// instance that needs room. Near the cap, an instance that needs room takes
/// back the unspent allotments of the others too (waiting for their
/// deliveries in flight), so the cap can be used to the last byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/store/postgres/db.h"
#include "server/store/postgres/pool.h"

namespace yav::server::pg {

class Escrow {
 public:
  /// `instance` names this instance's row; `lease`: how long an allotment
  /// outlives its last renewal.
  Escrow(std::string instance, std::chrono::milliseconds lease);

  /// Whether this instance holds an allotment carved under `cap`, which a
  /// delivery may spend without carving. One carved under another cap is
  /// carved again under this one.
  bool heldUnder(std::int64_t cap) const { return carved_cap_.load() == cap; }

  /// Reads this instance's allotment and locks it until the transaction
  /// ends; see spendable().
  Statement lockOwn() const;
  /// The bytes of a lockOwn() answer; nothing when the row is gone (another
  /// instance took it back when its lease ran out).
  static std::optional<std::int64_t> spendable(const Result& own);

  /// Inside a delivery's transaction, begun by `opening` in the same round
  /// trip, with the installation row locked so that carving is one instance
  /// at a time: the allotment this instance may hold for a batch of `need`
  /// bytes under `cap`. Allotments whose lease ran out go back to the pool
  /// first; when the pool is still short, so do the others' unspent
  /// allotments (their rows are locked while a delivery of theirs is in
  /// flight: this waits for it). Leaves the own row locked; keep() writes
  /// its new value.
  Expected<std::int64_t> carve(Conn& c, std::vector<Statement> opening, std::int64_t cap, std::int64_t need) const;

  /// Writes what is left of the allotment, `left` bytes, with its lease
  /// renewed; the row is locked, so no one else changed it meanwhile.
  Statement keep(std::int64_t left) const;

  /// After the commit of a delivery that carved under `cap`.
  void carved(std::int64_t cap);

  /// Gives the allotment back to the pool (the instance is stopping).
  void giveBack(Pool& pool);

 private:
  const std::string instance_;
  const std::chrono::milliseconds lease_;
  /// Whether this instance ever held an allotment (to give back), and the
  /// cap it was last carved under.
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> carved_cap_{-1};
};

}  // namespace yav::server::pg
