// Whole publish passes over a real history store, the relay's history plane answered by a scripted
// responder: batching, pauses and the probe write, holds, and the deletes a pass sends.
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/support.hpp"

#include <map>

namespace tovel::sync::history_lane {
namespace {

using namespace lane_testing;
using O = batch::HistoryWriteOutcome;

// Fixture whose responder answers each batch from the batch itself, so a test scripts only the
// records that should not be stored. The map is read at the time of the call, which lets a test
// change it between two passes.
struct Publish : Pending {
  std::map<std::uint64_t, O> outcome;  // by seq; stored otherwise
  Publish() {
    budgeted.responder = [this](const batch::BatchRequest& r) {
      batch::BatchResponse answer;
      answer.history = batch::HistoryResponse{};
      for (const auto& w : r.history->writes) {
        const auto it = outcome.find(w.seq);
        answer.history->writes.push_back({w.actor, w.seq, it == outcome.end() ? O::Stored : it->second, std::nullopt});
      }
      // A delete result is set only when deletes were sent; a batch with writes alone gets none.
      if (!r.history->deletes.empty()) answer.history->deletes = {batch::HistoryDeleteOutcome::Kind::Applied, ""};
      return answer;
    };
  }
  // One entry per batch in the order sent. A batch that carries only deletes shows up as 0, so the
  // list also tells how many requests a pass made.
  std::vector<std::size_t> push_sizes() {
    std::vector<std::size_t> out;
    for (const auto& b : budgeted.batches) out.push_back(b.history->writes.size());
    return out;
  }
  std::vector<std::size_t> delete_sizes() {
    std::vector<std::size_t> out;
    for (const auto& b : budgeted.batches) out.push_back(b.history->deletes.size());
    return out;
  }
  void pause(std::string_view reason, std::int64_t since) {
    ASSERT_TRUE(pause_history_sharing(*db, kVault, context->plane, reason, since));
  }
  // The value is true when the pass found that the relay keeps no plane for the history, and false
  // otherwise, also when records were held back.
  Result<bool> run() { return publish_history(*context, moved); }
};

TEST_F(Publish, SixHundredSmallRecordsGoOutInPushesOf256And256And88) {
  for (int seq = 1; seq <= 600; ++seq) revision(seq, "version " + std::to_string(seq) + std::string(20, '.'));
  revision(601, "projected", "projection");
  // Keeps the records small, so that the split comes from the limit of 256 records per push: 256 +
  // 256 + 88 = 600. At under 130 bytes each, a full push stays below 33,280 sealed bytes.
  ASSERT_LT(seal_outgoing_history_record(*context, pending(1, 1).front()).size(), 130u);
  auto got = run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(query("SELECT count(*) FROM history_records WHERE shared = 1"), 600);
  EXPECT_EQ(query("SELECT shared FROM history_records WHERE seq = 601"), 0);  // never offered, still pending
}

// Unlike a pause for lack of room, this one stops the deletes too: no request is made and the owed
// delete stays for a later pass.
TEST_F(Publish, AnUpdatePausePublishesNothingAndSendsNoDeletes) {
  revision(1, "one");
  owe_delete(50);
  pause("update", 5);
  auto got = run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(budgeted.batches.empty());
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes"), 1);
}

// A pause for room normally ends when a probe write is stored. With no record to probe with it
// would never end, so the pass clears it and sends one batch with no writes and one delete.
TEST_F(Publish, ARoomPauseWithNothingPendingIsClearedAndTheDeletesGo) {
  revision(1, "projected", "projection");  // not publishable: nothing to probe with
  owe_delete(50);
  pause("quota", 5);
  ASSERT_TRUE(run());
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 0);
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(delete_sizes(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes"), 0);
}

// The probe is a single record sent alone. Once it is stored the pause row goes, and the same pass
// sends the other two together, hence pushes of 1 and 2.
TEST_F(Publish, AStoredProbeEndsTheCappedPauseAndThePassPublishesTheRest) {
  revision(1, "a longer text than the forget has");
  forget(2);
  revision(3, "three");
  pause("capped", 5);
  context->probe_allowed = true;
  LogCapture logs;
  ASSERT_TRUE(run());
  EXPECT_EQ(logs.count("a probe write was stored; history sharing resumes"), 1u);
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 0);
  ASSERT_EQ(budgeted.batches.size(), 2u);
  EXPECT_EQ(budgeted.batches[0].history->writes.at(0).seq, 2u);  // a forget probes first
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(query("SELECT count(*) FROM history_records WHERE shared = 1"), 3);
}

// A probe that is held back stops the pass after one record. The same reason keeps the pause's
// start at 5, while a change from quota to capped starts it anew.
TEST_F(Publish, AProbeMetByAHoldAgainRewritesThePause) {
  struct Case {
    std::string paused;
    O answer;
    std::string want_reason;
    bool since_kept;
  };
  const Case cases[] = {{"quota", O::Quota, "quota", true}, {"quota", O::Capped, "capped", false}};
  revision(1, "one");
  revision(2, "two");
  context->probe_allowed = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_reason);
    // Both cases use the same two rows, which stay pending because neither probe is stored. Only
    // the pause and the recorded batches need a reset.
    sql("DELETE FROM history_paused");
    pause(c.paused, 5);
    outcome[1] = c.answer;
    budgeted.batches.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{1}));  // the probe only
    EXPECT_EQ(query("SELECT count(*) FROM history_paused WHERE reason = '" + c.want_reason + "'"), 1);
    EXPECT_EQ(query("SELECT since_ms FROM history_paused") == 5, c.since_kept);
    EXPECT_EQ(query("SELECT count(*) FROM history_records WHERE shared = 0"), 2);
  }
}

// Deletes need no room, so they go out although the writes are paused. The pause itself stays,
// since nothing has tested whether there is room again.
TEST_F(Publish, WithoutLeaveToProbeAPausedPassSendsOnlyItsDeletes) {
  revision(1, "one");
  owe_delete(50);
  pause("quota", 5);
  context->probe_allowed = false;
  ASSERT_TRUE(run());
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(delete_sizes(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 1);
}

// A deferral leaves no pause row and the record stays pending, so the next pass simply offers it
// again.
TEST_F(Publish, ADeferredRecordHoldsOnlyThisPassAndNoPlaneAnswersTrue) {
  revision(1, "one");
  outcome[1] = O::Deferred;
  auto deferred = run();
  ASSERT_TRUE(deferred);
  EXPECT_FALSE(*deferred);
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 0);
  EXPECT_EQ(query("SELECT shared FROM history_records WHERE seq = 1"), 0);

  // Ten bytes over the inline limit, so the text has to be uploaded as a blob before its record
  // can be pushed. The fault below answers that upload.
  revision(2, std::string(kInlineRecordLimit + 10, 'n'));
  outcome.clear();
  relay.add_fault({{"method", "PUT"}, {"path", "/vaults/*"}, {"kind", "answer"}, {"status", 409},
                   {"body", R"({"kind":"unbound_vault","sentence":"none"})"}});
  auto no_plane = run();
  ASSERT_TRUE(no_plane) << no_plane.error().message();
  // The missing plane is reported as a value and not as an error, even though it was met in the
  // middle of a pass.
  EXPECT_TRUE(*no_plane);
  EXPECT_EQ(query("SELECT shared FROM history_records WHERE seq = 1"), 1);  // pushed before the hold
  EXPECT_EQ(query("SELECT shared FROM history_records WHERE seq = 2"), 0);
}

// The first batch carries the forget and the delete for seq 50, which has no gate. Storing the
// forget opens the gate of seq 51, and the pass must look for deletes again to find it, or that
// one would wait for a later pass.
TEST_F(Publish, DeletesGatedOnAForgetStoredInThisPassGoInItsSecondRead) {
  forget(1);
  owe_delete(50);
  owe_delete(51, 1);
  ASSERT_TRUE(run());
  EXPECT_EQ(delete_sizes(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(budgeted.batches[1].history->deletes.at(0).seq, 51u);
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes"), 0);
}

}  // namespace
}  // namespace tovel::sync::history_lane
