// Finishing an interrupted root publish against the loopback relay: markers that need no relay
// request, markers let go, the predecessor's answers, the sync store brought to the root, and a
// resume stopped after each local write then run again.
#include "features/sync/keys/resume.hpp"

#include <gtest/gtest.h>

#include "features/sync/db/cursors.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "keys_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Stages a pending transition in the local store, runs resume_unfinished_root_publish and checks
// the relay, both local stores and the marker afterwards. A resume opens the marker's wrapped
// root, publishes the root record, binds the vault, brings the sync store to the root, writes the
// vault's root row and clears the marker last. Because the marker goes last, a run that stops
// midway can simply be repeated. The outcome is a value, ResumeSettled, PredecessorLinkLost or
// CapabilityRefused, and an error is kept for a marker that cannot be carried out or a run that
// was stopped.
constexpr std::string_view kVault = "local-vault-1";

// Keeps the plain root key next to the publish that goes into the marker, so that tests can derive
// the expected keys and search for leaks.
struct Marker {
  Key32 root_key = key_of(0x44);
  RootPublish publish;
};

// Builds the publish for root 0x10 and vault 0x30 but does not store it; a test may alter it
// before calling stage.
Marker marker(KeysDevice& d, std::optional<RootId> predecessor = std::nullopt) {
  Marker m;
  m.publish.root = id_of(0x10);
  m.publish.generation = id_of(0x30);
  m.publish.predecessor = predecessor;
  m.publish.blob = *rewrap_root(d.wrapping, m.publish.root, m.root_key, d.random);
  return m;
}

// A failed ASSERT here returns from this helper only, so the test is marked as failed but carries
// on.
void stage(KeysDevice& d, const PendingTransition& t) { ASSERT_TRUE(stage_pending_transition(*d.store, kVault, t)); }
bool has_marker(KeysDevice& d) { return read_pending_transition(*d.store, kVault).value().has_value(); }
// Counts root records and binds together, so one full pass over the relay adds 2.
std::size_t root_requests(KeysDevice& d) { return d.requests("PUT", "/roots/").size() + d.requests("PUT", "/vaults/").size(); }
Result<RootPublishResume> resume(KeysDevice& d, const ResumeHooks& hooks = {}) {
  return resume_unfinished_root_publish(d.client(), d.sync, *d.store, kVault, d.wrapping, d.random, d.pacing, hooks);
}
// A root the relay already holds, for a marker to name as its predecessor.
void publish_predecessor(KeysDevice& d, const RootId& root) {
  // One byte is enough because the test only needs the relay to hold a record under this root id;
  // the blob is not opened.
  const std::vector<std::uint8_t> blob{1};
  ASSERT_TRUE(put_root_without_predecessor(d.client(), root, blob, {}, d.account_write, d.pacing));
}

TEST(ResumeRootPublish, NothingToResumeAsksTheRelayNothing) {
  struct Case {
    std::string name;
    std::optional<PendingTransition> transition;
  };
  const std::vector<Case> cases{{"no marker", std::nullopt},
                                {"a rejoin marker", PendingTransition(transition::Rejoin{id_of(1), id_of(2)})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    if (c.transition) stage(d, *c.transition);
    const auto before = d.relay.log().size();
    auto out = resume(d);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, RootPublishResume(ResumeSettled{}));
    EXPECT_EQ(d.relay.log().size(), before);
    // A rejoin marker is not this function's to finish, so it must still be there afterwards;
    // without a marker there is none before or after.
    EXPECT_EQ(has_marker(d), c.transition.has_value());
  }
}

TEST(ResumeRootPublish, AMarkerThatNoLongerOpensIsDiscardedWithoutARequest) {
  KeysDevice d;
  auto m = marker(d);
  // Wrapped again under key 0x77, so the marker is intact but the device's own key cannot open its
  // root.
  m.publish.blob = *rewrap_root(key_of(0x77), m.publish.root, m.root_key, d.random);
  stage(d, transition::Enable{m.publish});
  testing::LogCapture log;
  const auto before = d.relay.log().size();
  auto out = resume(d);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, RootPublishResume(ResumeSettled{}));
  // The root is opened before the relay is contacted, so a marker that fails there costs no
  // request.
  EXPECT_EQ(d.relay.log().size(), before);
  EXPECT_FALSE(has_marker(d));
  EXPECT_EQ(log.count("an unfinished root publish no longer opens under this device's key; discarding it"), 1u);
}

TEST(ResumeRootPublish, APlainPublishEndsWithRelayStoresAndMarkerInAgreementAndNoKeyInTheClear) {
  KeysDevice d;
  auto m = marker(d);
  stage(d, transition::Enable{m.publish});
  testing::LogCapture log;
  auto out = resume(d);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, RootPublishResume(ResumeSettled{}));
  EXPECT_FALSE(has_marker(d));
  EXPECT_EQ(log.count("an interrupted root publish was resumed"), 1u);

  auto roots = d.relay.rows("roots");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["blob"].get<std::string>(), hex(m.publish.blob));
  auto vaults = d.relay.rows("vaults");
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0]["root"].get<std::string>(), hex(m.publish.root));

  auto row = vault_root(*d.store, kVault).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->root, m.publish.root);
  EXPECT_EQ(row->generation, m.publish.generation);
  EXPECT_EQ(row->wrapped_root, m.publish.blob);
  // The row starts at epoch 0, and without a kit on the device it has neither a kit wrap nor a kit
  // rotation.
  EXPECT_EQ(row->epoch, 0u);
  EXPECT_TRUE(row->kit_wrap.empty());
  EXPECT_FALSE(row->kit_rotation);

  // The sync store keeps its own copy of the vault id, root and wrapped data key, apart from the
  // row checked above, and the two have to agree.
  EXPECT_EQ(d.sync.stored_vault_id(kVault).value(), m.publish.generation);
  auto cached = d.sync.read_vault_root(kVault).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->root, m.publish.root);
  EXPECT_EQ(cached->wrapped_root, m.publish.blob);
  auto dek = open_wrapped_dek(d.wrapping, m.publish.generation, d.sync.wrapped_dek(kVault).value().value());
  ASSERT_TRUE(dek) << dek.error().message();
  EXPECT_TRUE(*dek == sync_protocol::derive_generation_key(m.root_key, m.publish.generation));

  const Key32 generation = sync_protocol::derive_generation_key(m.root_key, m.publish.generation);
  const Key32 history = sync_protocol::derive_history_key(m.root_key);
  auto files = d.data_files();
  files["log"] = log.text();
  for (const auto& [name, bytes] : files) {
    // The cast gives the list one element type: m is not const, so its key's address would
    // otherwise be a plain Key32 pointer beside two const ones, and the list's type could not be
    // deduced.
    for (const Key32* key : {static_cast<const Key32*>(&m.root_key), &generation, &history}) {
      const std::string raw(key->view().begin(), key->view().end());
      EXPECT_EQ(bytes.find(raw), std::string::npos) << name;
      EXPECT_EQ(bytes.find(hex(key->view())), std::string::npos) << name;
    }
  }
}

TEST(ResumeRootPublish, TheSyncStoreIsRebuiltForAnotherVaultAndKeptForTheSame) {
  for (const bool same_vault : {false, true}) {
    SCOPED_TRACE(same_vault ? "same vault" : "another vault");
    KeysDevice d;
    auto m = marker(d);
    // Vault 0x30 is the marker's own, while 0x3f makes the sync store belong to a different vault.
    const VaultId held = same_vault ? m.publish.generation : id_of(0x3f);
    // Has the length of a wrapped key but is only filler, so finding it again later shows that the
    // stored key was kept and not wrapped anew.
    const Bytes old_dek(kWrappedKeySize, 0x5a);
    ASSERT_TRUE(d.sync.write_identity(kVault, held, old_dek, IdentityRoot{id_of(0x0f), Bytes{9}}));
    ASSERT_TRUE(set_asset_cursor_through(d.sync, kVault, 41));  // a row only the old store holds
    stage(d, transition::Enable{m.publish});
    auto out = resume(d);
    ASSERT_TRUE(out) << out.error().message();
    auto summary = d.sync.identity_summary(kVault).value().value();
    EXPECT_EQ(summary.vault_id, m.publish.generation);
    // Cursor 41 survives only when the store already belonged to the marker's vault; for another
    // vault the store is rebuilt and the cursor is gone.
    EXPECT_EQ(asset_cursor_through(d.sync, kVault).value(), same_vault ? std::optional<std::uint64_t>(41) : std::nullopt);
    if (same_vault) {
      EXPECT_EQ(summary.wrapped_dek, old_dek);
    } else {
      auto dek = open_wrapped_dek(d.wrapping, m.publish.generation, *summary.wrapped_dek);
      ASSERT_TRUE(dek) << dek.error().message();
      EXPECT_TRUE(*dek == sync_protocol::derive_generation_key(m.root_key, m.publish.generation));
    }
    // The cached root is replaced in both cases, from 0x0f to 0x10, even where the rest of the
    // store is kept.
    auto cached = d.sync.read_vault_root(kVault).value().value();
    EXPECT_EQ(cached.root, m.publish.root);
    EXPECT_EQ(cached.wrapped_root, m.publish.blob);
  }
}

TEST(ResumeRootPublish, FoundingAnswers) {
  struct Case {
    std::string name;
    std::function<void(KeysDevice&)> arrange;
    bool predecessor;
    bool certificate;
    std::optional<RootPublishResume> outcome;  // none: an error
    std::string error;
    bool marker_kept;
  };
  const auto pred = id_of(0x09);
  // A successor equal to the marker's own root 0x10 means the link was already made, so the resume
  // settles; successor 0x11 means another root took it, and the marker stays. A refused capability
  // and a vault bound elsewhere both drop the marker, but only the first has an outcome of its
  // own.
  const std::vector<Case> cases{
      {"a stored predecessor link", [&](KeysDevice& d) { publish_predecessor(d, pred); }, true, true, ResumeSettled{}, "",
       false},
      {"the predecessor's successor is already this root",
       [&](KeysDevice& d) {
         publish_predecessor(d, pred);
         d.refuse_next("/roots/*", R"({"successor":)" + numbers(id_of(0x10)) + "}", "PUT");
       },
       true, true, ResumeSettled{}, "", false},
      {"another device won the predecessor link",
       [&](KeysDevice& d) {
         publish_predecessor(d, pred);
         d.refuse_next("/roots/*", R"({"successor":)" + numbers(id_of(0x11)) + "}", "PUT");
       },
       true, true, PredecessorLinkLost{PredecessorConflict{id_of(0x11)}}, "", true},
      {"a predecessor without a certificate", [](KeysDevice&) {}, true, false, std::nullopt,
       "io error: a stored lineage transition names a predecessor but carries no certificate", true},
      {"the founding's capability refused",
       [](KeysDevice& d) { d.relay.add_fault(answer("/vaults/*", 423, "", "PUT")); }, false, false,
       CapabilityRefused{}, "", false},
      {"the vault already bound elsewhere",
       [](KeysDevice& d) { d.refuse_next("/vaults/*", R"({"bound_root":)" + numbers(id_of(0x12)) + "}", "PUT"); },
       false, false, ResumeSettled{}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    auto m = marker(d, c.predecessor ? std::optional<RootId>(pred) : std::nullopt);
    // Runs before the resume, so that the predecessor and any queued refusal are in place when the
    // first PUT arrives.
    c.arrange(d);
    if (c.certificate) {
      // Only this form of the transition carries a certificate. A plain Enable that names a
      // predecessor is therefore the error case, and it fails with the marker kept.
      stage(d, transition::EnableCertified{m.publish, Blob{7, 7}});
    } else {
      stage(d, transition::Enable{m.publish});
    }
    auto out = resume(d);
    if (c.outcome) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, *c.outcome);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
    EXPECT_EQ(has_marker(d), c.marker_kept);
    // Only a completed publish writes the root row.
    const bool completed = !c.marker_kept && c.outcome == RootPublishResume(ResumeSettled{}) &&
                           c.name.find("bound elsewhere") == std::string::npos;
    // A vault bound elsewhere also settles and drops its marker, just like a completed publish, so
    // the condition above tells it apart by its name; renaming that case means changing the search
    // text too.
    EXPECT_EQ(vault_root(*d.store, kVault).value().has_value(), completed);
  }
}

TEST(ResumeRootPublish, AResumeStoppedAfterEachLocalWriteRepeatsAndSettles) {
  for (const auto step : {ResumeStop::AfterSyncStore, ResumeStop::AfterVaultRoots}) {
    SCOPED_TRACE(static_cast<int>(step));
    KeysDevice d;
    auto m = marker(d);
    stage(d, transition::Enable{m.publish});
    // The hook is asked after each local write, and returning true ends the resume there with an
    // error, as an interruption would.
    auto stopped = resume(d, ResumeHooks{[&](ResumeStop at) { return at == step; }});
    ASSERT_FALSE(stopped);
    // Fixes the order of the writes: stopped after the sync store, the root row does not exist
    // yet; stopped after the vault roots, it does.
    EXPECT_EQ(vault_root(*d.store, kVault).value().has_value(), step == ResumeStop::AfterVaultRoots);

    // A restart: both stores reopened from their files.
    d.store = d.open_store(nullptr);
    SyncDb reopened{d.data_root, d.exhaustion, false};
    // At both stops the marker has outlived the interruption; without it the second run would find
    // nothing to do.
    ASSERT_TRUE(has_marker(d));
    const auto before = root_requests(d);
    auto out = resume_unfinished_root_publish(d.client(), reopened, *d.store, kVault, d.wrapping, d.random, d.pacing);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, RootPublishResume(ResumeSettled{}));
    // The second run does not remember that the relay accepted everything before. It sends both
    // requests again, so the relay has to accept a repeated root record and a repeated bind.
    EXPECT_EQ(root_requests(d), before + 2);  // the root record and the bind again
    EXPECT_FALSE(has_marker(d));
    EXPECT_EQ(vault_root(*d.store, kVault).value()->root, m.publish.root);
    // Read through the reopened sync store, so the vault id is known to have reached the files.
    EXPECT_EQ(reopened.stored_vault_id(kVault).value(), m.publish.generation);
  }
}

}  // namespace
}  // namespace tovel::sync
