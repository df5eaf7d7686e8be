/*
 * Supplies file and row helpers for the store tests and a small index with one row for each
 * Markdown note in the pages table. The rebuild and the reconciles work in one transaction and
 * check that the vault is present before it begins and again before it commits, so a vault lost
 * midway leaves the old rows in place. Changed notes go through index_page, which first removes
 * the old row; vanished ones go through drop_page, which clears their view state too.
 */
#include "store_support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>

#include <fmt/core.h>

#include "kernel/fs/fs.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::store_testing {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces earlier content. Binary mode keeps the bytes as
// given.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes mt19937's output, so the same seed gives the same bytes in every run.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Follows links. A result of 0 also stands for a path that can't be examined.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A table name can't be a bound parameter, so it goes into the SQL as it is; pass a plain
// identifier. A failed query gives -1, which tells it apart from an empty table.
std::int64_t count_rows(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare(fmt::format("SELECT count(*) FROM {}", table));
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int(0);
}

namespace {

struct Note {
  std::string rel_path;
  std::string bytes;
};

std::vector<Note> list_notes(const fs::path& root) {
  std::vector<Note> notes;
  std::error_code ec;
  // The error_code overloads don't throw: an error ends the loop and the notes found so far are
  // returned.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).generic_string();
    if (it->path().filename().native().starts_with('.')) {
      // Skipping a dot folder's entry alone would still descend into it. The call applies to
      // folders only; a dot file is just passed over.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".md") continue;
    auto bytes = read_file_if_present(it->path());
    // The outer value is the read's success, the inner one whether the file exists. A note that
    // fails either is left out of the list.
    if (!bytes || !*bytes) continue;
    notes.push_back({rel, std::move(**bytes)});
  }
  return notes;
}

std::string hash_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

// Folds two outcomes into one: the check itself can fail, or it can succeed with a verdict that is
// turned into a refusal.
Result<void> presence(sqlite::Connection& conn, const fs::path& root) {
  auto verdict = check_vault_presence(conn, root);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return vault_presence_refusal(*verdict, root);
}

// For a note that is gone. index_page calls unindex_page alone, so re-indexing a changed note
// keeps its view_state row.
Result<void> drop_page(const PagesIndex& index, sqlite::Connection& conn, const std::string& path) {
  if (auto r = index.unindex_page(conn, path); !r) return r;
  auto stmt = conn.prepare("DELETE FROM view_state WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(path)); !r) return r;
  return stmt->run();
}

}  // namespace

Result<void> PagesIndex::index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) const {
  // Makes indexing a replacement, so a path has no second row. A path in failing_unindex therefore
  // fails here too.
  if (auto r = unindex_page(conn, rel_path); !r) return r;
  auto stmt = conn.prepare("INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::string title = fs::path(std::string(rel_path)).stem().string();
  // The first error stays in r and the later steps are skipped.
  Result<void> r = stmt->bind(1, rel_path);
  if (r) r = stmt->bind(2, std::string_view(title));
  if (r) r = stmt->bind(3, std::string_view(hash_hex(text)));
  if (r) r = stmt->run();
  return r;
}

Result<void> PagesIndex::unindex_page(sqlite::Connection& conn, std::string_view rel_path) const {
  if (failing_unindex.contains(rel_path)) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "refused by the test")));
  }
  auto stmt = conn.prepare("DELETE FROM pages WHERE rel_path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return r;
  return stmt->run();
}

Result<void> PagesIndex::rebuild(sqlite::Connection& conn, const fs::path& root) const {
  // Counted before the presence check, so refused attempts are included.
  ++rebuilds;
  if (auto r = presence(conn, root); !r) return r;
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // 'delete-all' is the FTS5 command that empties the full-text index in one go.
  if (auto r = conn.exec("INSERT INTO blocks_fts(blocks_fts) VALUES('delete-all'); DELETE FROM blocks; DELETE FROM pages");
      !r) {
    return r;
  }
  for (const auto& note : list_notes(root)) {
    // utf8_lossy alters invalid UTF-8, so a difference means the note isn't valid text; it gets no
    // row.
    if (utf8_lossy(note.bytes) != note.bytes) continue;
    if (auto r = index_page(conn, note.rel_path, note.bytes); !r) return r;
  }
  if (auto r = presence(conn, root); !r) return r;
  return tx->commit();
}

Result<ReconcileOutcome> PagesIndex::reconcile_index(sqlite::Connection& conn, const fs::path& root) const {
  if (auto r = presence(conn, root); !r) return std::unexpected(std::move(r.error()));
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::map<std::string, std::string> stored;
  {
    auto stmt = conn.prepare("SELECT rel_path, content_hash FROM pages");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      stored[stmt->column_text(0)] = stmt->column_text(1);
    }
  }
  ReconcileOutcome outcome;
  for (const auto& note : list_notes(root)) {
    const auto hash = hash_hex(note.bytes);
    auto it = stored.find(note.rel_path);
    // Worked out before the erase, which invalidates the iterator.
    const bool same = it != stored.end() && it->second == hash;
    // Erased for a non-UTF-8 note as well, so its earlier row stays and isn't taken for a removed
    // one.
    if (it != stored.end()) stored.erase(it);
    if (utf8_lossy(note.bytes) != note.bytes) {
      outcome.skipped_non_utf8.emplace_back(note.rel_path, fnv1a64(note.bytes));
      continue;
    }
    if (same) continue;
    if (auto r = index_page(conn, note.rel_path, note.bytes); !r) return std::unexpected(std::move(r.error()));
    outcome.reindexed.emplace_back(note.rel_path, fnv1a64(note.bytes));
  }
  // What is left had a row but no listed note.
  for (const auto& [path, hash] : stored) {
    if (auto r = drop_page(*this, conn, path); !r) return std::unexpected(std::move(r.error()));
    outcome.removed.push_back(path);
  }
  if (auto r = presence(conn, root); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return outcome;
}

Result<bool> PagesIndex::reconcile_index_paths(sqlite::Connection& conn, const fs::path& root,
                                               const ReindexScope& scope) const {
  // A value of 2 makes two calls fail before they touch the database; the third works normally.
  if (corrupt_path_reconciles > 0) {
    --corrupt_path_reconciles;
    return std::unexpected(sqlite::failure(sqlite::kCorrupt, "database disk image is malformed"));
  }
  if (scope.all) {
    auto outcome = reconcile_index(conn, root);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Notes skipped as non-UTF-8 don't count as a change.
    return !outcome->reindexed.empty() || !outcome->removed.empty();
  }
  if (auto r = presence(conn, root); !r) return std::unexpected(std::move(r.error()));
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  bool changed = false;
  for (const auto& path : scope.paths) {
    auto bytes = read_file_if_present(root / path);
    // A read error says nothing about whether the note is gone, so its row stays. Only a file
    // known to be absent is dropped below.
    if (!bytes) continue;
    if (!*bytes) {
      // Dropping a path that had no rows leaves the counter still, and so isn't reported as a
      // change.
      const auto before = conn.total_changes();
      if (auto r = drop_page(*this, conn, path); !r) return std::unexpected(std::move(r.error()));
      changed = changed || conn.total_changes() != before;
      continue;
    }
    if (utf8_lossy(**bytes) != **bytes) continue;
    auto stmt = conn.prepare("SELECT content_hash FROM pages WHERE rel_path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (void)stmt->bind(1, std::string_view(path));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Equal content is not written again, so a repeated call over unchanged notes returns false.
    if (*row && stmt->column_text(0) == hash_hex(**bytes)) continue;
    if (auto r = index_page(conn, path, **bytes); !r) return std::unexpected(std::move(r.error()));
    changed = true;
  }
  if (auto r = presence(conn, root); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return changed;
}

}  // namespace tovel::store_testing
