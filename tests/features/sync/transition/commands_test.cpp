// The rejoin and recovery commands through the command harness with the recovery services the
// program registers: a device signed in to the account finds the vault device A synced by its
// name, recovers it, and after A hands the vault's root to a fresh generation, is shown that
// generation and rejoins it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/sync/account/session.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/transition/handover.hpp"
#include "features/sync/transition/resolve.hpp"
#include "features/sync/transition/successor.hpp"
#include "harness/harness.hpp"
#include "support/relay/two_devices_vault.hpp"
#include "../scheduler/bench_app.hpp"

namespace tovel::sync {
namespace {

using test_relay::fixture_key;

constexpr std::string_view kOnA = "local-vault-1";

// The harness as a third device of the account, signed in and its account key entered.
struct SignedInHarness {
  // The harness is configured with the relay that the two-device fixture runs, so the fixture must
  // be created first and outlive it.
  testing::Harness h;
  explicit SignedInHarness(test_relay::TwoDevicesOnOneVault& two)
      : h(testing::HarnessOptions{test_relay::sync_config_toml(two.relay().url(), two.email()), {}}) {
    auto& states = h.app().states();
    auto store = states.get<AccountStore>();
    const std::uint64_t account = two.relay().rows("accounts")[0]["id"].get<std::uint64_t>();
    // The session is issued to the harness's own device actor id, so the relay sees a separate
    // device on the same account.
    auto session = two.relay().issue_session(account, *store->device_actor_id(), "harness");
    // The account store receives the refresh token; the access token goes straight into the shared
    // client below, under a lock that ends with its block.
    if (!install_session(*store, NewSession{two.email(), *relay_origin(two.relay().url()), session.refresh_token,
                                            std::nullopt})) {
      throw std::runtime_error("the harness could not sign in");
    }
    {
      auto client = states.get<SharedRelayClient>()->lock();
      (*client)->access_token = session.access_token;
      (*client)->access_expires_at = session.access_expires_at;
    }
    auto keys = std::make_shared<SessionKeys>(std::make_shared<test::MemoryKeyring>());
    // The first key must equal the wrapping key hand_over_on_a uses, as both sides open the same
    // vault root with it.
    if (!keys->cache_account_key(two.email(), fixture_key(0x21), fixture_key(0x22), unix_now_secs(system_clock()))) {
      throw std::runtime_error("no account key");
    }
    // Swapped in before the first command is invoked, so the commands find the account key already
    // entered.
    states.replace(keys);
  }
};

// Hands over in two steps: the transition is stored as a pending record, then the resolver carries
// it out from that record. A failed ASSERT returns from this helper only; the calling test goes on
// and fails later.
void hand_over_on_a(test_relay::TwoDevicesOnOneVault& two, const VaultId& generation) {
  auto& a = two.a();
  sync_protocol::OsRandomBytes random;
  const Key32 wrapping = fixture_key(0x21);
  const auto row = vault_root(*a.store, kOnA).value().value();
  const auto root_key = open_held_root(*a.sync, *a.store, kOnA, row.root, wrapping).value();
  // The new generation takes the epoch after the held one, so a root at epoch 0 moves to 1.
  const std::uint64_t epoch = row.epoch + 1;
  // The record names the new generation before the old one, while the Handover staged below takes
  // the old one first. Both are vault ids, so a swap would compile.
  const HandoverRecord record{row.root, generation, row.generation, epoch};
  ASSERT_TRUE(stage_pending_transition(
      *a.store, kOnA,
      transition::Handover{row.root, row.generation, generation, epoch, *seal_handover_record(root_key, record, random), {}}));
  TransitionContext c{a.shared, *a.sync, a.keys, *a.store, a.state, *a.config, std::string(kOnA), wrapping, random,
                      *a.clock, a.pacing};
  // No confirmed target is passed, so the staged generation is not compared with one.
  auto out = resolve_lineage_transition(c, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
}

TEST(LineageCommands, RecoverByLabelThenRejoinTheHandedOverGeneration) {
  test_relay::TwoDevicesOnOneVault two;
  auto vault = two.turn_on_sync(kOnA);
  ASSERT_TRUE(vault) << vault.error().message();
  sync_protocol::OsRandomBytes random;
  const RootId root = vault_root(*two.a().store, kOnA).value().value().root;
  // Stores the label on the relay; the harness has no other source for the name it lists.
  ASSERT_TRUE(put_vault_meta(two.a().client(), two.a().keys, *vault, root, "Field notes", random, two.a().pacing));
  SignedInHarness s(two);
  const std::string vault_hex = sync_protocol::encode_hex16(*vault);

  auto listed = s.h.invoke("sync_list_remote_vaults");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value["vaults"].size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value["vaults"][0]["label"], Json("Field notes")) << listed.value.dump();

  const auto folder = s.h.root() / "home" / "Recovered";
  auto recovered =
      s.h.invoke("sync_recover_vault", {{"vaultHex", vault_hex}, {"destPath", folder.string()}, {"freshCopy", false}});
  ASSERT_TRUE(recovered.ok) << recovered.value.dump();
  // Recovery gives the vault a local id on this device, and the later commands address it by that
  // id, not by kOnA.
  const std::string local = recovered.value.value("id", "");
  auto sync = s.h.app().states().get<SyncDb>();
  ASSERT_EQ(sync->stored_vault_id(local).value(), *vault);

  // The round the recovery asked for checks the vault's identity once in this process; a
  // hand-over made before that check would be followed by the round itself, not by the rejoin.
  auto sync_state = s.h.app().states().get<SyncState>();
  // Polls every 10 ms for at most 20 seconds. A vault with no state entry yet reads as a default
  // entry without a sync time, so the loop simply keeps waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!read_sync_vault_state(*sync_state, local).value().value_or(VaultSyncEntry{}).last_sync_ms &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends on the deadline, so this tells a finished round from a timeout.
  ASSERT_TRUE(read_sync_vault_state(*sync_state, local).value().value_or(VaultSyncEntry{}).last_sync_ms);

  VaultId fresh{};
  fresh.fill(0x5e);
  hand_over_on_a(two, fresh);
  const std::string fresh_hex = sync_protocol::encode_hex16(fresh);

  auto target = s.h.invoke("sync_rejoin_target", {{"vaultId", local}});
  ASSERT_TRUE(target.ok) << target.value.dump();
  EXPECT_EQ(target.value.value("kind", ""), "ready") << target.value.dump();
  // Searches the whole reply for the generation's hex, so the check does not depend on the field
  // that carries it.
  EXPECT_NE(target.value.dump().find(fresh_hex), std::string::npos) << target.value.dump();

  // Passes back the generation the target command showed, as the one the user agreed to join.
  auto rejoined = s.h.invoke("sync_rejoin_vault", {{"vaultId", local}, {"expected", fresh_hex}});
  ASSERT_TRUE(rejoined.ok) << rejoined.value.dump();
  EXPECT_EQ(rejoined.value, Json("Rejoined"));
  // The local id stays the same while the relay vault behind it changes. The new generation's keys
  // must be unlocked, the old ones dropped, and no pending record left for a later resolution to
  // pick up.
  EXPECT_EQ(sync->stored_vault_id(local).value(), fresh);
  auto keys = s.h.app().states().get<UnlockedKeys>();
  EXPECT_TRUE(keys->lookup_vault(fresh).value());
  EXPECT_FALSE(keys->lookup_vault(*vault).value());
  EXPECT_FALSE(read_pending_transition(*s.h.app().states().get<AccountStore>(), local).value());
}

}  // namespace
}  // namespace tovel::sync
