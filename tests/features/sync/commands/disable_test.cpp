// Turning sync off for a vault in place, and asking for a round now: nothing deleted, no relay
// request, a root key kept while another enabled vault shares it, an unsettled transition in the
// way; and `sync_vault` answering without checking the id.
#include <gtest/gtest.h>

#include "features/sync/state/transition.hpp"
#include "vault_sync_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The tests bring a vault to a known state on a fresh device, invoke the command by name and
// compare the reply with the stored flags, the cached keys and the relay's request log. States
// that a plain sync would not leave behind, such as two vaults on one root or a staged transition,
// are written straight into the stores before the disable. The last test asks for a round twice,
// through the command and by calling the function, and expects both to agree.
testing::Reply disable(VaultSyncDevice& d, const std::string& id) {
  return d.h().invoke("sync_disable_vault", {{"vaultId", id}});
}

// A vault with no stored entry reads as a default VaultSyncEntry, so a missing entry is not
// reported as an error here.
bool root_lost(VaultSyncDevice& d, const std::string& id) {
  return read_sync_vault_state(*d.state<SyncState>(), id).value().value_or(VaultSyncEntry{}).root_lost;
}

TEST(DisableVault, TurnsSyncOffOfflineAndAnEnableResumesTheSameCopy) {
  VaultSyncDevice d;
  d.install_saved_kit();
  const auto id = d.add_vault("notes");
  d.sync_vault(id);
  const VaultId generation = d.generation_of(id);
  // Set by hand so that the later false shows the disable cleared it, not that it was unset all
  // along.
  ASSERT_TRUE(d.state<SyncState>()->set_root_lost(id, true));
  d.set_reachability(Reachability::Offline);
  // Counted after the setup sync, so that whatever is added comes from the disable.
  const auto requests = d.relay.log().size();

  auto reply = disable(d, id);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_FALSE(d.enabled(id));
  EXPECT_FALSE(d.holds_generation_key(id));
  EXPECT_FALSE(d.holds_history_key(id));
  EXPECT_FALSE(root_lost(d, id));
  EXPECT_EQ(d.relay.log().size(), requests) << "a disable never talks to the relay";
  EXPECT_EQ(d.generation_of(id), generation) << "nothing of the synced copy is deleted";

  d.set_reachability(Reachability::Online);
  ASSERT_TRUE(d.enable(id));
  // An unchanged generation means the enable took up the existing synced copy; a new copy would
  // have its own id.
  EXPECT_EQ(d.generation_of(id), generation);
  EXPECT_TRUE(d.enabled(id));
  EXPECT_TRUE(d.holds_generation_key(id));
}

TEST(DisableVault, ASharedRootKeyStaysUntilTheLastVaultOnItIsOff) {
  VaultSyncDevice d;
  const auto first = d.add_vault("first");
  const auto second = d.add_vault("second");
  d.sync_vault(first);
  d.sync_vault(second);
  // The second vault bound to the first one's root.
  auto row = vault_root(*d.account_store(), first).value().value();
  // With just the vault id changed, the row written back ties the second vault to the first one's
  // root.
  row.local_vault_id = second;
  ASSERT_TRUE(set_vault_root(*d.account_store(), row));
  const RootId shared = row.root;

  ASSERT_TRUE(disable(d, first).ok);
  EXPECT_FALSE(d.holds_generation_key(first));
  // The history key is looked up by root and the generation key by vault, so the first disable
  // drops one and has to keep the other.
  EXPECT_TRUE(d.state<UnlockedKeys>()->history_key(shared).value().has_value()) << "the second vault still uses it";

  ASSERT_TRUE(disable(d, second).ok);
  EXPECT_FALSE(d.holds_generation_key(second));
  EXPECT_FALSE(d.state<UnlockedKeys>()->history_key(shared).value().has_value());
}

TEST(DisableVault, AnOpenTransitionBlocksUntilTheRelayCommittedIt) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    VaultSyncDevice d;
    const auto id = d.add_vault("notes");
    d.sync_vault(id);
    const auto root = d.root_of(id);
    // Built from the vault's current root and generation and staged directly, which leaves a
    // transition open without running a rejoin.
    transition::Rejoin rejoin{root, d.generation_of(id)};
    ASSERT_TRUE(stage_pending_transition(*d.account_store(), id, rejoin));
    if (committed) {
      ASSERT_TRUE(mark_transition_relay_committed(*d.account_store(), id));
    }

    auto reply = disable(d, id);
    if (committed) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_FALSE(d.enabled(id));
      EXPECT_FALSE(d.holds_generation_key(id));
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(message_of(reply), "a sync restart is still finishing on this device. Try again shortly");
      // The refusal must come before the flag or the keys are touched, or the vault would be left
      // half off.
      EXPECT_TRUE(d.enabled(id));
      EXPECT_TRUE(d.holds_generation_key(id));
    }
  }
}

TEST(DisableVault, ANeverSyncedVaultOnlyTakesTheFlag) {
  VaultSyncDevice d;
  const auto id = d.add_vault("notes");
  ASSERT_TRUE(d.state<SyncState>()->set_root_lost(id, true));
  auto reply = disable(d, id);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_FALSE(d.enabled(id));
  // Disabling must not give the vault a synced id as a side effect.
  EXPECT_FALSE(d.state<SyncDb>()->stored_vault_id(id).value());
  EXPECT_FALSE(root_lost(d, id));

  auto unknown = disable(d, "nope");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(message_of(unknown), "vault error: unknown vault: nope");
}

TEST(SyncNow, AsksForARoundOfAnyIdUnlessOffline) {
  struct Case {
    std::string id;
    Reachability reachability;
    bool round;
  };
  // An unreachable relay still gets its round queued; Offline is the one state here that refuses.
  const std::vector<Case> cases = {
      {"", Reachability::Online, true},
      {"nope", Reachability::Online, true},
      {"", Reachability::RelayUnreachable, true},
      {"", Reachability::Offline, false},
  };
  for (const auto& c : cases) {
    VaultSyncDevice d;
    // A real vault's id exists once the device is built, so an empty id in the table stands for
    // "add one now".
    const std::string id = c.id.empty() ? d.add_vault("notes") : c.id;
    SCOPED_TRACE(id + " " + std::to_string(static_cast<int>(c.reachability)));
    d.set_reachability(c.reachability);
    auto reply = d.h().invoke("sync_vault", {{"vaultId", id}});
    auto direct = sync_vault(id, d.own.scheduler, *d.state<SharedReachability>());
    EXPECT_EQ(reply.ok, c.round);
    EXPECT_EQ(direct.has_value(), c.round);
    // For "nope" this expects a pending round under an id that no vault has.
    EXPECT_EQ(d.own.round_pending(id), c.round);
    if (c.round) {
      EXPECT_TRUE(reply.value.is_null());
    } else {
      EXPECT_EQ(message_of(reply), "sync error: you're offline, and this needs a connection to the relay");
    }
  }
}

}  // namespace
}  // namespace tovel::sync
