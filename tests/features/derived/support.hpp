#pragma once
// Fixtures of the derived-index tests: a temporary vault folder with its own
// cache.db, note writing, and row reads that return every column as text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/store/cache_db.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tovel::derived::testing {

using Row = std::vector<std::optional<std::string>>;

// Every row of a query, its first `columns` columns as text (NULL as nothing).
inline std::vector<Row> rows_of(sqlite::Connection& conn, std::string_view sql, int columns = 1) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message());
  std::vector<Row> out;
  if (!stmt) return out;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more) << (more ? "" : more.error().message());
    if (!more || !*more) return out;
    Row row;
    for (int c = 0; c < columns; ++c) row.push_back(stmt->column_optional_text(c));
    out.push_back(std::move(row));
  }
}

inline std::int64_t count_of(sqlite::Connection& conn, std::string_view sql) {
  auto rows = rows_of(conn, sql);
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return -1;
  return std::stoll(*rows[0][0]);
}

// The number of full-text hits of a match expression.
inline std::int64_t fts_hits(sqlite::Connection& conn, std::string_view word) {
  return count_of(conn, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH '" + std::string(word) + "'");
}

inline void write_note(const std::filesystem::path& root, std::string_view rel, std::string_view bytes) {
  const auto path = root / std::string(rel);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A vault folder and an open, migrated cache.db of its own.
// A cache.db as a release with the migrations up to `version` left it, for upgrade tests.
inline sqlite::Connection cache_db_of_release(const std::filesystem::path& path, std::int32_t version) {
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) throw std::runtime_error(conn.error().message());
  std::vector<Migration> released;
  for (const Migration& m : cache_db_migrations()) {
    if (m.version <= version) released.push_back(m);
  }
  if (auto r = run_migrations(*conn, released); !r) throw std::runtime_error(r.error().message());
  return std::move(*conn);
}

// Fills a cache.db of an earlier release with the pages, blocks and links of a cache.db this build
// filled (`fresh`), in the columns every release has, and its full-text table from those blocks:
// this build's writer writes columns an earlier file does not have yet.
inline void copy_index_rows(sqlite::Connection& earlier, const std::filesystem::path& fresh) {
  auto attach = earlier.prepare("ATTACH ?1 AS fresh");
  if (!attach || !attach->bind(1, std::string_view(fresh.native())) || !attach->run()) {
    throw std::runtime_error("attaching the fresh cache.db failed");
  }
  constexpr std::string_view kBlockColumns =
      "id, page_id, seq, depth, block_type, content, anchor_id, task_state, heading_level, task_scheduled, task_due, "
      "task_done, task_cancelled, task_rule, task_estimate_min";
  const std::string copy = "INSERT INTO pages SELECT * FROM fresh.pages; INSERT INTO blocks (" +
                           std::string(kBlockColumns) + ") SELECT " + std::string(kBlockColumns) +
                           " FROM fresh.blocks; INSERT INTO links (source_block_id, target, kind, display, anchor) SELECT "
                           "source_block_id, target, kind, display, anchor FROM fresh.links; DETACH fresh; "
                           "INSERT INTO blocks_fts(blocks_fts) VALUES('rebuild');";
  if (auto r = earlier.exec(copy); !r) throw std::runtime_error(r.error().message());
}

struct IndexFixture {
  tovel::testing::TempDir temp{"tovel-derived"};
  std::filesystem::path root = temp.path() / "vault";
  sqlite::Connection conn;

  IndexFixture() {
    std::filesystem::create_directories(root);
    auto opened = open_cache_db(temp.path() / "data" / "cache.db");
    if (!opened) throw std::runtime_error(opened.error().message());
    conn = std::move(*opened);
  }
  void write(std::string_view rel, std::string_view bytes) const { write_note(root, rel, bytes); }
  void remove(std::string_view rel) const { std::filesystem::remove(root / std::string(rel)); }
};

}  // namespace tovel::derived::testing
