/*
 * Supplies the pieces a split read is built from: the number of parts, the transaction that spans
 * them, and the separate connection each extra part opens.
 */
#include "features/derived/read_side_by_side.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "kernel/runtime/threads.hpp"

namespace tovel::derived {

std::size_t side_by_side_parts() {
  // hardware_concurrency may return 0, which the clamp raises to 1; 12 gives 6 and 32 gives 8.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
}

ReadSnapshot::ReadSnapshot(sqlite::Connection& conn) : conn_(conn), own_(!conn.in_transaction()) {
  if (own_ && !conn_.exec("BEGIN")) own_ = false;
}

ReadSnapshot::~ReadSnapshot() {
  // A failed COMMIT can leave the transaction open, so it is rolled back.
  if (own_ && !conn_.exec("COMMIT")) (void)conn_.exec("ROLLBACK");
}

std::optional<std::filesystem::path> file_read_alike(const sqlite::Connection& conn) {
  if (!conn || sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_WRITE) return std::nullopt;
  return conn.file();
}

bool read_apart(const std::filesystem::path& file, std::string_view thread_name,
                const std::function<Result<void>(sqlite::Connection&)>& read) {
  set_current_thread_name(thread_name);
  auto conn = sqlite::Connection::open(file, sqlite::kOpenReadOnly);
  return conn && read(*conn).has_value();
}

}  // namespace tovel::derived
