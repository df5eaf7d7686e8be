// A rejoin on one signed-in device against the loopback relay, where another device's replacement
// of the vault's copy is set through the relay's rows: the join and everything it leaves, the
// refusals that change nothing, the stop after staging finished by the next request, and the root
// path when the vault list names no successor.
#include "features/sync/recovery/rejoin.hpp"

#include <gtest/gtest.h>

#include "rejoin_support.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(Rejoin, JoinsTheSuccessorAndLeavesEverythingOnIt) {
  Replaced r;
  r.unlock();
  testing::LogCapture logs;
  // 0x50 is passed as the copy the user confirmed. It equals the successor the relay names, so the
  // join goes ahead; 0x51 is refused in the next test.
  auto out = r.rejoin(r.new_vault);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, RejoinOutcome::Rejoined);
  EXPECT_EQ(rejoin_outcome_label(*out), "Rejoined");
  EXPECT_EQ(r.transitions.history_checks, 1);
  // Store, root row and keys must move together: 0x30 at epoch 1 becomes 0x50 at epoch 2, the old
  // vault's key is gone, and no staged transition is left for a later request to resolve.
  EXPECT_EQ(*r.sync.stored_vault_id(kLocal), r.new_vault);
  const auto row = vault_root(*r.store, kLocal).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->generation, r.new_vault);
  EXPECT_EQ(row->epoch, 2u);
  EXPECT_FALSE(read_pending_transition(*r.store, kLocal).value());
  EXPECT_FALSE(*r.keys.lookup_vault(r.old_vault));
  const auto seated = r.keys.lookup_generation_key(r.new_vault).value();
  ASSERT_TRUE(seated);
  EXPECT_TRUE(*seated == sync_protocol::derive_generation_key(r.root_key, r.new_vault));
  EXPECT_TRUE(r.keys.history_key(r.root).value().has_value());
  const auto entry = r.state.read_vault(kLocal).value();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->lineage_adopted);
  EXPECT_FALSE(entry->rejoin_outcome);

  // No key of the vault lies in the clear in its folders or the log.
  const Key32 history = sync_protocol::derive_history_key(r.root_key);
  const Key32 generation = sync_protocol::derive_generation_key(r.root_key, r.new_vault);
  const Key32 lineage = sync_protocol::derive_lineage_key(r.root_key);
  std::vector<std::string> secrets;
  for (const Key32* key : std::initializer_list<const Key32*>{&r.root_key, &history, &generation, &lineage}) {
    secrets.emplace_back(reinterpret_cast<const char*>(key->view().data()), key->view().size());
  }
  EXPECT_TRUE(testing::scan_folder(r.data_root, secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", logs.text(), secrets).empty());
}

TEST(Rejoin, RefusalsChangeNothing) {
  const std::string moved =
      "sync error: the synced copy changed while you were confirming, so nothing was joined — try again to see the "
      "latest";
  struct Case {
    std::string name;
    std::function<void(Replaced&)> arrange;
    std::optional<std::uint8_t> expected;
    std::string message;
    std::optional<RejoinOutcome> outcome;  // starts as Waiting
  };
  const std::vector<Case> cases{
      {"a locked device", [](Replaced&) {}, std::nullopt, AppError::account_write_needs_unlock().message(),
       RejoinOutcome::Waiting},
      {"a confirmed copy that is no longer the successor", [](Replaced& r) { r.unlock(); }, 0x51, moved,
       RejoinOutcome::Waiting},
      {"a successor naming no root",
       [](Replaced& r) {
         r.unlock();
         // `superseded_by` still points at 0x50, but the successor's own row no longer says which
         // root it belongs to, so nothing ties it to this vault's root.
         r.relay.update_rows("vaults", {{"vault", hex(r.new_vault)}}, {{"root", nullptr}});
       },
       std::nullopt, AppError::lineage_uncertified().message(), RejoinOutcome::NeedsAction},
      {"an older copy",
       [](Replaced& r) {
         r.unlock();
         // 0 is below the epoch 1 stored on this device, so taking the relay's copy would be a
         // step back.
         r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"epoch", 0}});
       },
       std::nullopt,
       "sync error: the relay's copy of this vault is older than this device's, so Tovel stopped rather than move this "
       "vault backwards",
       RejoinOutcome::Waiting},
      {"a copy already turned down",
       [](Replaced& r) {
         r.unlock();
         // The refusal records epoch 2 and vault 0x50, the very pair the relay offers, so the
         // offer is recognised as the same copy.
         ASSERT_TRUE(refuse_lineage(*r.store, kLocal, r.root, RefusedArtifact{RefusedGeneration{2, r.new_vault}},
                                    std::nullopt));
       },
       std::nullopt,
       "sync error: the relay offered a copy this device already tried to set up and was turned down for, so Tovel "
       "didn't join it. Your notes on this device haven't changed",
       RejoinOutcome::NeedsAction},
      {"a vault that never synced",
       [](Replaced& r) {
         r.unlock();
         // Dropping the store takes the identity with it, so there is no vault id to start a
         // rejoin from. The last check in the loop allows for this through `id_before`.
         ASSERT_TRUE(discard_sync_store(r.sync, kLocal));
       },
       std::nullopt, "sync error: this vault has never been synced. Turn on sync, or use recovery instead",
       RejoinOutcome::Waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replaced r;
    c.arrange(r);
    // The mark gives a refusal something to keep or replace; without it an untouched outcome would
    // be empty. The snapshots come after the case's setup, which may itself change the row or drop
    // the store, so they show the effect of the request alone.
    ASSERT_TRUE(r.state.mark_vault(kLocal, RejoinOutcome::Waiting));
    const auto row_before = vault_root(*r.store, kLocal).value();
    const auto id_before = r.sync.stored_vault_id(kLocal).value();
    auto out = r.rejoin(c.expected ? std::optional(id_of(*c.expected)) : std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_EQ(r.outcome(), c.outcome);
    EXPECT_EQ(vault_root(*r.store, kLocal).value(), row_before);
    EXPECT_EQ(r.sync.stored_vault_id(kLocal).value(), id_before);
    EXPECT_FALSE(read_pending_transition(*r.store, kLocal).value());
    EXPECT_TRUE(*r.keys.lookup_vault(r.old_vault) || !id_before);
  }
}

TEST(Rejoin, AStopAfterStagingIsFinishedByTheNextRequest) {
  Replaced r;
  r.unlock();
  auto c = r.context();
  // Makes the request give up once the transition is staged: it fails with the pending transition
  // in the account store and the identity still at 0x30.
  c.stop_after_staging = [] { return true; };
  ASSERT_FALSE(serve_rejoin_request(c, r.session_keys, r.sync_config, kLocal, std::nullopt));
  EXPECT_TRUE(read_pending_transition(*r.store, kLocal).value());
  EXPECT_EQ(*r.sync.stored_vault_id(kLocal), r.old_vault);
  EXPECT_EQ(r.transitions.resolved, 0);

  // The copy the user confirmed goes into the resolution of the staged transition.
  auto out = r.rejoin(r.new_vault);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, RejoinOutcome::Rejoined);
  // The test service resolves by dropping the staged transition, which leaves the vault at 0x30.
  // Ending on 0x50 shows that the same request then went on to join.
  EXPECT_EQ(r.transitions.resolved, 1);
  EXPECT_EQ(r.transitions.resolved_expected, r.new_vault);
  EXPECT_EQ(*r.sync.stored_vault_id(kLocal), r.new_vault);
}

TEST(Rejoin, WithoutAVaultSuccessorTheRootDecides) {
  struct Case {
    std::string name;
    std::function<void(Replaced&)> arrange;
    std::optional<RejoinOutcome> answer;  // none: fails with `message`
    std::string message;
    std::optional<RejoinOutcome> outcome;
  };
  const std::vector<Case> cases{
      {"a successor the list lacks, root naming this vault",
       [](Replaced& r) {
         // 0x90 is not in the relay's list, so that successor can't be followed. The root names
         // this very vault, which means nothing has replaced it.
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", hex(id_of(0x90))}});
         r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"generation", hex(r.old_vault)}});
       },
       std::nullopt, "sync error: this vault's synced copy hasn't been replaced, so there's nothing to rejoin",
       std::nullopt},
      {"a retired root naming no successor",
       [](Replaced& r) {
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
         // The root still names 0x50 as its generation, so the retired flag has to win: without it
         // this would be the last case and end in Rejoined.
         r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"retired", 1}});
       },
       RejoinOutcome::Waiting, "", RejoinOutcome::Waiting},
      {"a root that is gone",
       [](Replaced& r) {
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
         // The local row is pointed at root 0x71, which was never put on the relay, while the
         // relay keeps its rows for 0x10. The root that gets looked up is the one in this row.
         ASSERT_TRUE(set_vault_root(*r.store, {kLocal, id_of(0x71), r.wrapped_root, r.old_vault, KeySource::Derived,
                                               1, {}, std::nullopt}));
       },
       std::nullopt,
       "sync error: the relay no longer has this vault's synced copy, so there's nothing to rejoin. Your notes on this "
       "device haven't changed",
       RejoinOutcome::NeedsAction},
      {"a root naming another generation",
       [](Replaced& r) {
         // The root still names 0x50, so the join goes through rejoin_current_generation, which
         // here records the id and moves nothing; `joined` is therefore what gets checked.
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
       },
       RejoinOutcome::Rejoined, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replaced r;
    r.unlock();
    c.arrange(r);
    auto out = r.rejoin();
    if (c.answer) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, *c.answer);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.message);
    }
    EXPECT_EQ(r.outcome(), c.outcome);
    if (c.answer == RejoinOutcome::Rejoined) {
      EXPECT_EQ(r.transitions.joined, r.new_vault);
    }
  }
}

}  // namespace
}  // namespace tovel::sync
