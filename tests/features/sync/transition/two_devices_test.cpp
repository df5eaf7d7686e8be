// Two devices on one vault over the real lineage operations: B finds the vault by the name A gave
// it, recovers it, and after A hands the vault's root to a fresh generation, B is shown that
// generation and rejoins it.
#include <gtest/gtest.h>

#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/recovery/picker.hpp"
#include "features/sync/transition/handover.hpp"
#include "features/sync/transition/resolve.hpp"
#include "features/sync/transition/services.hpp"
#include "features/sync/transition/successor.hpp"
#include "support/relay/two_devices_vault.hpp"

namespace tovel::sync {
namespace {

using test_relay::fixture_key;
using test_relay::VaultDevice;

// A's local id for the vault; B's comes from the recovery result, so the two sides are matched by
// vault and root ids, not by this one.
constexpr std::string_view kOnA = "local-vault-1";

// Ties both devices to one account key and builds the contexts the lineage operations run in. A
// acts through hand_over_on_a, B through its recovery services and rejoin context. The services
// capture this object, so a Pair has to outlive them.
struct Pair {
  test_relay::TwoDevicesOnOneVault two;
  sync_protocol::OsRandomBytes random;
  Key32 wrapping = fixture_key(0x21);  // the account key both devices hold

  TransitionContext context(VaultDevice& d, std::string_view local) {
    return TransitionContext{d.shared, *d.sync, d.keys,  *d.store,     d.state, *d.config,
                             std::string(local), wrapping, random, *d.clock, d.pacing};
  }
  // Device B's services: the real operations over B's own stores.
  std::shared_ptr<RecoveryServices> services_on_b() {
    return make_recovery_services([this](std::string_view local) -> Result<HeldTransitionContext> {
      HeldTransitionContext held{nullptr, std::make_unique<Key32>(wrapping.clone()), nullptr};
      held.context = std::make_unique<TransitionContext>(context(two.b(), local));
      // The context holds a view of its account key, so the key is cloned to the heap and owned
      // beside it. Moving held moves the pointer and leaves the bytes in place, which keeps the
      // view valid.
      held.context->account_key = held.account_key->view();
      return held;
    });
  }
  RejoinContext rejoin_context(RecoveryServices& services) {
    VaultDevice& b = two.b();
    return RejoinContext{RelayReads{b.shared, *b.store, *b.clock, b.pacing}, *b.sync, b.keys, b.state, *b.config,
                         services, random, {}};
  }
  SyncConfig config() {
    SyncConfig c;
    c.email = two.email();
    return c;
  }
  void unlock_b() {
    // Whole seconds from B's own clock, the one its contexts also carry, so the caching time and
    // later reads share one time line.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(two.b().clock->now().time_since_epoch()).count());
    ASSERT_TRUE(two.b().session_keys.cache_account_key(two.email(), wrapping.clone(), fixture_key(0x22), now));
  }
  // A hands its vault's root over to `generation`, as its hand-over request stages and resolves it.
  void hand_over_on_a(const VaultId& generation) {
    VaultDevice& a = two.a();
    const auto row = vault_root(*a.store, kOnA).value().value();
    const auto root_key = open_held_root(*a.sync, *a.store, kOnA, row.root, wrapping).value();
    const std::uint64_t epoch = row.epoch + 1;
    // Both structs take two generations of the same type in opposite order: the transition has the
    // old one first, the record the new one, and a swap would still compile. The record is sealed
    // under the root key, so a device holding that root can open it. Both carry the same epoch,
    // one past the row's: a row at 0 hands over at 1.
    transition::Handover h{row.root, row.generation, generation, epoch,
                           *seal_handover_record(root_key, HandoverRecord{row.root, generation, row.generation, epoch},
                                                 random),
                           {}};
    ASSERT_TRUE(stage_pending_transition(*a.store, kOnA, h));
    auto c = context(a, kOnA);
    auto out = resolve_lineage_transition(c, std::nullopt);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(*out, TransitionOutcome::Handled);
  }
};

TEST(TwoDevicesLineage, BRecoversByLabelThenRejoinsTheGenerationAHandedOverTo) {
  Pair p;
  auto vault = p.two.turn_on_sync(kOnA);
  ASSERT_TRUE(vault) << vault.error().message();
  VaultDevice& a = p.two.a();
  VaultDevice& b = p.two.b();
  const RootId root = vault_root(*a.store, kOnA).value().value().root;
  ASSERT_TRUE(put_vault_meta(a.client(), a.keys, *vault, root, "Field notes", p.random, a.pacing));

  auto services = p.services_on_b();
  // B's account key goes into session_keys before the listing and rejoin calls below, which are
  // handed that cache.
  p.unlock_b();
  {
    const RelayReads reads{b.shared, *b.store, *b.clock, b.pacing};
    auto listed = list_recovery_candidates(reads, *b.sync, *b.config, b.session_keys, p.config(), *services);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->vaults.size(), 1u);
    EXPECT_EQ(listed->vaults[0].label, std::optional<std::string>("Field notes"));
  }
  testing::TempDir home{"tovel-lineage-b"};
  auto recovered = p.two.recover_on_b(*vault, home.path() / "Recovered", *services);
  ASSERT_TRUE(recovered) << recovered.error().message();
  const std::string on_b = recovered->id;
  ASSERT_EQ(b.sync->stored_vault_id(on_b).value(), *vault);

  VaultId fresh{};
  fresh.fill(0x5e);  // a generation no device has used
  p.hand_over_on_a(fresh);
  // A failed assertion inside hand_over_on_a returns from that helper alone, so this confirms in
  // the test itself that A has moved.
  EXPECT_EQ(a.sync->stored_vault_id(kOnA).value(), fresh);

  auto c = p.rejoin_context(*services);
  auto target = serve_rejoin_target(c, b.session_keys, p.config(), on_b);
  ASSERT_TRUE(target) << target.error().message();
  const auto* ready = std::get_if<TargetReady>(&*target);
  // The pointer is null for another kind of answer; the dump then shows which one came.
  ASSERT_TRUE(ready) << serialize_rejoin_target(*target).dump();
  EXPECT_EQ(ready->target.vault, fresh);

  // Passing the generation just shown confirms it, so the request goes through only for the target
  // B was offered.
  auto rejoined = serve_rejoin_request(c, b.session_keys, p.config(), on_b, fresh);
  ASSERT_TRUE(rejoined) << rejoined.error().message();
  EXPECT_EQ(*rejoined, RejoinOutcome::Rejoined);
  EXPECT_EQ(b.sync->stored_vault_id(on_b).value(), fresh);
  EXPECT_EQ(vault_root(*b.store, on_b).value().value().generation, fresh);
  // A and B keep separate key stores; equal keys mean that what one seals in the new generation
  // the other can open.
  const auto key_a = a.keys.lookup_generation_key(fresh).value();
  const auto key_b = b.keys.lookup_generation_key(fresh).value();
  ASSERT_TRUE(key_a && key_b);
  EXPECT_TRUE(*key_a == *key_b);
  EXPECT_FALSE(b.keys.lookup_vault(*vault).value());
  EXPECT_TRUE(b.state.read_vault(on_b).value()->lineage_adopted);
  EXPECT_FALSE(read_pending_transition(*b.store, on_b).value());
}

}  // namespace
}  // namespace tovel::sync
