// Turning sync on for a vault, served as the sync thread serves kind 17 and through the command:
// the recovery kit made ready first, the vault's keys, identity, sealed label, assets and round,
// and what stops an enable before it changes anything.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/state/transition.hpp"
#include "support/log_capture.hpp"
#include "vault_sync_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The tests enable a vault on a fresh device and follow the result through the kit row, the
// relay's rows, the vault's keys and the queued rounds. The order they hold the enable to is a kit
// first, published and saved, then the vault's root on the relay, then label, assets and round. A
// failure before the root leaves no root and no round, while a missing folder or a failed label
// publish still ends with sync on. Faults are made by editing the relay's rows, the local stores
// or the responses before the enable runs.
constexpr std::string_view kKitPending =
    "save your recovery kit before turning on sync. It keeps your synced vaults if you ever reset a forgotten password";

// Parent folders are created first because ofstream does not make them; binary mode keeps the
// bytes as given.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read counts as no asset, so this fits checks that expect a row; a test for an empty
// list should look at all_assets itself.
bool has_asset(VaultSyncDevice& d, const std::string& id, std::string_view path) {
  auto rows = all_assets(*d.state<SyncDb>(), id);
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [&](const auto& row) { return row.path == path; });
}

TEST(EnableVault, AFirstEnableWithoutAKitMintsOneAndWaitsUntilItIsSaved) {
  VaultSyncDevice d;
  const auto id = d.add_vault("notes");
  write_file(d.folder("notes") / "photo.png", "not really a picture");

  auto held = d.enable(id);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(AppError::Variant::RecoveryKitPending));
  EXPECT_EQ(held.error().message(), kKitPending);
  // The enable returned an error and yet changed something: the kit now exists here and on the
  // relay, while the vault has neither a root nor a synced id. The error is a pause until the
  // words are saved, not a rollback.
  const auto kit = d.kit();
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->kit_generation, 0u);
  EXPECT_TRUE(kit->kit_pending);
  EXPECT_TRUE(kit->seed_published);
  EXPECT_EQ(kit->email, d.email);
  EXPECT_TRUE(d.relay_holds_kit());
  EXPECT_EQ(d.relay_roots(), 0u);
  EXPECT_FALSE(d.own.any_round_pending());
  EXPECT_FALSE(d.state<SyncDb>()->stored_vault_id(id).value());

  d.acknowledge_kit();
  // Read after the acknowledgement, so that the comparison below covers the second enable alone.
  const auto relay_kit = d.relay_account()["kit_blob"];
  auto enabled = d.enable(id);
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_TRUE(enabled->is_null());
  EXPECT_EQ(d.kit()->wrapped_seed, kit->wrapped_seed) << "no second kit is minted";
  EXPECT_EQ(d.relay_account()["kit_blob"], relay_kit);
  EXPECT_EQ(d.relay_roots(), 1u);
  EXPECT_TRUE(d.enabled(id));
  EXPECT_TRUE(d.holds_generation_key(id));
  EXPECT_TRUE(d.holds_history_key(id));
  EXPECT_EQ(d.relay_label(id), "notes");
  EXPECT_TRUE(has_asset(d, id, "photo.png"));
  EXPECT_TRUE(d.own.round_pending(id));
  {
    // The lock is held for this one look and released at the end of the block, before the next
    // enable queues its round.
    auto guard = d.own.scheduler.queue_lock().lock();
    EXPECT_TRUE((*guard)->requested.contains(id));
  }

  // Enabling again keeps the synced copy and queues its round again.
  const VaultId generation = d.generation_of(id);
  // Without this the round left by the previous enable would satisfy the last check.
  d.own.clear_rounds();
  ASSERT_TRUE(d.enable(id));
  EXPECT_EQ(d.generation_of(id), generation);
  EXPECT_EQ(d.relay_roots(), 1u);
  EXPECT_TRUE(d.own.round_pending(id));
}

TEST(EnableVault, TheKitIsTakenFromTheRelayOrPublishedBeforeTheVault) {
  struct Case {
    std::string name;
    std::function<void(VaultSyncDevice&)> arrange;
    // Whether the enable itself has to write the relay's kit blob, compared with its value after
    // `arrange`.
    bool relay_kit_changes;
  };
  const std::vector<Case> cases = {
      {"another device's kit on the relay is adopted",
       [](VaultSyncDevice& d) {
         // Sealed under this account's wrapping key, so the device can open the seed and take it
         // over. A seed under a foreign key would not be adoptable.
         const auto seed = mint_kit_seed(d.wrapping().view(), d.random).value();
         d.relay.update_rows("accounts", {{"id", d.account.id}},
                             {{"kit_blob", hex_bytes(seed)}, {"kit_generation", 0}});
       },
       false},
      {"a kit row whose seed never went out is published",
       [](VaultSyncDevice& d) {
         d.install_saved_kit();
         auto row = d.kit().value();
         // The local row says the kit is saved but unpublished, as after a stop between storing it
         // and sending it out.
         row.seed_published = false;
         ASSERT_TRUE(install_recovery_kit(*d.account_store(), row));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultSyncDevice d;
    const auto id = d.add_vault("notes");
    c.arrange(d);
    const auto before = d.relay_account()["kit_blob"];

    auto enabled = d.enable(id);
    ASSERT_TRUE(enabled) << enabled.error().message();
    const auto kit = d.kit();
    ASSERT_TRUE(kit);
    EXPECT_TRUE(kit->seed_published);
    // An adopted kit is not pending, which is why one enable is enough here, unlike the freshly
    // minted kit above.
    EXPECT_FALSE(kit->kit_pending);
    EXPECT_TRUE(d.relay_holds_kit());
    EXPECT_EQ(d.relay_account()["kit_blob"] != before, c.relay_kit_changes);
    // Whichever side the kit came from, both must end with the same wrapped seed.
    EXPECT_EQ(d.relay_account()["kit_blob"].get<std::string>(), hex_bytes(kit->wrapped_seed));
    EXPECT_TRUE(d.enabled(id));
    EXPECT_TRUE(d.own.round_pending(id));
  }
}

TEST(EnableVault, RefusalsBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::function<void(VaultSyncDevice&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"offline", [](VaultSyncDevice& d) { d.set_reachability(Reachability::Offline); },
       "sync error: you're offline, and this needs a connection to the relay"},
      {"no account database this run",
       [](VaultSyncDevice& d) {
         // Swaps in a store that has no database behind it, as if opening the file had failed at
         // launch.
         d.h().app().states().replace(std::make_shared<AccountStore>(std::nullopt, nullptr, nullptr));
       },
       "Sync can't be turned on this session, because Tovel couldn't open its account database (it was left "
       "untouched). Restart Tovel to try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultSyncDevice d;
    const auto id = d.add_vault("notes");
    // Taken before `arrange`, because the second case replaces the store; the original one can
    // still be read to show that no kit was written to it.
    const auto store = d.account_store();
    c.arrange(d);
    const auto requests = d.relay.log().size();
    // The refusal must not alter the reachability either, so the value set by `arrange` is kept
    // for comparison.
    const auto reachability = d.state<SharedReachability>()->load();

    auto refused = d.enable(id);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(recovery_kit(*store).value()) << "no kit is minted";
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(d.relay.log().size(), requests) << "no relay request";
    EXPECT_EQ(d.relay_roots(), 0u);
    EXPECT_FALSE(d.own.any_round_pending());
    EXPECT_EQ(d.state<SharedReachability>()->load(), reachability);
  }
}

TEST(EnableVault, AnUnknownVaultIsRefusedBeforeAnythingIsQueued) {
  VaultSyncDevice d;
  auto reply = d.h().invoke("sync_enable_vault", {{"vaultId", "nope"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "vault error: unknown vault: nope");
  // The id is checked before the kit step, so a mistyped vault does not leave a new kit to be
  // saved.
  EXPECT_FALSE(d.kit());
  EXPECT_EQ(d.relay_roots(), 0u);
}

TEST(EnableVault, AMissingFolderStillTurnsSyncOnWithoutTheAssetScan) {
  VaultSyncDevice d;
  d.install_saved_kit();
  const auto id = d.add_vault("notes");
  // The vault stays registered and only its folder goes, so the id check still passes and the
  // asset scan finds nothing to read.
  std::filesystem::remove_all(d.folder("notes"));

  auto enabled = d.enable(id);
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_TRUE(d.enabled(id));
  EXPECT_TRUE(d.own.round_pending(id));
  EXPECT_TRUE(all_assets(*d.state<SyncDb>(), id).value().empty());
}

TEST(EnableVault, AFailedLabelPublishOnlyWarns) {
  struct Case {
    int status;
    // Whether the failure is remembered as `write_refused`: a 423 sets the mark, a 500 does not.
    bool refusal_mark;
  };
  for (const Case c : {Case{423, true}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    testing::LogCapture log;
    VaultSyncDevice d;
    d.install_saved_kit();
    const auto id = d.add_vault("notes");
    // The label's path is known once the vault has its synced id: the second enable meets the fault.
    ASSERT_TRUE(d.enable(id));
    d.own.clear_rounds();
    const std::string meta = "/vaults/" + sync_protocol::encode_hex16(d.generation_of(id)) + "/meta";
    // The fault matches a PUT to the label's path alone, so the rest of the enable reaches the
    // relay undisturbed.
    d.relay.add_fault({{"method", "PUT"}, {"path", meta}, {"status", c.status}, {"body", ""}});

    auto enabled = d.enable(id);
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(d.enabled(id));
    EXPECT_TRUE(d.own.round_pending(id));
    EXPECT_EQ(read_sync_vault_state(*d.state<SyncState>(), id).value().value_or(VaultSyncEntry{}).write_refused,
              c.refusal_mark);
    // However often the publish is tried, it warns once.
    EXPECT_EQ(log.matching(kLabelPublishWarning).size(), 1u);
    // The count takes in the first enable's publish, so two is the least that shows the second
    // enable sent its own.
    EXPECT_GE(d.relay_requests(meta), 2u) << "the label was tried again";
  }
}

TEST(EnableVault, ASyncStoreFromAnotherBuildIsNamedForEnableAndDisable) {
  struct Case {
    std::int32_t version;
    std::string name;
    std::string message;
  };
  // 9999 is beyond the versions this build knows, so the data reads as newer. Version 1 is a known
  // number under a foreign name, so it reads as a mismatch instead. The number alone is therefore
  // not enough to accept a ledger.
  const std::vector<Case> cases = {
      {9999, "from_a_later_build", "sync error: This vault's sync data was written by a newer Tovel. Update the app."},
      {1, "not_this_builds_first", "sync error: This vault's sync data doesn't match this Tovel. Update the app."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultSyncDevice d;
    d.install_saved_kit();
    const auto id = d.add_vault("notes");
    // Planted before the first enable, so that enable is what meets the foreign ledger.
    d.plant_sync_ledger(id, c.version, c.name);

    auto enabled = d.enable(id);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message(), c.message);
    EXPECT_FALSE(d.own.any_round_pending());
    // Disable opens the same store and must give the same answer, not report success on data it
    // cannot read.
    auto disabled = d.h().invoke("sync_disable_vault", {{"vaultId", id}});
    ASSERT_FALSE(disabled.ok);
    EXPECT_EQ(message_of(disabled), c.message);
  }
}

TEST(EnableVault, AnInterruptedFirstEnableIsSettledFirst) {
  VaultSyncDevice d;
  d.install_saved_kit();
  const auto id = d.add_vault("notes");
  {
    // The client stays locked until this block ends, so it is free again when the full enable
    // below needs it.
    auto client = d.relay_client().lock();
    ASSERT_TRUE(client);
    const Key32 key = d.wrapping();
    // Runs the key step directly with a hook that fails once the transition is staged. That leaves
    // the pending row in the account store with nothing after it done, as a crash at that point
    // would.
    auto stopped = unlock_vault_keys(
        UnlockContext{**client, *d.state<SyncDb>(), *d.account_store(), *d.state<UnlockedKeys>(), d.random, {},
                      [](UnlockStep step) -> Result<void> {
                        if (step == UnlockStep::TransitionStaged) return std::unexpected(AppError::sync("stopped"));
                        return {};
                      }},
        id, key.view());
    ASSERT_FALSE(stopped);
  }
  const auto staged = read_pending_transition(*d.account_store(), id).value();
  ASSERT_TRUE(staged);
  // Points into `staged`, which therefore has to stay alive until the root is compared below.
  const auto* first = std::get_if<transition::Enable>(&staged->transition);
  ASSERT_NE(first, nullptr);

  auto enabled = d.enable(id);
  ASSERT_TRUE(enabled) << enabled.error().message();
  // The same root as the staged one proves that the enable finished the interrupted attempt;
  // starting over would have minted another root.
  EXPECT_EQ(d.root_of(id), first->publish.root);
  EXPECT_FALSE(read_pending_transition(*d.account_store(), id).value());
  EXPECT_TRUE(d.enabled(id));
  EXPECT_TRUE(d.own.round_pending(id));
}

}  // namespace
}  // namespace tovel::sync
