#include <gtest/gtest.h>

#include "features/sync/client/roots/lineage.hpp"
#include "transition_support.hpp"

namespace tovel::sync::test {
namespace {

const Bytes kCertificate{1, 2, 3};

Blob founded(const RootId& root) { return encode_refused_artifact(LineageArtifact{Founded{root}}); }

TEST(EnableTransition, AFinishedPublishSeatsTheNewGenerationsKeys) {
  LineageDevice d;
  const RootPublish publish = d.next_publish(std::nullopt);
  d.stage(transition::Enable{publish});
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  EXPECT_EQ(d.synced(), publish.generation);
  EXPECT_EQ(d.row()->root, publish.root);
  EXPECT_TRUE(d.holds(publish.generation));
  EXPECT_FALSE(d.holds(d.old_vault));
  EXPECT_FALSE(d.pending());
}

TEST(EnableTransition, AWriteRefusalIsRaisedOnTheVault) {
  LineageDevice d;
  d.stage(transition::Enable{d.next_publish(std::nullopt)});
  d.relay.add_fault(answer("/vaults/*", 423, "", "PUT"));
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  EXPECT_TRUE(d.entry()->write_refused);
  EXPECT_EQ(d.synced(), d.old_vault);
}

// Another device's identity won the predecessor link: with both stores standing on the old
// generation the loss is filed and that generation rejoined; with no sync identity the record goes.
TEST(EnableTransition, ALostPredecessorLinkFilesTheLoss) {
  for (const bool stores_present : {true, false}) {
    SCOPED_TRACE(stores_present);
    LineageDevice d;
    const RootPublish publish = d.next_publish(d.root);
    if (!stores_present) {
      ASSERT_TRUE(discard_sync_store(d.sync, kLocal));
    }
    d.stage(transition::EnableCertified{publish, kCertificate});
    d.refuse_next("/roots/*", R"({"successor":)" + numbers(id_of(0x12)) + "}", "PUT");
    auto out = d.resolve();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, TransitionOutcome::Handled);
    EXPECT_EQ(d.refused_rows(), std::vector<Blob>{founded(publish.root)});
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.row()->root, d.root);
    EXPECT_EQ(d.synced(), stores_present ? std::optional<VaultId>(d.old_vault) : std::nullopt);
    EXPECT_EQ(d.entry() && d.entry()->lineage_adopted, stores_present);
  }
}

// A won retire goes on at once as the certified publish of the same root and certificate; a
// publish the relay then refuses leaves exactly that record.
TEST(NewRootTransition, AWonRetireBecomesTheCertifiedPublish) {
  LineageDevice d;
  const RootPublish publish = d.next_publish(d.root);
  d.stage(transition::NewRoot{d.root, d.old_vault, publish, kCertificate});
  d.relay.add_fault(answer("/roots/" + hex(publish.root), 400, R"({"error":"no"})", "PUT"));
  auto out = d.resolve();
  ASSERT_FALSE(out);
  EXPECT_EQ(d.posts_to("/roots/" + hex(d.root) + "/retire"), 1u);
  EXPECT_EQ(d.requests("PUT", "/roots/" + hex(publish.root)).size(), 1u);
  ASSERT_TRUE(d.pending());
  EXPECT_EQ(d.pending()->transition, PendingTransition(transition::EnableCertified{publish, kCertificate}));
}

TEST(NewRootTransition, ALostRetireRejoinsWhatTheRootNames) {
  LineageDevice d;
  ASSERT_TRUE(retire_root(d.shared, d.wrapping, d.root, d.old_vault, kCertificate, d.pacing));
  const RootPublish publish = d.next_publish(d.root);
  d.stage(transition::NewRoot{d.root, d.old_vault, publish, kCertificate});
  testing::LogCapture log;
  auto out = d.resolve();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, TransitionOutcome::Handled);
  EXPECT_EQ(log.count("a new vault identity lost its retire; rejoining what the root names now"), 1u);
  EXPECT_EQ(d.refused_rows(), std::vector<Blob>{founded(publish.root)});
  EXPECT_EQ(d.requests("PUT", "/roots/" + hex(publish.root)).size(), 0u);
  // The retired root names no successor yet: the vault waits where it is.
  EXPECT_EQ(d.entry()->rejoin_outcome, RejoinOutcome::Waiting);
  EXPECT_EQ(d.synced(), d.old_vault);
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace tovel::sync::test
