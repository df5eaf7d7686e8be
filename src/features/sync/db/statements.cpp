/*
 * Prepares cached statements with typed values bound in order, and builds SQL text that compares
 * unsigned 64-bit values held in signed columns. execute() is for statements whose rows nobody
 * reads; a caller that needs rows steps the statement from bound() itself.
 */
#include "features/sync/db/statements.hpp"

#include <string>

namespace tovel::sync::detail {

Result<sqlite::Statement> bound(sqlite::Connection& conn, std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return stmt;
  // SQLite reads an unbound parameter as NULL, so a value left out would otherwise run as a
  // different query.
  if (auto r = stmt->expect_parameters(static_cast<int>(values.size())); !r) return std::unexpected(std::move(r.error()));
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const Value& value : values) {
    Result<void> r = std::visit(
        [&](const auto& v) -> Result<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) {
            return stmt->bind(index, v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return stmt->bind(index, v);
          } else if constexpr (std::is_same_v<V, std::span<const std::uint8_t>>) {
            return stmt->bind_blob(index, v);
          } else {
            return stmt->bind_null(index);
          }
        },
        value);
    if (!r) return std::unexpected(std::move(r.error()));
    ++index;
  }
  return stmt;
}

Result<void> execute(sqlite::Connection& conn, std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = bound(conn, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

// A differing sign decides first: 2^63 is stored negative and so ranks above 5. With equal signs
// the signed order is right, as -1 (2^64 - 1) is above -2. Each operand's text is repeated, so
// pass a column or a parameter.
std::string unsigned_greater(std::string_view a, std::string_view b) {
  const std::string x(a);
  const std::string y(b);
  return "((" + x + " < 0) > (" + y + " < 0) OR ((" + x + " < 0) = (" + y + " < 0) AND " + x + " > " + y + "))";
}

// On a tie, or when either side is NULL, the ELSE branch yields a.
std::string unsigned_max(std::string_view a, std::string_view b) {
  return "(CASE WHEN " + unsigned_greater(b, a) + " THEN " + std::string(b) + " ELSE " + std::string(a) + " END)";
}

std::string unsigned_min(std::string_view a, std::string_view b) {
  return "(CASE WHEN " + unsigned_greater(a, b) + " THEN " + std::string(b) + " ELSE " + std::string(a) + " END)";
}

AppError sync_error(std::string_view what, std::string_view detail) {
  return AppError::sync(std::string(what) + ": " + std::string(detail));
}

}  // namespace tovel::sync::detail
