#include "kernel/store/page_cache.hpp"

#include <string>

namespace tovel::sqlite {

Result<std::int64_t> page_cache_size(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA cache_size");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_rows_failure());
  return stmt->column_int(0);
}

Result<void> set_page_cache_size(Connection& conn, std::int64_t size) {
  return conn.exec("PRAGMA cache_size = " + std::to_string(size));
}

}  // namespace tovel::sqlite
