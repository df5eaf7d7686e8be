// A synced vault repaired through its commands: a new permanent identity, the held one published
// again, a saved key the current password no longer opens reset onto a fresh lineage, and the
// relay's copy replaced by this device's. Each asks for a round after a success and none after a
// failure; the kit cover request follows a new identity, a re-establish and a supersede.
#include <gtest/gtest.h>

#include "features/sync/identity/verbs.hpp"
#include "features/sync/recovery/commands/recovery_commands.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"
#include "features/sync/transition/handover.hpp"
#include "features/sync/transition/successor.hpp"
#include "repair_device.hpp"
#include "support/relay/random_hex.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Puts a synced vault into a broken or refused state, runs one repair, and compares the vault's
// root row before and after. The row's `root` is the permanent identity and its `generation` the
// relay vault now in use, so a repair may replace both, move only the generation, or keep both.
// Device helpers drop or re-wrap the keys held here, while `relay.update_rows` and `add_fault`
// alter the relay's side. What a repair queued is read from `d.own`, and `pending()` tells whether
// a transition was left open.
enum class Verb { NewIdentity, Reestablish, Reset, Supersede };

// Lets the table of refusals name its repair as data; the other tests call the device's methods
// directly.
Result<Json> run(RepairDevice& d, Verb verb) {
  switch (verb) {
    case Verb::NewIdentity: return d.new_identity();
    case Verb::Reestablish: return d.reestablish();
    case Verb::Reset: return d.reset();
    case Verb::Supersede: return d.supersede();
  }
  // Reached only by a value outside the enum, since each enumerator returns in the switch.
  return std::unexpected(AppError::sync("no such verb"));
}

TEST(VaultRepair, RefusalsChangeNothingAndAskForNoRound) {
  struct Case {
    std::string name;
    Verb verb;
    bool synced;
    std::function<void(RepairDevice&)> arrange;
    std::string message;
  };
  // Also serves as a marker: rows that expect this message get the extra check that no relay
  // request was made.
  const std::string offline = "sync error: you're offline, and this needs a connection to the relay";
  const auto go_offline = [](RepairDevice& d) { d.set_reachability(Reachability::Offline); };
  // Takes away the root but leaves the saved data key. That is enough to refuse a new identity and
  // a re-establish, while a reset still finds a key that opens and so has nothing to do.
  const auto no_root = [](RepairDevice& d) {
    d.forget_root_row();
    d.clear_store_keys(true, false);
  };
  // The root stays on the device but the current password no longer opens it, which gives a
  // different refusal from holding no root at all.
  const auto older_keys = [](RepairDevice& d) { d.hold_keys_under(d.id, kOtherPassword); };
  const std::vector<Case> cases = {
      {"new identity offline", Verb::NewIdentity, true, go_offline, offline},
      {"re-establish offline", Verb::Reestablish, true, go_offline, offline},
      {"reset offline", Verb::Reset, true, go_offline, offline},
      {"new identity, never synced", Verb::NewIdentity, false, [](RepairDevice&) {},
       "sync error: vault is not enabled for sync"},
      {"new identity, no root held", Verb::NewIdentity, true, no_root,
       "sync error: this vault has no key to replace. Rebuild sync state"},
      {"re-establish, never synced", Verb::Reestablish, false, [](RepairDevice&) {},
       "sync error: vault is not enabled for sync"},
      {"re-establish, no root held", Verb::Reestablish, true, no_root,
       "sync error: this vault has no permanent identity to re-establish"},
      {"re-establish, a root the key does not open", Verb::Reestablish, true, older_keys,
       "sync error: wrong password"},
      {"reset, never synced", Verb::Reset, false, [](RepairDevice&) {},
       "sync error: this vault has never been synced. Turn on sync, or use recovery instead"},
      {"reset, a key that still opens", Verb::Reset, true, [](RepairDevice&) {},
       "sync error: this vault's key works with the current password, so there's nothing to reset"},
      {"reset, a saved data key that still opens", Verb::Reset, true, no_root,
       "sync error: this vault's key works with the current password, so there's nothing to reset"},
      {"reset, no saved key and no root", Verb::Reset, true,
       [](RepairDevice& d) {
         d.forget_root_row();
         // With the second argument true the saved data key goes as well. Nothing is left to
         // reset, and the message changes from "nothing to reset" to "no saved key".
         d.clear_store_keys(true, true);
       },
       "sync error: this vault has no saved key to reset. Turn sync off and on again instead"},
      {"supersede, no relay-copy mark", Verb::Supersede, true, [](RepairDevice&) {},
       "sync error: this vault's synced copy hasn't been replaced and works with this device's key, so there's "
       "nothing to replace"},
      {"supersede, only the relay-lost mark", Verb::Supersede, true,
       [](RepairDevice& d) { ASSERT_TRUE(d.state<SyncState>()->mark_vault_refusal(d.id, RefusalKind::RelayLost)); },
       "sync error: this vault's synced copy hasn't been replaced and works with this device's key, so there's "
       "nothing to replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairDevice d(c.synced);
    c.arrange(d);
    // These baselines are taken after `arrange`, which may itself change the row or talk to the
    // relay. Where the row was forgotten, the comparison below checks that it stays absent.
    const auto row = d.root_row();
    const auto relay_roots = d.relay_roots();
    const auto requests = d.relay.log().size();

    auto refused = run(d, c.verb);
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(d.root_row(), row);
    EXPECT_EQ(d.relay_roots(), relay_roots);
    // A refusal must come before any transition is opened, or a later repair would find one to
    // finish.
    EXPECT_FALSE(d.pending());
    EXPECT_FALSE(d.own.any_round_pending()) << "no round after a failure";
    EXPECT_EQ(d.own.kit_covers(), 0u);
    // The other rows make no promise about requests, as a refusal may depend on what the relay
    // answers.
    if (c.message == offline) {
      EXPECT_EQ(d.relay.log().size(), requests) << "no relay request while offline";
    }
  }
}

TEST(VaultRepair, ANewIdentityIsARootThatSucceedsTheHeldOne) {
  RepairDevice d;
  const auto before = d.root_row().value();
  auto done = d.new_identity();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, Json(nullptr));
  const auto after = d.root_row().value();
  EXPECT_NE(after.root, before.root);
  // The generation the device works with and the one in its root row must move together.
  EXPECT_EQ(d.generation_of(d.id), after.generation);
  // The old root's row stays on the relay and names the new root, which is what makes this a
  // succession and not an unrelated second identity.
  EXPECT_EQ(d.relay_row("roots", "root", before.root)["successor"], hex_id(after.root));
  EXPECT_TRUE(d.own.round_pending(d.id));
  EXPECT_EQ(d.own.kit_covers(), 1u);
}

TEST(VaultRepair, AnUnknownVaultReachesTheSyncThreadForANewIdentity) {
  RepairDevice d;
  // The id is not checked before the request is queued here, so the refusal is the answer that
  // comes back from serving it. The two commands below are asked through the harness and must give
  // the same message.
  auto refused = d.through_command(kNewVaultIdentityTag,
                                   [](SyncScheduler& s) { return sync_new_vault_identity("nope", s); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vault error: unknown vault: nope");
  EXPECT_FALSE(d.own.any_round_pending());
  for (const char* command : {"sync_reestablish_vault", "sync_rebuild_vault"}) {
    auto reply = d.h().invoke(command, {{"vaultId", "nope"}});
    ASSERT_FALSE(reply.ok) << command;
    EXPECT_EQ(message_of(reply), "vault error: unknown vault: nope") << command;
  }
}

TEST(VaultRepair, ARootTheRelayLostIsEstablishedAgain) {
  RepairDevice d;
  const auto row = d.root_row().value();
  // Renames the root in the relay's row, so that a lookup by the real id finds nothing, as if the
  // relay had lost it. The device's own row is untouched.
  d.relay.update_rows("roots", {{"root", hex_id(row.root)}}, {{"root", "lost-" + hex_id(row.root)}});
  auto done = d.reestablish();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, Json(nullptr));
  // The row is back under the same root and generation: the held identity was published again, and
  // no new one was made.
  EXPECT_EQ(d.relay_row("roots", "root", row.root)["generation"], hex_id(row.generation));
  EXPECT_EQ(d.root_row().value().root, row.root);
  EXPECT_TRUE(d.own.round_pending(d.id));
  EXPECT_EQ(d.own.kit_covers(), 1u);
}

// The reset must succeed whether or not the relay lets the old vault be superseded. With status 0
// the old vault's row names its successor; with 410 or 403 the old vault is left orphaned and the
// device moves on all the same.
TEST(VaultRepair, AKeyThePasswordNoLongerOpensMovesOntoAFreshLineage) {
  struct Case {
    std::string name;
    int supersede_status;  // 0: the relay takes the supersede
    bool orphaned;
  };
  for (const Case& c : {Case{"superseded", 0, false}, Case{"gone", 410, true}, Case{"foreign", 403, true}}) {
    SCOPED_TRACE(c.name);
    RepairDevice d;
    const auto before = d.root_row().value();
    // Without this the held key would still open, and the reset would be refused as having nothing
    // to reset.
    d.hold_keys_under(d.id, kOtherPassword);
    if (c.supersede_status != 0) {
      // Answers only the supersede call for the old generation, so the relay's other calls work as
      // usual and the new lineage can be set up.
      d.relay.add_fault({{"method", "POST"},
                         {"path", "/vaults/" + hex_id(before.generation) + "/supersede"},
                         {"status", c.supersede_status},
                         {"body", ""}});
    }
    testing::LogCapture log;

    auto done = d.reset();
    ASSERT_TRUE(done) << done.error().message();
    const auto after = d.root_row().value();
    EXPECT_NE(after.root, before.root) << "a new root beside the old one";
    EXPECT_EQ(d.generation_of(d.id), after.generation);
    EXPECT_TRUE(d.holds_generation_key(d.id));
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(log.count("vault reset onto a fresh lineage identity beside the old one"), 1u);
    EXPECT_EQ(log.count("old relay vault is foreign or already dead — orphaned, not superseded"), c.orphaned ? 1u : 0u);
    const auto old_vault = d.relay_row("vaults", "vault", before.generation);
    if (c.orphaned) {
      // The fault answered in place of the relay, so the old vault's row was never marked.
      EXPECT_TRUE(old_vault["superseded_by"].is_null());
    } else {
      EXPECT_EQ(old_vault["superseded_by"], hex_id(after.generation));
    }
    EXPECT_TRUE(d.own.round_pending(d.id));
    // Unlike a new identity or a supersede, a reset queues no kit cover, even though the root is
    // new.
    EXPECT_EQ(d.own.kit_covers(), 0u);
  }
}

TEST(VaultRepair, AResetWhoseOpenTransitionMovesTheVaultDoesNoMore) {
  RepairDevice d;
  const auto before = d.root_row().value();
  {
    // The context holds a view into this key, so the key has to outlive it. The block ends both
    // before the reset runs.
    const Key32 key = d.wrapping();
    TransitionContext c{d.relay_client(), *d.state<SyncDb>(), *d.state<UnlockedKeys>(), *d.account_store(),
                        *d.state<SyncState>(), *d.state<AppState>(), d.id, key.view(), d.random};
    // The hand-over is expected to fail here, and the check after the block confirms that it left
    // a transition open for the reset to find.
    ASSERT_FALSE(hand_over_vault_generation(IdentityVerb{c, std::nullopt, [] { return true; }}));
  }
  ASSERT_TRUE(d.pending());
  // Read after the failed hand-over, so that the comparison below covers the reset alone.
  const auto roots = d.relay_roots();

  // The key still opens on this device, so with no open transition this reset would be refused.
  // Instead it finishes the transition: the generation moves, the root stays, and no fresh lineage
  // is started on top.
  auto done = d.reset();
  ASSERT_TRUE(done) << done.error().message();
  const auto after = d.root_row().value();
  EXPECT_EQ(after.root, before.root) << "no new lineage";
  EXPECT_NE(after.generation, before.generation);
  EXPECT_EQ(d.generation_of(d.id), after.generation);
  EXPECT_EQ(d.relay_roots(), roots);
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.own.round_pending(d.id));
}

TEST(VaultRepair, SupersedeKeepsARootThatOpensAndReplacesOneThatDoesNot) {
  struct Case {
    std::string name;
    RefusalKind mark;
    // Decides the expected root: true keeps the one held, false expects a new one. The generation
    // changes either way.
    bool root_opens;
  };
  const std::vector<Case> cases = {
      {"write refused, root opens", RefusalKind::WriteRefused, true},
      {"replaced lineage, root opens", RefusalKind::LineageReplaced, true},
      {"changed copy, root does not open", RefusalKind::RootMismatch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairDevice d;
    const auto before = d.root_row().value();
    // The mark is what permits the supersede; the table of refusals shows the same call turned
    // down without one.
    ASSERT_TRUE(d.state<SyncState>()->mark_vault_refusal(d.id, c.mark));
    if (!c.root_opens) d.hold_keys_under(d.id, kOtherPassword);

    auto done = d.supersede();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, Json(nullptr));
    const auto after = d.root_row().value();
    // Compares two truths: with `root_opens` true the roots must be equal, with false they must
    // differ.
    EXPECT_EQ(after.root == before.root, c.root_opens);
    EXPECT_NE(after.generation, before.generation);
    EXPECT_EQ(d.generation_of(d.id), after.generation);
    EXPECT_FALSE(d.pending());
    EXPECT_TRUE(d.own.round_pending(d.id));
    EXPECT_EQ(d.own.kit_covers(), 1u);
  }
}

TEST(VaultRepair, RejoinReadsTheConfirmedIdBeforeQueueing) {
  RepairDevice d;
  // Made of valid hex digits, but 31 of them do not pair up into whole bytes, so only the length
  // is wrong.
  const std::string short_id(31, 'a');
  auto reply = d.h().invoke("sync_rejoin_vault", {{"vaultId", d.id}, {"expected", short_id}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "sync error: not a valid vault id: " + short_id);
}

// The relay retired the vault's root without naming its successor yet.
TEST(VaultRepair, ARejoinWhoseSuccessorIsNotReadyWaitsWithoutARound) {
  RepairDevice d;
  // Sets only the retired mark and no successor, so the rejoin has nothing to move to yet.
  d.relay.update_rows("roots", {{"root", hex_id(d.root_of(d.id))}}, {{"retired", 1}});
  auto waiting = d.through_command(kRejoinVaultTag, [&d](SyncScheduler& s) {
    return sync_rejoin_vault(d.id, std::nullopt, s, *d.state<SyncDb>(), *d.state<AppState>());
  });
  // Waiting is an answer, not an error. It is also kept in the vault's entry, as the last check
  // shows.
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(*waiting, Json("Waiting"));
  EXPECT_FALSE(d.own.any_round_pending());
  EXPECT_EQ(d.own.kit_covers(), 0u);
  EXPECT_EQ(d.entry().rejoin_outcome, RejoinOutcome::Waiting);
}

// Another device handed the vault's root to a fresh generation (the relay's record of the root
// names it, with its sealed hand-over record): the confirmed rejoin joins it, asks for a round and
// queues one kit cover.
TEST(VaultRepair, ARejoinedVaultAsksForARoundAndAKitCover) {
  RepairDevice d;
  const auto row = d.root_row().value();
  // The record must be sealed under the root's own key, as a device sharing this root would do, so
  // the key is opened from what this device holds.
  const Key32 root_key = open_held_root(*d.state<SyncDb>(), *d.account_store(), d.id, row.root, d.wrapping().view()).value();
  VaultId fresh{};
  // Any id will do as long as it differs from the generation now in use.
  fresh.fill(0x6d);
  const std::uint64_t epoch = row.epoch + 1;
  // Ties the root to the fresh generation, the one it follows and the next epoch: if the row holds
  // epoch 4, the record says 5.
  const Bytes record = seal_handover_record(root_key.view(), HandoverRecord{row.root, fresh, row.generation, epoch},
                                            d.random)
                           .value();
  // The relay's plain columns repeat the generation and epoch sealed in the record, so the two
  // agree. The record itself is stored as hex text.
  d.relay.update_rows("roots", {{"root", hex_id(row.root)}},
                      {{"generation", hex_id(fresh)}, {"epoch", static_cast<std::int64_t>(epoch)},
                       {"record", test_relay::to_hex(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()))}});
  auto joined = d.through_command(kRejoinVaultTag, [&d, &fresh](SyncScheduler& s) {
    // The confirmed id is the very generation the relay now names, so the rejoin goes ahead where
    // the test above had to wait.
    return sync_rejoin_vault(d.id, hex_id(fresh), s, *d.state<SyncDb>(), *d.state<AppState>());
  });
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, Json("Rejoined"));
  EXPECT_EQ(d.generation_of(d.id), fresh);
  EXPECT_TRUE(d.own.round_pending(d.id));
  EXPECT_EQ(d.own.kit_covers(), 1u);
}

}  // namespace
}  // namespace tovel::sync
