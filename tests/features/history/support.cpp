/*
 * Builds the history store that the tests run on and reads single values back through SQL, turning
 * a failed slot, a failed query or a missing row into an exception that ends the test.
 */
#include "support.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace tovel::history::testing {

HistoryFixture::HistoryFixture() {
  db = std::make_unique<HistoryDb>(root.path(), exhaustion, HistoryDbOptions{.clock = &clock, .random = nullptr, .busy_timeout_ms = 20});
}

std::shared_ptr<HistoryVaultSlot> HistoryFixture::slot() {
  auto s = db->vault_slot(kVaultId);
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

namespace {
sqlite::Statement first_row(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message());
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row for: " + std::string(sql));
  // The statement moves out still on its row, so callers read the column before it is destroyed.
  return std::move(*stmt);
}
}  // namespace

std::int64_t query_int(sqlite::Connection& conn, std::string_view sql) { return first_row(conn, sql).column_int(0); }

std::string query_text(sqlite::Connection& conn, std::string_view sql) { return first_row(conn, sql).column_text(0); }

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A path that stat cannot reach gives 0, just as a mode without permission bits would.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tovel::history::testing
