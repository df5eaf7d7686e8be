/*
 * Builds, changes and inspects the store files that the sync store tests work on. Some helpers go
 * through the SyncDb handle, and others take a bare connection, such as one from open_raw, to look
 * at the file apart from that handle. Helpers that set up state throw or return a Result when the
 * database refuses. The readers instead turn a failure into a value that a comparison will show,
 * such as -1, an empty list or the error text.
 */
#include "support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fault_vfs.hpp"
#include "features/sync/db/schema.hpp"

namespace tovel::sync_testing {

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. A path that can't be
// examined gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Makes missing parent directories and replaces any earlier contents. The stream is closed on
// return, so the bytes are handed over before the caller goes on.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string, the same as an empty file, so a test that
// cares must check existence itself.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

sqlite::Connection open_raw(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
  if (!conn) throw std::runtime_error("cannot open " + path.string() + ": " + conn.error().message());
  return std::move(*conn);
}

// Gives -1 when the query fails, for instance on a missing table, which keeps that apart from 0
// for an empty one. The name is joined into the SQL because SQLite can't bind a table name as a
// parameter.
std::int64_t count_rows(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM " + std::string(table));
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int(0);
}

// Version 1 with the name "sync" becomes "V1__sync", the form used in kFullLedger. A store without
// the ledger table gives an empty list.
std::vector<std::string> ledger_rows(sqlite::Connection& conn) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
  if (!stmt) return rows;
  while (stmt->step().value_or(false)) {
    rows.push_back("V" + std::to_string(stmt->column_int(0)) + "__" + stmt->column_text(1));
  }
  return rows;
}

// Only the first row is read. SQLite answers a sound file with the single row "ok", so any other
// text, error messages included, fails a comparison with "ok" and explains itself.
std::string quick_check(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA quick_check");
  if (!stmt) return stmt.error().message();
  auto row = stmt->step();
  if (!row) return row.error().message();
  return *row ? stmt->column_text(0) : "no row";
}

// The result follows the order of sync_db_tables(), and tables outside that list are not reported.
std::vector<std::string> existing_tables(sqlite::Connection& conn) {
  std::vector<std::string> out;
  for (std::string_view table : sync::sync_db_tables()) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt || !stmt->bind(1, table)) continue;
    if (stmt->step().value_or(false)) out.emplace_back(table);
  }
  return out;
}

void exec_on(SyncDb& db, std::string_view vault, std::string_view sql) {
  auto r = db.run(vault, SyncDb::Access::Read, [&](sqlite::Connection& conn) { return conn.exec(sql); });
  if (!r) throw std::runtime_error("exec failed: " + r.error().message());
}

Result<void> put_gc_row(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& cut,
                        const VersionVector& floor, const Bytes& state) {
  // The encoded bytes are kept outside the lambda because the statement is bound to spans over
  // them, and they must last until it has run.
  const Bytes cut_bytes = sync_protocol::encode_version_vector(cut);
  const Bytes floor_bytes = sync_protocol::encode_version_vector(floor);
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare(
        "INSERT INTO sync_gc (page, cut, floor, state) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(page) DO UPDATE "
        "SET cut = excluded.cut, floor = excluded.floor, state = excluded.state");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // All four binds are made while the list is built. The loop then returns the first error, so
    // the statement runs only when every value was bound.
    for (auto r : {stmt->bind_blob(1, std::span<const std::uint8_t>(page)), stmt->bind_blob(2, std::span<const std::uint8_t>(cut_bytes)),
                   stmt->bind_blob(3, std::span<const std::uint8_t>(floor_bytes)), stmt->bind_blob(4, std::span<const std::uint8_t>(state))}) {
      if (!r) return r;
    }
    return stmt->run();
  });
}

// page_id(1) is sixteen bytes of 01, which the registry's text column shows as 32 hex digits,
// "0101" and so on.
PageId page_id(std::uint8_t fill) {
  PageId page{};
  page.fill(fill);
  return page;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> entries) {
  return VersionVector::from_map(VersionVector::Map(entries));
}

// root_ and exhaustion_ are declared before db_, so they exist when it is built, and db_ is
// destroyed before the temporary directory goes. The fault layer is installed here so that it is
// in place before a test body first uses the store.
SyncDbTest::SyncDbTest() : db_(root_.path(), exhaustion_, false) { testing::FaultVfs::install(); }

}  // namespace tovel::sync_testing
