// A whole-vault load killed in the middle (a real SIGKILL of the process that
// runs it) leaves a cache.db from which the next start answers exactly as a
// fresh rebuild does.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "features/derived/capture.hpp"
#include "features/derived/full_text_load.hpp"
#include "features/derived/pages.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/search.hpp"
#include "features/derived/task_rows.hpp"
#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/mod.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

// Large enough that a load or a capture is still running when the kill arrives; the tests fail if
// the child has already ended.
constexpr int kNotes = 3000;

// The text depends on the note number alone, so repeated runs index the same vault. Each note has
// a heading, a linked and tagged bullet with a nested one, an open task with a date and a finished
// task.
void write_vault(const IndexFixture& f) {
  for (int i = 0; i < kNotes; ++i) {
    const std::string n = std::to_string(i);
    std::string text = "# Note ";
    text += n;
    text += "\n- alpha word";
    text += n;
    text += " [[note ";
    // 7 and 3000 share no factor, so every note is linked exactly once; note 429 links to 3003 %
    // 3000 = 3.
    text += std::to_string((i * 7) % kNotes);
    text += "]] #tag";
    text += std::to_string(i % 13);
    text += "\n  - beta gamma ";
    text += n;
    text += "\n- [ ] task ";
    text += n;
    text += " \xF0\x9F\x93\x85 2025-0";
    // Months run from 1 to 9 and days from 10 to 19, so the two-digit form always gives a real
    // date: note 12 gets 2025-04-12.
    text += std::to_string(1 + i % 9);
    text += "-1";
    text += std::to_string(i % 10);
    text += "\n- [x] done ";
    text += n;
    text += "\n";
    std::string rel = "f";
    // Spreads the notes over 20 folders, 150 in each; note 41 becomes "f1/note 41.md".
    rel += std::to_string(i % 20);
    rel += "/note ";
    rel += n;
    rel += ".md";
    f.write(rel, text);
  }
}

// What the three queries answer, as comparable text.
std::vector<std::string> answers(sqlite::Connection& conn) {
  std::vector<std::string> out;
  auto pages = list_pages_in(conn);
  EXPECT_TRUE(pages);
  if (pages) {
    for (const auto& p : *pages) out.push_back("page " + p.rel_path + " " + p.title);
  }
  for (const char* query : {"alpha", "gamma 12", "wor"}) {
    auto found = run_search_sql(conn, query);
    EXPECT_TRUE(found);
    if (!found) continue;
    for (const auto& p : found->pages) out.push_back(std::string("search page ") + query + " " + p.rel_path);
    // Blocks are compared by their number and the truncation flag, not row by row; the pages above
    // are compared by path and order.
    out.push_back(std::string("search blocks ") + query + " " + std::to_string(found->blocks.size()) +
                  (found->truncated ? " truncated" : ""));
  }
  auto keys = read_agenda_keys(conn);
  EXPECT_TRUE(keys);
  // These pointers refer to the rows inside `keys`, which must stay alive and unchanged until the
  // tasks have been read.
  std::vector<const AgendaTaskKey*> every;
  if (keys) {
    for (const auto& key : keys->rows) every.push_back(&key);
  }
  // When the keys could not be read, that failure is already recorded, and an empty list stands in
  // so that the function can still return.
  auto agenda = keys ? read_agenda_tasks(conn, *keys, every) : Result<std::vector<IndexedTask>>{};
  EXPECT_TRUE(agenda);
  if (agenda) {
    for (const auto& t : *agenda) {
      out.push_back("task " + t.rel_path + " " + std::to_string(t.seq) + " " + t.content + " " +
                    (t.due ? "due" : "-") + " " + (t.enclosing_task ? std::to_string(*t.enclosing_task) : "-"));
    }
  }
  return out;
}

using Load = Result<void> (*)(sqlite::Connection&, const std::filesystem::path&);

// Gives the rebuild the signature of Load, so that one test body can run either kind of load.
Result<void> run_rebuild(sqlite::Connection& conn, const std::filesystem::path& root) { return rebuild(conn, root); }
// Drops the outcome of the reconcile and passes on only its error, to fit the same signature.
Result<void> run_first_reconcile(sqlite::Connection& conn, const std::filesystem::path& root) {
  auto r = reconcile_index(conn, root);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

TEST(WholeVaultLoad, KilledMidwayTheNextStartAnswersAsAFreshRebuild) {
  for (const Load load : {&run_rebuild, &run_first_reconcile}) {
    IndexFixture f;
    write_vault(f);
    const auto db = f.temp.path() / "data" / "cache.db";
    const auto scratch = FullTextLoad::scratch_path(db);
    // An SQLite connection must not be carried across a fork, so the parent closes its own first
    // and the child opens a new one.
    f.conn.close();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so it runs neither the destructors of the copied fixture
      // nor the rest of the test program. Codes 2 and 3 tell a failed open from a failed load.
      auto conn = open_cache_db(db);
      if (!conn) ::_exit(2);
      ::_exit(load(*conn, f.root) ? 0 : 3);
    }
    // The scratch file exists only while a load runs: killed now, the load is in its middle.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls in short steps so that the start of the load is not missed, and gives up after 60
    // seconds instead of hanging.
    while (!std::filesystem::exists(scratch) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Lets the load get some way past creating the scratch file before it is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that had finished would report an exit code, not a signal. Without this check the
    // test could pass without having interrupted anything.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the load ended before it could be killed";

    // The next start: the file opens (its journal rolled back), and the first query reconciles.
    auto started = open_cache_db(db);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(reconcile_index(*started, f.root));
    // The killed process could not remove its scratch file, so the recovery has to.
    EXPECT_FALSE(std::filesystem::exists(scratch));
    // With rank 1 the FTS5 check also compares the index with the content table, so rows missing
    // from either side make the statement fail.
    EXPECT_TRUE(started->exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));

    // The reference index is built from the same notes in a folder of its own, so nothing left by
    // the killed load can reach it.
    auto fresh = open_cache_db(f.temp.path() / "fresh" / "cache.db");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(rebuild(*fresh, f.root));
    const auto expected = answers(*fresh);
    // More than 6000 lines are required, so two equally empty answers cannot pass as a match.
    ASSERT_GT(expected.size(), static_cast<std::size_t>(2 * kNotes));
    EXPECT_EQ(answers(*started), expected);
  }
}

// Page history as the program wires it (no account store), under its own data root.
struct HistoryStore {
  std::shared_ptr<history::HistoryDb> db;
  files::NoteServices services;
  FileWriteLock lock;
  std::filesystem::path data_root;

  // The body uses the member `data_root`, because the parameter has been moved from by then. The
  // database is opened first, since both fill calls hand it to the services.
  explicit HistoryStore(std::filesystem::path root) : data_root(std::move(root)) {
    db = std::make_shared<history::HistoryDb>(data_root, std::make_shared<ExhaustionState>());
    history::fill_note_history_services(services, history::HistoryServices{db, nullptr, nullptr});
    history::fill_page_by_path_slot(services, db);
  }
  // The context points to this object's lock and services, so the store must outlive any capture
  // that runs with it.
  CaptureContext context() { return CaptureContext{&lock, &services, data_root}; }
};

// Answers -1 when the statement cannot be prepared or stepped, or has no row. The polling loop
// relies on this while the table does not exist yet.
std::int64_t scalar(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : -1;
}

TEST(ReconcileCapture, KilledMidwayTheStoreChecksOkAndTheNextStartAdoptsTheRest) {
  constexpr std::string_view kVault = "0123456789abcdef";
  IndexFixture f;
  write_vault(f);
  // A first activation's reconcile: every note indexed, with the hash of its bytes.
  ReconcileOutcome first;
  auto listed = files::list_vault_notes(f.root);
  ASSERT_TRUE(listed);
  for (const auto& note : *listed) {
    auto bytes = read_file_if_present(f.root / note.rel_path);
    ASSERT_TRUE(bytes && *bytes);
    // Builds by hand what a first reconcile would report: each path with the hash of the bytes now
    // on disk.
    first.reindexed.emplace_back(note.rel_path, fnv1a64(**bytes));
  }
  const auto data_root = f.temp.path() / "history-data";
  const auto store = *history::history_db_path(data_root, kVault);
  const auto owed = *owed_captures_path(data_root, kVault);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Created after the fork, so the history database is opened in the child alone.
    HistoryStore h(data_root);
    capture_reconciled_pages(h.context(), kVault, f.root, first);
    ::_exit(0);
  }
  // Killed as soon as a first batch is in the store, so that most notes are still owed.
  std::int64_t seen = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen <= 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!std::filesystem::exists(store)) continue;
    auto conn = sqlite::Connection::open(store, sqlite::kOpenReadOnly);
    // A missing file, a failed open or a refused timeout just means another round. The busy
    // timeout lets the count wait up to two seconds for the writer's lock.
    if (!conn || !conn->set_busy_timeout(2000)) continue;
    seen = scalar(*conn, "SELECT count(*) FROM history_records");
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the capture ended before it could be killed";
  // The list of owed captures must survive the kill, as it is what the next start works from.
  ASSERT_TRUE(std::filesystem::exists(owed));
  {
    // Opened for writing because SQLite may have to recover what the killed writer left before it
    // can read, and that needs write access.
    auto conn = sqlite::Connection::open(store, sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    auto check = testing::rows_of(*conn, "PRAGMA integrity_check");
    EXPECT_EQ(check, (std::vector<testing::Row>{{"ok"}}));
    const auto adopted = scalar(*conn, "SELECT count(*) FROM history_records");
    EXPECT_GT(adopted, 0);
    // Fewer records than notes proves that the kill came midway, which leaves real work for the
    // second store.
    EXPECT_LT(adopted, kNotes);
    // Each batch is whole: every recorded note has its page, its mark and its bytes.
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM history_records r JOIN history_pages p ON p.id = r.page "
                            "JOIN history_content c ON c.hash = r.content WHERE p.mark_content = r.content"),
              adopted);
    // With as many pages as records, no page was left behind without its record.
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM history_pages"), adopted);
  }

  // The next start's reconcile finds nothing changed; the owed captures are made all the same.
  HistoryStore next(data_root);
  // The outcome is empty, so the captures made here can come only from the owed list on disk. Once
  // they are done, that file must be gone.
  capture_reconciled_pages(next.context(), kVault, f.root, ReconcileOutcome{});
  EXPECT_FALSE(std::filesystem::exists(owed));
  auto conn = sqlite::Connection::open(store, sqlite::kOpenReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(testing::rows_of(*conn, "PRAGMA integrity_check"), (std::vector<testing::Row>{{"ok"}}));
  // Exactly 3000 records means that the notes adopted before the kill were not recorded again; the
  // distinct paths below show that none was left out.
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM history_records"), kNotes);
  EXPECT_EQ(scalar(*conn, "SELECT count(DISTINCT path) FROM history_records WHERE revision_kind = 'adopted'"), kNotes);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM history_pages WHERE path IS NOT NULL"), kNotes);
}

}  // namespace
}  // namespace tovel::derived
