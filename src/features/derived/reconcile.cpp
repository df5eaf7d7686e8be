#include "features/derived/reconcile.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "features/derived/full_text_load.hpp"
#include "features/derived/search_letter_classes.hpp"
#include "features/derived/search_term_rows.hpp"
#include "features/derived/index_progress.hpp"
#include "features/derived/link_stamps.hpp"
#include "features/derived/note_read.hpp"
#include "features/files/listing.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/read_storm.hpp"
#include "kernel/runtime/threads.hpp"
#include "kernel/store/derived_index.hpp"
#include "kernel/store/page_cache.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTarget = "tovel::features::derived";

// What reading one note found, decided off the writing thread.
struct LoadedNote {
  enum class Kind : std::uint8_t { Unchanged, Gone, Unreadable, NotUtf8, Page };
  Kind kind = Kind::Unchanged;
  std::uint64_t hash = 0;
  std::optional<AppError> error;  // Unreadable
  PageRows rows;                  // Page
};

std::mutex g_hook_mutex;
std::function<void()> g_walk_done_hook;

void walk_done() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_walk_done_hook;
  }
  if (hook) hook();
}

std::string hex_hash(std::uint64_t hash) { return witness_hex(hash); }

Result<void> require_presence(sqlite::Connection& conn, const std::filesystem::path& root) {
  auto presence = check_vault_presence(conn, root);
  if (!presence) return std::unexpected(std::move(presence.error()));
  return vault_presence_refusal(*presence, root);
}

// Reads and, when it changed, parses one note.
LoadedNote load_note(const VaultFolder& folder, std::string_view rel_path, const std::optional<std::string>& stored_hash) {
  LoadedNote out;
  NoteRead read = folder.read(rel_path);
  switch (read.kind) {
    case NoteRead::Kind::Outside:
    case NoteRead::Kind::Absent: out.kind = LoadedNote::Kind::Gone; return out;
    case NoteRead::Kind::Failed:
      out.kind = LoadedNote::Kind::Unreadable;
      out.error = std::move(read.error);
      return out;
    case NoteRead::Kind::Bytes: break;
  }
  const std::string& text = read.bytes;
  out.hash = fnv1a64(text);
  if (stored_hash && *stored_hash == hex_hash(out.hash)) return out;  // unchanged: not parsed
  if (!is_valid_utf8(text)) {
    out.kind = LoadedNote::Kind::NotUtf8;
    return out;
  }
  out.kind = LoadedNote::Kind::Page;
  out.rows = page_rows(rel_path, text);
  return out;
}

// Loads items on a few worker threads, ahead of a single consumer that takes
// them in order; the writes stay on the calling thread and its one connection.
// Work is handed out in chunks, and a side is woken only when it waits.
template <class Load, class Consume>
Result<void> pipeline(std::size_t n, const Load& load, const Consume& consume) {
  constexpr std::size_t kChunk = 16;
  constexpr std::size_t kWindow = 16;  // chunks loaded ahead of the consumer at most
  constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  const unsigned hw = std::thread::hardware_concurrency();
  const std::size_t workers = n < 2 * kChunk ? 0 : std::min<std::size_t>(6, hw > 1 ? hw - 1 : 0);
  if (workers == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = consume(load(i)); !r) return r;
    }
    return {};
  }
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<LoadedNote>> loaded(chunks);
  std::vector<char> ready_flags(chunks, 0);
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable space;
  std::size_t next = 0;
  std::size_t consumed = 0;
  std::size_t awaited = kNobody;  // the chunk the consumer sleeps on
  std::size_t idle_workers = 0;
  bool stop = false;
  auto work = [&] {
    set_current_thread_name("tovel-index");
    for (;;) {
      std::size_t c = 0;
      {
        std::unique_lock lock(mutex);
        ++idle_workers;
        space.wait(lock, [&] { return stop || next >= chunks || next < consumed + kWindow; });
        --idle_workers;
        if (stop || next >= chunks) return;
        c = next++;
      }
      std::vector<LoadedNote> batch;
      const std::size_t end = std::min(n, (c + 1) * kChunk);
      batch.reserve(end - c * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        try {
          batch.push_back(load(i));
        } catch (const std::exception& e) {
          LoadedNote failed;
          failed.kind = LoadedNote::Kind::Unreadable;
          failed.error = AppError::io(IoError::with_message(IoErrorKind::Other, e.what()));
          batch.push_back(std::move(failed));
        }
      }
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        loaded[c] = std::move(batch);
        ready_flags[c] = 1;
        wake = awaited == c;
      }
      if (wake) ready.notify_one();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  Result<void> result;
  for (std::size_t c = 0; c < chunks && result; ++c) {
    std::vector<LoadedNote> batch;
    bool wake = false;
    {
      std::unique_lock lock(mutex);
      if (!ready_flags[c]) {
        awaited = c;
        ready.wait(lock, [&] { return ready_flags[c] != 0; });
        awaited = kNobody;
      }
      batch = std::move(loaded[c]);
      consumed = c + 1;
      wake = idle_workers > 0;
    }
    // One chunk taken leaves room for one more: waking every idle worker would cost this thread
    // a wake-up per worker per chunk, for all but one to sleep again.
    if (wake) space.notify_one();
    for (auto& note : batch) {
      result = consume(std::move(note));
      if (!result) break;
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  space.notify_all();
  for (auto& t : threads) t.join();
  return result;
}

// Applies what a reconcile found for one path; the outcome or the write's error.
Result<PageOutcome> apply_loaded(PageWriter& writer, std::string_view rel_path, bool was_indexed, LoadedNote note) {
  using K = LoadedNote::Kind;
  switch (note.kind) {
    case K::Unchanged: return PageOutcome{};
    case K::Gone:
      // Also drops view-state rows of a path that was never indexed.
      if (auto r = writer.forget_page(rel_path); !r) return std::unexpected(std::move(r.error()));
      return PageOutcome{was_indexed ? PageOutcomeKind::Removed : PageOutcomeKind::Unchanged, 0};
    case K::Unreadable: {
      const std::string text = note.error ? note.error->message() : std::string();
      log::warn(kTarget, "skipping unreadable file during reconcile", {{"path", rel_path}, {"error", text}});
      return PageOutcome{};
    }
    case K::NotUtf8:
      log::warn(kTarget, "skipping non-UTF-8 file during reconcile", {{"path", rel_path}});
      return PageOutcome{PageOutcomeKind::SkippedNotUtf8, note.hash};
    case K::Page:
      if (auto r = writer.write_page(note.rows); !r) return std::unexpected(std::move(r.error()));
      return PageOutcome{PageOutcomeKind::Indexed, note.hash};
  }
  return PageOutcome{};
}

void record(ReconcileSummary& summary, std::string_view rel_path, const PageOutcome& outcome) {
  switch (outcome.kind) {
    case PageOutcomeKind::Unchanged: break;
    case PageOutcomeKind::Indexed: summary.reindexed.emplace_back(std::string(rel_path), outcome.hash); break;
    case PageOutcomeKind::Removed: summary.removed.emplace_back(rel_path); break;
    case PageOutcomeKind::SkippedNotUtf8: summary.skipped_non_utf8.emplace_back(std::string(rel_path), outcome.hash); break;
  }
}

Result<std::vector<std::string>> listed_note_paths(const std::filesystem::path& root) {
  auto notes = files::list_vault_notes(root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  std::vector<std::string> paths;
  paths.reserve(notes->size());
  for (auto& note : *notes) paths.push_back(std::move(note.rel_path));
  return paths;
}

class SqliteDerivedIndex final : public DerivedIndex {
 public:
  Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root) const override {
    return derived::rebuild(conn, root);
  }
  Result<ReconcileOutcome> reconcile_index(sqlite::Connection& conn, const std::filesystem::path& root) const override {
    return derived::reconcile_index(conn, root);
  }
  Result<bool> reconcile_index_paths(sqlite::Connection& conn, const std::filesystem::path& root,
                                     const ReindexScope& scope) const override {
    return derived::reconcile_index_paths(scope, conn, root);
  }
  Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) const override {
    return derived::index_page(conn, rel_path, text);
  }
  Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path) const override {
    return derived::unindex_page(conn, rel_path);
  }
};

}  // namespace

Result<IndexedHashes> read_indexed_hashes(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT rel_path, content_hash FROM pages");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  IndexedHashes hashes;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return hashes;
    hashes.insert_or_assign(stmt->column_text(0), stmt->column_text(1));
  }
}

Result<std::vector<std::string>> list_indexed_paths(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT rel_path FROM pages");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> paths;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return paths;
    paths.push_back(stmt->column_text(0));
  }
}

namespace {

// Below this many notes the full-text rows are written in place: a second thread and file cost more.
constexpr std::size_t kFullTextLoadFloor = 64;

// Who fills an empty index, for its log lines and its read-storm label.
struct VaultLoadKind {
  std::string_view storm_label;
  std::string_view unreadable;
  std::string_view not_utf8;
  bool forgets_gone = false;  // a note gone since the listing loses its view state (the reconcile's rule)
};

constexpr VaultLoadKind kRebuildLoad{"index rebuild", "skipping unreadable file during index rebuild",
                                     "skipping non-UTF-8 file during index rebuild", false};
constexpr VaultLoadKind kReconcileLoad{"index reconcile", "skipping unreadable file during reconcile",
                                       "skipping non-UTF-8 file during reconcile", true};

// The durability a whole-vault load runs with. The index is derived: a file left
// damaged by a power cut mid-load is found by the check at open and rebuilt from
// the notes, and a load cut short by a crash rolls back to what it replaced.
class RelaxedSync {
 public:
  explicit RelaxedSync(sqlite::Connection& conn) : conn_(&conn) {
    if (auto stmt = conn.prepare("PRAGMA synchronous"); stmt) {
      if (auto row = stmt->step(); row && *row) previous_ = stmt->column_int(0);
    }
    if (previous_ && !conn.exec("PRAGMA synchronous = OFF")) previous_.reset();
  }
  ~RelaxedSync() {
    if (previous_) (void)conn_->exec("PRAGMA synchronous = " + std::to_string(*previous_));
  }
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;

 private:
  sqlite::Connection* conn_;
  std::optional<std::int64_t> previous_;
};

// Empties the index and fills it with every listed note in one transaction:
// notes read and parsed on the loading threads, rows inserted by this thread,
// full-text rows built on a thread of their own and moved in at the end.
// `summary`, when given, records each note as a reconcile of an empty index would.
Result<void> load_whole_vault(sqlite::Connection& conn, const std::filesystem::path& root, const VaultLoadKind& kind,
                              ReconcileSummary* summary) {
  if (auto r = require_presence(conn, root); !r) return r;
  auto paths = listed_note_paths(root);
  if (!paths) return std::unexpected(std::move(paths.error()));
  RelaxedSync relaxed(conn);
  // Declared before the transaction, so that it is closed after the commit or the rollback.
  std::unique_ptr<FullTextLoad> full_text;
  if (paths->size() >= kFullTextLoadFloor) {
    auto started = FullTextLoad::start(conn);
    if (!started) return std::unexpected(std::move(started.error()));
    full_text = std::move(*started);
  }
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The links go too: free on a fresh file, and right should a load ever meet a used one.
  // A full-text load replaces the table's storage whole; otherwise it is emptied here.
  if (auto r = conn.exec(full_text ? "DELETE FROM links; DELETE FROM blocks; DELETE FROM pages;"
                                   : "INSERT INTO blocks_fts(blocks_fts) VALUES('delete-all'); DELETE FROM links; "
                                     "DELETE FROM blocks; DELETE FROM pages;");
      !r) {
    return r;
  }
  // Counts of the words of the index replaced: none is known until the new index is read below.
  if (auto r = clear_term_rows(conn); !r) return r;
  if (auto r = clear_letter_classes(conn); !r) return r;
  auto bulk = BulkLoad::begin(conn);
  if (!bulk) return std::unexpected(std::move(bulk.error()));
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  writer->defer_full_text(full_text.get());

  const VaultFolder folder(root);
  // Pages take the ids of their places in the listing, so every link row is written with the page
  // it names. A listed note that is not written leaves its id unused; the rows naming its keys lose
  // their pages at the end.
  const ListedLinkTargets targets(*paths);
  std::vector<std::size_t> unwritten;
  std::atomic<std::uint64_t> counted{0};
  std::uint64_t reads = 0;
  ReadStormGuard storm(reads, kind.storm_label, root, paths->size());
  std::size_t at = 0;
  report_index_progress(0, paths->size());
  auto r = pipeline(
      paths->size(),
      [&](std::size_t i) {
        counted.fetch_add(1, std::memory_order_relaxed);
        LoadedNote note = load_note(folder, (*paths)[i], std::nullopt);
        if (note.kind == LoadedNote::Kind::Page) targets.stamp(i, note.rows);
        return note;
      },
      [&](LoadedNote note) -> Result<void> {
        const std::string& rel = (*paths)[at++];
        report_index_progress(at, paths->size());
        if (note.kind != LoadedNote::Kind::Page) unwritten.push_back(at - 1);
        switch (note.kind) {
          case LoadedNote::Kind::Unreadable: {
            const std::string text = note.error ? note.error->message() : std::string();
            log::warn(kTarget, kind.unreadable, {{"path", rel}, {"error", text}});
            return {};
          }
          case LoadedNote::Kind::NotUtf8:
            log::warn(kTarget, kind.not_utf8, {{"path", rel}});
            if (summary) summary->skipped_non_utf8.emplace_back(rel, note.hash);
            return {};
          case LoadedNote::Kind::Page:
            // The index was emptied above: nothing to look for before inserting.
            if (auto w = writer->insert_page(std::move(note.rows)); !w) return w;
            if (summary) summary->reindexed.emplace_back(rel, note.hash);
            return {};
          case LoadedNote::Kind::Gone:  // vanished since the listing
            if (kind.forgets_gone) return writer->forget_page(rel);
            return {};
          case LoadedNote::Kind::Unchanged: return {};
        }
        return {};
      });
  reads = counted.load();
  if (!r) return r;
  writer->defer_full_text(nullptr);
  if (auto f = bulk->finish(); !f) return f;
  for (const std::size_t i : unwritten) {
    if (auto c = writer->clear_link_pages((*paths)[i]); !c) return c;
  }
  if (full_text) {
    if (auto f = full_text->finish(conn); !f) return f;
  }
  // With the index it describes, in the same transaction.
  if (auto l = full_text ? full_text->take_letter_classes().store(conn) : fill_letter_classes_from_blocks(conn); !l) {
    return l;
  }
  walk_done();
  // An index built while the folder went away or was replaced is never committed.
  if (auto p = require_presence(conn, root); !p) return p;
  if (auto c = tx->commit(); !c) return c;
  if (full_text) {
    if (auto c = full_text->close(); !c) return c;
  }
  // Read from the committed index: only after its close does this connection see the table a
  // full-text load moved in. A crash before this commit leaves no count, which is no wrong one.
  {
    auto counts_tx = sqlite::Transaction::begin(conn);
    if (!counts_tx) return std::unexpected(std::move(counts_tx.error()));
    if (auto t = refill_term_rows(conn); !t) return t;
    if (auto c = counts_tx->commit(); !c) return c;
  }
  note_read_storm(storm);
  return {};
}

Result<bool> index_is_empty(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT NOT EXISTS (SELECT 1 FROM pages)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && stmt->column_int(0) != 0;
}

}  // namespace

Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root) {
  return load_whole_vault(conn, root, kRebuildLoad, nullptr);
}

Result<PageOutcome> reconcile_index_page(PageWriter& writer, const std::filesystem::path& root,
                                         std::string_view rel_path, const std::optional<std::string>& stored_hash,
                                         std::uint64_t& reads) {
  ++reads;
  return apply_loaded(writer, rel_path, stored_hash.has_value(), load_note(VaultFolder(root), rel_path, stored_hash));
}

Result<ReconcileSummary> reconcile_index(sqlite::Connection& conn, const std::filesystem::path& root) {
  // An empty index (a vault's first activation) is filled as a rebuild fills it.
  auto empty = index_is_empty(conn);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) {
    ReconcileSummary summary;
    if (auto r = load_whole_vault(conn, root, kReconcileLoad, &summary); !r) return std::unexpected(std::move(r.error()));
    return summary;
  }
  if (auto r = require_presence(conn, root); !r) return std::unexpected(std::move(r.error()));
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto hashes = read_indexed_hashes(conn);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  auto paths = listed_note_paths(root);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));

  // The stored hash of each listed path, taken out of the map before the workers start.
  std::vector<std::optional<std::string>> stored(paths->size());
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if (auto it = hashes->find((*paths)[i]); it != hashes->end()) {
      stored[i] = std::move(it->second);
      hashes->erase(it);
    }
  }

  ReconcileSummary summary;
  const VaultFolder folder(root);
  std::atomic<std::uint64_t> counted{0};
  std::uint64_t reads = 0;
  ReadStormGuard storm(reads, "index reconcile", root, paths->size());
  std::size_t at = 0;
  report_index_progress(0, paths->size());
  auto walked = pipeline(
      paths->size(),
      [&](std::size_t i) {
        counted.fetch_add(1, std::memory_order_relaxed);
        return load_note(folder, (*paths)[i], stored[i]);
      },
      [&](LoadedNote note) -> Result<void> {
        const std::size_t i = at++;
        report_index_progress(at, paths->size());
        auto outcome = apply_loaded(*writer, (*paths)[i], stored[i].has_value(), std::move(note));
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        record(summary, (*paths)[i], *outcome);
        return {};
      });
  reads = counted.load();
  if (!walked) return std::unexpected(std::move(walked.error()));

  // Indexed pages that no listed file claimed; in path order, so a summary reads the same each run.
  std::vector<std::string> leftovers;
  leftovers.reserve(hashes->size());
  for (auto& [path, hash] : *hashes) leftovers.push_back(path);
  std::sort(leftovers.begin(), leftovers.end());
  for (const auto& path : leftovers) {
    if (auto r = writer->forget_page(path); !r) return std::unexpected(std::move(r.error()));
    summary.removed.push_back(path);
  }
  walk_done();
  // A reconcile walked while the folder went away or was replaced is never committed.
  if (auto p = require_presence(conn, root); !p) return std::unexpected(std::move(p.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  note_read_storm(storm);
  return summary;
}

Result<bool> reconcile_index_paths(const ReindexScope& scope, sqlite::Connection& conn,
                                   const std::filesystem::path& root) {
  if (scope.all) {
    auto summary = reconcile_index(conn, root);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return !summary->reindexed.empty() || !summary->removed.empty();
  }
  if (auto r = require_presence(conn, root); !r) return std::unexpected(std::move(r.error()));
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto hashes = read_indexed_hashes(conn);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  bool changed = false;
  std::uint64_t reads = 0;
  ReadStormGuard storm(reads, "index path reconcile", root, scope.paths.size());
  for (const auto& path : scope.paths) {
    std::optional<std::string> stored;
    if (auto it = hashes->find(path); it != hashes->end()) stored = it->second;
    auto outcome = reconcile_index_page(*writer, root, path, stored, reads);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->kind == PageOutcomeKind::Indexed || outcome->kind == PageOutcomeKind::Removed) changed = true;
  }
  if (auto p = require_presence(conn, root); !p) return std::unexpected(std::move(p.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  note_read_storm(storm);
  return changed;
}

namespace {

bool is_index_definition(std::string_view sql) {
  return (sql.starts_with("CREATE INDEX ") || sql.starts_with("CREATE UNIQUE INDEX ")) &&
         sql.find(';') == std::string_view::npos;
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<BulkLoad> BulkLoad::begin(sqlite::Connection& conn) {
  BulkLoad load(conn);
  // A larger page cache keeps the growing tables in memory instead of re-reading them.
  if (auto previous = sqlite::page_cache_size(conn)) {
    load.previous_cache_size_ = *previous;
    load.cache_resized_ = true;
    if (auto r = sqlite::set_page_cache_size(conn, -131072); !r) return std::unexpected(std::move(r.error()));
  }
  auto stmt = conn.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('blocks', 'links') "
      "AND sql IS NOT NULL ORDER BY name");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<std::string, std::string>> indexes;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    std::string sql = stmt->column_text(1);
    // Only plain index definitions are taken down and made again; anything else stays as it is.
    // The rows of a load arrive in the order of these four (the agenda's leads with the one block
    // type it holds, then page and seq; the headings' leads with page and seq), so they grow at
    // their end as cheaply as they would be made afterwards, without the sort or a pass over every
    // block.
    std::string name = stmt->column_text(0);
    if (name == "blocks_page_seq" || name == "links_source" || name == "blocks_task_agenda" ||
        name == "blocks_heading") {
      continue;
    }
    if (is_index_definition(sql)) indexes.emplace_back(std::move(name), std::move(sql));
  }
  for (auto& [name, sql] : indexes) {
    if (auto r = conn.exec("DROP INDEX " + quoted_identifier(name)); !r) return std::unexpected(std::move(r.error()));
    load.index_sql_.push_back(std::move(sql));
  }
  return load;
}

Result<void> BulkLoad::finish() {
  for (const auto& sql : index_sql_) {
    if (auto r = conn_->exec(sql); !r) return r;
  }
  index_sql_.clear();
  restore_cache_size();
  return {};
}

BulkLoad::BulkLoad(BulkLoad&& other) noexcept
    : conn_(other.conn_),
      index_sql_(std::move(other.index_sql_)),
      cache_resized_(std::exchange(other.cache_resized_, false)),
      previous_cache_size_(other.previous_cache_size_) {}

// A load that did not finish is undone by its transaction's rollback; the page cache is the
// connection's own setting and is put back here.
BulkLoad::~BulkLoad() { restore_cache_size(); }

void BulkLoad::restore_cache_size() {
  if (!cache_resized_) return;
  cache_resized_ = false;
  (void)sqlite::set_page_cache_size(*conn_, previous_cache_size_);
}

void set_walk_done_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_walk_done_hook = std::move(hook);
}

std::shared_ptr<const DerivedIndex> make_derived_index() { return std::make_shared<SqliteDerivedIndex>(); }

}  // namespace tovel::derived
