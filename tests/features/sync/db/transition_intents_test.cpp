// Transition intents stood before a file operation, withdrawn after a failed one and discharged by
// the round; and the sources of pending moves.

#include "features/sync/db/transition_intents.hpp"

#include <gtest/gtest.h>

#include "fault_vfs.hpp"
#include "registry_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

using sync::Transition;

class TransitionIntentsTest : public SyncDbTest {
 protected:
  // Every stored intent as "path:kind:dest", by path.
  std::vector<std::string> table() {
    // Reads through a separate connection, so it sees what was committed to the file and not what
    // the handle may hold. It throws if the file can't be opened, so a test must have used the
    // store first.
    auto conn = open_raw(store_path());
    auto stmt = conn.prepare("SELECT path || ':' || kind || ':' || IFNULL(dest, '-') FROM sync_transition_intents ORDER BY path");
    EXPECT_TRUE(stmt);
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
    return out;
  }
  sync::StandingIntents stand(std::vector<Transition> transitions) {
    auto stood = sync::stand_transition_intents(db_, vault_, transitions);
    // The message is evaluated only when the expectation fails, so error() is never asked of a
    // successful result.
    EXPECT_TRUE(stood) << stood.error().message();
    return stood.value_or(sync::StandingIntents{});
  }
};

TEST_F(TransitionIntentsTest, OneCallSavesWhatStoodBeforeItOncePerPath) {
  exec_on(db_, vault_, "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('b.md', 'move', NULL)");
  // a.md appears twice in the batch and the later delete wins in the table. All three transitions
  // are recorded, but `previous` has one entry per path, holding what stood before the call and
  // not the batch's own first move.
  auto stood = stand({Transition::move("a.md", "c.md"), Transition::remove("a.md"), Transition::move("b.md", "d.md")});
  EXPECT_EQ(stood.recorded.size(), 3u);
  // The stored "move" without a destination was saved as a delete of its path.
  const decltype(stood.previous) previous{{"a.md", std::nullopt}, {"b.md", Transition::remove("b.md")}};
  EXPECT_EQ(stood.previous, previous);
  EXPECT_EQ(table(), (std::vector<std::string>{"a.md:delete:-", "b.md:move:d.md"}));

  // a.md had nothing before, so its row goes. b.md gets back the delete that was saved for it, not
  // the 'move' without a destination that was first inserted.
  sync::withdraw_transition_intents(db_, vault_, std::move(stood));
  EXPECT_EQ(table(), (std::vector<std::string>{"b.md:delete:-"}));
}

TEST_F(TransitionIntentsTest, WithdrawingKeepsWhatOthersStoodAndRestoresOnlyFreePaths) {
  exec_on(db_, vault_,
          "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('a.md', 'delete', NULL), ('b.md', 'delete', NULL)");
  auto stood = stand({Transition::move("a.md", "x.md"), Transition::move("b.md", "y.md"), Transition::remove("c.md")});
  // The round discharged a.md's move and moved on; another call stood its own intent at b.md and c.md.
  auto other_dest = sync::discharge_transition_intent(db_, vault_, Transition::move("a.md", "elsewhere.md"));
  ASSERT_TRUE(other_dest);
  EXPECT_EQ(table(), (std::vector<std::string>{"a.md:move:x.md", "b.md:move:y.md", "c.md:delete:-"}));
  ASSERT_TRUE(sync::discharge_transition_intent(db_, vault_, Transition::move("a.md", "x.md")));
  stand({Transition::move("b.md", "z.md"), Transition::move("c.md", "w.md")});

  // a.md is free after its discharge, so its earlier delete returns. b.md now holds the move to
  // z.md and c.md the move to w.md, neither of them from the first call, so both stay and b.md's
  // older delete is not restored.
  sync::withdraw_transition_intents(db_, vault_, std::move(stood));
  EXPECT_EQ(table(), (std::vector<std::string>{"a.md:delete:-", "b.md:move:z.md", "c.md:move:w.md"}));
}

TEST_F(TransitionIntentsTest, AFullDiskLeavesTheTableAndRaisesTheFlag) {
  // This gives the store a committed row before the fault is armed, so the failure hits the second
  // call and not the creation of the store.
  stand({Transition::remove("old.md")});
  testing::FaultVfs::arm(testing::FaultAction::DiskFull, 1);
  // One transition would add a row and the other would replace old.md's, so either one left behind
  // on its own would change the table.
  const std::vector<Transition> batch{Transition::remove("a.md"), Transition::move("old.md", "b.md")};
  auto failed = sync::stand_transition_intents(db_, vault_, batch);
  // Reset comes before the assertion, which may leave the test early, and before the table is
  // read. Otherwise the fault could stay armed for later work.
  testing::FaultVfs::reset();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(exhaustion_->data_root_full());
  EXPECT_EQ(table(), (std::vector<std::string>{"old.md:delete:-"}));
}

TEST_F(TransitionIntentsTest, AFailedWithdrawalIsLoggedAndTheIntentsStand) {
  auto stood = stand({Transition::remove("a.md")});
  // The trigger makes SQLite refuse each DELETE on this table, which stops the withdrawal inside
  // its transaction. The caller gets no error, so the log line is the sign of it that the test
  // looks for.
  exec_on(db_, vault_,
          "CREATE TRIGGER refuse_drop BEFORE DELETE ON sync_transition_intents BEGIN SELECT RAISE(ABORT, 'no'); END");
  ::tovel::testing::LogCapture logs;
  sync::withdraw_transition_intents(db_, vault_, std::move(stood));
  EXPECT_EQ(logs.count("could not withdraw the intents of a failed transition"), 1u) << logs.text();
  EXPECT_EQ(table(), (std::vector<std::string>{"a.md:delete:-"}));
}

TEST_F(TransitionIntentsTest, PendingMoveSourcesAreTheFromPaths) {
  EXPECT_TRUE(sync::pending_move_sources(db_, vault_).value().empty());
  // One row has no mark and the other has one, and both sources are expected: the mark plays no
  // part in the answer.
  exec_on(db_, vault_,
          "INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (zeroblob(16), 'a.md', NULL), "
          "(randomblob(16), 'b/c.md', x'01')");
  EXPECT_EQ(sync::pending_move_sources(db_, vault_).value(), (std::unordered_set<std::string>{"a.md", "b/c.md"}));
}

}  // namespace
}  // namespace tovel::sync_testing
