// A new permanent identity for a synced vault, and its held root bound again on a relay that lost
// it: what stops either before anything changes, the successor another device may already have
// made, and what each leaves on the relay and in the stores.
#include <gtest/gtest.h>

#include "features/sync/identity/verbs.hpp"
#include "features/sync/keys/lineage.hpp"
#include "identity_support.hpp"

namespace tovel::sync::test {
namespace {

using sync_protocol::LineageSubjectKind;

// Set up as the case says, then the verb, which must fail with `message` and stage nothing.
struct Refusal {
  const char* name;
  std::function<void(IdentityDevice&)> arrange;
  std::string message;
};

TEST(NewVaultIdentity, AVaultWithoutSyncOrAHeldRootIsRefused) {
  const std::vector<Refusal> cases = {
      {"not synced", [](IdentityDevice& d) { ASSERT_TRUE(discard_sync_store(d.sync, kLocal)); },
       "sync error: vault is not enabled for sync"},
      {"no held root", [](IdentityDevice& d) { d.forget_held_root(); },
       "sync error: this vault has no key to replace. Rebuild sync state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityDevice d;
    c.arrange(d);
    auto out = start_new_vault_identity(d.verb());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.relay.rows("roots").size(), 1u);
  }
}

// A successor this device can open and whose certificate lists the held root as an ancestor:
// the vault is rejoined, never given a third identity.
TEST(NewVaultIdentity, ASuccessorProvenToDescendFromTheHeldRootStopsIt) {
  IdentityDevice d;
  const RootId successor = id_of(0x60);
  const Key32 successor_key = key_of(0x61);
  d.retire_held_root_for(successor, successor_key, d.wrapping,
                         d.certificate(successor_key, successor, {d.root, successor}));
  auto out = start_new_vault_identity(d.verb());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "sync error: another device has already moved this vault to a new synced copy. Rejoin it instead");
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.relay.rows("roots").size(), 2u) << "nothing minted";
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/retire"), 0u);
  EXPECT_EQ(d.row()->root, d.root);
}

TEST(NewVaultIdentity, SuccessorLineageIsProvenOnlyByACertificateListingTheHeldRootFirst) {
  IdentityDevice d;
  const RootId successor = id_of(0x60);
  const Key32 successor_key = key_of(0x61);
  const HeldRoot held = *d.row();
  struct Case {
    const char* name;
    std::optional<Bytes> certificate;
    bool refused;
    std::size_t expected_index;  // 0 proven, 1 refused, 2 unproven
  };
  const std::vector<Case> cases = {
      {"held root first", d.certificate(successor_key, successor, {d.root, successor}), false, 0},
      {"no certificate", std::nullopt, false, 2},
      {"held root only last", d.certificate(successor_key, successor, {successor, d.root}), false, 2},
      {"chain of the successor alone", d.certificate(successor_key, successor, {successor}), false, 2},
      {"sealed under another key", d.certificate(key_of(0x70), successor, {d.root, successor}), false, 2},
      {"names another root", d.certificate(successor_key, id_of(0x62), {d.root, id_of(0x62)}), false, 2},
      // Last: the refusal stays filed.
      {"refused by this device", d.certificate(successor_key, successor, {d.root, successor}), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      ASSERT_TRUE(refuse_lineage(*d.store, kLocal, d.root, LineageArtifact{Founded{successor}}, std::nullopt));
    }
    auto proof = prove_successor_lineage(*d.store, held, successor, successor_key, c.certificate);
    ASSERT_TRUE(proof) << proof.error().message();
    EXPECT_EQ(proof->index(), c.expected_index);
    if (const auto* proven = std::get_if<SuccessorProven>(&*proof)) {
      EXPECT_EQ(proven->chain, (LineageChain{d.root, successor}));
    }
  }
}

// The check is skipped, and the verb goes on to retire the held root, when the successor cannot be
// opened with this account's key or the relay no longer has its record.
TEST(NewVaultIdentity, ASuccessorThisAccountCannotOpenDoesNotBlockIt) {
  for (const bool successor_published : {true, false}) {
    SCOPED_TRACE(successor_published);
    IdentityDevice d;
    const RootId successor = id_of(0x60);
    const Key32 successor_key = key_of(0x61);
    d.retire_held_root_for(successor, successor_key, key_of(0x22),
                           d.certificate(successor_key, successor, {d.root, successor}));
    if (!successor_published) d.relay_loses_root(successor);
    auto out = start_new_vault_identity(d.verb());
    if (!out) {
      EXPECT_NE(out.error().message(),
                "sync error: another device has already moved this vault to a new synced copy. Rejoin it instead");
    }
    EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/retire"), 1u);
  }
}

TEST(NewVaultIdentity, TheVaultMovesToANewRootThatSucceedsTheHeldOne) {
  IdentityDevice d;
  ASSERT_TRUE(d.state.mark_vault_refusal(kLocal, RefusalKind::WriteRefused));
  testing::LogCapture log;
  auto out = start_new_vault_identity(d.verb());
  ASSERT_TRUE(out) << out.error().message();

  const auto row = d.row();
  ASSERT_TRUE(row);
  EXPECT_NE(row->root, d.root);
  EXPECT_NE(row->generation, d.old_vault);
  EXPECT_EQ(d.synced(), row->generation);
  EXPECT_TRUE(d.holds(row->generation));
  EXPECT_FALSE(d.holds(d.old_vault));
  EXPECT_FALSE(d.pending());
  // The relay: the held root retired for the new one, which names it as its predecessor.
  EXPECT_EQ(d.relay_root(d.root)["retired"], 1);
  EXPECT_EQ(d.relay_root(d.root)["successor"], hex(row->root));
  EXPECT_EQ(d.relay_root(row->root)["predecessor"], hex(d.root));
  EXPECT_EQ(root_lineage(*d.store, row->root).value(), (LineageChain{d.root, row->root}));
  // The label went out again, sealed for the new generation.
  EXPECT_TRUE(d.relay_vault(row->generation)["label"].is_string());
  EXPECT_EQ(log.count("the vault was given a new permanent identity"), 1u);
  EXPECT_FALSE(d.entry()->write_refused);
  auto new_root_key = open_wrapped_root(d.wrapping, row->root, row->wrapped_root);
  ASSERT_TRUE(new_root_key);
  d.expect_no_key_in_the_clear(log, {&d.root_key, &*new_root_key, &d.wrapping});
}

// The relay lost the held root's record: there is nothing left to retire, and the new root is
// published as its successor all the same.
TEST(NewVaultIdentity, ARelayThatLostTheHeldRootStillGivesANewIdentity) {
  IdentityDevice d;
  d.relay_loses_root(d.root);
  auto out = start_new_vault_identity(d.verb());
  ASSERT_TRUE(out) << out.error().message();
  const auto row = d.row();
  EXPECT_NE(row->root, d.root);
  EXPECT_EQ(d.synced(), row->generation);
  EXPECT_EQ(d.relay_root(row->root)["predecessor"], hex(d.root));
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/retire"), 0u);
  EXPECT_FALSE(d.pending());
}

TEST(NewVaultIdentity, StoppedAfterStagingTheNextResolutionFinishesIt) {
  IdentityDevice d;
  d.stop_staging = true;
  ASSERT_FALSE(start_new_vault_identity(d.verb()));
  const auto stored = d.pending();
  ASSERT_TRUE(stored);
  const auto* staged = std::get_if<transition::NewRoot>(&stored->transition);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(stored->relay_committed);
  EXPECT_EQ(staged->root, d.root);
  EXPECT_EQ(staged->parent, d.old_vault);
  EXPECT_EQ(staged->publish.predecessor, d.root);
  EXPECT_EQ(d.posts_to("/roots/"), 0u);

  auto resolved = d.resolve();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(d.row()->root, staged->publish.root);
  EXPECT_EQ(d.synced(), staged->publish.generation);
  EXPECT_FALSE(d.pending());
}

TEST(ReestablishVaultIdentity, AVaultWithoutSyncARootOrItsKeyIsRefused) {
  const std::vector<Refusal> cases = {
      {"not synced", [](IdentityDevice& d) { ASSERT_TRUE(discard_sync_store(d.sync, kLocal)); },
       "sync error: vault is not enabled for sync"},
      {"no held root", [](IdentityDevice& d) { d.forget_held_root(); },
       "sync error: this vault has no permanent identity to re-establish"},
      {"root under another key",
       [](IdentityDevice& d) { d.wrap_root_under_other_key(); },
       "sync error: wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityDevice d;
    c.arrange(d);
    const auto before = d.relay.log().size();
    auto out = reestablish_vault_identity(d.verb());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_EQ(d.relay.log().size(), before) << "the relay was not asked";
  }
}

TEST(ReestablishVaultIdentity, ARefusedRestoreKeepsTheRelayLostMark) {
  struct Case {
    const char* name;
    int status;
    bool write_refused;
  };
  for (const Case& c : {Case{"write refusal", 423, true}, Case{"other refusal", 400, false}}) {
    SCOPED_TRACE(c.name);
    IdentityDevice d;
    d.relay_loses_root(d.root);
    ASSERT_TRUE(d.state.mark_vault_refusal(kLocal, RefusalKind::RelayLost));
    d.relay.add_fault(answer("/vaults/*", c.status, "", "PUT"));
    auto out = reestablish_vault_identity(d.verb());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().is(AppError::Variant::WriteRefused), c.write_refused);
    EXPECT_EQ(d.entry()->write_refused, c.write_refused);
    EXPECT_TRUE(d.entry()->relay_lost);
  }
}

TEST(ReestablishVaultIdentity, TheHeldRootIsBoundAgainAndTheRelayLostMarkCleared) {
  IdentityDevice d;
  d.relay_loses_root(d.root);
  ASSERT_TRUE(d.state.mark_vault_refusal(kLocal, RefusalKind::RelayLost));
  testing::LogCapture log;
  auto out = reestablish_vault_identity(d.verb());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(d.entry()->relay_lost);
  EXPECT_EQ(log.count("the vault's identity was re-established on the relay"), 1u);
  EXPECT_FALSE(d.pending()) << "nothing is staged";
  const auto row = d.row();
  EXPECT_EQ(row->root, d.root);
  EXPECT_EQ(row->generation, d.old_vault);
  auto again = d.verb();
  auto record = fetch_root_record(again.context, d.root);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(*record) << "the relay holds the root again";
  EXPECT_EQ(d.relay_vault(d.old_vault)["root"], hex(d.root));
}

}  // namespace
}  // namespace tovel::sync::test
