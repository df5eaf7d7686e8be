/*
 * Stages a Rejoin record on a device, resolves it against a relay whose root has moved to another
 * generation, and checks where the sync store, account row, keys and record end up. RejoinDevice
 * sets up the ordinary case, and the tests bend one side of it: the served row, the confirmed
 * generation, a loss filed earlier or a stop between steps. Success moves the stores to new_vault
 * and clears the record, a failed resolve keeps it, and a lost race clears it without adopting
 * anything.
 */
#include <gtest/gtest.h>

#include "features/sync/recovery/successors.hpp"
#include "features/sync/transition/rejoin.hpp"
#include "transition_support.hpp"

namespace tovel::sync::test {
namespace {

// The relay's root already on the new generation at epoch 2, as another device's hand-over left
// it, and this device told to rejoin it.
struct RejoinDevice : LineageDevice {
  RejoinDevice() {
    // Row and record agree on generation 0x50, epoch 1 and root 0x10; the refusal cases overwrite
    // this row to break that agreement.
    relay_root_at(new_vault, 1, record_for(new_vault, 1, root));
    stage(transition::Rejoin{root, new_vault});
  }
};

TEST(RejoinTransition, JoinsTheRootsCurrentGeneration) {
  RejoinDevice d;
  testing::LogCapture log;
  auto out = d.resolve(d.new_vault);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(log.count("a lineage transition resolved by rejoining"), 1u);
  // Derived again here so the scan can look for the generation and history keys besides the root
  // key; the log capture has to start before resolve to see its lines.
  const Key32 generation = sync_protocol::derive_generation_key(d.root_key, d.new_vault);
  const Key32 history = sync_protocol::derive_history_key(d.root_key);
  d.expect_no_key_in_the_clear(log, {&d.root_key, &generation, &history});
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  EXPECT_EQ(d.synced(), d.new_vault);
  EXPECT_EQ(d.row()->generation, d.new_vault);
  EXPECT_EQ(d.row()->epoch, 1u);
  EXPECT_TRUE(d.holds(d.new_vault));
  EXPECT_FALSE(d.holds(d.old_vault));
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.entry()->lineage_adopted);
}

TEST(RejoinTransition, ResumesFromEveryDurablePoint) {
  for (const auto step : {TransitionStep::StoreRewritten, TransitionStep::AccountRowWritten}) {
    SCOPED_TRACE(static_cast<int>(step));
    RejoinDevice d;
    // Stopping at a step makes resolve fail there with the record still staged; at both points the
    // sync store already names new_vault.
    d.stop = [&](TransitionStep at) { return at == step; };
    ASSERT_FALSE(d.resolve());
    ASSERT_TRUE(d.pending());
    EXPECT_EQ(d.synced(), d.new_vault);
    // The marker table would vanish if sync.db were replaced, so finding it afterwards shows that
    // the second resolve kept the rewritten store.
    d.mark_sync_store();
    d.stop = nullptr;
    const auto reads = d.requests("GET", "/roots/").size();
    auto out = d.resolve();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, TransitionOutcome::Handled);
    EXPECT_TRUE(d.sync_store_marked());
    EXPECT_EQ(d.row()->generation, d.new_vault);
    EXPECT_TRUE(d.holds(d.new_vault));
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.requests("GET", "/roots/").size(), reads + 1);
  }
}

// A served root this device cannot take changes no store and leaves the record for the next try.
TEST(RejoinTransition, RefusesARecordThatDoesNotCheck) {
  struct Case {
    std::string name;
    std::function<void(RejoinDevice&)> serve;
    std::string error;
  };
  // This error answers a row that contradicts itself: a record naming 0x66 beside generation 0x50,
  // or epoch 1 with no record. A record that does not open for the served root and epoch gets the
  // other message.
  const std::string contradicted = contradicted_identity_error().message();
  const std::vector<Case> cases{
      {"record naming another generation",
       [](RejoinDevice& d) { d.relay_root_at(d.new_vault, 1, d.record_for(id_of(0x66), 1, d.root)); }, contradicted},
      {"record sealed for another root",
       [](RejoinDevice& d) { d.relay_root_at(d.new_vault, 1, d.record_for(d.new_vault, 1, id_of(0x11))); },
       "sync error: this vault's history doesn't open with its key. Nothing was changed"},
      {"epoch without a record", [](RejoinDevice& d) { d.relay_root_at(d.new_vault, 1, std::nullopt); }, contradicted},
      {"record of version 2",
       [](RejoinDevice& d) {
         Bytes record = d.record_for(d.new_vault, 1, d.root);
         record[0] = 2;
         d.relay_root_at(d.new_vault, 1, record);
       },
       "sync error: this vault's history doesn't open with its key. Nothing was changed"},
      {"record sealed for another epoch",
       [](RejoinDevice& d) { d.relay_root_at(d.new_vault, 2, d.record_for(d.new_vault, 1, d.root)); },
       "sync error: this vault's history doesn't open with its key. Nothing was changed"},
      {"no current generation",
       [](RejoinDevice& d) {
         d.relay.update_rows("roots", {{"root", hex(d.root)}}, {{"generation", nullptr}});
       },
       "sync error: this vault's root has no current generation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RejoinDevice d;
    c.serve(d);
    const auto files = d.data_files();
    auto out = d.resolve();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(d.data_files(), files);
    EXPECT_TRUE(d.holds(d.old_vault));
  }
}

TEST(RejoinTransition, ALineageThisDeviceLostIsNotAdopted) {
  // The artifact filed below names epoch 1 and new_vault, the same pair the constructor put on the
  // relay, and that match is what stops the rejoin.
  RejoinDevice d;
  // The loss filed earlier, the record then written again (as the lost race left it).
  ASSERT_TRUE(refuse_lineage(*d.store, kLocal, d.root, LineageArtifact{HandedOver{1, d.new_vault}},
                             PendingTransition(transition::Rejoin{d.root, d.new_vault})));
  testing::LogCapture log;
  auto out = d.resolve();
  EXPECT_EQ(log.count("the relay served back a lineage this device lost a race to; nothing was adopted"), 1u);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  EXPECT_EQ(d.synced(), d.old_vault);
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.entry()->rejoin_outcome, RejoinOutcome::NeedsAction);
  EXPECT_FALSE(d.entry()->lineage_adopted);
}

TEST(RejoinTransition, AMovedConfirmationChangesNothing) {
  RejoinDevice d;
  const auto files = d.data_files();
  // The staged record names 0x50, so a confirmation of 0x77 is refused with the files untouched;
  // passing no generation leaves nothing to compare.
  auto out = d.resolve(id_of(0x77));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), rejoin_target_moved_error().message());
  EXPECT_EQ(d.data_files(), files);
}

TEST(SettleLostTransition, KeepsTheRecordWhileTheStoresDisagree) {
  for (const bool disagree : {false, true}) {
    SCOPED_TRACE(disagree);
    LineageDevice d;
    d.stage(transition::Rejoin{d.root, d.new_vault});
    if (disagree) {
      // Moves the account row to 0x50 at epoch 1 while sync.db still names 0x30. Settling is given
      // the device's own stores and no relay, so the mismatch leaves the record open; when both
      // name 0x30 it is cleared.
      ASSERT_TRUE(set_vault_root(*d.store, {kLocal, d.root, d.wrapped_root, d.new_vault, KeySource::Derived, 1, {},
                                            std::nullopt}));
    }
    auto out = settle_lost_transition(*d.store, d.sync, kLocal);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, disagree ? TransitionOutcome::StillPending : TransitionOutcome::Handled);
    EXPECT_EQ(d.pending().has_value(), disagree);
  }
}

}  // namespace
}  // namespace tovel::sync::test
