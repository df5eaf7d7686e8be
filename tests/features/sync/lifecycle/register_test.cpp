// The lifecycle register over real sync stores and a real vault folder: which deletes and renames
// reach the store, and what a rename does to the registers it meets.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "features/sync/lifecycle/lifecycle.hpp"
#include "features/watch/classify.hpp"
#include "kernel/time/clock.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::lifecycle_testing {
namespace {

namespace fs = std::filesystem;
using sync::LifecycleEvent;
using sync::RegisterClock;

constexpr std::string_view kVault = "0123456789abcdef";

// One register to store before the events run. The clock is a floor and not the stored value,
// because the stored clock is minted above it.
struct Seed {
  std::string path;
  std::uint8_t page = 0;
  RegisterClock clock;
  bool deleted = false;
  bool synced = false;  // the page has a baseline
};

// What a path's register must be afterwards: its page and deleted mark, and whether it is the
// seeded register untouched (same clock) or a newly written one.
struct After {
  std::uint8_t page = 0;
  bool deleted = false;
  // When true, the register must carry actor 42 and the registry must bind the page to this path.
  // When false, the whole register must equal the one read back after seeding.
  bool rewritten = false;
};

// A row of the table: the state to build, the events to record and the outcome to expect. An empty
// log_needle skips the log checks, and a non-zero presence adds a check on the logged event count.
struct Case {
  std::string name;
  std::vector<Seed> seeds;
  std::vector<std::string> on_disk;
  std::vector<LifecycleEvent> events;
  std::uint8_t phase = 0;
  std::uint8_t presence = 0;
  bool changed = false;
  std::map<std::string, std::optional<After>> after;  // nullopt: no register at that path
  std::set<std::string> moves;
  std::string log_needle;
  std::size_t log_count = 0;
};

// A delete or rename is written only if the old path is gone from disk and has a live register.
// Deleting a.md while a.md exists changes nothing, and neither does a second delete. For a rename
// onto an occupied path the target's baseline decides: b.md with a baseline leaves both registers
// alone, while b.md without one is replaced by page 1 from a.md.
std::vector<Case> cases() {
  // In phases 1 and 3, events flagged true as folder descendants are still recorded and direct
  // ones are skipped, with one log line for each. In the phase 1 row a/x.md moves to b/x.md while
  // c.md and d.md stay as seeded, so changed is true and the line count is 2. Presence 2 holds
  // back the whole batch with a single line.
  return {
      {"DeleteOfAPathWithoutARegister", {}, {}, {LifecycleEvent::remove("a.md")}, 0, 0, false,
       {{"a.md", std::nullopt}}, {}, "", 0},
      {"DeleteOfASyncedNoteWritesATombstone", {{"a.md", 1}}, {}, {LifecycleEvent::remove("a.md")}, 0, 0, true,
       {{"a.md", After{1, true, true}}}, {}, "", 0},
      {"SecondDeleteOfTheSamePath", {{"a.md", 1, {}, true}}, {}, {LifecycleEvent::remove("a.md")}, 0, 0, false,
       {{"a.md", After{1, true, false}}}, {}, "", 0},
      {"DeleteOfAPathThatExistsAgain", {{"a.md", 1}}, {"a.md"}, {LifecycleEvent::remove("a.md")}, 0, 0, false,
       {{"a.md", After{1, false, false}}}, {}, "", 0},
      {"PresenceMismatchedWritesNothing", {{"a.md", 1}, {"b.md", 2}}, {},
       {LifecycleEvent::remove("a.md"), LifecycleEvent::rename("b.md", "c.md")}, 0, 2, false,
       {{"a.md", After{1, false, false}}, {"b.md", After{2, false, false}}, {"c.md", std::nullopt}}, {},
       "vault presence unconfirmable; no lifecycle tombstone or rename", 1},
      {"SeedPhaseOneRecordsOnlyFolderDescendants", {{"a/x.md", 1}, {"c.md", 2}, {"d.md", 3}}, {},
       {LifecycleEvent::rename("a/x.md", "b/x.md", true), LifecycleEvent::remove("c.md"),
        LifecycleEvent::rename("d.md", "e.md")},
       1, 0, true,
       {{"a/x.md", std::nullopt}, {"b/x.md", After{1, false, true}}, {"c.md", After{2, false, false}},
        {"d.md", After{3, false, false}}},
       {"a/x.md"}, "watcher lifecycle suppressed during seed", 2},
      {"SeedPhaseThreeSkipsDirectEvents", {{"a/x.md", 1}, {"c.md", 2}}, {},
       {LifecycleEvent::remove("a/x.md", true), LifecycleEvent::remove("c.md")}, 3, 0, true,
       {{"a/x.md", After{1, true, true}}, {"c.md", After{2, false, false}}}, {},
       "watcher lifecycle suppressed during seed", 1},
      {"RenameOntoASyncedPageLeavesBoth", {{"a.md", 1}, {"b.md", 2, {}, false, true}}, {},
       {LifecycleEvent::rename("a.md", "b.md")}, 0, 0, false,
       {{"a.md", After{1, false, false}}, {"b.md", After{2, false, false}}}, {}, "", 0},
      {"RenameOntoANeverSyncedPageReplacesIt", {{"a.md", 1}, {"b.md", 2}}, {},
       {LifecycleEvent::rename("a.md", "b.md")}, 0, 0, true,
       {{"a.md", std::nullopt}, {"b.md", After{1, false, true}}}, {"a.md"}, "", 0},
      {"RenameOfAPathStillOnDisk", {{"a.md", 1}}, {"a.md"}, {LifecycleEvent::rename("a.md", "b.md")}, 0, 0, false,
       {{"a.md", After{1, false, false}}, {"b.md", std::nullopt}}, {}, "", 0},
  };
}

// Members are built in declaration order and destroyed in reverse. dir_ and clock_ must stay above
// db_, whose constructor uses both, and the store is then gone before its temporary folder.
class LifecycleRegister : public ::testing::TestWithParam<Case> {
 protected:
  testing::TempDir dir_{"tovel-lifecycle"};
  // A time of 2 ms keeps the wall clock below the seeded clocks of 100 and 500, so it does not
  // hide which register a minted clock was based on.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(std::chrono::system_clock::time_point{std::chrono::milliseconds(2)});
  sync::SyncDb db_{dir_.path() / "data", std::make_shared<ExhaustionState>(), false, *clock_};
  fs::path root_ = dir_.path() / "vault";

  void SetUp() override { fs::create_directories(root_); }
  // std::ofstream does not create folders, so the parents are made first.
  void put(std::string_view rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "# note\n";
  }
};

// Seeds the registers, lays out the disk, records all events in one call, then compares registers,
// pending moves and log lines with the row.
TEST_P(LifecycleRegister, RecordsWhatTheDiskAndTheStoreAllow) {
  const Case& c = GetParam();
  std::map<std::string, sync::PageRegister> seeded;
  for (const auto& seed : c.seeds) {
    seed_register(db_, kVault, seed.path, seed.page, seed.clock, seed.deleted);
    if (seed.synced) seed_baseline(db_, kVault, seed.page);
    // Read back from the store because the minted clock differs from seed.clock, and an untouched
    // register is later compared clock included.
    seeded[seed.path] = *register_at(db_, kVault, seed.path);
  }
  // Without seeds nothing has been written for this vault yet, so this write reaches its store
  // before the events do.
  if (c.seeds.empty()) reset_register_clock(db_, kVault);
  for (const auto& rel : c.on_disk) {
    // A name without a dot becomes a folder, any other name a file.
    if (rel.find('.') == std::string::npos) {
      fs::create_directories(root_ / rel);
    } else {
      put(rel);
    }
  }

  // Capturing starts after seeding, so the counts cover the recording call alone.
  testing::LogCapture logs;
  // Actor 42 differs from the 7 used by seed_register, which makes a rewritten register
  // recognisable.
  const sync::LifecycleInputs inputs{kVault, 42, root_, c.phase, c.presence};
  auto changed = sync::record_file_lifecycle(db_, inputs, c.events);
  ASSERT_TRUE(changed) << changed.error().message();
  // One recorded event is enough for true, even if others in the same batch were skipped.
  EXPECT_EQ(*changed, c.changed);

  for (const auto& [path, want] : c.after) {
    auto got = register_at(db_, kVault, path);
    if (!want) {
      EXPECT_FALSE(got) << path;
      continue;
    }
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->page, page(want->page)) << path;
    EXPECT_EQ(got->deleted, want->deleted) << path;
    if (want->rewritten) {
      EXPECT_EQ(got->actor, 42u) << path;
      EXPECT_EQ(registry_path_of(db_, kVault, want->page), std::optional<std::string>(path)) << path;
    } else {
      // at() throws for a path that was not seeded, so a row may leave rewritten false only for
      // seeded paths.
      EXPECT_EQ(*got, seeded.at(path)) << path;
    }
  }
  // Compares the vault's full set of moves, so a row with no moves also proves that none was
  // queued.
  EXPECT_EQ(pending_moves(db_, kVault), c.moves);
  if (!c.log_needle.empty()) {
    EXPECT_EQ(logs.count(c.log_needle), c.log_count) << logs.text();
    if (c.presence != 0) {
      // The batch size appears in one line, such as events=2 for a delete plus a rename, and not
      // once per event.
      EXPECT_EQ(logs.count("events=" + std::to_string(c.events.size())), 1u) << logs.text();
    }
  }
}

// The row name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LifecycleRegister, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Reuses the store and folder under a suite name of its own for TEST_F. These tests have no
// parameter, so GetParam() must not be called in them.
class LifecycleRename : public LifecycleRegister {};

TEST_F(LifecycleRename, OntoThePagesOwnRegisterKeepsTheLargerClockAndQueuesAMove) {
  // The clocks are the seeds' own; the vault clock is wound back so the minted clock shows its base.
  seed_register(db_, kVault, "a.md", 1, {100, 0});
  // Page 1 is already bound to a.md and can be bound to one path at most, so this second register
  // is stored without a binding.
  seed_register(db_, kVault, "b.md", 1, {500, 3}, false, false);
  const RegisterClock larger = register_at(db_, kVault, "b.md")->clock;
  // Guards the premise: if b.md did not hold the larger clock, the test could not tell which one
  // was kept.
  ASSERT_LT(register_at(db_, kVault, "a.md")->clock, larger);
  reset_register_clock(db_, kVault);

  auto wrote = sync::record_lifecycle_rename(db_, kVault, 42, "a.md", "b.md", 3);
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_FALSE(register_at(db_, kVault, "a.md"));
  auto moved = register_at(db_, kVault, "b.md");
  ASSERT_TRUE(moved);
  // The new clock is one logical step above the larger one, so a stored {500, 4} would give {500,
  // 5}. A clock based on a.md's 100 would sort below what b.md already had.
  EXPECT_EQ(moved->clock, (RegisterClock{larger.physical, larger.logical + 1}));
  EXPECT_EQ(moved->page, page(1));
  // The bytes left "a.md" with the rename, so the move carries no content mark.
  EXPECT_EQ(pending_moves(db_, kVault), (std::set<std::string>{"a.md"}));
}

// The delete would otherwise qualify, since a.md has a live register and is not on disk. With no
// actor the call returns an error, not a plain false, and the register stays identical.
TEST_F(LifecycleRename, AnUnknownActorRecordsNothingAndSaysSo) {
  seed_register(db_, kVault, "a.md", 1);
  const auto before = *register_at(db_, kVault, "a.md");
  const sync::LifecycleInputs inputs{kVault, std::nullopt, root_, 0, 0};
  const std::vector<LifecycleEvent> events{LifecycleEvent::remove("a.md")};
  auto changed = sync::record_file_lifecycle(db_, inputs, events);
  ASSERT_FALSE(changed);
  EXPECT_EQ(*register_at(db_, kVault, "a.md"), before);
}

TEST(LifecycleFolders, RenamedDescendantsStayUnderTheOldPrefix) {
  // In byte order '.' comes before '/' and '/' before 'b', so a.md precedes the a/ entries and
  // ab/c.md follows them. Both neighbours share the letter a without lying under the folder.
  const watch::PathSet recorded{"a.md", "a/x/y.md", "a/z.md", "ab/c.md", "b.md"};
  EXPECT_TRUE(watch::has_recorded_path_below("a", recorded));
  // A path does not count as being below itself.
  EXPECT_FALSE(watch::has_recorded_path_below("a/x/y.md", recorded));
  const auto range = watch::recorded_paths_under("a", recorded);
  EXPECT_EQ(range, (std::vector<std::string>{"a/x/y.md", "a/z.md"}));
  // The old prefix is replaced and the rest kept, so a/x/y.md becomes b/x/y.md. The true flag is
  // the one that direct events leave false.
  EXPECT_EQ(watch::next_renamed_descendant(range, "a", "b"),
            (std::vector<watch::Rename>{{"a/x/y.md", "b/x/y.md", true}, {"a/z.md", "b/z.md", true}}));
  // Handed every recorded path, it still never yields ab/c.md, which sorts after the prefix.
  const std::vector<std::string> all(recorded.begin(), recorded.end());
  for (const auto& rename : watch::next_renamed_descendant(all, "a", "b")) EXPECT_NE(rename.from, "ab/c.md");
  EXPECT_EQ(watch::removals_under_folder(range),
            (std::vector<watch::Removal>{{"a/x/y.md", true}, {"a/z.md", true}}));
}

}  // namespace
}  // namespace tovel::lifecycle_testing
