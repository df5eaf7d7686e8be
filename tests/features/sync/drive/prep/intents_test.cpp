// The prep leg's standing transition intents, stale path-reuse questions and closing checks: a
// rename or delete the program was in the middle of is finished from its intent as a crash would
// have left the files, and only then is the intent discharged.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/recovery/follow.hpp"
#include "features/recovery/slots.hpp"
#include "support/log_capture.hpp"
#include "prep_rig.hpp"

namespace tovel::sync::prep_test {
namespace {

constexpr std::string_view kDeleteDone = "completed an interrupted delete from its standing intent";
constexpr std::string_view kRenameDone = "completed an interrupted rename from its standing intent";

// No intent stands here, yet prep must still go on to the page check and the question check:
// kept.md gets the register it lacked, and the question at gone.md goes because no file is there.
TEST(PrepIntents, AnEmptyTableStillRunsTheLaterSteps) {
  Rig r;
  testing::LogCapture logs;
  r.put("kept.md", "kept\n");
  const PageId unregistered = r.page_for("kept.md");  // a registry row without a register
  ASSERT_TRUE(ask_identity_question(r.sync, kLocal, "gone.md", unregistered));

  auto replaced = r.prep();
  ASSERT_TRUE(replaced) << replaced.error().message();
  // False means the vault was not replaced during the leg; it says nothing about work done, as a
  // register was created here.
  EXPECT_FALSE(*replaced);
  ASSERT_TRUE(r.reg("kept.md"));
  EXPECT_FALSE(r.reg("kept.md")->deleted);
  EXPECT_EQ(r.work.registered_pages, std::set<PageId>{unregistered});
  EXPECT_EQ(r.questions_at("gone.md"), 0);
  EXPECT_TRUE(r.work.page_failures.empty());
  EXPECT_TRUE(r.work.held_back_paths.empty());
}

// The file decides first, the register second. File present: the intent is dropped and the page
// stays live. File gone and already tombstoned: just the intent goes. File gone and page live: the
// tombstone is recorded now, with a log line and the path in both written and removed.
TEST(PrepIntents, DeleteIntentsFinishOnlyWhatTheStoreMissed) {
  struct Case {
    std::string name;
    bool file_left;
    bool already_tombstoned;
    bool tombstoned_after;
    bool recorded;
  };
  const std::vector<Case> cases{
      {"the file is still there: the delete never happened", true, false, false, false},
      {"the store already recorded the delete", false, true, true, false},
      {"the file is gone and the page still live", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    testing::LogCapture logs;
    r.create("note.md", "a note\n");
    if (c.already_tombstoned) {
      r.tombstoned("note.md");
    } else {
      r.live("note.md");
    }
    r.stand(Transition::remove("note.md"));
    if (!c.file_left) r.remove("note.md");

    auto replaced = r.prep();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(r.intents_at("note.md"), 0);
    EXPECT_EQ(r.reg("note.md")->deleted, c.tombstoned_after);
    EXPECT_EQ(logs.count(kDeleteDone), c.recorded ? 1u : 0u);
    const auto paths = r.state.take_vault_paths(kLocal).value();
    EXPECT_EQ(paths.written.contains("note.md"), c.recorded);
    EXPECT_EQ(paths.removed.contains("note.md"), c.recorded);
    // A deleted page's history is retired (by the intent, or by the page check of a tombstone
    // without a file); a note still on disk keeps it.
    EXPECT_EQ(r.history_page("note.md").has_value(), c.file_left);
  }
}

// Source and destination are looked at together. A remaining source means no move took place; a
// missing source with a destination is a rename, unless the source is already tombstoned; with
// both missing the move ends as a delete of the source.
TEST(PrepIntents, MoveIntentsFollowWhatTheFilesShow) {
  struct Case {
    std::string name;
    bool source_left;
    bool dest_present;
    bool source_tombstoned;
    bool renamed;
    bool deleted;
  };
  const std::vector<Case> cases{
      {"the source is still there: the move never happened", true, false, false, false, false},
      {"source gone, destination present: the rename is recorded", false, true, false, true, false},
      {"source gone, destination present, the source already deleted", false, true, true, false, false},
      {"both gone: a delete of the source", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    testing::LogCapture logs;
    r.create("old.md", "moving\n");
    const PageId page = c.source_tombstoned ? r.tombstoned("old.md") : r.live("old.md");
    // Unsaved work of the note, stamped with its history page.
    recovery::RecoveryStore slots(r.data_root);
    r.hooks.recovery = &slots;
    // The slot is stamped with the history page bound to old.md, so this must come before prep,
    // which moves that binding to new.md in the rename case.
    ASSERT_TRUE(recovery::write_recovery_slot(r.data_root, kLocal, "old.md", "unsaved\n", "h",
                                              recovery::read_page_identity_stamp(r.history.get(), kLocal, "old.md")));
    r.stand(Transition::move("old.md", "new.md"));
    if (!c.source_left) {
      if (c.dest_present) {
        // A bare filesystem rename leaves register, registry and history on old.md, so carrying
        // them over is left to prep.
        std::filesystem::rename(r.folder / "old.md", r.folder / "new.md");
      } else {
        r.remove("old.md");
      }
    }

    auto replaced = r.prep();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(r.intents_at("old.md"), 0);
    EXPECT_EQ(logs.count(kRenameDone), c.renamed ? 1u : 0u);
    EXPECT_EQ(logs.count(kDeleteDone), c.deleted ? 1u : 0u);
    // The page identity has to travel with the file: after a rename new.md has the very page
    // old.md had. When the source was already deleted, new.md must not inherit that page.
    EXPECT_EQ(r.registry("new.md") == std::optional<PageId>(page), c.renamed);
    const auto paths = r.state.take_vault_paths(kLocal).value();
    if (c.renamed) {
      EXPECT_EQ(paths.moved, (std::map<std::string, std::string>{{"old.md", "new.md"}}));
      EXPECT_TRUE(paths.written.contains("old.md") && paths.written.contains("new.md"));
      // The page's history followed the file.
      EXPECT_TRUE(r.history_page("new.md"));
      EXPECT_FALSE(r.history_page("old.md"));
      // So did its unsaved work.
      EXPECT_TRUE(recovery::recovery_slot_exists(r.data_root, kLocal, "new.md"));
      EXPECT_FALSE(recovery::recovery_slot_exists(r.data_root, kLocal, "old.md"));
    } else {
      EXPECT_TRUE(paths.moved.empty());
      EXPECT_FALSE(recovery::recovery_slot_exists(r.data_root, kLocal, "new.md"));
    }
    if (c.deleted) {
      EXPECT_TRUE(r.reg("old.md")->deleted);
    }
  }
}

// A page that fails in the page check is skipped, but a register that cannot be read while
// finishing an intent fails the whole leg. The intent has to survive that, since it still records
// that old.md was becoming new.md.
TEST(PrepIntents, ACorruptSourceRegisterFailsTheLegAndTheIntentStays) {
  Rig r;
  r.create("old.md", "moving\n");
  r.live("old.md");
  r.stand(Transition::move("old.md", "new.md"));
  std::filesystem::rename(r.folder / "old.md", r.folder / "new.md");
  r.exec("UPDATE sync_page_registers SET blob = x'00' WHERE path = 'old.md'");

  auto replaced = r.prep();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message().rfind("sync error: corrupt local register for old.md: ", 0), 0u)
      << replaced.error().message();
  EXPECT_EQ(r.intents_at("old.md"), 1);
}

// Whatever is not a full move reads as a delete, and the destination is then dropped: kind
// "rename" with dest "b.md" gives is_move() false and no dest.
TEST(PrepIntents, ARowIsReadAsAMoveOnlyWithKindMoveAndADestination) {
  struct Case {
    std::string name;
    std::string kind;
    std::optional<std::string> dest;
    bool move;
  };
  const std::vector<Case> cases{
      {"a move", "move", "b.md", true},
      {"a move without destination", "move", std::nullopt, false},
      {"a delete naming a destination", "delete", "b.md", false},
      {"an unknown kind", "rename", "b.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto intent = TransitionIntent::from_row("a.md", c.kind, c.dest);
    EXPECT_EQ(intent.path, "a.md");
    EXPECT_EQ(intent.is_move(), c.move);
    EXPECT_EQ(intent.dest, c.move ? c.dest : std::nullopt);
  }
}

TEST(PrepIntents, AnOddRowIsDischargedAsItWasRead) {
  // Read as a delete whose file still stands: nothing else happens, and the row as stored goes.
  Rig r;
  r.create("a.md", "stays\n");
  r.live("a.md");
  r.exec("INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('a.md', 'rename', 'b.md')");
  ASSERT_TRUE(r.prep());
  // The row holds kind 'rename' and dest 'b.md', so a discharge that looked for kind 'delete'
  // without a destination would match nothing and the count would stay 1.
  EXPECT_EQ(r.intents_at("a.md"), 0);
  EXPECT_FALSE(r.reg("a.md")->deleted);
}

TEST(PrepIntents, AnIntentReplacedWhileTheLegRunsStands) {
  // The leg read a delete of a.md, whose file stands; before it gets the lock the program stands a
  // move of a.md instead. The discharge matches the delete as read and leaves the move.
  Rig r;
  r.create("a.md", "stays\n");
  r.live("a.md");
  r.stand(Transition::remove("a.md"));
  Result<bool> replaced = false;
  {
    // Holding the write lock stops the leg between reading its intents and acting on them. The
    // pause gives it time to reach that point before the move is stood in place of the delete.
    auto held = r.notes.write_lock.lock();
    ASSERT_TRUE(held);
    std::thread leg([&] { replaced = r.prep(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.stand(Transition::move("a.md", "b.md"));
    // The lock must be released before the join; the leg needs it to finish, so joining first
    // would hang both threads.
    held->native().unlock();
    leg.join();
  }
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM sync_transition_intents WHERE path = 'a.md' AND kind = 'move' AND dest = 'b.md'"), 1);
  EXPECT_FALSE(r.reg("a.md")->deleted);
}

// The question is dropped after two looks, one before the lock and one under it. In the third case
// the first look finds no file and the second finds q.md back, so the question stays: going by the
// first look alone would lose a question that is still open.
TEST(PrepQuestions, AQuestionGoesOnlyWhenItsFileIsMissingTwice) {
  struct Case {
    std::string name;
    bool file_at_start;
    bool file_while_locked;
    std::int64_t left;
  };
  const std::vector<Case> cases{
      {"the file stands", true, true, 1},
      {"the file is gone", false, false, 0},
      {"the file came back before the lock was taken", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.file_at_start) r.put("q.md", "x\n");
    ASSERT_TRUE(ask_identity_question(r.sync, kLocal, "q.md", PageId{}));
    Result<bool> replaced = false;
    {
      // The leg waits for the lock after its first look; the file comes back meanwhile.
      auto held = r.notes.write_lock.lock();
      ASSERT_TRUE(held);
      std::thread leg([&] { replaced = r.prep(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.file_while_locked) r.put("q.md", "x\n");
      held->native().unlock();
      leg.join();
    }
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(r.questions_at("q.md"), c.left);
  }
}

TEST(PrepClose, AVaultReplacedDuringPrepStopsWithSuccessAndNoProgress) {
  Rig r;
  testing::LogCapture logs;
  ASSERT_TRUE(r.state.set_vault_progress(kLocal, RoundProgress{.synced = 1, .total = 4}));
  ASSERT_TRUE(r.state.read_vault(kLocal).value()->progress);
  r.in.hooks.boundary = [&] {
    // The boundary hook runs inside prep and stores another vault id, so the id no longer matches
    // the one the round began with.
    VaultId other{};
    other.fill(0x77);
    ASSERT_TRUE(store_vault_id(r.sync, kLocal, other));
  };
  auto replaced = r.prep();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(logs.count("vault lineage replaced mid-round"), 1u);
  const auto entry = r.state.read_vault(kLocal).value();
  // Either a missing entry or one without progress counts as cleared.
  EXPECT_TRUE(!entry || !entry->progress);
}

// Checks the step from prep's result to the round's flow: true becomes Stop and false GoOn.
// Replacement is not an error, so flow holds a value in both runs, and the round has to look at
// that value to know it must end.
TEST(PrepClose, TheLegInItsSlotStopsTheRoundWhenTheVaultWasReplaced) {
  RoundLegs legs;
  place_prep_leg(legs);
  ASSERT_TRUE(legs[static_cast<std::size_t>(LegSlot::Prep)]);
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "kept");
    Rig r;
    if (replace) {
      r.in.hooks.boundary = [&] {
        VaultId other{};
        other.fill(0x78);
        (void)store_vault_id(r.sync, kLocal, other);
      };
    }
    auto flow = legs[static_cast<std::size_t>(LegSlot::Prep)](*r.context, r.work, r.pass);
    ASSERT_TRUE(flow) << flow.error().message();
    EXPECT_EQ(*flow, replace ? LegFlow::Stop : LegFlow::GoOn);
  }
}

}  // namespace
}  // namespace tovel::sync::prep_test
