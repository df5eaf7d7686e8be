#include "kernel/store/cache_db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/derived_index.hpp"
#include "kernel/store/store.hpp"

namespace tovel {
namespace {

constexpr std::string_view kTarget = "tovel::kernel::cache_db";

// Frozen once released: a schema change is a new migration, never an edit of one of these.
constexpr std::string_view kV1Cache = R"sql(
CREATE TABLE view_state (
  path TEXT NOT NULL,
  block_key TEXT NOT NULL,
  PRIMARY KEY (path, block_key)
);
CREATE TABLE pages (
  id INTEGER PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  content_hash TEXT NOT NULL
);
CREATE TABLE blocks (
  id INTEGER PRIMARY KEY,
  page_id INTEGER NOT NULL REFERENCES pages(id),
  seq INTEGER NOT NULL,
  depth INTEGER NOT NULL,
  block_type TEXT NOT NULL,
  content TEXT NOT NULL,
  anchor_id TEXT,
  task_state TEXT,
  heading_level INTEGER,
  task_scheduled TEXT,
  task_due TEXT,
  task_done TEXT,
  task_cancelled TEXT,
  task_rule TEXT,
  task_estimate_min INTEGER
);
CREATE UNIQUE INDEX blocks_page_seq ON blocks(page_id, seq);
CREATE TABLE links (
  source_block_id INTEGER NOT NULL REFERENCES blocks(id),
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  display TEXT,
  anchor TEXT
);
CREATE INDEX links_target ON links(target);
CREATE INDEX links_source ON links(source_block_id);
CREATE VIRTUAL TABLE blocks_fts USING fts5(
  content,
  content='blocks',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE vault_witness (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  dev TEXT NOT NULL,
  ino TEXT NOT NULL,
  sync_vault_id TEXT,
  recorded_ms INTEGER NOT NULL
);
CREATE TABLE capture_witness (
  id TEXT NOT NULL PRIMARY KEY,
  filed_ms INTEGER NOT NULL,
  day TEXT NOT NULL
);
)sql";

constexpr std::string_view kV2AudioPosition = R"sql(
CREATE TABLE audio_position (
  path TEXT NOT NULL PRIMARY KEY,
  position_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kV3TranscriptJob = R"sql(
CREATE TABLE transcript_job (
  path TEXT NOT NULL PRIMARY KEY,
  phase TEXT NOT NULL CHECK (phase IN ('pending', 'running', 'failed', 'unavailable', 'no_speech', 'awaiting_commit')),
  reason TEXT,
  progress INTEGER,
  guard_off INTEGER NOT NULL DEFAULT 0,
  captured_here INTEGER NOT NULL
);
)sql";

constexpr std::string_view kV4ReasonSpec =
    "UPDATE transcript_job SET reason = NULL WHERE phase IN ('failed', 'unavailable');";

// The task list reads each state's rows and count through this instead of every task block.
constexpr std::string_view kV5TaskStateIndex =
    "CREATE INDEX blocks_task_state ON blocks(task_state, page_id, seq) WHERE block_type = 'task';";

// Short prefixes, the first letters typed into the search box, each read as one list instead of
// merging the lists of every word they start. The table is derived from blocks, so it is declared
// again and refilled from them; answers do not change.
constexpr std::string_view kV6FullTextPrefixes = R"sql(
DROP TABLE blocks_fts;
CREATE VIRTUAL TABLE blocks_fts USING fts5(
  content,
  content='blocks',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2',
  prefix='1 2'
);
INSERT INTO blocks_fts(blocks_fts) VALUES('rebuild');
)sql";

// The agenda reads every task of every note in note order: through this it meets the tasks alone
// instead of every block of each note and its row.
constexpr std::string_view kV7TaskPageIndex =
    "CREATE INDEX blocks_task_page ON blocks(page_id, seq) WHERE block_type = 'task';";

// The agenda places every task from this index alone and reads the texts of just the rows it
// shows. `task_close_marks` counts the done and cancelled markers of a task's text (both three
// bytes long), so only a task with two or more, which may be in conflict, has its text read for
// every agenda. The block writer stores the same expression over the text it inserts. The index
// leads with the block type so that SQLite reads it alone; it also serves what the page-and-seq
// index of the tasks served.
constexpr std::string_view kV8TaskAgendaIndex = R"sql(
ALTER TABLE blocks ADD COLUMN task_close_marks INTEGER;
UPDATE blocks SET task_close_marks = (length(CAST(content AS BLOB))
    - length(CAST(replace(replace(content, X'E29C85', ''), X'E29D8C', '') AS BLOB))) / 3
  WHERE block_type = 'task';
DROP INDEX blocks_task_page;
CREATE INDEX blocks_task_agenda ON blocks(block_type, page_id, seq, task_state, depth, task_scheduled, task_due,
  task_done, task_cancelled, task_close_marks) WHERE block_type = 'task';
)sql";

// Each link row's own page, and the page a wiki link row names, by page id, so that the graph reads
// numbers from the link table alone instead of looking up every row's block and matching its text.
// The source page is filled here from the blocks. A row without a target page (all rows of an index
// filled before this column, a tag, a target naming no page) is matched by its text as before, so
// that column needs no filling; the next rebuild fills it.
constexpr std::string_view kV9LinkPages = R"sql(
ALTER TABLE links ADD COLUMN target_page INTEGER;
ALTER TABLE links ADD COLUMN source_page INTEGER;
UPDATE links SET source_page = (SELECT page_id FROM blocks WHERE blocks.id = links.source_block_id);
)sql";

// The row counts of the full-text index's frequent words, so that a query of several words reads
// each one's count instead of walking its rows. Empty here: a word it does not hold is walked, and
// the next whole-vault load fills it.
// `search_term_rows_fill` numbers the fills, so that a writer holding the words in memory knows
// when they changed.
constexpr std::string_view kV10SearchTermRows = R"sql(
CREATE TABLE search_term_rows (term TEXT NOT NULL PRIMARY KEY, rows INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE search_term_rows_fill (id INTEGER PRIMARY KEY CHECK (id = 1), generation INTEGER NOT NULL);
INSERT INTO search_term_rows_fill VALUES (1, 0);
)sql";

// The headings of each note by seq with what an outline entry holds, so that the agenda reads the
// headings above its rows shown from this alone instead of walking every block before them.
// Headings are a small share of the blocks, and short, so a save pays little for it.
constexpr std::string_view kV11HeadingIndex =
    "CREATE INDEX blocks_heading ON blocks(page_id, seq, depth, block_type, heading_level, content) "
    "WHERE heading_level IS NOT NULL;";

// For each letter or digit, the full-text rows holding words that start with it, by instances and
// row length, so that the first letter typed is answered without walking most of the index. Empty
// and unfilled here: every query walks until the next whole-vault load fills it.
constexpr std::string_view kV12SearchLetterClasses = R"sql(
CREATE TABLE search_letter_classes (
  letter INTEGER NOT NULL,
  hits INTEGER NOT NULL,
  length INTEGER NOT NULL,
  rows INTEGER NOT NULL,
  first_rows BLOB NOT NULL,
  last_kept INTEGER NOT NULL,
  PRIMARY KEY (letter, hits, length)
) WITHOUT ROWID;
CREATE TABLE search_letter_fill (id INTEGER PRIMARY KEY CHECK (id = 1), filled INTEGER NOT NULL);
INSERT INTO search_letter_fill VALUES (1, 0);
)sql";

// Handed over out of order on purpose: the runner orders by version.
constexpr std::array<Migration, 12> kCacheMigrations{{
    {12, "search_letter_classes", kV12SearchLetterClasses},
    {11, "blocks_heading", kV11HeadingIndex},
    {10, "search_term_rows", kV10SearchTermRows},
    {9, "links_pages", kV9LinkPages},
    {8, "blocks_task_agenda", kV8TaskAgendaIndex},
    {7, "blocks_task_page", kV7TaskPageIndex},
    {6, "blocks_fts_prefixes", kV6FullTextPrefixes},
    {5, "blocks_task_state", kV5TaskStateIndex},
    {4, "transcript_job_reason_spec", kV4ReasonSpec},
    {2, "audio_position", kV2AudioPosition},
    {3, "transcript_job", kV3TranscriptJob},
    {1, "cache", kV1Cache},
}};

CacheOpenFault fault(bool rebuildable, AppError error) { return CacheOpenFault{rebuildable, std::move(error)}; }

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A rollback journal left beside a deleted file would be played into its successor.
void remove_journal(const std::filesystem::path& path) { ::unlink((path.native() + "-journal").c_str()); }

Result<void> make_folder(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  Result<void> chmod_result;
  if (::chmod(dir.c_str(), 0700) != 0) chmod_result = std::unexpected(AppError::io_errno(errno));
  return set_store_owner_only(path, "dir", chmod_result);
}

// The 0600 step shared by the openers of existing files.
std::expected<void, CacheOpenFault> narrow(const std::filesystem::path& path) {
  if (auto r = set_store_owner_only(path, "narrow", restrict_file_to_owner(path)); !r) {
    return std::unexpected(fault(false, std::move(r.error())));
  }
  return {};
}

// open, migrate and narrow an opened connection; a fault goes to settle_fault.
Result<std::optional<sqlite::Connection>> finish_existing(const std::filesystem::path& path, sqlite::Connection conn,
                                                          const CacheOpenOptions& options) {
  if (auto m = migrate_cache_db(conn, options); !m) return settle_fault(path, std::move(m.error()), options);
  if (auto n = narrow(path); !n) {
    conn.close();
    return settle_fault(path, std::move(n.error()), options);
  }
  return std::optional<sqlite::Connection>(std::move(conn));
}

}  // namespace

std::span<const Migration> cache_db_migrations() { return kCacheMigrations; }

Result<std::filesystem::path> cache_db_path(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto dir = vault_state_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "cache.db";
}

// SQLITE_READONLY_DBMOVED: the database file was unlinked or renamed under the connection.
constexpr int kReadonlyDbMoved = 1032;

AppError cache_file_moved() {
  return sqlite::failure(kReadonlyDbMoved, "the cache database file was deleted or replaced while open");
}

AppError cache_db_lock_poisoned() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "cache-db lock poisoned"));
}

CacheOpenFault classify_store_open_error(AppError error) {
  const bool rebuildable = is_sqlite_corruption(error);
  return fault(rebuildable, std::move(error));
}

std::expected<void, CacheOpenFault> migrate_cache_db(sqlite::Connection& conn, const CacheOpenOptions& options) {
  if (auto r = conn.set_busy_timeout(options.busy_timeout_ms); !r) {
    return std::unexpected(classify_store_open_error(std::move(r.error())));
  }
  if (auto r = apply_store_pragmas(conn); !r) return std::unexpected(classify_store_open_error(std::move(r.error())));
  if (auto r = run_quick_check(conn); !r) return std::unexpected(classify_store_open_error(std::move(r.error())));
  if (auto r = read_migration_ledger(conn, kCacheStoreLabel); !r) {
    const bool rebuildable = is_unreadable_history(r.error()) || is_sqlite_corruption(r.error());
    return std::unexpected(fault(rebuildable, std::move(r.error())));
  }
  if (auto r = run_migrations(conn, cache_db_migrations(), options.clock ? *options.clock : system_clock()); !r) {
    // Only a confirmed corruption or a conflicting ledger justifies deleting the file (and the
    // transcription queue in it); contention, a full disk or a transient failure leave it alone.
    const bool rebuildable = is_sqlite_corruption(r.error()) || find_migration_conflict(r.error()).has_value();
    return std::unexpected(fault(rebuildable, std::move(r.error())));
  }
  return {};
}

std::expected<sqlite::Connection, CacheOpenFault> mint_cache_db(const std::filesystem::path& path,
                                                                const CacheOpenOptions& options) {
  if (auto r = set_store_owner_only(path, "mint", create_private_file(path)); !r) {
    return std::unexpected(fault(false, std::move(r.error())));
  }
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) return std::unexpected(classify_store_open_error(std::move(conn.error())));
  if (auto m = migrate_cache_db(*conn, options); !m) return std::unexpected(std::move(m.error()));
  if (auto n = narrow(path); !n) {
    conn->close();
    return std::unexpected(std::move(n.error()));
  }
  return std::move(*conn);
}

std::expected<sqlite::Connection, CacheOpenFault> remint_cache_db(const std::filesystem::path& path,
                                                                  const CacheOpenOptions& options) {
  auto conn = mint_cache_db(path, options);
  if (conn) fsync_dir_after_rename(path.parent_path());
  return conn;
}

Result<std::optional<sqlite::Connection>> settle_fault(const std::filesystem::path& path, CacheOpenFault f,
                                                       const CacheOpenOptions& options) {
  const std::string path_key = path_hash_key(path);
  const std::string text = f.error.message();
  if (!f.rebuildable) {
    log::warn(kTarget, "cache DB unusable and NOT rebuildable-class; leaving it in place",
              {{"path", path_key}, {"error", text}});
    return std::unexpected(std::move(f.error));
  }
  if (error_is_disk_full(f.error)) {
    log::error(kTarget, "cache DB out of space; leaving it untouched", {{"path", path_key}, {"error", text}});
    return std::unexpected(std::move(f.error));
  }
  log::warn(kTarget, "cache DB corrupt or unmigratable; recreating", {{"path", path_key}, {"error", text}});
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<sqlite::Connection>();
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), path)));
  }
  remove_journal(path);
  fsync_dir_after_rename(path.parent_path());
  auto fresh = remint_cache_db(path, options);
  if (!fresh) return std::unexpected(std::move(fresh.error().error));
  return std::optional<sqlite::Connection>(std::move(*fresh));
}

Result<sqlite::Connection> open_cache_db(const std::filesystem::path& path, const CacheOpenOptions& options) {
  if (auto r = require_absolute_store_path(path); !r) return std::unexpected(std::move(r.error()));
  const bool existed = path_exists(path);
  if (auto r = make_folder(path); !r) return std::unexpected(std::move(r.error()));
  auto minted = mint_cache_db(path, options);
  if (minted) {
    if (!existed) fsync_dir_after_rename(path.parent_path());
    return std::move(*minted);
  }
  auto settled = settle_fault(path, std::move(minted.error()), options);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return std::move(**settled);
  auto again = remint_cache_db(path, options);
  if (!again) return std::unexpected(std::move(again.error().error));
  return std::move(*again);
}

Result<std::optional<sqlite::Connection>> open_migrated_cache_db(const std::filesystem::path& path,
                                                                 const CacheOpenOptions& options) {
  if (auto r = require_absolute_store_path(path); !r) return std::unexpected(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
  if (!conn) {
    if (sqlite::primary_code_of(conn.error()) == sqlite::kCantOpen && !path_exists(path)) {
      return std::optional<sqlite::Connection>();
    }
    return settle_fault(path, classify_store_open_error(std::move(conn.error())), options);
  }
  return finish_existing(path, std::move(*conn), options);
}

Result<std::optional<sqlite::Connection>> recreate_cache_db(const std::filesystem::path& path,
                                                            const CacheOpenOptions& options) {
  if (auto r = require_absolute_store_path(path); !r) return std::unexpected(std::move(r.error()));
  const auto folder_gone = [&] { return !path_exists(path.parent_path()); };
  if (auto r = create_private_file(path); !r) {
    const IoError* io = r.error().find_io_error();
    if (io != nullptr && io->is_not_found() && folder_gone()) return std::optional<sqlite::Connection>();
    if (auto tolerated = set_store_owner_only(path, "mint", r); !tolerated) {
      return settle_fault(path, fault(false, std::move(tolerated.error())), options);
    }
  }
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) {
    if (sqlite::primary_code_of(conn.error()) == sqlite::kCantOpen && folder_gone()) {
      return std::optional<sqlite::Connection>();
    }
    return settle_fault(path, classify_store_open_error(std::move(conn.error())), options);
  }
  auto done = finish_existing(path, std::move(*conn), options);
  if (done && *done) fsync_dir_after_rename(path.parent_path());
  return done;
}

// ---- CacheDb -----------------------------------------------------------------------------------

CacheDb::CacheDb(std::filesystem::path data_root, std::shared_ptr<ExhaustionState> exhaustion,
                 std::shared_ptr<const DerivedIndex> index, CacheOpenOptions options)
    : data_root_(std::move(data_root)),
      exhaustion_(exhaustion ? std::move(exhaustion) : std::make_shared<ExhaustionState>()),
      index_(std::move(index)),
      options_(options) {}

std::shared_ptr<CacheDb> CacheDb::create(std::shared_ptr<ExhaustionState> exhaustion,
                                         std::shared_ptr<const DerivedIndex> index) {
  return std::make_shared<CacheDb>(resolve_data_root(data_root_sources()), std::move(exhaustion), std::move(index));
}

Result<CacheDb::Guard> CacheDb::lock() {
  auto guard = connections_.lock();
  if (!guard) return std::unexpected(cache_db_lock_poisoned());
  return std::move(*guard);
}

void CacheDb::poison_for_tests() {
  if (auto guard = connections_.lock()) guard->poison();
}

void CacheDb::drop_connection(Guard& guard, std::string_view vault_id) {
  if (auto it = guard->find(vault_id); it != guard->end()) guard->erase(it);
  forget_opened(guard, vault_id);
}

bool is_cache_file_moved(const AppError& error) {
  return sqlite::extended_code_of(error) == kReadonlyDbMoved;
}

void CacheDb::remember_opened(Guard&, std::string_view vault_id) {
  auto path = cache_db_path(data_root_, vault_id);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return;
  opened_.insert_or_assign(std::string(vault_id),
                           FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

void CacheDb::forget_opened(Guard&, std::string_view vault_id) {
  if (auto it = opened_.find(vault_id); it != opened_.end()) opened_.erase(it);
}

bool CacheDb::settle_moved_file(Guard& guard, std::string_view vault_id) {
  auto conn = guard->find(vault_id);
  auto id = opened_.find(vault_id);
  if (conn != guard->end() && id != opened_.end()) {
    auto path = cache_db_path(data_root_, vault_id);
    struct stat st {};
    const bool same = path && ::stat(path->c_str(), &st) == 0 &&
                      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == id->second;
    if (!same) {
      // An open connection would go on reading the deleted file and refuse every write.
      guard->erase(conn);
      opened_.erase(id);
      rebuild_owed_.insert_or_assign(std::string(vault_id), true);
    }
  }
  return rebuild_owed_.contains(vault_id);
}

Result<sqlite::Connection*> CacheDb::connection(Guard& guard, std::string_view vault_id) {
  settle_moved_file(guard, vault_id);
  if (auto it = guard->find(vault_id); it != guard->end()) return &it->second;
  auto path = cache_db_path(data_root_, vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto conn = open_cache_db(*path, options_);
  exhaustion_->note_data_root_result(conn);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto [it, inserted] = guard->emplace(std::string(vault_id), std::move(*conn));
  remember_opened(guard, vault_id);
  return &it->second;
}

Result<void> CacheDb::rebuild_pass(std::string_view vault_id, const std::filesystem::path& root) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto conn = connection(*guard, vault_id);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (index_ == nullptr) {
    return std::unexpected(AppError::io(
        IoError::with_message(IoErrorKind::Other, "no derived index is installed to rebuild cache.db")));
  }
  auto rebuilt = index_->rebuild(**conn, root);
  if (rebuilt) {
    if (auto it = rebuild_owed_.find(vault_id); it != rebuild_owed_.end()) rebuild_owed_.erase(it);
  }
  return rebuilt;
}

Result<bool> CacheDb::with_conn_recovering(std::string_view vault_id, const std::filesystem::path& root,
                                           const Work& work) {
  bool changed = false;
  auto pass = [&]() -> Result<void> {
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // A file deleted or replaced under its connection is met like a corrupt one: recreated and rebuilt.
    if (settle_moved_file(*guard, vault_id)) return std::unexpected(cache_file_moved());
    auto conn = connection(*guard, vault_id);
    if (!conn) return std::unexpected(std::move(conn.error()));
    const auto before = (*conn)->total_changes();
    auto r = work(**conn);
    if ((*conn)->total_changes() != before) changed = true;
    return r;
  };
  auto first = pass();
  if (first) return changed;
  if (!is_sqlite_corruption(first.error()) && !is_cache_file_moved(first.error())) {
    return std::unexpected(std::move(first.error()));
  }
  const std::string text = first.error().message();
  log::warn(kTarget, "cache DB corrupt; recreating and reindexing", {{"vault_id", vault_id}, {"error", text}});
  if (auto r = discard_cache_db(*this, vault_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = rebuild_pass(vault_id, root); !r) return std::unexpected(std::move(r.error()));
  auto retry = pass();
  if (!retry) return std::unexpected(std::move(retry.error()));
  return changed;
}

Result<bool> CacheDb::with_conn_recovering_writing(std::string_view vault_id, const std::filesystem::path& root,
                                                   const Work& work) {
  auto result = with_conn_recovering(vault_id, root, work);
  if (!result || *result) exhaustion_->note_store_result(result);
  return result;
}

Result<bool> CacheDb::with_existing_connection(std::string_view vault_id, const std::filesystem::path& root,
                                               const Work& work) {
  // Finds the vault's connection, or opens an existing file with `open`; false = the empty answer.
  using Opener = Result<std::optional<sqlite::Connection>> (*)(const std::filesystem::path&, const CacheOpenOptions&);
  auto locked_run = [&](Opener open, bool rebuild) -> Result<bool> {
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    sqlite::Connection* conn = nullptr;
    settle_moved_file(*guard, vault_id);
    if (auto it = (*guard)->find(vault_id); it != (*guard)->end()) {
      conn = &it->second;
    } else {
      auto path = cache_db_path(data_root_, vault_id);
      if (!path) return std::unexpected(std::move(path.error()));
      auto opened = open(*path, options_);
      if (!opened) {
        exhaustion_->note_sqlite_result(opened);
        return std::unexpected(std::move(opened.error()));
      }
      if (!*opened) return false;
      conn = &(*guard)->emplace(std::string(vault_id), std::move(**opened)).first->second;
      remember_opened(*guard, vault_id);
    }
    if (rebuild) {
      if (index_ == nullptr) {
        return std::unexpected(AppError::io(
            IoError::with_message(IoErrorKind::Other, "no derived index is installed to rebuild cache.db")));
      }
      if (auto r = index_->rebuild(*conn, root); !r) return std::unexpected(std::move(r.error()));
      if (auto it = rebuild_owed_.find(vault_id); it != rebuild_owed_.end()) rebuild_owed_.erase(it);
      return true;
    }
    if (auto r = work(*conn); !r) return std::unexpected(std::move(r.error()));
    return true;
  };
  auto first = locked_run(&open_migrated_cache_db, false);
  if (first || (!is_sqlite_corruption(first.error()) && !is_cache_file_moved(first.error()))) return first;
  const std::string text = first.error().message();
  log::warn(kTarget, "cache DB corrupt; recreating and reindexing", {{"vault_id", vault_id}, {"error", text}});
  if (auto r = discard_cache_db(*this, vault_id); !r) return std::unexpected(std::move(r.error()));
  auto rebuilt = locked_run(&recreate_cache_db, true);
  if (!rebuilt || !*rebuilt) return rebuilt;
  return locked_run(&recreate_cache_db, false);
}

Result<void> discard_cache_db(CacheDb& cache, std::string_view vault_id) {
  auto guard = cache.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  cache.drop_connection(*guard, vault_id);
  auto path = cache_db_path(cache.data_root(), vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!path_exists(*path)) return {};
  if (::unlink(path->c_str()) != 0) {
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), *path)));
  }
  remove_journal(*path);
  fsync_dir_after_rename(path->parent_path());
  return {};
}

}  // namespace tovel
