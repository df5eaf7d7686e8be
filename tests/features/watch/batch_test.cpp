// The watch batch handler end to end: a real temporary vault armed in the headless application,
// changed with real file operations; synthetic batches go straight to the handler.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "components/markdown/model.hpp"
#include "features/files/context.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/follow.hpp"
#include "features/recovery/slots.hpp"
#include "features/vaults/services.hpp"
#include "features/watch/state.hpp"
#include "features/watch/batch.hpp"
#include "features/watch/managed.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::watch {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::RecordedEvent;
using tovel::testing::spit;

// Drives real file edits in a temporary vault through the armed watcher and checks the results in
// the emitted events, the history store, the page index and the recovery slots. The base fixture
// creates the vault through the app, installs recording services and polls, because batches arrive
// on their own time. Service callbacks fill rounds and lifecycle under mutex, while wait_for moves
// events into seen. A derived fixture gives the running watcher an empty handler and calls
// on_watch_batch itself on a second folder under the same vault id, so each test decides exactly
// what a batch contains.
class WatchBatchEndToEnd : public ::testing::Test {
 protected:
  // The recording callbacks go in before create_vault, so batches of the new vault already find
  // them. A failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    auto notes = h.app().states().get<files::NoteServices>();
    notes->note_vault_changed = [this](std::string_view vault_id) {
      std::lock_guard lock(mutex);
      rounds.emplace_back(vault_id);
    };
    auto batch = std::make_shared<BatchServices>();
    batch->stored_vault_id = [](std::string_view) -> Result<std::optional<std::string>> { return "synced"; };
    // Each call appends one whole vector, so lifecycle.size() counts the calls and not the
    // changes.
    batch->record_file_lifecycle = [this](std::string_view, const fs::path&, const ChangeList& changes) -> Result<void> {
      std::lock_guard lock(mutex);
      lifecycle.push_back(changes.entries);
      return {};
    };
    h.app().states().get<WatchState>()->set_batch_services(batch);
    root = h.root() / "home" / "notes";
    auto created = h.invoke("create_vault", {{"path", root.string()}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id = created.value.value("id", "");
    ASSERT_FALSE(id.empty());
    // canonical throws for a missing path, so it waits until create_vault has succeeded. Any
    // symbolic link in the temporary path is resolved from here on.
    root = fs::canonical(root);
  }

  // Polls the recorded events until `done` accepts one (at most 20 s, a generous bound that ends as
  // soon as the condition holds).
  std::optional<RecordedEvent> wait_for(const std::function<bool(const RecordedEvent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : h.take_events()) {
        // Stored before the test, so seen also holds the event that ends the wait. Events behind
        // the match in the same taken group are dropped: they reach neither seen nor a later wait.
        seen.push_back(e);
        if (done(e)) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // Polls `done` with the same generous bound.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
  }
  std::optional<RecordedEvent> wait_for_vault_change(const Json& scope) {
    return wait_for([&](const RecordedEvent& e) {
      // The whole payload must be equal, array order included. An event with a wider or narrower
      // scope is passed over and the wait goes on.
      return e.name == "vault://changed" && e.payload == Json{{"vault_id", id}, {"scope", scope}};
    });
  }
  static Json paths(Json markdown, Json removed = Json::array(), Json renamed = Json::array()) {
    return Json{{"kind", "paths"}, {"markdown", markdown}, {"assets", Json::array()},
                {"removed", removed}, {"renamed", renamed}};
  }
  fs::path data() const { return h.root() / "data"; }
  // Opens its own read-only connection for each call and turns failures into marker strings, which
  // then show up in the EXPECT_EQ output. group_concat without GROUP BY yields one row even when
  // nothing matches, so a note with no revisions reads as "" and not as "<no rows>".
  std::string revision_kinds(std::string_view rel = "a.md") {
    auto conn = sqlite::Connection::open(data() / id / "history.db", sqlite::kOpenReadOnly);
    if (!conn) return "<no store>";
    // The inner query feeds the rows in rowid order, so the kinds read oldest first, as in
    // "adopted,external".
    auto stmt = conn->prepare("SELECT group_concat(revision_kind, ',') FROM (SELECT revision_kind FROM history_records "
                              "WHERE path = ?1 ORDER BY rowid)");
    if (!stmt) return "<no rows>";
    (void)stmt->bind(1, rel);
    if (!stmt->step().value_or(false)) return "<no rows>";
    return stmt->column_text(0);
  }
  // A plain SELECT gives no row for an unknown path, so "<no page>" means the index is readable
  // but lacks the note, while "<no pages>" means the query could not be prepared.
  std::string indexed_hash(std::string_view rel) {
    auto conn = sqlite::Connection::open(data() / id / "cache.db", sqlite::kOpenReadOnly);
    if (!conn) return "<no index>";
    auto stmt = conn->prepare("SELECT content_hash FROM pages WHERE rel_path = ?1");
    if (!stmt) return "<no pages>";
    (void)stmt->bind(1, rel);
    if (!stmt->step().value_or(false)) return "<no page>";
    return stmt->column_text(0);
  }
  // Reads through the app's own history database. Comparing the stamp before and after a move
  // tells whether the same history page moved or a new one was started.
  std::optional<std::string> identity(std::string_view rel) {
    return recovery::read_page_identity_stamp(h.app().states().get<history::HistoryDb>().get(), id, rel);
  }

  fs::path root;
  std::string id;
  std::vector<RecordedEvent> seen;
  // Guards rounds, lifecycle and, in the derived fixture, drains, which callbacks may touch from
  // other threads. seen needs no lock because only the test thread uses it.
  std::mutex mutex;
  std::vector<std::string> rounds;
  std::vector<std::vector<ObservedChange>> lifecycle;
  // Last, so it goes first: its end stops the watcher, whose batches still running call the
  // services above, which use the members above.
  Harness h;
};

TEST_F(WatchBatchEndToEnd, OutsideEditsReachIndexHistorySlotsAndTheFrontEnd) {
  spit(root / "a.md", "# One\n");
  // Each write is awaited before the next one. Two quick writes could share a batch, and history
  // would then miss the "# One" revision.
  ASSERT_TRUE(wait_for_vault_change(paths({"a.md"})));
  EXPECT_EQ(revision_kinds(), "adopted");
  EXPECT_EQ(indexed_hash("a.md"), markdown::content_hash("# One\n"));

  spit(root / "a.md", "# Two\n");
  ASSERT_TRUE(wait_for_vault_change(paths({"a.md"})));
  EXPECT_EQ(revision_kinds(), "adopted,external");
  EXPECT_EQ(indexed_hash("a.md"), markdown::content_hash("# Two\n"));
  const auto page = identity("a.md");
  ASSERT_TRUE(page);

  // The slot is stamped with the page's identity, so it belongs to this history page as well as to
  // the path a.md.
  ASSERT_TRUE(recovery::write_recovery_slot(data(), id, "a.md", "unsaved", "h", *page));
  {
    // The two edits above have already filled these lists; clearing them makes the counts below
    // describe the rename alone.
    std::lock_guard lock(mutex);
    rounds.clear();
    lifecycle.clear();
  }
  fs::rename(root / "a.md", root / "b.md");
  // Waits for any non-empty rename list instead of the exact scope, so a wrong payload fails in
  // the comparison below with both values printed and not as a timeout.
  auto renamed = wait_for([&](const RecordedEvent& e) {
    return e.name == "vault://changed" && !e.payload["scope"].value("renamed", Json::array()).empty();
  });
  ASSERT_TRUE(renamed);
  // Both ends of the rename also count as changed notes, while removed stays empty: a paired
  // source is not reported as a removal.
  EXPECT_EQ(renamed->payload["scope"], paths({"a.md", "b.md"}, Json::array(), {{{"from", "a.md"}, {"to", "b.md"}}}));
  EXPECT_EQ(identity("b.md"), page) << "the history page follows";
  EXPECT_FALSE(identity("a.md"));
  EXPECT_TRUE(recovery::recovery_slot_exists(data(), id, "b.md")) << "the slot follows";
  EXPECT_FALSE(recovery::recovery_slot_exists(data(), id, "a.md"));
  EXPECT_EQ(indexed_hash("b.md"), markdown::content_hash("# Two\n"));
  EXPECT_EQ(indexed_hash("a.md"), "<no page>");
  {
    std::lock_guard lock(mutex);
    // One id in rounds and one entry in lifecycle: the whole rename must arrive as a single round,
    // not as a removal followed by a creation.
    EXPECT_EQ(rounds, std::vector<std::string>{id});
    ASSERT_EQ(lifecycle.size(), 1u);
    EXPECT_EQ(lifecycle[0], (std::vector<ObservedChange>{Rename{"a.md", "b.md", false}}));
  }

  // Renamed to a name that is not a note: the note is removed, its slot kept for the orphaned drafts.
  fs::rename(root / "b.md", root / "b.txt");
  ASSERT_TRUE(wait_for([&](const RecordedEvent& e) {
    return e.name == "vault://changed" && e.payload["scope"].value("removed", Json::array()) == Json{"b.md"};
  }));
  EXPECT_FALSE(identity("b.md")) << "the history page is retired";
  EXPECT_TRUE(recovery::recovery_slot_exists(data(), id, "b.md")) << "an observed removal keeps the slot";
  EXPECT_EQ(indexed_hash("b.md"), "<no page>");

  // A new empty folder: everything may have changed.
  fs::create_directory(root / "empty");
  ASSERT_TRUE(wait_for_vault_change(Json{{"kind", "all"}}));
}

TEST_F(WatchBatchEndToEnd, ConfigurationEditedOutside) {
  const fs::path config = h.root() / "config" / "config.toml";
  auto store = h.app().states().get<AppState>();
  std::string text = testing::slurp(config);
  spit(config, text + "\n[editor]\nprobe = \"one\"\n");
  ASSERT_TRUE(wait_for([](const RecordedEvent& e) { return e.name == "config://changed" && e.payload.is_null(); }));
  // Renders the settings held in memory, not the file, so it shows what the app works with. If the
  // lock fails it returns an empty string, which fails the searches below.
  auto probe = [&] {
    auto guard = store->lock_config();
    return guard ? (*guard)->render() : std::string();
  };
  EXPECT_NE(probe().find("probe = \"one\""), std::string::npos);

  // Drops the event of the accepted edit, so the loop at the end sees only what followed the
  // version 2 write, up to and including the error.
  seen.clear();
  spit(config, "version = 2\n");
  auto error = wait_for([](const RecordedEvent& e) { return e.name == "config://error"; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["kind"], "Config");
  EXPECT_EQ(error->payload["message"],
            "config error: config version 2 is newer than this build supports (1); upgrade Tovel");
  EXPECT_NE(probe().find("probe = \"one\""), std::string::npos) << "the previous settings stay";
  for (const auto& e : seen) EXPECT_NE(e.name, "config://changed");
}

TEST_F(WatchBatchEndToEnd, AFolderRenameCarriesItsKnownNotesAlong) {
  fs::create_directories(root / "A");
  spit(root / "A" / "x.md", "x");
  spit(root / "A" / "y.md", "y");
  // The rename may start only when both notes have a history page; without one there would be no
  // identity to carry over to B.
  ASSERT_TRUE(eventually([&] { return identity("A/x.md") && identity("A/y.md") && indexed_hash("A/y.md") != "<no page>"; }));
  const auto page_x = identity("A/x.md");
  fs::rename(root / "A", root / "B");
  // The two pages need not be seen carried at the same moment: wait for both.
  ASSERT_TRUE(eventually([&] { return identity("B/x.md") && identity("B/y.md"); }));
  EXPECT_EQ(identity("B/x.md"), page_x) << "history follows the inferred rename";
  EXPECT_FALSE(identity("A/x.md"));
  // eventually takes no events, so those emitted while it polled are still queued for this wait.
  EXPECT_TRUE(wait_for_vault_change(Json{{"kind", "all"}}));
  EXPECT_EQ(indexed_hash("B/x.md"), markdown::content_hash("x"));
  EXPECT_EQ(indexed_hash("A/x.md"), "<no page>");
}

// Synthetic batches straight to the handler, for a vault folder the watcher does not watch.
class WatchBatchDirect : public WatchBatchEndToEnd {
 protected:
  void SetUp() override {
    WatchBatchEndToEnd::SetUp();
    // The running watcher stands aside: its batches would race these calls for the active-vault lock.
    h.app().states().get<WatchState>()->set_batch_handler([](const WatchHandlerContext&, const WatchBatch&) {});
    // Armed again without a vault, and only after the empty handler is in place.
    ASSERT_TRUE(arm_vault_watch(h.app(), std::nullopt, h.root() / "config" / "config.toml"));
    (void)h.take_events();
  }
  // Pairs the id of the created vault with the root of another folder: history and index land in
  // that vault's data while the files live in other. Without a vault both fields stay unset.
  WatchHandlerContext context(bool with_vault = true) {
    WatchHandlerContext ctx;
    ctx.app = &h.app();
    // Only the folder is made canonical and the file name is appended. Tests that name inbox or
    // config paths build them the same way, so that they compare equal.
    ctx.config_path = fs::canonical(h.root() / "config") / "config.toml";
    if (with_vault) {
      ctx.vault_id = id;
      ctx.vault_root = other;
    }
    ctx.inbox = fs::canonical(h.root() / "data" / "inbox");
    ctx.generation_cell = std::make_shared<std::atomic<std::uint64_t>>(kNoGeneration);
    return ctx;
  }
  static WatchEvent event(EventKind kind, std::vector<fs::path> paths, bool rescan = false) {
    return WatchEvent{kind, EventDetail::Any, std::move(paths), rescan, {}};
  }
  // Takes all queued events and keeps those of this vault, so a call whose result is ignored
  // serves as a reset.
  std::vector<RecordedEvent> vault_changes() {
    std::vector<RecordedEvent> out;
    for (auto& e : h.take_events()) {
      if (e.name == "vault://changed" && e.payload["vault_id"] == id) out.push_back(e);
    }
    return out;
  }
  void count_drains() {
    h.app().states().get<vaults::VaultServices>()->capture_drain_bookkeeping = [this](std::string_view) {
      std::lock_guard lock(mutex);
      ++drains;
    };
  }
  std::size_t drain_count() {
    std::lock_guard lock(mutex);
    return drains;
  }
  // Runs after the base fixture is built, so h is ready. The folder is created first because
  // canonical needs it to exist.
  fs::path other = [this] {
    fs::create_directories(h.root() / "other");
    return fs::canonical(h.root() / "other");
  }();
  std::size_t drains = 0;
};

TEST_F(WatchBatchDirect, CapturesGoInChunksWithInterimEvents) {
  struct Case {
    std::size_t absent_first;  // the first notes (in sorted order) are not on disk
    std::vector<std::size_t> interim;
  };
  // 70 notes split into 32 + 32 + 6: two interim events, then the closing one. With the first 32
  // absent, 38 are left to capture, so one interim event of 32 comes first. The closing event
  // lists all 70 in both cases, absent notes included.
  for (const Case& c : {Case{0, {32, 32}}, Case{32, {32}}}) {
    std::vector<fs::path> changed;
    for (std::size_t i = 0; i < 70; ++i) {
      char name[16];
      // Zero padding makes the sorted order equal the numeric one, n000 to n069, so absent_first
      // really removes the front of the list.
      std::snprintf(name, sizeof name, "n%03zu.md", i);
      fs::remove(other / name);
      if (i >= c.absent_first) spit(other / name, "text");
      changed.push_back(other / name);
    }
    (void)vault_changes();
    on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{event(EventKind::Modify, changed)}});
    auto emitted = vault_changes();
    // Must be fatal, because the indexing and back() below rely on this size.
    ASSERT_EQ(emitted.size(), c.interim.size() + 1) << c.absent_first;
    for (std::size_t i = 0; i < c.interim.size(); ++i) {
      EXPECT_EQ(emitted[i].payload["scope"]["markdown"].size(), c.interim[i]) << c.absent_first;
    }
    EXPECT_EQ(emitted.back().payload["scope"]["markdown"].size(), 70u) << c.absent_first;
  }
}

TEST_F(WatchBatchDirect, AccessOnlyAndScratchBatchesChangeNothing) {
  spit(other / "a.md", "text");
  spit(other / ".tovel-write-1", "x");
  spit(h.root() / "data" / "inbox" / ".tovel-write-2", "x");
  count_drains();
  (void)h.take_events();
  on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{event(EventKind::Access, {other / "a.md"})}});
  // One scratch name for each place a context knows: the vault, the inbox and the config folder.
  // The last one has no file on disk.
  on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{event(
                                EventKind::Create, {other / ".tovel-write-1", h.root() / "data" / "inbox" / ".tovel-write-2",
                                                    fs::canonical(h.root() / "config") / ".tovel-write-3"})}});
  EXPECT_TRUE(h.take_events().empty());
  EXPECT_EQ(revision_kinds("a.md"), "") << "no revision recorded";
  EXPECT_EQ(drain_count(), 0u);
}

TEST_F(WatchBatchDirect, TheInboxWakesTheDrainOfTheActiveVaultOnly) {
  count_drains();
  const fs::path inbox = fs::canonical(h.root() / "data" / "inbox");
  spit(inbox / "c1.json", "{}");
  fs::create_directories(inbox / "sub");
  spit(inbox / "sub" / "c2.json", "{}");
  testing::LogCapture logs;
  on_watch_batch(context(false), WatchBatch{std::vector<WatchEvent>{event(EventKind::Create, {inbox / "c1.json"})}});
  EXPECT_EQ(logs.count("capture staged with no vault open; it waits for an activation"), 1u);
  on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{event(EventKind::Create, {inbox / "sub" / "c2.json"})}});
  // Lets queued work finish first; otherwise a count of zero could just mean that a drain had not
  // run yet.
  h.app().runtime().wait_idle();
  EXPECT_EQ(drain_count(), 0u);
  on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{event(EventKind::Create, {inbox / "c1.json"})}});
  h.app().runtime().wait_idle();
  EXPECT_EQ(drain_count(), 1u);
  EXPECT_TRUE(vault_changes().empty()) << "inbox paths never reach the vault steps";
}

TEST_F(WatchBatchDirect, ARescanFlaggedBatchDoesEverythingAndStillProcessesItsVaultPaths) {
  count_drains();
  spit(other / "x.md", "text");
  (void)h.take_events();
  on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{event(EventKind::Modify, {other / "x.md"}, true)}});
  h.app().runtime().wait_idle();
  auto events = h.take_events();
  auto named = [&](std::string_view name) {
    return std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) { return e.name == name; });
  };
  // The batch names no config path, so this event can only come from the rescan flag.
  EXPECT_EQ(named("config://changed"), 1);
  EXPECT_EQ(drain_count(), 1u);
  // The batch marks the vault degraded; once quiet, the episode it opened ends with a re-arm that
  // clears the mark, and a slow machine may already be there. Either way the episode ends so.
  auto state = h.app().states().get<WatchState>();
  // Returns a copy, so the lock is held only while the value is read and polling does not block
  // the watcher.
  const auto degraded = [&] { return **state->degraded_vault.lock(); };
  EXPECT_TRUE(degraded() == std::optional<std::string>(id) || state->rearm_count.load() > 0);
  // The count is taken before the new watcher is armed, and arming is what clears the mark, so
  // both are awaited together.
  ASSERT_TRUE(eventually([&] { return state->rearm_count.load() == 1 && degraded() == std::nullopt; }))
      << "re-arms: " << state->rearm_count.load();
  EXPECT_EQ(state->rearm_count.load(), 1u);
  bool processed = false;
  for (const auto& e : events) {
    if (e.name == "vault://changed" && e.payload["scope"] == paths({"x.md"})) processed = true;
  }
  EXPECT_TRUE(processed);
}

// Counts over the whole activity log, so callers compare a count from before with one from after.
std::size_t unsaved_changes_entries(Harness& h) {
  const Json snapshot = h.invoke("activity_snapshot").value;
  std::size_t n = 0;
  for (const auto& entry : snapshot.value("log", Json::array())) {
    if (entry["lineSpec"]["label"].value("kind", "") == "unsaved_changes_found") ++n;
  }
  return n;
}

TEST_F(WatchBatchDirect, RenamesFollowOnlyWhenTheSourceIsGone) {
  auto notes = h.app().states().get<files::NoteServices>();
  for (const char* rel : {"a.md", "b.md"}) {
    spit(other / rel, rel);
    // The handler is not involved here: the captures give both notes a history page before the
    // first batch.
    notes->capture_history_after_write(files::HistoryCapture{id, rel, rel, "save", std::nullopt, std::nullopt});
  }
  const auto page_a = identity("a.md");
  const auto page_b = identity("b.md");
  // Distinct pages are a precondition: if they were equal, the later check that b.md keeps its own
  // page would prove nothing.
  ASSERT_TRUE(page_a && page_b && *page_a != *page_b);
  ASSERT_TRUE(recovery::write_recovery_slot(data(), id, "a.md", "unsaved", "h", *page_a));
  const auto rename_event = [&] {
    return WatchBatch{std::vector<WatchEvent>{
        WatchEvent{EventKind::Modify, EventDetail::NameBoth, {other / "a.md", other / "c.md"}, false, {}}}};
  };

  // The source is back on disk when the batch runs: neither history nor the slot moves.
  on_watch_batch(context(), rename_event());
  EXPECT_EQ(identity("a.md"), page_a);
  EXPECT_FALSE(identity("c.md"));
  EXPECT_TRUE(recovery::recovery_slot_exists(data(), id, "a.md"));
  EXPECT_FALSE(recovery::recovery_slot_exists(data(), id, "c.md"));

  // Renamed onto a note with a live page: history is asked once, the slot stays at the source and
  // the activity feed learns of the unsaved changes once.
  const std::size_t before = unsaved_changes_entries(h);
  // The rename replaces b.md on disk, so a.md is gone and the source check passes this time. What
  // holds history back now is the live page at the destination.
  fs::rename(other / "a.md", other / "b.md");
  on_watch_batch(context(), WatchBatch{std::vector<WatchEvent>{
                                WatchEvent{EventKind::Modify, EventDetail::NameBoth, {other / "a.md", other / "b.md"}, false, {}}}});
  EXPECT_EQ(identity("b.md"), page_b) << "the destination keeps its own timeline";
  EXPECT_TRUE(recovery::recovery_slot_exists(data(), id, "a.md")) << "the slot stays at the source";
  EXPECT_FALSE(recovery::recovery_slot_exists(data(), id, "b.md"));
  EXPECT_EQ(unsaved_changes_entries(h), before + 1);
}

}  // namespace
}  // namespace tovel::watch
