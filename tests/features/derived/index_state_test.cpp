/*
 * Exercises the derived index of a vault from its first query on: the reconcile that query
 * triggers, the changes handed to page history, rescans, and the rebuild of a damaged or missing
 * cache file. Fixture tests write notes into a real temporary vault, send a query or a rescan
 * through the app, then compare the hits with what the replaced history slots recorded and which
 * events and log lines came out. The IndexState tests at the end drive that class without an app,
 * to control threads and watch progress directly. Order matters throughout: notes written before
 * the first query are found by its reconcile, later ones stay unseen until a rescan or a rebuild.
 */
#include "features/derived/index_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "features/derived/commands.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/index_progress.hpp"
#include "features/derived/reconcile.hpp"
#include "features/files/context.hpp"
#include "features/vaults/registry.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/derived_index.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::derived {
namespace {


// What page history was asked, recorded through the files feature's slots.
struct HistoryCalls {
  // Guards the records below, which the slots write. The slot calls on_lookup before taking this
  // lock, so a hook may do slow work such as writing notes without holding it.
  std::mutex mutex;
  std::vector<std::string> captures;  // "<rel_path>|<kind>|<bytes>"
  std::vector<std::string> retired;
  int retention = 0;
  // Decides what the lookup slot answers, and with it the kind of a capture: a changed note listed
  // here is captured as "external", one not listed as "adopted".
  std::set<std::string> known;            // paths with a live history page
  std::set<std::string> unreadable;       // paths whose timeline cannot be read
  std::function<void(std::string_view)> on_lookup;  // runs inside the lookup
};

// The heard reports of one walk: from none walked to all, in order, every one of the same total.
void expect_one_walk(const std::vector<std::pair<std::size_t, std::size_t>>& heard, std::size_t notes) {
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), (std::pair<std::size_t, std::size_t>{0, notes}));
  EXPECT_EQ(heard.back(), (std::pair<std::size_t, std::size_t>{notes, notes}));
  // For 250 notes, a report per note would give 251 entries, from 0 to 250, and break this bound.
  EXPECT_LE(heard.size(), 102u);  // a report per hundredth, not per note
  for (std::size_t i = 1; i < heard.size(); ++i) {
    // Strictly rising, so a repeated count fails as well as a falling one. Together with the fixed
    // first and last entries this also rules out two walks reported into one list, since the
    // second would start at 0 again.
    EXPECT_LT(heard[i - 1].first, heard[i].first);
    EXPECT_EQ(heard[i].second, notes);
  }
}

// An app with one registered, empty vault, whose history slots are replaced by recorders. Each
// test gets a fresh instance, so its first query is also the vault's first reconcile unless the
// test calls index_as_last_run, which fills the cache file but bypasses IndexState and the history
// slots.
class DerivedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Events are counted exactly here; the file watcher would add its own reports of the fixture's
    // writes (the registry in config.toml) at moments of its choosing.
    watch::shutdown_watch(h.app());
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(state(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // The path as the registry returned it, not as it was passed in, since error messages are
    // compared with root.string() character by character.
    root = vault->path;
    // The program registers the files feature's services with empty slots; page history fills them.
    auto services = h.app().states().get<files::NoteServices>();
    // A fatal failure in SetUp keeps the test body from running, so tests may use id, root and the
    // slots without checking them again.
    ASSERT_TRUE(services);
    // The slots hold their own shared pointer. Members are destroyed in reverse order, so the
    // fixture's pointer goes before the harness, and the copies keep the records alive for as long
    // as the app can still call a slot.
    auto c = calls;
    // One capture per note, so that each lookup and capture is seen on its own.
    services->capture_observed_notes = nullptr;
    // Joins path, kind and contents into one string, so that a single comparison checks all three,
    // for example "edit.md|external|- after\n".
    services->capture_history_after_write = [c](const files::HistoryCapture& cap) {
      std::lock_guard lock(c->mutex);
      c->captures.push_back(std::string(cap.rel_path) + "|" + std::string(cap.revision_kind) + "|" +
                            std::string(cap.contents));
    };
    services->history_retire_observed_removal = [c](std::string_view, std::string_view rel) {
      std::lock_guard lock(c->mutex);
      c->retired.emplace_back(rel);
    };
    services->schedule_history_retention = [c](std::string_view) {
      std::lock_guard lock(c->mutex);
      ++c->retention;
    };
    // Gives one of three answers: an error for an unreadable path, nothing for a path without a
    // page, and a fixed page id for a known one. Unreadable is tested first, so it wins if a path
    // is in both sets.
    services->history_page_by_path =
        [c](std::string_view, std::string_view rel) -> Result<std::optional<std::array<std::uint8_t, 16>>> {
      if (c->on_lookup) c->on_lookup(rel);
      std::lock_guard lock(c->mutex);
      if (c->unreadable.contains(std::string(rel))) {
        return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "history unreadable")));
      }
      if (!c->known.contains(std::string(rel))) return std::nullopt;
      return std::array<std::uint8_t, 16>{1};
    };
  }
  // The hook is set through a free function and so outlives the fixture, while the lambda a test
  // installs refers to that fixture. Left in place, it would be called in a later test with a
  // dangling reference.
  void TearDown() override { set_walk_done_hook_for_tests(nullptr); }

  AppState& state() { return *h.app().states().get<AppState>(); }
  CacheDb& cache() { return *h.app().states().get<CacheDb>(); }
  IndexState& index_state() { return *h.app().states().get<IndexState>(); }
  std::filesystem::path cache_file() { return *cache_db_path(cache().data_root(), id); }
  void write(std::string_view rel, std::string_view bytes) { testing::write_note(root, rel, bytes); }

  // The index as an earlier run of the program left it.
  void index_as_last_run() { ASSERT_TRUE(reconcile_index_in_cache_db(cache(), id, root)); }

  // One query through the frame: the number of pages and the hits of a word. SQLite failures
  // reach the frame, as a query's would.
  Result<std::pair<std::int64_t, std::int64_t>> query(std::string_view word) {
    // Goes through query_index, so the reconcile due on a vault's first query happens before the
    // lambda sees the connection.
    return query_index<std::pair<std::int64_t, std::int64_t>>(
        h.app(), id, [&](sqlite::Connection& conn) -> Result<std::pair<std::int64_t, std::int64_t>> {
          auto pages = scalar(conn, "SELECT count(*) FROM pages");
          if (!pages) return std::unexpected(std::move(pages.error()));
          // The word is pasted into the SQL text and read as a full-text expression, so callers
          // pass one plain word without quotes.
          auto hits = scalar(conn, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH '" + std::string(word) + "'");
          if (!hits) return std::unexpected(std::move(hits.error()));
          return std::pair{*pages, *hits};
        });
  }

  // Runs a statement for its first row and reads column 0 as an integer. A missing row is an error
  // rather than 0; count(*) yields a row even when nothing matches, so a 0 from here is a real
  // count.
  static Result<std::int64_t> scalar(sqlite::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(sqlite::no_rows_failure());
    return stmt->column_int(0);
  }

  // Returns a copy made under the lock, so callers compare it without holding the mutex.
  std::vector<std::string> captures() {
    std::lock_guard lock(calls->mutex);
    return calls->captures;
  }

  // Declared first and so destroyed last, after the members the tests work with.
  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
  std::shared_ptr<HistoryCalls> calls = std::make_shared<HistoryCalls>();
};

TEST_F(DerivedApp, FirstQueryReconcilesOnceAndHandsChangesToHistory) {
  write("keep.md", "- keep\n");
  write("edit.md", "- before\n");
  write("gone.md", "- gone\n");
  index_as_last_run();
  // Set after the earlier run's index is built and before the query, because the lookups happen
  // during that query's reconcile. keep.md is known too, yet must not be captured, as its text did
  // not change.
  calls->known = {"keep.md", "edit.md", "gone.md"};
  write("edit.md", "- after\n");
  write("new.md", "- fresh\n");
  std::filesystem::remove(root / "gone.md");

  auto first = query("after");
  ASSERT_TRUE(first) << first.error().message();
  // Three pages remain: keep.md, edit.md and new.md. gone.md has left the index, and only edit.md
  // holds the word.
  EXPECT_EQ(*first, (std::pair<std::int64_t, std::int64_t>{3, 1}));
  EXPECT_EQ(captures(), (std::vector<std::string>{"edit.md|external|- after\n", "new.md|adopted|- fresh\n"}));
  EXPECT_EQ(calls->retired, std::vector<std::string>{"gone.md"});
  // Two captures but one retention call: it is scheduled once for the whole reconcile, not per
  // note.
  EXPECT_EQ(calls->retention, 1);

  // Later queries of this run do not walk the vault again.
  write("edit.md", "- later\n");
  auto second = query("later");
  ASSERT_TRUE(second);
  // With the watcher shut down nothing else indexes the write, so 0 hits shows that the query
  // answered from the existing index.
  EXPECT_EQ(second->second, 0);
  EXPECT_EQ(captures().size(), 2u);
  EXPECT_EQ(calls->retention, 1);

  // A rescan does.
  auto rescan = h.invoke("rescan_vault", {{"vaultId", id}});
  ASSERT_TRUE(rescan.ok) << rescan.value.dump();
  EXPECT_TRUE(rescan.value.is_null());
  EXPECT_EQ(query("later")->second, 1);
  EXPECT_EQ(captures().back(), "edit.md|external|- later\n");
}

TEST_F(DerivedApp, TheFirstQueryOfALargeVaultTellsTheWindowHowFarTheIndexIs) {
  // Above the floor at which a walk starts to report; a smaller vault would send no progress
  // events at all.
  const std::size_t notes = kIndexProgressFloor + 20;
  for (std::size_t i = 0; i < notes; ++i) write("n" + std::to_string(i) + ".md", "- a line\n");
  index_as_last_run();  // so the walk is the reconcile of a kept index, by hashes
  write("n0.md", "- changed\n");
  // Discards the events heard so far, so that the ones read below belong to the query alone.
  h.take_events();
  ASSERT_TRUE(query("changed"));
  std::vector<std::pair<std::size_t, std::size_t>> heard;
  for (const auto& event : h.take_events()) {
    if (event.name != "index://progress") continue;
    EXPECT_EQ(event.payload["vault_id"], id);
    heard.emplace_back(event.payload["done"].get<std::size_t>(), event.payload["total"].get<std::size_t>());
  }
  expect_one_walk(heard, notes);
  // The vault is reconciled by now, so this query walks nothing and must stay silent.
  ASSERT_TRUE(query("changed"));
  for (const auto& event : h.take_events()) EXPECT_NE(event.name, "index://progress");
}

TEST_F(DerivedApp, RescanAnswersNullAndEmitsOneWholeVaultChange) {
  write("a.md", "- one\n");
  // Lets the first reconcile, with its capture of a.md, happen before the counting starts, so the
  // rescans below meet an unchanged vault.
  ASSERT_TRUE(query("one"));
  h.take_events();
  const auto before = captures();
  for (int round = 0; round < 2; ++round) {
    auto reply = h.invoke("rescan_vault", {{"vaultId", id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    auto events = h.take_events();
    // Exactly one event although no note changed: a successful rescan announces the whole vault in
    // any case, and sends no progress for a vault this small.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "vault://changed");
    EXPECT_EQ(events[0].payload["vault_id"], id);
    EXPECT_EQ(events[0].payload["scope"]["kind"], "all");
  }
  EXPECT_EQ(captures(), before);  // nothing changed, nothing captured
}

TEST_F(DerivedApp, RescanDrainsTheCaptureInboxBeforeReconciling) {
  std::vector<std::string> drained;
  // Stands in for the inbox drain and writes a note while it runs. The note can be captured and
  // found below only if the reconcile comes after the drain; in the opposite order both would come
  // up empty.
  index_state().capture_drain_bookkeeping = [&](AppHandle&, std::string_view vault) {
    drained.emplace_back(vault);
    write("inbox.md", "- captured thought\n");
  };
  auto reply = h.invoke("rescan_vault", {{"vaultId", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(drained, std::vector<std::string>{id});
  EXPECT_EQ(captures(), std::vector<std::string>{"inbox.md|adopted|- captured thought\n"});
  EXPECT_EQ(query("captured")->second, 1);
}

TEST_F(DerivedApp, UnknownVaultFailsWithoutDrainingOrCreatingACache) {
  int drains = 0;
  index_state().capture_drain_bookkeeping = [&](AppHandle&, std::string_view) { ++drains; };
  const std::string unknown = "00000000000000aa";
  auto reply = h.invoke("rescan_vault", {{"vaultId", unknown}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["message"], "vault error: unknown vault: " + unknown);
  // The callback would succeed if it were reached, so the error must come from the vault lookup
  // ahead of it.
  auto queried = query_index<int>(h.app(), unknown, [](sqlite::Connection&) -> Result<int> { return 1; });
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "vault error: unknown vault: " + unknown);
  EXPECT_EQ(drains, 0);
  EXPECT_TRUE(h.take_events().empty());
  // The id does map to a cache path, so the check is meaningful: neither the rescan nor the query
  // may leave a file there for a vault that isn't registered.
  EXPECT_FALSE(std::filesystem::exists(*cache_db_path(cache().data_root(), unknown)));
}

TEST_F(DerivedApp, AFailedFirstReconcileIsTriedAgain) {
  write("a.md", "- one\n");
  const auto away = h.root() / "unplugged";
  // Moves the folder away while the vault stays registered, as with a drive that is not mounted.
  std::filesystem::rename(root, away);
  auto failed = query("one");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "vault error: this vault's folder isn't available, so nothing was written: " +
                                          root.string());
  EXPECT_TRUE(captures().empty());
  // A failed reconcile must not be marked as done; otherwise the next query would skip the walk
  // and answer from an index that never read the notes.
  EXPECT_EQ(index_state().is_reconciled(id), Result<bool>(false));

  std::filesystem::rename(away, root);
  auto again = query("one");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->second, 1);
  // One entry only: the failed attempt handed nothing to history, and the second captured the note
  // once.
  EXPECT_EQ(captures(), std::vector<std::string>{"a.md|adopted|- one\n"});
}

// Sets up four notes that each meet the capture step differently: a.md changes again during its
// lookup, gone.md returns after the walk, unread.md has a failing lookup, and bad.md is not valid
// UTF-8. Only bad.md may be captured, and a skipped note must not fail the query or stop the
// others.
TEST_F(DerivedApp, CaptureLeavesMovedOnPagesAndReturningPathsAlone) {
  write("a.md", "- one\n");
  write("gone.md", "- two\n");
  index_as_last_run();
  write("a.md", "- edited\n");
  write("bad.md", "- broken \xFF\n");
  write("unread.md", "- x\n");
  std::filesystem::remove(root / "gone.md");
  calls->unreadable = {"unread.md"};
  // gone.md holds a document again by the time the capture runs.
  set_walk_done_hook_for_tests([&] { write("gone.md", "- back\n"); });
  // a.md is written again between the reconcile and its capture.
  calls->on_lookup = [&](std::string_view rel) {
    // By now the index holds "- edited" while the file says "- edited twice". Capturing the older
    // text would put a stale revision on top, so the reconcile leaves the page to whoever wrote it
    // last.
    if (rel == "a.md") write("a.md", "- edited twice\n");
  };
  tovel::testing::LogCapture logs;
  ASSERT_TRUE(query("edited"));
  // The non-UTF-8 note is not searchable, but its change reaches history.
  EXPECT_EQ(captures(), std::vector<std::string>{"bad.md|adopted|- broken \xFF\n"});
  // gone.md was missing during the walk but exists again at capture time; retiring it would cut a
  // live note off from its history.
  EXPECT_TRUE(calls->retired.empty());
  EXPECT_EQ(logs.count("its own writer's capture owns the head"), 1u);
  EXPECT_EQ(logs.count("it holds a document again; leaving its binding alone"), 1u);
  EXPECT_EQ(logs.count("reconcile capture could not read the page's timeline"), 1u);
}

TEST_F(DerivedApp, WithoutAHistoryStoreOnlyRemovalsAreRetired) {
  write("a.md", "- one\n");
  write("b.md", "- two\n");
  index_as_last_run();
  auto services = h.app().states().get<files::NoteServices>();
  // get hands out the app's own service object, so clearing the slot here changes what the
  // reconcile sees. An empty lookup slot means there is no history store.
  services->history_page_by_path = nullptr;
  write("a.md", "- changed\n");
  std::filesystem::remove(root / "b.md");
  ASSERT_TRUE(query("changed"));
  EXPECT_TRUE(captures().empty());
  EXPECT_EQ(calls->retired, std::vector<std::string>{"b.md"});
  // No capture was made, so no retention is scheduled either, in contrast to the first test, where
  // it was called once.
  EXPECT_EQ(calls->retention, 0);
}

TEST_F(DerivedApp, PoisonedIndexStateFailsQueriesAndRescans) {
  write("a.md", "- one\n");
  index_state().poison_for_tests();
  auto queried = query("one");
  ASSERT_FALSE(queried);
  EXPECT_NE(queried.error().message().find("index state lock poisoned"), std::string::npos);
  // Clears earlier events, so the check below shows that a failed rescan announces no change.
  h.take_events();
  auto reply = h.invoke("rescan_vault", {{"vaultId", id}});
  ASSERT_FALSE(reply.ok);
  EXPECT_NE(reply.value["message"].get<std::string>().find("index state lock poisoned"), std::string::npos);
  EXPECT_TRUE(h.take_events().empty());
}

TEST_F(DerivedApp, GarbledCacheIsRebuiltOnceAndAnswersAsBefore) {
  write("a.md", "- alpha\n");
  write("b.md", "- beta\n");
  auto before = query("alpha");
  ASSERT_TRUE(before);
  {
    // Opened for reading and writing, which keeps the rest of the file instead of truncating it.
    // The 26 bytes written at offset 0 cover SQLite's 16-byte signature, and the closing brace
    // flushes them before the next query.
    std::fstream file(cache_file(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << "this is no database header";
  }
  tovel::testing::LogCapture logs;
  auto after = query("alpha");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
}

TEST_F(DerivedApp, DeletedCacheIsRebuiltInsteadOfAnsweringFromTheOldFile) {
  write("a.md", "- alpha\n");
  auto before = query("alpha");
  ASSERT_TRUE(before);
  // On POSIX an unlinked file stays usable through descriptors already open, so a kept connection
  // could go on answering from it without any SQLite error. The query has to notice that the path
  // is gone.
  ASSERT_EQ(::unlink(cache_file().c_str()), 0);
  write("b.md", "- beta\n");  // the rebuild reads the notes as they are now
  tovel::testing::LogCapture logs;
  auto after = query("beta");
  ASSERT_TRUE(after) << after.error().message();
  // The old index knew only a.md and would have given 1 page and 0 hits; 2 and 1 prove that the
  // folder was read again.
  EXPECT_EQ(*after, (std::pair<std::int64_t, std::int64_t>{2, 1}));
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
  EXPECT_TRUE(std::filesystem::exists(cache_file()));

  // The new file takes writes again, and a second query does not rebuild once more.
  ASSERT_TRUE(query_index<bool>(h.app(), id, [](sqlite::Connection& conn) -> Result<bool> {
    if (auto r = conn.exec("INSERT INTO view_state (path, block_key) VALUES ('a.md', 'k')"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return true;
  }));
  // The same capture has been running since before the rebuild, so a count still at 1 means that
  // the insert did not trigger a second one.
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
}

TEST_F(DerivedApp, ReplacedCacheFileIsRebuilt) {
  write("a.md", "- alpha\n");
  ASSERT_TRUE(query("alpha"));
  const auto file = cache_file();
  std::filesystem::copy_file(file, file.string() + ".copy");
  // The rename puts the copy in place of the file in one step. As the contents are identical, only
  // the file's identity can reveal the change.
  std::filesystem::rename(file.string() + ".copy", file);  // same bytes, another inode
  tovel::testing::LogCapture logs;
  auto after = query("alpha");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->second, 1);
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
}

TEST_F(DerivedApp, SecondCorruptionVerdictIsAnsweredNotRetried) {
  write("a.md", "- alpha\n");
  ASSERT_TRUE(query("alpha"));
  int runs = 0;
  tovel::testing::LogCapture logs;
  // Reports corruption on a healthy file each time it runs. The first verdict leads to a rebuild
  // and a second run; the second verdict goes back to the caller, which keeps a persistent failure
  // from looping. Hence two runs but one rebuild.
  auto r = run_index_query(h.app(), id, [&](sqlite::Connection&) -> Result<void> {
    ++runs;
    return std::unexpected(sqlite::failure(sqlite::kCorrupt, "database disk image is malformed"));
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("malformed"), std::string::npos);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
}

// The program's own wiring: the reconcile capture records into the vault's history store.
TEST(DerivedHistory, FirstQueryRecordsNewNotesInThePageHistoryStore) {
  // Built without the fixture, so the history slots are the ones the app wired up itself.
  tovel::testing::Harness h;
  auto& state = *h.app().states().get<AppState>();
  std::filesystem::create_directories(h.root() / "vault");
  auto vault = vaults::register_vault_folder(state, h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  testing::write_note(vault->path, "a.md", "- kept while closed\n");
  auto services = h.app().states().get<files::NoteServices>();
  ASSERT_TRUE(services && services->history_page_by_path);
  auto before = services->history_page_by_path(vault->id, "a.md");
  ASSERT_TRUE(before) << before.error().message();
  // Establishes that the note has no page yet, so the one found after the query is new.
  EXPECT_FALSE(before->has_value());

  // The callback reads nothing; the query is made for the reconcile that runs ahead of it.
  auto queried = query_index<bool>(h.app(), vault->id, [](sqlite::Connection&) -> Result<bool> { return true; });
  ASSERT_TRUE(queried) << queried.error().message();
  auto after = services->history_page_by_path(vault->id, "a.md");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->has_value());
}

// Holds the first reconcile until the test lets it go, and counts reconciles.
class GatedIndex final : public DerivedIndex {
 public:
  Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root) const override {
    return inner->rebuild(conn, root);
  }
  Result<ReconcileOutcome> reconcile_index(sqlite::Connection& conn, const std::filesystem::path& root) const override {
    // fetch_add returns the count before the increment, so only the first caller sees 0 and is
    // held. A second reconcile would pass straight through and show up as a count of 2 rather than
    // a hang.
    if (reconciles.fetch_add(1) == 0) {
      // Set before the wait, so the test knows that the first thread is inside the reconcile
      // before it starts the second.
      entered.store(true);
      while (!released.load()) std::this_thread::yield();
    }
    return inner->reconcile_index(conn, root);
  }
  Result<bool> reconcile_index_paths(sqlite::Connection& conn, const std::filesystem::path& root,
                                     const ReindexScope& scope) const override {
    return inner->reconcile_index_paths(conn, root, scope);
  }
  Result<void> index_page(sqlite::Connection& conn, std::string_view rel, std::string_view text) const override {
    return inner->index_page(conn, rel, text);
  }
  Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel) const override {
    return inner->unindex_page(conn, rel);
  }

  // The real index does the work; apart from the gate, calls are passed on unchanged.
  std::shared_ptr<const DerivedIndex> inner = make_derived_index();
  // The overridden methods are const, so the counter and flags must be mutable for them to change;
  // they are atomic because the test thread reads them while a worker is inside.
  mutable std::atomic<int> reconciles{0};
  mutable std::atomic<bool> entered{false};
  mutable std::atomic<bool> released{false};
};

TEST(IndexState, TwoFirstQueriesShareOneReconcile) {
  tovel::testing::TempDir temp("tovel-derived");
  const auto root = temp.path() / "vault";
  testing::write_note(root, "a.md", "- one\n");
  auto index = std::make_shared<GatedIndex>();
  CacheDb cache(temp.path() / "data", nullptr, index);
  IndexState state;
  const std::string vault = "0123456789abcdef";
  std::atomic<int> ok{0};
  std::thread first([&] { ok += state.ensure_reconciled(cache, {}, vault, root) ? 1 : 0; });
  while (!index->entered.load()) std::this_thread::yield();
  // Started only once the first thread is inside the reconcile, so the roles are fixed: the first
  // walks, the second waits.
  std::thread second([&] { ok += state.ensure_reconciled(cache, {}, vault, root) ? 1 : 0; });
  while (state.waiters_for_tests() == 0) std::this_thread::yield();
  // Released only after a waiter has been seen. Any earlier, the second thread might arrive after
  // the walk and find it done, and the test would pass without two queries ever overlapping.
  index->released.store(true);
  first.join();
  second.join();
  // Both callers must succeed, including the one that did no walk itself. The joins above make the
  // counters final before they are read.
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(index->reconciles.load(), 1);
  EXPECT_EQ(state.is_reconciled(vault), Result<bool>(true));
}

TEST(IndexState, AFirstWalkAboveTheFloorReportsHowFarItHasCome) {
  // One note below the floor, exactly at it, and a larger vault: the floor itself already counts
  // as large enough to report.
  for (const std::size_t notes : {kIndexProgressFloor - 1, kIndexProgressFloor, std::size_t{250}}) {
    SCOPED_TRACE(notes);
    tovel::testing::TempDir temp("tovel-derived");
    const auto root = temp.path() / "vault";
    for (std::size_t i = 0; i < notes; ++i) testing::write_note(root, "n" + std::to_string(i) + ".md", "- a line\n");
    // A new cache and a new IndexState for each size, so each pass begins with a true first walk.
    CacheDb cache(temp.path() / "data", nullptr, make_derived_index());
    IndexState state;
    std::vector<std::pair<std::size_t, std::size_t>> heard;
    const IndexProgress progress = [&](std::size_t done, std::size_t total) { heard.emplace_back(done, total); };
    ASSERT_TRUE(state.ensure_reconciled(cache, {}, "0123456789abcdef", root, progress));
    if (notes < kIndexProgressFloor) EXPECT_TRUE(heard.empty());
    else expect_one_walk(heard, notes);
    // Reconciled already: nothing is walked, nothing heard.
    heard.clear();
    ASSERT_TRUE(state.ensure_reconciled(cache, {}, "0123456789abcdef", root, progress));
    EXPECT_TRUE(heard.empty());
  }
}

// A vault not seen before reads as epoch 0, and a bump returns the new value. Two bumps bring "a"
// to 2 while "b" stays at 0, so the counters are not shared.
TEST(IndexState, GraphEpochsCountPerVault) {
  IndexState state;
  EXPECT_EQ(state.graph_epoch("a"), Result<std::uint64_t>(0));
  EXPECT_EQ(state.bump_graph_epoch("a"), Result<std::uint64_t>(1));
  EXPECT_EQ(state.bump_graph_epoch("a"), Result<std::uint64_t>(2));
  EXPECT_EQ(state.graph_epoch("b"), Result<std::uint64_t>(0));
}

}  // namespace
}  // namespace tovel::derived
