#pragma once
// One signed-in device whose vault another device replaced: the vault synced as generation 0x30 of
// root 0x10 at epoch 1, and on the relay generation 0x50 of the same root at epoch 2 supersedes it.
// The recovery services the lineage transitions fill are written here from what they must do.

#include <fstream>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/rejoin.hpp"
#include "features/sync/recovery/target.hpp"
#include "features/sync/state/transition.hpp"
#include "../keys/keys_support.hpp"

namespace tovel::sync::test {

inline const std::string kLocal = "aaaaaaaaaaaaaaaa";

// The services, counted: a staged transition is finished by
// dropping it (the vault stays where it was), and joining a root's generation is only recorded.
struct Transitions final : RecoveryServices {
  AccountStore* store = nullptr;
  int resolved = 0, history_checks = 0;
  std::optional<VaultId> joined;
  Result<void> open_vault_history_under_root(const VaultId&, const RootId&, const RootRecord&,
                                             sync_protocol::KeyView) override {
    ++history_checks;
    return {};
  }
  std::optional<VaultId> resolved_expected;
  Result<void> resolve_lineage_transition(std::string_view local, const std::optional<VaultId>& expected) override {
    ++resolved;
    resolved_expected = expected;
    return clear_pending_transition(*store, local);
  }
  Result<RejoinOutcome> rejoin_current_generation(std::string_view, const RootFound& found) override {
    joined = found.record.generation;
    return RejoinOutcome::Rejoined;
  }
  // The label is "label " and the vault id in hex; the read of `failing_label` fails.
  std::optional<VaultId> failing_label;
  std::vector<VaultId> labels_read;
  Result<std::optional<std::string>> fetch_vault_label(const VaultIndexEntry& entry, sync_protocol::KeyView) override {
    labels_read.push_back(entry.vault);
    if (failing_label == entry.vault) return std::unexpected(AppError::sync("label unreadable"));
    return std::optional<std::string>("label " + hex(entry.vault));
  }
};

struct Replaced : KeysDevice {
  Key32 root_key = key_of(0x44);
  RootId root = id_of(0x10);
  VaultId old_vault = id_of(0x30);
  VaultId new_vault = id_of(0x50);
  Bytes wrapped_root;
  testing::TempDir config_dir{"tovel-rejoin-config"};
  std::unique_ptr<AppState> config;
  SyncState state;
  Transitions transitions;
  SessionKeys session_keys{nullptr};
  SyncConfig sync_config;

  Replaced() {
    const auto path = config_dir.path() / "config.toml";
    const std::string text = "version = 1\n[[vaults]]\nid = \"" + kLocal + "\"\nname = \"Notes\"\npath = \"/v/n\"\n";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
    transitions.store = store.get();
    sync_config.email = email;
    wrapped_root = *rewrap_root(wrapping, root, root_key, random);
    const Key32 old_key = sync_protocol::derive_generation_key(root_key, old_vault);
    EXPECT_TRUE(sync.write_identity(kLocal, old_vault, *rewrap_dek(wrapping, old_vault, old_key, random),
                                    IdentityRoot{root, wrapped_root, KeySource::Derived, std::nullopt, 1}));
    EXPECT_TRUE(set_vault_root(*store, {kLocal, root, wrapped_root, old_vault, KeySource::Derived, 1, {}, std::nullopt}));
    EXPECT_TRUE(keys.insert_generation_key(old_vault, old_key.clone()));
    EXPECT_TRUE(put_root_without_predecessor(client(), root, wrapped_root, {}, account_write, pacing));
    EXPECT_TRUE(bind_root(client(), old_vault, root, sync_protocol::derive_write_capability(old_key), account_write,
                          pacing));
    relay.update_rows("vaults", {{"vault", hex(old_vault)}}, {{"superseded_by", hex(new_vault)}});
    EXPECT_TRUE(bind_root(client(), new_vault, root, key_of(3).view(), account_write, pacing));
    relay.update_rows("roots", {{"root", hex(root)}}, {{"generation", hex(new_vault)}, {"epoch", 2}});
  }
  void unlock() { ASSERT_TRUE(session_keys.cache_account_key(email, wrapping.clone(), key_of(0x22), unix_now_secs())); }
  RejoinContext context() {
    return RejoinContext{RelayReads{shared, *store, system_clock(), pacing}, sync, keys, state, *config, transitions, random, {}};
  }
  Result<RejoinOutcome> rejoin(std::optional<VaultId> expected = std::nullopt) {
    auto c = context();
    return serve_rejoin_request(c, session_keys, sync_config, kLocal, expected);
  }
  Result<RejoinTarget> target() {
    auto c = context();
    return serve_rejoin_target(c, session_keys, sync_config, kLocal);
  }
  std::optional<RejoinOutcome> outcome() {
    auto entry = state.read_vault(kLocal).value();
    return entry ? entry->rejoin_outcome : std::nullopt;
  }
};

}  // namespace tovel::sync::test
