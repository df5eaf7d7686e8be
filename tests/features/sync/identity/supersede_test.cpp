// A vault reset onto a fresh lineage beside its old relay vault: the new root and its chain, the
// supersede the relay may refuse as foreign or gone (the old vault then stays orphaned), the local
// install that follows, and the staged supersede a later resolution finishes.
#include <gtest/gtest.h>

#include "features/sync/identity/steps/supersede.hpp"
#include "features/sync/keys/lineage.hpp"
#include "identity_support.hpp"

namespace tovel::sync::test {
namespace {

// log.count is given this text for both outcomes, one entry when the old vault is orphaned and
// none when it is superseded, so it has to match the logged message.
constexpr std::string_view kOrphaned = "old relay vault is foreign or already dead — orphaned, not superseded";

std::string supersede_path(const VaultId& vault) { return "/vaults/" + hex(vault) + "/supersede"; }

TEST(FreshLineageReset, TheVaultStartsOverOnANewRootBesideTheOldVault) {
  IdentityDevice d;
  // The mark goes into the old sync store before the reset; its absence afterwards shows that the
  // store was replaced and not just updated.
  d.mark_sync_store();
  // Both refusals are set first so that the check on the entry further down has something to see
  // cleared.
  ASSERT_TRUE(d.state.mark_vault_refusal(kLocal, RefusalKind::WriteRefused));
  ASSERT_TRUE(d.state.mark_vault_refusal(kLocal, RefusalKind::RelayLost));
  testing::LogCapture log;
  auto out = reset_vault_onto_fresh_lineage(d.verb());
  ASSERT_TRUE(out) << out.error().message();

  const auto row = d.row();
  ASSERT_TRUE(row);
  EXPECT_NE(row->root, d.root);
  EXPECT_EQ(d.synced(), row->generation);
  EXPECT_FALSE(d.sync_store_marked()) << "the old sync.db is gone";
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.holds(row->generation));
  EXPECT_FALSE(d.holds(d.old_vault));
  const auto entry = d.entry();
  // Either outcome is accepted: no entry at all, or an entry with both marks cleared.
  EXPECT_FALSE(entry && (entry->write_refused || entry->relay_lost));
  // The old relay vault names the new generation as its successor; the new root's chain follows
  // the held root's.
  EXPECT_EQ(d.relay_vault(d.old_vault)["superseded_by"], hex(row->generation));
  EXPECT_EQ(d.relay_vault(row->generation)["root"], hex(row->root));
  EXPECT_EQ(root_lineage(*d.store, row->root).value(), (LineageChain{d.root, row->root}));
  EXPECT_TRUE(d.relay_vault(row->generation)["label"].is_string());
  EXPECT_EQ(log.count("vault reset onto a fresh lineage identity beside the old one"), 1u);
  EXPECT_EQ(log.count(kOrphaned), 0u);
}

// A missing held root does not stop a reset, though it does stop a hand-over and a new identity.
// With nothing to descend from, the chain is the new root alone instead of the held root followed
// by the new one.
TEST(FreshLineageReset, AVaultWithoutAHeldRootGetsARootWithoutPredecessor) {
  IdentityDevice d;
  d.forget_held_root();
  auto out = reset_vault_onto_fresh_lineage(d.verb());
  ASSERT_TRUE(out) << out.error().message();
  const auto row = d.row();
  ASSERT_TRUE(row);
  EXPECT_EQ(root_lineage(*d.store, row->root).value(), (LineageChain{row->root}));
  EXPECT_EQ(d.synced(), row->generation);
}

TEST(FreshLineageReset, AVaultNotSyncedIsRefused) {
  IdentityDevice d;
  ASSERT_TRUE(discard_sync_store(d.sync, kLocal));
  auto out = reset_vault_onto_fresh_lineage(d.verb());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sync error: vault is not enabled for sync");
  EXPECT_FALSE(d.pending());
}

TEST(FreshLineageReset, AForeignOrGoneOldVaultIsLeftOrphaned) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool orphaned;
  };
  // The status alone does not decide: a 403 with an empty body counts as foreign, while a 403
  // whose body gives another kind is an ordinary refusal.
  const std::vector<Case> cases = {
      {"foreign", 403, "", true},
      {"gone", 410, "", true},
      {"another refusal", 403, R"({"kind":"suspended","sentence":"paused"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityDevice d;
    d.relay.add_fault(answer(supersede_path(d.old_vault), c.status, c.body, "POST"));
    testing::LogCapture log;
    auto out = reset_vault_onto_fresh_lineage(d.verb());
    EXPECT_EQ(out.has_value(), c.orphaned) << (out ? "" : out.error().message());
    EXPECT_EQ(log.count(kOrphaned), c.orphaned ? 1u : 0u);
    // The fault answers in place of the relay, so no case records a successor on the old vault.
    EXPECT_TRUE(d.relay_vault(d.old_vault)["superseded_by"].is_null());
    if (c.orphaned) {
      EXPECT_NE(d.synced(), d.old_vault);
      EXPECT_FALSE(d.pending());
    } else {
      // An ordinary refusal leaves the supersede staged and uncommitted and the vault on its old
      // generation, so a later resolution can take it up again.
      ASSERT_TRUE(d.pending());
      EXPECT_TRUE(std::holds_alternative<transition::Supersede>(d.pending()->transition));
      EXPECT_FALSE(d.pending()->relay_committed);
      EXPECT_EQ(d.synced(), d.old_vault);
    }
  }
}

TEST(FreshLineageReset, TheOrphaningRefusalsAreFoundThroughTraceWrappers) {
  const AppError foreign = AppError::sync("the relay refused the request (403 foreign)");
  const AppError gone = AppError::sync("the relay's copy of this vault was replaced (410 gone)");
  struct Case {
    const char* name;
    AppError error;
    bool orphaned;
  };
  // The match runs on the error's own text from its first character, after trace wrappers, here
  // one or two deep, are peeled off. It must also reach the word after 403, since foreign and
  // rejected share everything before it.
  const std::vector<Case> cases = {
      {"foreign", foreign, true},
      {"gone", gone, true},
      {"foreign traced", AppError::traced("t-1", foreign), true},
      {"gone traced twice", AppError::traced("t-2", AppError::traced("t-3", gone)), true},
      {"another 403", AppError::sync("the relay refused the request (403 rejected)"), false},
      {"text after a prefix", AppError::sync("note: the relay refused the request (403 foreign)"), false},
      {"write refused", AppError::write_refused(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaves_old_vault_orphaned(c.error), c.orphaned);
  }
}

// A label that does not go out only warns; the supersede is done all the same.
TEST(RelayVaultSupersede, AFailedLabelOnlyWarns) {
  IdentityDevice d;
  const MintedRoot minted = *mint_vault_root(d.wrapping, d.random);
  // Files the new root's lineage with the old relay vault as subject and the held root as
  // predecessor. The resulting marker is part of the staged record, so this comes before staging.
  auto marker = record_root_lineage(
      d.wrapping, *d.store,
      NewRootLineage{minted.root, minted.wrapped_root, {sync_protocol::LineageSubjectKind::Vault, d.old_vault}, d.root},
      d.random);
  // The call can fail, or succeed with no marker, so both layers are tested before the marker is
  // used.
  ASSERT_TRUE(marker && *marker);
  const transition::Supersede staged{d.old_vault, RootPublish{minted.root, minted.wrapped_root, minted.vault, d.root},
                                     **marker};
  d.stage(staged);
  // Only the label's PUT for the new vault fails; the supersede itself is a POST to the old
  // vault's path and goes through.
  d.relay.add_fault(answer("/vaults/" + hex(minted.vault) + "/meta", 400, "", "PUT"));
  testing::LogCapture log;
  auto c = d.context();
  auto out = supersede_relay_vault(c, staged, false, std::string("Notes"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(log.count("sealed vault-label publish failed after the lineage restart; recovery lists will show the "
                      "opaque vault id"),
            1u);
  EXPECT_EQ(d.synced(), minted.vault);
  EXPECT_EQ(d.relay_vault(d.old_vault)["superseded_by"], hex(minted.vault));
  EXPECT_FALSE(d.pending());
}

// Stopped after staging, before the relay heard of it: the next resolution supersedes and installs.
TEST(RelayVaultSupersede, AStagedSupersedeIsFinishedByTheNextResolution) {
  IdentityDevice d;
  d.stop_staging = true;
  ASSERT_FALSE(reset_vault_onto_fresh_lineage(d.verb()));
  ASSERT_TRUE(d.pending());
  // Kept for comparison: the resolution must install exactly this generation and root, not mint
  // others. The copy is needed because the pending record is gone afterwards.
  const auto staged = std::get<transition::Supersede>(d.pending()->transition);
  EXPECT_EQ(staged.vault, d.old_vault);
  EXPECT_EQ(staged.publish.predecessor, d.root);
  EXPECT_EQ(d.posts_to(supersede_path(d.old_vault)), 0u);

  auto resolved = d.resolve();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, TransitionOutcome::Handled);
  EXPECT_EQ(d.relay_vault(d.old_vault)["superseded_by"], hex(staged.publish.generation));
  EXPECT_EQ(d.synced(), staged.publish.generation);
  EXPECT_EQ(d.row()->root, staged.publish.root);
  EXPECT_FALSE(d.pending());
}

// The mark alone stands for the relay's acceptance, since no supersede was posted. The resolution
// has to rely on it, skip the relay call and still do the local install.
TEST(RelayVaultSupersede, AResumeOfARelayCommittedSupersedeNeverAsksAgain) {
  IdentityDevice d;
  d.stop_staging = true;
  ASSERT_FALSE(reset_vault_onto_fresh_lineage(d.verb()));
  const auto staged = std::get<transition::Supersede>(d.pending()->transition);
  ASSERT_TRUE(mark_transition_relay_committed(*d.store, kLocal));
  auto resolved = d.resolve();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(d.posts_to(supersede_path(d.old_vault)), 0u);
  EXPECT_EQ(d.synced(), staged.publish.generation);
  EXPECT_TRUE(d.holds(staged.publish.generation));
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace tovel::sync::test
