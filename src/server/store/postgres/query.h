#pragma once
/// Running a PostgreSQL query for its rows: all of them, one, or the single
/// integer of an aggregate, each row read by the store's shared readers; and
/// WHERE clauses assembled from optional filters.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store/postgres/db.h"

namespace yav::server::pg {

/// One row of a result, as the readers of rows.h take it.
struct Row {
  const Result& result;
  int index;
  std::string text(int col) const { return result.text(index, col); }
  std::int64_t i64(int col) const { return result.i64(index, col); }
  bool boolean(int col) const { return result.boolean(index, col); }
  bool isNull(int col) const { return result.isNull(index, col); }
};

/// Every row of a query, mapped.
template <class T>
Expected<std::vector<T>> collect(Conn& c, const std::string& sql, const Params& params, T (*read)(const Row&)) {
  auto r = c.exec(sql, params);
  if (!r) return r.error();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(r->rows()));
  for (int i = 0; i < r->rows(); ++i) out.push_back(read(Row{*r, i}));
  return out;
}

/// The first row of a query, or nothing.
template <class T>
Expected<std::optional<T>> one(Conn& c, const std::string& sql, const Params& params, T (*read)(const Row&)) {
  auto r = c.exec(sql, params);
  if (!r) return r.error();
  if (r->rows() == 0) return std::optional<T>();
  return std::optional<T>(read(Row{*r, 0}));
}

/// The single integer of an aggregate query.
inline Expected<std::int64_t> scalar(Conn& c, const std::string& sql, const Params& params = {}) {
  auto r = c.exec(sql, params);
  if (!r) return r.error();
  return r->rows() > 0 && !r->isNull(0, 0) ? r->i64(0, 0) : 0;
}

/// Whether the last statement on `c` failed with this SQLSTATE.
/// The database's clock in microseconds since the epoch.
inline constexpr std::string_view kNow = "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint";

inline bool isState(const Conn& c, std::string_view state) { return c.lastState() == state; }

/// A WHERE clause assembled from optional filters: only fixed fragments
/// enter the SQL, every value is bound ($1, $2, ... in order).
struct Where {
  std::string sql;
  std::vector<Value> values;
  /// The placeholder of a new bound value.
  std::string bind(Value v) {
    values.push_back(std::move(v));
    std::string placeholder = "$";
    placeholder += std::to_string(values.size());
    return placeholder;
  }
};

}  // namespace yav::server::pg
