#pragma once
/// Running a prepared SQLite statement for its rows: all of them, one, or
/// the single integer of an aggregate.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "server/store/sqlite/db.h"

namespace yav::server::sqlite {

/// Every row of a prepared query, mapped by `read`.
template <class T, class Read>
Expected<std::vector<T>> collect(Stmt& s, Read read) {
  std::vector<T> out;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(read(s));
  }
}

/// The first row of a prepared query, or nothing.
template <class T, class Read>
Expected<std::optional<T>> one(Stmt& s, Read read) {
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(s));
}

/// The single integer of an aggregate query; `bind` binds its values.
inline Expected<std::int64_t> scalar(Db& db, std::string_view sql, const std::function<void(Stmt&)>& bind = {}) {
  auto s = Stmt::prepare(db, sql);
  if (!s) return s.error();
  if (bind) bind(*s);
  auto row = s->step();
  if (!row) return row.error();
  return *row ? s->i64(0) : 0;
}

}  // namespace yav::server::sqlite
