// Pending moves against a real store and vault folder: a move is carried out only while the
// destination is free and the source is still the file the obligation marked; every other outcome
// retires the obligation (reporting why when the user should know) or keeps it for a retry.
#include "features/sync/drive/late_effects/moves.hpp"

#include <gtest/gtest.h>

#include "features/sync/db/registers.hpp"
#include "support/log_capture.hpp"
#include "phase_rig.hpp"

namespace tovel::sync {
namespace {

using namespace late_testing;

// An obligation stores a page, a source path and an optional mark, but no destination. The
// destination comes from the path where the page's register lives, so the tests put kP's register
// at kTo to make a move due. After the pass they check the files at both paths, the number of
// obligations still owed and the failures reported. A count of 0 means the obligation was carried
// out or given up, and 1 means it waits for a later pass.
constexpr std::uint8_t kP = 1, kQ = 2;
constexpr std::string_view kFrom = "Plan.md", kTo = "Projects/Plan.md";

class PendingMoves : public PhaseRig {};

TEST_F(PendingMoves, EachObligationIsMovedRetiredOrKeptByWhatItFinds) {
  // Moved and Stays both leave no obligation behind; Kept leaves the files alone and the
  // obligation owed.
  enum class Ends { Moved, Stays, Kept };
  struct Case {
    const char* name;
    std::function<void(PendingMoves&)> arrange;
    Ends ends;
    std::optional<std::string> failure;  // the detail reported for the source
    // Null means that no line mentioning a pending move may appear; other log lines are not ruled
    // out.
    const char* log;                     // a line the case logs, or none
  };
  // These texts are compared whole with the reported failure, so a change of wording in the drain
  // has to be made here too.
  const std::string occupied =
      "rename to Projects/Plan.md abandoned: a file already sits there, so Plan.md stays where it is and syncs as "
      "itself";
  const std::string changed =
      "rename to Projects/Plan.md abandoned: Plan.md has changed since the move was recorded, so it stays where it is "
      "and syncs as itself";
  const std::string other_page =
      "rename to Projects/Plan.md abandoned: Plan.md now belongs to another page, so it stays where it is and syncs "
      "as itself";
  const Case cases[] = {
      {"the marked source moves to a free destination",
       [](PendingMoves& t) { t.owe_move(kP, kFrom, "plan\n"); }, Ends::Moved, std::nullopt, nullptr},
      {"an unmarked source moves whatever it holds",
       [](PendingMoves& t) {
         // Without a mark there are no bytes to compare, so the edited note still moves. The same
         // edit under the mark "plan\n" makes the source stay, as a later case shows.
         t.owe_move(kP, kFrom, std::nullopt);
         t.a->write_note(kFrom, "edited since\n");
       },
       Ends::Moved, std::nullopt, nullptr},
      {"a destination already holding a file",
       [](PendingMoves& t) {
         t.owe_move(kP, kFrom, "plan\n");
         t.a->write_note(kTo, "someone else's\n");
       },
       Ends::Stays, occupied, "a pending move found its destination already occupied"},
      {"a source edited after the move was recorded",
       [](PendingMoves& t) {
         t.owe_move(kP, kFrom, "plan\n");
         t.a->write_note(kFrom, "edited since\n");
       },
       Ends::Stays, changed, "a pending move's source is no longer the file the obligation named"},
      {"a source re-registered as another page",
       [](PendingMoves& t) {
         t.owe_move(kP, kFrom, "plan\n");
         // The bytes still match the mark and kP's register is still at kTo, so only the new owner
         // of the source path can stop this move.
         t.a->put_local(reg_of(std::string(kFrom), kQ, kMid, kOwn));
       },
       Ends::Stays, other_page, "a pending move's source was re-registered as a different page"},
      {"a source holding a path-reuse question waits",
       [](PendingMoves& t) {
         t.owe_move(kP, kFrom, "plan\n");
         // An open question may yet be ruled on, so the obligation is neither carried out nor
         // dropped, and nothing is reported as a failure.
         t.ask_identity(kFrom, kQ);
       },
       Ends::Kept, std::nullopt, "a pending move's source holds an unruled identity question"},
      {"a source that is gone is retired silently",
       [](PendingMoves& t) {
         t.owe_move(kP, kFrom, "plan\n");
         std::filesystem::remove(t.a->vault.path() / kFrom);
       },
       Ends::Stays, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // A register at the destination with no file there is the state in which a rename is known but
    // not yet done on disk.
    a->put_local(reg_of(std::string(kTo), kP, kMid, kPeer));
    a->write_note(kFrom, "plan\n");
    c.arrange(*this);
    // Taken after arrange, so it holds the edited text where a case edits the source, and is empty
    // where the source was removed.
    const auto before = a->read_note(kFrom);
    const auto destination_before = a->read_note(kTo);
    testing::LogCapture log;
    ASSERT_TRUE(run());
    switch (c.ends) {
      case Ends::Moved:
        EXPECT_FALSE(a->read_note(kFrom));
        EXPECT_EQ(a->read_note(kTo), before);
        EXPECT_EQ(owed_moves(), 0u);
        break;
      case Ends::Stays:
        EXPECT_EQ(a->read_note(kFrom), before);
        // For an occupied destination this proves the other file was not overwritten; in the other
        // cases that stay, it proves none was created.
        EXPECT_EQ(a->read_note(kTo), destination_before);
        EXPECT_EQ(owed_moves(), 0u);
        break;
      case Ends::Kept:
        EXPECT_EQ(a->read_note(kFrom), before);
        EXPECT_FALSE(a->read_note(kTo));
        EXPECT_EQ(owed_moves(), 1u);
        break;
    }
    if (c.failure) {
      // The failure names the source path, since that is where the user's file still is.
      EXPECT_EQ(failures, (std::vector<PageFailure>{{std::string(kFrom), *c.failure, std::nullopt, false}}));
    } else {
      EXPECT_TRUE(failures.empty());
    }
    if (c.log != nullptr) {
      EXPECT_EQ(log.count(c.log), 1u);
    } else {
      EXPECT_EQ(log.count("pending move"), 0u);
    }
  }
}

TEST_F(PendingMoves, AnObligationWhosePageLivesAtItsSourceIsClearedWithoutALog) {
  // The page's register is at the source path itself, so source and destination are the same and
  // there is nothing to move.
  a->put_local(reg_of(std::string(kFrom), kP, kMid, kPeer));
  a->write_note(kFrom, "plan\n");
  owe_move(kP, kFrom, "plan\n");
  testing::LogCapture log;
  ASSERT_TRUE(run());
  EXPECT_EQ(owed_moves(), 0u);
  EXPECT_EQ(a->read_note(kFrom), "plan\n");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(failures.empty());
}

TEST_F(PendingMoves, ARenameThatFailsKeepsTheObligationAndSaysItWillBeRetried) {
  a->put_local(reg_of(std::string(kTo), kP, kMid, kPeer));
  a->write_note(kFrom, "plan\n");
  // A plain file named Projects stands where the folder is needed. The destination itself is free,
  // so the case gets past the occupied check and fails in the rename.
  a->write_note("Projects", "a file where the folder should be\n");
  owe_move(kP, kFrom, "plan\n");
  testing::LogCapture log;
  ASSERT_TRUE(run());
  // A failed rename may succeed once the obstacle is gone, so the obligation survives, unlike the
  // abandoned moves above.
  EXPECT_EQ(owed_moves(), 1u);
  EXPECT_EQ(a->read_note(kFrom), "plan\n");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, kFrom);
  EXPECT_TRUE(failures[0].detail.starts_with(
      "rename to Projects/Plan.md failed; the move stays pending and will be retried: "))
      << failures[0].detail;
  EXPECT_EQ(log.count("rename effect failed; the move stays pending"), 1u);
}

TEST_F(PendingMoves, ADissolvedPagesFileIsTrashedOnlyWhileItHoldsTheMarkedBytes) {
  struct Case {
    const char* name;
    const char* on_disk;
    bool trashed;
  };
  // The mark is "plan\n" in both cases and only the bytes on disk vary: equal bytes go to the
  // trash, while an edited file is left in place.
  for (const Case& c : {Case{"the marked bytes", "plan\n", true}, Case{"other bytes", "edited\n", false}}) {
    SCOPED_TRACE(c.name);
    fresh();
    // The page dissolved into a duplicate: its register at the destination is its own tombstone.
    a->put_local(reg_of(std::string(kTo), kP, kMid, kOwn, true));
    a->write_note(kFrom, c.on_disk);
    owe_move(kP, kFrom, "plan\n");
    testing::LogCapture log;
    ASSERT_TRUE(run());
    // The obligation is retired either way, because a dissolved page has no destination left to
    // move to.
    EXPECT_EQ(owed_moves(), 0u);
    EXPECT_EQ(log.count("a pending move's page dissolved as a duplicate; the obligation is retired"), 1u);
    if (c.trashed) {
      EXPECT_FALSE(a->read_note(kFrom));
      EXPECT_EQ(trashed("Plan"), std::vector<std::string>{"plan\n"});
    } else {
      EXPECT_EQ(a->read_note(kFrom), c.on_disk);
      EXPECT_TRUE(trashed("Plan").empty());
    }
  }
}

TEST_F(PendingMoves, ADissolvedPagesFileThatCannotBeReadKeepsItsObligation) {
  a->put_local(reg_of(std::string(kTo), kP, kMid, kOwn, true));
  // With a plain file named blocked, the path blocked/Plan.md cannot be opened as a note. That
  // must count as a read error and not as a missing file, which would retire the obligation.
  a->write_note("blocked", "a file where the folder should be\n");
  owe_move(kP, "blocked/Plan.md", "plan\n");
  testing::LogCapture log;
  ASSERT_TRUE(run());
  EXPECT_EQ(owed_moves(), 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "blocked/Plan.md");
  EXPECT_EQ(log.count("a dissolved page's file could not be settled; the obligation stays for the next pass"), 1u);
  // Retiring would log this line, so its absence confirms that the obligation was kept on purpose.
  EXPECT_EQ(log.count("dissolved as a duplicate; the obligation is retired"), 0u);
}

TEST_F(PendingMoves, TheDrainTakesAtMostItsCapAndSaysSoOnce) {
  // One more than the cap of 256, so exactly one obligation is left over.
  for (int i = 0; i < 257; ++i) {
    PageId page{};
    // The index is spread over two bytes to keep the pages distinct: 256 gives 0 and 1, where a
    // single byte would wrap to 0 and repeat the first page.
    page[0] = static_cast<std::uint8_t>(i & 0xff);
    page[1] = static_cast<std::uint8_t>(i >> 8);
    page[2] = 0x77;
    const std::string from = "gone-" + std::to_string(i) + ".md";
    // No register is stored for these pages, so none has a destination and no note files are
    // needed.
    sql("INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (?1, ?2, NULL)", {detail::blob(page), from});
  }
  testing::LogCapture log;
  ASSERT_TRUE(run());
  // Pages without a path: each handled obligation is retired; the 257th waits.
  EXPECT_EQ(owed_moves(), 1u);
  const std::string message =
      "the pending-move drain took its 256-effect cap; the rest stay owed and are retried next round";
  // Reaching the cap gives a single entry under "(registry)" and not one for each waiting move;
  // the retired obligations add no failures.
  EXPECT_EQ(failures, (std::vector<PageFailure>{{"(registry)", message, std::nullopt, false}}));
  EXPECT_EQ(log.count(message), 1u);
}

}  // namespace
}  // namespace tovel::sync
