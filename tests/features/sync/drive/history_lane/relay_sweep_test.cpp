// The sweep walk's history part on the loopback relay, read through the real client a page of keys
// at a time, and a relay that lost one of this device's records: the sweep sends it up again.
#include "features/history/db/reads.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/support.hpp"
#include "features/sync/drive/history_lane/sweep.hpp"

namespace tovel::sync::history_lane {
namespace {

using namespace lane_testing;

struct RelaySweep : Pending {
  std::shared_ptr<AccountStore> account_store =
      AccountStore::open(dir.path() / "account", std::make_shared<ExhaustionState>(), nullptr);
  RelaySweep() { context->account = account_store.get(); }

  struct Walked {
    CoordinateSet keys;
    std::uint64_t capture = 0;
    std::size_t answers = 0;
  };
  // The history part of a sweep walk, from its start until the relay names no next key.
  Walked walk() {
    Walked out;
    batch::BatchRequest request;
    request.vault = context->vault;
    request.mode.value = batch::BatchMode::SweepStart{};
    request.history = batch::HistoryPlaneRequest{.keys_only = true};
    for (;;) {
      auto answer = real.post_batch(request);
      EXPECT_TRUE(answer) << answer.error().message();
      if (!answer || !answer->history || !answer->history->capture) return out;
      ++out.answers;
      out.capture = *answer->history->capture;
      for (const auto& k : answer->history->keys) out.keys.emplace(k.actor, k.seq);
      if (!answer->history->next || out.answers > 10) return out;
      request.mode.value = batch::BatchMode::SweepContinue{answer->capture.value_or(0), {}};
      request.history->capture = out.capture;
      request.history->from = answer->history->next;
    }
  }
  CoordinateSet snapshot() {
    auto shared = history::list_shared_history_seqs(*db, kVault, context->plane, 9);
    EXPECT_TRUE(shared) << shared.error().message();
    return shared.value_or(CoordinateSet{});
  }
};

TEST_F(RelaySweep, ARecordTheRelayLostIsReshippedAndHeldAgain) {
  for (std::int64_t seq = 1; seq <= 3; ++seq) revision(seq, "text " + std::to_string(seq));
  ASSERT_TRUE(publish_history(*context, moved));
  relay.control("POST", "/control/sync-history", {{"page_size", 2}});

  const Walked before = walk();
  EXPECT_EQ(before.keys, (CoordinateSet{{9, 1}, {9, 2}, {9, 3}}));
  EXPECT_EQ(before.answers, 2u);  // two keys an answer
  EXPECT_EQ(before.capture, 3u);

  relay.control("POST", "/control/sync-history",
                {{"drop", json::Value::array({{{"vault", std::string("01010101010101010101010101010101")},
                                               {"actor", 9},
                                               {"seq", 2}}})}});
  const Walked lost = walk();
  EXPECT_EQ(lost.keys, (CoordinateSet{{9, 1}, {9, 3}}));

  auto report = sweep_shared_history(*context, lost.keys, lost.capture, snapshot());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->reshipped, 1u);
  EXPECT_TRUE(report->capture_adopted);  // nothing the walk saw is missing here
  EXPECT_EQ(seqs(pending(512)), (std::vector<std::uint64_t>{2}));

  ASSERT_TRUE(publish_history(*context, moved));
  EXPECT_TRUE(pending(512).empty());
  EXPECT_EQ(walk().keys, (CoordinateSet{{9, 1}, {9, 2}, {9, 3}}));
}

TEST_F(RelaySweep, AKeyOnlyTheRelayHoldsSendsPollingBackToTheStart) {
  revision(1, "mine");
  ASSERT_TRUE(publish_history(*context, moved));
  sql("DELETE FROM history_records");  // as if this store never landed it
  ASSERT_TRUE(state.take_more_rounds(kVault));
  with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(write_history_cursor(c, context->plane, 7)); });
  const Walked walked = walk();
  auto report = sweep_shared_history(*context, walked.keys, walked.capture, {});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->cursor_reset);
  auto more = state.take_more_rounds(kVault);
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
}

}  // namespace
}  // namespace tovel::sync::history_lane
