/*
 * Stages a root hand-over on a device, resolves it against a test relay, and checks where the
 * stores, keys and relay end up. A hand-over commits on the relay, then rewrites the sync store,
 * then writes the account row, and its pending record stays until the end, so resolving again
 * continues from the last finished step. The tests steer this by staging a record, setting a stop
 * or a relay fault, and calling resolve, then read the device's state and the relay's request log.
 * A record has to be staged first: without one, resolve reports NothingPending.
 */
#include <gtest/gtest.h>

#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/recovery/successors.hpp"
#include "transition_support.hpp"

namespace tovel::sync::test {
namespace {

// Where a finished hand-over leaves the vault: on the new generation in both stores, its keys
// held and the parent's gone, no record left, the relay's root on the new generation.
void expect_handed_over(LineageDevice& d) {
  EXPECT_EQ(d.synced(), d.new_vault);
  ASSERT_TRUE(d.row());
  EXPECT_EQ(d.row()->generation, d.new_vault);
  EXPECT_EQ(d.row()->epoch, 1u);
  EXPECT_TRUE(d.holds(d.new_vault));
  EXPECT_FALSE(d.holds(d.old_vault));
  EXPECT_FALSE(d.pending());
  // Reads the root back from the relay itself, as the local stores could agree with each other and
  // still differ from it.
  auto record = get_root_record(d.client(), d.root, d.pacing);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->generation, d.new_vault);
}

TEST(ResolveLineageTransition, NothingOpenAsksNothingOfTheRelay) {
  LineageDevice d;
  // Setup may already have sent requests, so the log is compared with its length at this point,
  // not with zero.
  const auto before = d.relay.log().size();
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::NothingPending);
  EXPECT_EQ(d.relay.log().size(), before);
}

TEST(HandOver, MovesTheRootAndSwitchesTheVault) {
  LineageDevice d;
  d.stage(d.handover_to(d.new_vault));
  // Capturing starts before resolve so that the key check at the end covers every line the
  // resolution logs.
  testing::LogCapture log;
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  expect_handed_over(d);
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/handover"), 1u);
  const auto done = log.matching("the vault handed its root to a fresh generation");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("epoch"), std::string::npos) << done[0];
  // Derives the hand-over's keys again from the root key, so that the log can be searched for each
  // of them as well as for the root key.
  const Key32 generation = sync_protocol::derive_generation_key(d.root_key, d.new_vault);
  const Key32 history = sync_protocol::derive_history_key(d.root_key);
  const Key32 handover = sync_protocol::derive_handover_key(d.root_key);
  d.expect_no_key_in_the_clear(log, {&d.root_key, &generation, &history, &handover});
}

// Stopped after each durable point, the next resolution finishes from there and asks the relay
// nothing more than the one hand-over; past the rewrite the sync store is kept.
TEST(HandOver, ResumesFromEveryDurablePoint) {
  for (const auto step : {TransitionStep::RelayCommitted, TransitionStep::StoreRewritten,
                          TransitionStep::AccountRowWritten}) {
    SCOPED_TRACE(static_cast<int>(step));
    LineageDevice d;
    d.stage(d.handover_to(d.new_vault));
    // Returning true makes resolve fail just after the named step has been finished and stored, as
    // if the program had stopped there.
    d.stop = [&](TransitionStep at) { return at == step; };
    auto stopped = d.resolve();
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(d.pending());
    EXPECT_TRUE(d.pending()->relay_committed);
    const bool rewritten = step != TransitionStep::RelayCommitted;
    EXPECT_EQ(d.synced(), rewritten ? d.new_vault : d.old_vault);
    // The mark is put into the rewritten sync store and survives only if the second resolve does
    // not rewrite it again. After a stop at RelayCommitted the rewrite is still to come, so no
    // mark is made or expected.
    if (rewritten) d.mark_sync_store();
    d.stop = nullptr;
    auto out = d.resolve();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, TransitionOutcome::Handled);
    expect_handed_over(d);
    EXPECT_EQ(d.sync_store_marked(), rewritten);
    // Counts both resolves together: the second must not post the hand-over again.
    EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/handover"), 1u);
  }
}

TEST(HandOver, ARelayCommittedRecordOnlyFinishesTheLocalSteps) {
  LineageDevice d;
  d.stage(d.handover_to(d.new_vault));
  // Only the local record says the relay has committed; the relay was never asked. Its root is
  // therefore still on the old generation, which is why expect_handed_over is not used here.
  ASSERT_TRUE(mark_transition_relay_committed(*d.store, kLocal));
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/handover"), 0u);
  EXPECT_EQ(d.synced(), d.new_vault);
  EXPECT_TRUE(d.holds(d.new_vault));
  EXPECT_FALSE(d.pending());
}

TEST(HandOver, AConfirmedTargetElsewhereChangesNothing) {
  LineageDevice d;
  d.stage(d.handover_to(d.new_vault));
  // Taken after staging, so equal files also mean that the staged record is unchanged.
  const auto files = d.data_files();
  auto out = d.resolve(id_of(0x77));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), rejoin_target_moved_error().message());
  EXPECT_EQ(d.data_files(), files);
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/handover"), 0u);
}

// Another device's hand-over took the epoch first: the loss is filed with the rejoin of the
// winner in one write, and the winner is joined.
TEST(HandOver, ALostCompareAndSetRejoinsTheWinner) {
  LineageDevice d;
  const VaultId winner = id_of(0x60);
  const Bytes record = d.record_for(winner, 1, d.root);
  std::array<std::uint8_t, 32> verifier{};
  // Sent straight to the relay, leaving this device's stores on the old generation. Its own staged
  // hand-over also goes from the old generation to epoch 1, and so arrives too late.
  ASSERT_TRUE(handover_root(d.shared, d.wrapping, HandoverRequest{d.root, d.old_vault, winner, 1, record, verifier},
                            d.pacing));
  d.stage(d.handover_to(d.new_vault));
  // Stops during the rejoin that follows the loss within the same resolve, while the replacement
  // record can still be read.
  d.stop = [](TransitionStep at) { return at == TransitionStep::StoreRewritten; };
  ASSERT_FALSE(d.resolve());
  ASSERT_EQ(d.refused_rows().size(), 1u);
  // The refused row keeps the losing generation with the epoch it tried to take.
  EXPECT_EQ(d.refused_rows()[0], encode_refused_artifact(LineageArtifact{HandedOver{1, d.new_vault}}));
  ASSERT_TRUE(d.pending());
  EXPECT_EQ(d.pending()->transition, PendingTransition(transition::Rejoin{d.root, winner}));

  d.stop = nullptr;
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  EXPECT_EQ(d.synced(), winner);
  EXPECT_EQ(d.row()->generation, winner);
  EXPECT_TRUE(d.holds(winner));
  EXPECT_FALSE(d.holds(d.old_vault));
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.entry()->lineage_adopted);
}

// The relay step takes one refresh and one retry after a 401; a second 401 stands, the record
// as staged.
TEST(HandOver, TheRelayStepTakesOneSessionRetry) {
  for (const int unauthorized : {1, 2}) {
    SCOPED_TRACE(unauthorized);
    LineageDevice d;
    const std::string path = "/roots/" + hex(d.root) + "/handover";
    // Each fault answers one POST. With one, the retry after the refresh succeeds; with two, the
    // retry is refused as well. Either way there are two posts and one refresh.
    for (int i = 0; i < unauthorized; ++i) d.relay.add_fault(answer(path, 401, "", "POST"));
    d.stage(d.handover_to(d.new_vault));
    auto out = d.resolve();
    EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
    EXPECT_EQ(d.posts_to(path), 2u);
    if (unauthorized == 1) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_FALSE(d.pending());
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(error_is_session_unauthorized(out.error())) << out.error().message();
      ASSERT_TRUE(d.pending());
      // The record still lacks the relay commit, so a later resolve would begin with the relay
      // step again.
      EXPECT_FALSE(d.pending()->relay_committed);
      EXPECT_EQ(d.synced(), d.old_vault);
    }
  }
}

}  // namespace
}  // namespace tovel::sync::test
