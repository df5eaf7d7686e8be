// Publishing a vault's root and binding its relay vault against the loopback relay: a new
// vault's keys, the bind answers' sentences, the restore, and the kit refusal cured by adoption.
#include "features/sync/keys/publish.hpp"

#include <gtest/gtest.h>

#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Runs publish_new_vault_keys and fenced_restore_root on a KeysDevice, then checks what they
// return against the relay's rows and its request log. A publish sends two PUTs in order, the root
// record and then the vault's bind, so the request count shows how far a refused call got. NewRoot
// keeps the plain root key beside the wrapped one, which lets the tests derive the expected keys
// themselves. A relay refusal has to be queued before the call it should hit.
struct NewRoot {
  Key32 key = key_of(0x40);
  RootPublish publish;
};

// The vault byte becomes the publish's generation, which is the vault id the root gets bound to.
// No predecessor is set, and the key is the same for each call, so cases differ only in their ids
// and wrapping.
NewRoot new_root(KeysDevice& d, std::uint8_t root, std::uint8_t vault) {
  NewRoot out;
  out.publish.root = id_of(root);
  out.publish.generation = id_of(vault);
  out.publish.blob = *rewrap_root(d.wrapping, out.publish.root, out.key, d.random);
  return out;
}

TEST(PublishNewVaultKeys, PublishesBindsAndHandsBackTheKeys) {
  KeysDevice d;
  auto root = new_root(d, 0x10, 0x30);
  auto keys = publish_new_vault_keys(d.client(), *d.store, d.wrapping, root.publish, d.random, d.pacing);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->wrapped_root, root.publish.blob);
  // No kit is installed on this device, so there is nothing to wrap the root for and the field
  // comes back empty.
  EXPECT_TRUE(keys->kit_wrap.empty());
  EXPECT_EQ(keys->root, root.publish.root);
  EXPECT_EQ(keys->vault, root.publish.generation);
  // The generation key depends on the root key and the vault id, while the history key below
  // depends on the root key alone.
  EXPECT_TRUE(keys->generation_key == sync_protocol::derive_generation_key(root.key, root.publish.generation));
  EXPECT_TRUE(keys->history_key == sync_protocol::derive_history_key(root.key));
  // The returned data key is the generation key itself, wrapped under the device's key for this
  // vault id.
  auto dek = open_wrapped_dek(d.wrapping, root.publish.generation, keys->wrapped_dek);
  ASSERT_TRUE(dek) << dek.error().message();
  EXPECT_TRUE(*dek == keys->generation_key);

  auto roots = d.relay.rows("roots");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["blob"].get<std::string>(), hex(root.publish.blob));
  auto vaults = d.relay.rows("vaults");
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0]["root"].get<std::string>(), hex(root.publish.root));
  EXPECT_EQ(header(d.requests("PUT", "/vaults/")[0], "tovel-key-epoch"), "0");
}

TEST(PublishNewVaultKeys, RefusalsAndTheirSentences) {
  struct Case {
    std::string name;
    // Sets up the relay and returns the publish to try. It may publish another root first, so its
    // own requests must not be counted.
    std::function<RootPublish(KeysDevice&)> arrange;  // the publish to try
    bool other_wrapping_key;
    std::string error;
    std::size_t relay_requests;  // requests to /roots or /vaults during the failing call
  };
  // The counts follow the order of work: a root that does not open stops before any request (0), a
  // refused root record stops before the bind (1), and a refused bind comes after an accepted root
  // record (2).
  const std::vector<Case> cases{
      {"a wrapping key that does not open the root", [](KeysDevice& d) { return new_root(d, 0x10, 0x30).publish; }, true,
       "sync error: wrong password", 0},
      {"the vault bound to another root",
       [](KeysDevice& d) {
         auto first = new_root(d, 0x11, 0x30);
         EXPECT_TRUE(publish_new_vault_keys(d.client(), *d.store, d.wrapping, first.publish, d.random, d.pacing));
         return new_root(d, 0x10, 0x30).publish;
       },
       false,
       "sync error: the relay says this new vault already belongs to another synced copy (" + hex(id_of(0x11)) +
           "). Sync wasn't turned on",
       2},
      {"the root already current on another vault",
       [](KeysDevice& d) {
         auto first = new_root(d, 0x10, 0x31);
         EXPECT_TRUE(publish_new_vault_keys(d.client(), *d.store, d.wrapping, first.publish, d.random, d.pacing));
         auto again = new_root(d, 0x10, 0x30);
         // Reusing the first blob makes the second root publish repeat the first one exactly, so
         // the call gets as far as the bind, where the refusal under test arises.
         again.publish.blob = first.publish.blob;
         return again.publish;
       },
       false, "sync error: the relay says this new vault already has a history. Sync wasn't turned on", 2},
      {"a root publish answered with a lineage verdict",
       [](KeysDevice& d) {
         d.refuse_next("/roots/*", R"({"bound_root":)" + numbers(id_of(0x12)) + "}", "PUT");
         return new_root(d, 0x10, 0x30).publish;
       },
       false, "sync error: the relay refused a root publish that named no predecessor", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    const RootPublish publish = c.arrange(d);
    // Taken after arrange has run; taken earlier, the two bind-refusal cases would also count the
    // PUTs of their first publish.
    const std::size_t before = d.requests("PUT", "/").size();
    const Key32 other = key_of(0x22);
    auto keys = publish_new_vault_keys(d.client(), *d.store, c.other_wrapping_key ? other : d.wrapping, publish,
                                       d.random, d.pacing);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), c.error);
    EXPECT_EQ(d.requests("PUT", "/").size() - before, c.relay_requests);
  }
}

TEST(PublishNewVaultKeys, AKitRefusalCuredByAdoptionReturnsTheWrapUnderTheAdoptedKit) {
  KeysDevice d;
  d.install_kit(d.kit_row(key_of(0x60), 1, true));
  // The relay now holds a kit from seed 0x70 at generation 2 while the device still holds the one
  // from seed 0x60, so the first root publish declares a kit the relay refuses.
  d.set_relay_kit(d.wrapped_seed(key_of(0x70), 2), 2);  // another device's kit won the slot
  auto root = new_root(d, 0x10, 0x30);
  auto keys = publish_new_vault_keys(d.client(), *d.store, d.wrapping, root.publish, d.random, d.pacing);
  ASSERT_TRUE(keys) << keys.error().message();
  // One refused publish and one repeated after the relay's kit was adopted.
  EXPECT_EQ(d.requests("PUT", "/roots/").size(), 2u);
  const Key32 adopted = sync_protocol::derive_recovery_kit_key(key_of(0x70));
  // Opening with the key derived from seed 0x70 proves the wrap was made anew for the adopted kit;
  // a wrap left over from seed 0x60 would not open.
  auto opened = open_root_kit_wrap(adopted, root.publish.root, keys->kit_wrap);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == root.key);
  EXPECT_EQ(d.relay.rows("roots")[0]["kit_wrap"].get<std::string>(), hex(keys->kit_wrap));
}

TEST(FencedRestoreRoot, BindsTheStoredRootOrRendersTheRelaysAnswer) {
  KeysDevice d;
  auto root = new_root(d, 0x10, 0x30);
  const RootToRestore restore{root.publish.root, root.publish.blob, root.key, root.publish.generation};
  auto kit_wrap = fenced_restore_root(d.shared, d.wrapping, *d.store, restore, d.random, d.pacing);
  ASSERT_TRUE(kit_wrap) << kit_wrap.error().message();
  EXPECT_TRUE(kit_wrap->empty());
  EXPECT_EQ(d.relay.rows("vaults")[0]["root"].get<std::string>(), hex(root.publish.root));

  // A null current vault is the RootHasCurrent answer without a payload, which the error sentence
  // below shows as RootHasCurrent(None).
  d.refuse_next("/vaults/*", R"({"current":null})", "PUT");
  auto refused = fenced_restore_root(d.shared, d.wrapping, *d.store, restore, d.random, d.pacing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sync error: the relay wouldn't restore this vault (RootHasCurrent(None)). It may already have been "
            "restored from another device");
}

TEST(BindOutcomeRendering, NamesEachAnswerWithItsPayload) {
  RootId root{};
  // Marking the first and last byte shows that the order is kept, and 255 shows that bytes print
  // as unsigned decimals.
  root[0] = 1;
  root[15] = 255;
  EXPECT_EQ(render_bind_outcome(RootBound{}), "Bound");
  EXPECT_EQ(render_bind_outcome(RootHasCurrent{}), "RootHasCurrent(None)");
  EXPECT_EQ(render_bind_outcome(AlreadyBound{root}),
            "AlreadyBound(RootId([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255]))");
  // The same array is passed as for AlreadyBound, yet it prints as a VaultId inside Some: the
  // label comes from the kind of answer, not from the argument.
  EXPECT_EQ(render_bind_outcome(RootHasCurrent{root}),
            "RootHasCurrent(Some(VaultId([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255])))");
}

}  // namespace
}  // namespace tovel::sync
