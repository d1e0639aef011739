// Statement helpers shared by the ledger's own files (not for other modules): bound
// statements, counts, pragma reads and the ledger's error for a failed statement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/sqlite.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::ledger::sql {

inline std::unexpected<Error> failure(const Error& e) { return fail(ledger_sql_error(e)); }

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename V>
Result<void> bind_value(sqlite::Statement& stmt, int index, const V& value) {
  if constexpr (std::is_same_v<V, std::nullopt_t>) {
    return stmt.bind_null(index);
  } else if constexpr (is_optional<V>::value) {
    return value ? bind_value(stmt, index, *value) : stmt.bind_null(index);
  } else if constexpr (std::is_integral_v<V>) {
    return stmt.bind(index, static_cast<std::int64_t>(value));
  } else {
    return stmt.bind(index, std::string_view(value));
  }
}

// Prepares the statement and binds the values to ?1, ?2, ... in order: integers, texts,
// optional values (NULL when absent) and std::nullopt (NULL). The ledger's statements are fixed
// texts run on every call, so their compiled form is kept with the connection.
template <typename... Values>
Result<sqlite::Statement> bound(const sqlite::Database& db, std::string_view sql, const Values&... values) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return failure(stmt.error());
  [[maybe_unused]] int index = 0;
  Result<void> ok;
  [[maybe_unused]] auto bind_one = [&](const auto& value) {
    ++index;
    if (ok) ok = bind_value(*stmt, index, value);
  };
  (bind_one(values), ...);
  if (!ok) return failure(ok.error());
  return std::move(*stmt);
}

template <typename... Values>
Result<void> run(const sqlite::Database& db, std::string_view sql, const Values&... values) {
  auto stmt = ZORVIK_TRY(bound(db, sql, values...));
  if (auto r = stmt.run(); !r) return failure(r.error());
  return {};
}

// The first column of the first row as an integer (0 without a row).
template <typename... Values>
Result<std::int64_t> integer(const sqlite::Database& db, std::string_view sql, const Values&... values) {
  auto stmt = ZORVIK_TRY(bound(db, sql, values...));
  auto row = stmt.step();
  if (!row) return failure(row.error());
  return *row ? stmt.column_int64(0) : 0;
}

// A count read as an unsigned 32-bit number.
template <typename... Values>
Result<std::uint32_t> count(const sqlite::Database& db, std::string_view sql, const Values&... values) {
  auto n = ZORVIK_TRY(integer(db, sql, values...));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace zorvik::ledger::sql
