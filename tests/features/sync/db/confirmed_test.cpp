// Confirmed markers, acknowledged reports, the failures set and the download churn counter.

#include <gtest/gtest.h>

#include "features/sync/db/confirmed.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::FailureReason;
using sync::StoredFailure;

class SyncConfirmedTest : public SyncDbTest {
 protected:
  struct Row {
    std::uint64_t through;
    VersionVector advisory;
    // No value means that no floor is recorded, which is different from a recorded floor of 0.
    std::optional<std::uint64_t> reship_from;
    friend bool operator==(const Row&, const Row&) = default;
  };
  // Reads the row back through the restore's own reader: a state restored for an empty page.
  Row row(const PageId& page, std::uint64_t actor) {
    auto state = sync::restore_page_state(db_, vault_, sync_vault_id(), page, actor, key_);
    EXPECT_TRUE(state) << state.error().message();
    return Row{state->through, state->advisory, state->reship_from};
  }
  sync_protocol::Key32 key_ = data_key();
};

TEST_F(SyncConfirmedTest, ThroughOnlyRisesAndTheAdvisoryIsAlwaysReplaced) {
  const PageId p = page_id(1);
  struct Step {
    std::uint64_t through;
    VersionVector advisory;
    Row expected;
  };
  // All steps write to the same page and actor, so each expectation includes what earlier steps
  // left. In the second, 3 arrives after 5: through stays 5, yet the advisory moves on to {1: 4}.
  // The third shows that even an empty advisory replaces a filled one.
  const Step steps[] = {
      {5, vv({{1, 2}}), {5, vv({{1, 2}}), std::nullopt}},
      {3, vv({{1, 4}}), {5, vv({{1, 4}}), std::nullopt}},
      {9, vv({}), {9, vv({}), std::nullopt}},
      // Seqs of 2^63 and up are stored with their bits as negative integers and still compare
      // as unsigned values.
      {(std::uint64_t{1} << 63) + 1, vv({}), {(std::uint64_t{1} << 63) + 1, vv({}), std::nullopt}},
      {std::uint64_t{1} << 63, vv({}), {(std::uint64_t{1} << 63) + 1, vv({}), std::nullopt}},
      {10, vv({}), {(std::uint64_t{1} << 63) + 1, vv({}), std::nullopt}},
      {~std::uint64_t{0}, vv({}), {~std::uint64_t{0}, vv({}), std::nullopt}},
  };
  // Read as signed numbers, 2^63 + 1 is negative and 10 would beat it, so the step with 10 fails
  // under a signed comparison. The largest value, all bits set, would read as -1 and must still
  // win.
  for (const Step& s : steps) {
    ASSERT_TRUE(sync::record_confirmed(db_, vault_, p, 2, s.through, s.advisory));
    EXPECT_EQ(row(p, 2), s.expected) << s.through;
  }
  // Another actor of the same page has a row of its own.
  EXPECT_EQ(row(p, 3), (Row{0, vv({}), std::nullopt}));
}

TEST_F(SyncConfirmedTest, TheReshipFloorLivesBesideThroughWithoutDisturbingIt) {
  const PageId p = page_id(1);
  // Recording a floor for a pair without a row creates one, with through at 0 and an empty
  // advisory.
  ASSERT_TRUE(sync::record_reship_from(db_, vault_, p, 2, 4));
  EXPECT_EQ(row(p, 2), (Row{0, vv({}), 4}));
  // Confirming updates through and the advisory but must keep the floor of 4 recorded before it.
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, p, 2, 7, vv({{1, 1}})));
  EXPECT_EQ(row(p, 2), (Row{7, vv({{1, 1}}), 4}));
  // Zero is stored as a floor in its own right; only nullopt removes the floor.
  ASSERT_TRUE(sync::record_reship_from(db_, vault_, p, 2, 0));
  EXPECT_EQ(row(p, 2), (Row{7, vv({{1, 1}}), 0}));
  ASSERT_TRUE(sync::record_reship_from(db_, vault_, p, 2, std::nullopt));
  EXPECT_EQ(row(p, 2), (Row{7, vv({{1, 1}}), std::nullopt}));
}

TEST_F(SyncConfirmedTest, ConfirmedForActorListsItsPagesInOrderAndRefusesABadPageId) {
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(9), 2, 4, vv({})));
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(3), 2, 8, vv({})));
  // This page belongs to actor 7, so the listing for actor 2 has to leave it out.
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(5), 7, 1, vv({})));
  auto listed = sync::confirmed_for_actor(db_, vault_, 2);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::map<PageId, std::uint64_t>{{page_id(3), 8}, {page_id(9), 4}}));
  // A two-byte page id under the same actor. One such row fails the whole listing instead of being
  // skipped, so a caller never takes a shortened list for a complete one.
  exec_on(db_, vault_, "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (X'0102', 2, 1, X'00')");
  auto bad = sync::confirmed_for_actor(db_, vault_, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST_F(SyncConfirmedTest, ReportsAreReplacedWhole) {
  const PageId p = page_id(1);
  // The outer result tells whether the read worked, the inner optional whether a report exists. A
  // page without a report is a successful read of nothing.
  auto none = sync::last_acked(db_, vault_, p);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(sync::store_report(db_, vault_, p, vv({{1, 3}, {2, 4}})));
  // The second report lacks actor 2. Merging would give {1: 5, 2: 4}; replacing leaves {1: 5}.
  ASSERT_TRUE(sync::store_report(db_, vault_, p, vv({{1, 5}})));
  auto acked = sync::last_acked(db_, vault_, p);
  ASSERT_TRUE(acked && *acked);
  EXPECT_EQ(**acked, vv({{1, 5}}));
}

TEST_F(SyncConfirmedTest, TheFailuresSetKeepsReasonAndSentenceTogether) {
  const PageId p = page_id(4);
  const PageId q = page_id(2);
  auto empty = sync::failed_pages(db_, vault_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Clearing a page that has no failure succeeds and changes nothing.
  ASSERT_TRUE(sync::clear_failure(db_, vault_, p));

  struct Step {
    std::function<Result<void>()> act;
    std::optional<StoredFailure> expected;
  };
  // Each step starts from the failure the one before left on p. Noting a failure marks a clear
  // page without reason or sentence, but keeps both when they are already there. Recording
  // replaces the pair together, so a record without a sentence also drops "slow down" instead of
  // leaving it beside a new reason. No expected value means the page is out of the set.
  const Step steps[] = {
      {[&] { return sync::note_failure(db_, vault_, p); }, StoredFailure{}},
      {[&] { return sync::record_failure(db_, vault_, p, FailureReason::Other, "slow down"); },
       StoredFailure{"other", "slow down"}},
      {[&] { return sync::note_failure(db_, vault_, p); }, StoredFailure{"other", "slow down"}},
      {[&] { return sync::record_failure(db_, vault_, p, FailureReason::Other, std::nullopt); },
       StoredFailure{"other", std::nullopt}},
      {[&] { return sync::record_failure(db_, vault_, p, FailureReason::CompactionRefused, std::nullopt); },
       StoredFailure{"compaction_refused", std::nullopt}},
      {[&] { return sync::clear_failure(db_, vault_, p); }, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(steps[i].act()) << i;
    auto stored = sync::stored_failure(db_, vault_, p);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, steps[i].expected) << i;
  }
  // The reason is kept as text, so these spellings are part of the stored data and not just names
  // for display.
  const std::pair<FailureReason, std::string_view> labels[] = {
      {FailureReason::Equivocation, "equivocation"}, {FailureReason::Gap, "gap"},
      {FailureReason::Quota, "quota"},               {FailureReason::Mismatch, "mismatch"},
  };
  for (const auto& [reason, label] : labels) {
    ASSERT_TRUE(sync::record_failure(db_, vault_, q, reason, std::nullopt));
    auto stored = sync::stored_failure(db_, vault_, q);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->reason, std::string(label));
  }
  // The steps ended with p cleared, so it has to be marked again to be listed. Page 2, q, comes
  // before page 4, p.
  ASSERT_TRUE(sync::note_failure(db_, vault_, p));
  auto listed = sync::failed_pages(db_, vault_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<PageId>{q, p}));
}

TEST(SyncAdvisory, OnlyADifferentAdvisoryMarksTheConfirmationPending) {
  auto engine = sync_engine::Engine::create(sync_engine::ActorId{2});
  ASSERT_TRUE(engine);
  PageState state(std::move(*engine));
  // Set directly, so the pending flag is still down when the first comparison runs.
  state.advisory = vv({{1, 3}});
  sync::set_frontier_if_changed(state, vv({{1, 3}}));
  EXPECT_FALSE(state.confirmation_pending);
  sync::set_frontier_if_changed(state, vv({{1, 4}}));
  EXPECT_TRUE(state.confirmation_pending);
  EXPECT_EQ(state.advisory, vv({{1, 4}}));
  // An equal advisory leaves a pending flag as it was.
  sync::set_frontier_if_changed(state, vv({{1, 4}}));
  EXPECT_TRUE(state.confirmation_pending);
}

TEST(SyncDownloadChurn, TheFourthChangeOfAPageDropsItsItem) {
  PageId p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  sync::DownloadChurn churn;
  // Each call counts one more change of the page and, up to the third, hands the item back
  // unchanged.
  for (int i = 1; i <= 3; ++i) {
    auto passed = sync::report_download_churn(churn, p, std::string("item"));
    ASSERT_TRUE(passed) << i;
    EXPECT_EQ(*passed, "item");
  }
  // The fifth call shows that the refusal lasts: passing the limit does not start the count again.
  for (int i = 4; i <= 5; ++i) {
    auto refused = sync::report_download_churn(churn, p, std::string("item"));
    ASSERT_FALSE(refused) << i;
    // The number in the sentence is the limit, not the running count, so calls four and five give
    // the same text.
    EXPECT_EQ(refused.error().message(),
              "sync error: note PageId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]) changed 3 times while "
              "it was downloading; Tovel will try again next sync");
  }
  // Another page of the same counter, and every page of a new counter, start at zero.
  EXPECT_TRUE(sync::report_download_churn(churn, page_id(9), 1));
  sync::DownloadChurn fresh;
  EXPECT_TRUE(sync::report_download_churn(fresh, p, 1));
}

}  // namespace
}  // namespace tovel::sync_testing
