// A synced vault handed over to a fresh generation of the root it holds: what is staged (the
// relay's epoch plus one, the generation being left, a sealed certificate and a hash in place of
// the write capability), what a second hand-over replaces, and the resolution that finishes one.
#include <gtest/gtest.h>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/identity/verbs.hpp"
#include "identity_support.hpp"

namespace tovel::sync::test {
namespace {

// The vault's hand-over, stopped right after its staging; the staged record.
transition::Handover staged_handover(IdentityDevice& d) {
  // The lambda that verb() builds reads this flag through the device when it is called, so setting
  // it here stops the hand-over. It stays set: a later verb on the same device stops after staging
  // too, which lets a test call this helper twice.
  d.stop_staging = true;
  auto out = hand_over_vault_generation(d.verb());
  EXPECT_FALSE(out);
  auto stored = d.pending();
  EXPECT_TRUE(stored);
  // The helper returns a value, so it cannot use ASSERT_TRUE; this early return keeps an empty
  // optional from being dereferenced after the failed expectation is recorded.
  if (!stored) return {};
  EXPECT_FALSE(stored->relay_committed);
  return std::get<transition::Handover>(stored->transition);
}

bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The parent is the generation the relay names, or the vault's own synced generation, 0x30, when
// it names none. The staged epoch counts on from the relay's, so 5 gives 6 and 2 gives 3.
TEST(GenerationHandover, TheStagedHandOverFollowsTheRelaysRecord) {
  struct Case {
    const char* name;
    std::optional<VaultId> relay_generation;
    std::uint64_t relay_epoch;
    VaultId expected_parent;
  };
  const std::vector<Case> cases = {
      {"the relay names the generation", id_of(0x31), 5, id_of(0x31)},
      {"the relay names none", std::nullopt, 2, id_of(0x30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityDevice d;
    d.relay.update_rows("roots", {{"root", hex(d.root)}},
                        {{"generation", c.relay_generation ? json::Value(hex(*c.relay_generation)) : json::Value(nullptr)},
                         {"epoch", c.relay_epoch}});
    const transition::Handover h = staged_handover(d);
    EXPECT_EQ(h.root, d.root);
    EXPECT_EQ(h.parent, c.expected_parent);
    EXPECT_EQ(h.epoch, c.relay_epoch + 1) << "never the held root's epoch (0)";
    EXPECT_NE(h.generation, h.parent);

    // The certificate opens with the hand-over key, bound to the root and the next epoch.
    RootRecord record;
    // Builds a root record by hand from the staged values, with the generation being left as
    // stored_generation, so that the staged certificate can be opened with the root key.
    record.root = d.root;
    record.generation = h.generation;
    record.stored_generation = h.parent;
    record.epoch = h.epoch;
    record.record = h.record;
    auto opened = open_vault_history_under_root(d.root_key, record);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(*opened);
    EXPECT_EQ((*opened)->epoch, c.relay_epoch + 1);
    // Only the epoch changes, from 6 back to 5 in the first case, so a failure to open shows that
    // the epoch is part of what the seal covers.
    record.epoch = c.relay_epoch;
    EXPECT_FALSE(open_vault_history_under_root(d.root_key, record)) << "bound to the next epoch";

    // The payload carries a hash of the new generation's write capability, never the capability.
    const Key32 generation_key = sync_protocol::derive_generation_key(d.root_key, h.generation);
    const Key32 capability = sync_protocol::derive_write_capability(generation_key);
    EXPECT_EQ(h.write_verifier, sync_protocol::sha256(capability.view()));
    const Blob payload = encode_pending_transition(h);
    // Searches the encoded payload for the raw bytes of the capability, the keys it is derived
    // from and the wrapping key. A key written in another form, such as hex text, would not match.
    for (const Key32* secret : std::vector<const Key32*>{&capability, &generation_key, &d.root_key, &d.wrapping}) {
      EXPECT_FALSE(contains(payload, secret->view()));
    }
  }
}

TEST(GenerationHandover, ASecondHandOverReplacesTheFirst) {
  IdentityDevice d;
  const transition::Handover first = staged_handover(d);
  // Marks the first hand-over as committed so the second must replace it in that state too.
  // staged_handover expects relay_committed to be false, so the replacement also has to drop the
  // mark.
  ASSERT_TRUE(mark_transition_relay_committed(*d.store, kLocal));
  const transition::Handover second = staged_handover(d);
  EXPECT_NE(first.generation, second.generation);
  // The comparison below covers the 24 nonce bytes at index 1 to 24, after one leading byte, so
  // the record must hold at least 25.
  ASSERT_GE(first.record.size(), 25u);
  EXPECT_FALSE(std::equal(first.record.begin() + 1, first.record.begin() + 25, second.record.begin() + 1))
      << "a fresh nonce";
  EXPECT_EQ(std::get<transition::Handover>(d.pending()->transition), second);
}

TEST(GenerationHandover, RefusalsBeforeStaging) {
  struct Case {
    const char* name;
    std::function<void(IdentityDevice&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relay lost the root", [](IdentityDevice& d) { d.relay_loses_root(d.root); },
       "the relay no longer has this vault. Restore it from this device, or rejoin"},
      {"not synced and no root",
       [](IdentityDevice& d) {
         // forget_held_root updates a row in the vault's sync database, so it has to run before
         // that store is discarded. With both missing, the answer for a vault not synced wins.
         d.forget_held_root();
         ASSERT_TRUE(discard_sync_store(d.sync, kLocal));
       },
       "sync error: vault is not enabled for sync"},
      {"synced without a root", [](IdentityDevice& d) { d.forget_held_root(); },
       "sync error: this vault has no synced copy to hand over. Rebuild sync state"},
      {"root under another key",
       [](IdentityDevice& d) { d.wrap_root_under_other_key(); },
       "sync error: wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityDevice d;
    c.arrange(d);
    auto out = hand_over_vault_generation(d.verb());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_FALSE(d.pending());
  }
}

TEST(GenerationHandover, TheVaultMovesToTheFreshGeneration) {
  IdentityDevice d;
  auto out = hand_over_vault_generation(d.verb());
  ASSERT_TRUE(out) << out.error().message();
  const VaultId fresh = *d.synced();
  EXPECT_NE(fresh, d.old_vault);
  EXPECT_EQ(d.row()->root, d.root);
  EXPECT_EQ(d.row()->generation, fresh);
  // The relay's epoch was still 0, and the hand-over adds one.
  EXPECT_EQ(d.row()->epoch, 1u);
  EXPECT_EQ(d.relay_root(d.root)["generation"], hex(fresh));
  EXPECT_TRUE(d.holds(fresh));
  EXPECT_FALSE(d.holds(d.old_vault));
  EXPECT_TRUE(d.relay_vault(fresh)["label"].is_string());
  EXPECT_FALSE(d.pending());
}

// Interrupted after staging: the next resolution repeats the relay call from the staged record.
TEST(GenerationHandover, AResolutionAfterAStopRepeatsTheStagedCall) {
  IdentityDevice d;
  const transition::Handover h = staged_handover(d);
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/handover"), 0u);
  auto resolved = d.resolve();
  ASSERT_TRUE(resolved) << resolved.error().message();
  const auto sent = d.requests("POST", "/roots/" + hex(d.root) + "/handover");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::Value::parse(sent[0].body);
  // Comparing with the staged values shows that the resolution sends what was stored and mints
  // nothing new. Both sides are parsed JSON, so formatting plays no part.
  EXPECT_EQ(body["generation"], json::Value::parse(numbers(h.generation)));
  EXPECT_EQ(body["write_verifier"], json::Value::parse(numbers(h.write_verifier)));
  EXPECT_EQ(body["record"], json::Value::parse(numbers(h.record)));
  EXPECT_EQ(d.synced(), h.generation);
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace tovel::sync::test
