#pragma once
// One signed-in device whose vault synced as generation 0x30 of root 0x10 at epoch 0, on the
// loopback relay with real account.db and sync.db files; helpers that move the relay's root on as
// another device of the account would, and readers of where the vault stands.

#include <fstream>

#include "support/log_capture.hpp"

#include "features/sync/db/connection.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/resolve.hpp"
#include "features/sync/transition/successor.hpp"
#include "../keys/keys_support.hpp"

namespace tovel::sync::test {

inline const std::string kLocal = "aaaaaaaaaaaaaaaa";

struct LineageDevice : KeysDevice {
  Key32 root_key = key_of(0x44);
  RootId root = id_of(0x10);
  VaultId old_vault = id_of(0x30);
  VaultId new_vault = id_of(0x50);
  Bytes wrapped_root;
  testing::TempDir config_dir{"tovel-lineage-config"};
  std::unique_ptr<AppState> config;
  SyncState state;
  std::function<bool(TransitionStep)> stop;

  LineageDevice() {
    const auto path = config_dir.path() / "config.toml";
    const std::string text = "version = 1\n[[vaults]]\nid = \"" + kLocal + "\"\nname = \"Notes\"\npath = \"/v/n\"\n";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
    wrapped_root = *rewrap_root(wrapping, root, root_key, random);
    const Key32 old_key = sync_protocol::derive_generation_key(root_key, old_vault);
    EXPECT_TRUE(sync.write_identity(kLocal, old_vault, *rewrap_dek(wrapping, old_vault, old_key, random),
                                    IdentityRoot{root, wrapped_root, KeySource::Derived, std::nullopt, 0}));
    EXPECT_TRUE(set_vault_root(*store, {kLocal, root, wrapped_root, old_vault, KeySource::Derived, 0, {}, std::nullopt}));
    EXPECT_TRUE(keys.insert_generation_key(old_vault, old_key.clone()));
    EXPECT_TRUE(put_root_without_predecessor(client(), root, wrapped_root, {}, account_write, pacing));
    EXPECT_TRUE(bind_root(client(), old_vault, root, sync_protocol::derive_write_capability(old_key), account_write,
                          pacing));
  }

  TransitionContext context() {
    return TransitionContext{shared, sync, keys, *store, state, *config, kLocal, wrapping, random, system_clock(),
                             pacing, stop};
  }
  Result<TransitionOutcome> resolve(std::optional<VaultId> expected = std::nullopt) {
    auto c = context();
    return resolve_lineage_transition(c, expected);
  }

  Bytes record_for(const VaultId& generation, std::uint64_t epoch, const RootId& named_root) {
    return *seal_handover_record(root_key, HandoverRecord{named_root, generation, old_vault, epoch}, random);
  }
  transition::Handover handover_to(const VaultId& generation, std::uint64_t epoch = 1) {
    transition::Handover h{root, old_vault, generation, epoch, record_for(generation, epoch, root), {}};
    h.write_verifier.fill(7);
    return h;
  }
  // The relay's root moved to `generation` at `epoch` with `record`, as another device's hand-over leaves it.
  void relay_root_at(const VaultId& generation, std::uint64_t epoch, const std::optional<Bytes>& record) {
    relay.update_rows("roots", {{"root", hex(root)}},
                      {{"generation", hex(generation)}, {"epoch", epoch},
                       {"record", record ? json::Value(hex(*record)) : json::Value(nullptr)}});
  }
  void stage(const PendingTransition& t) { ASSERT_TRUE(stage_pending_transition(*store, kLocal, t)); }
  std::optional<StoredTransition> pending() { return read_pending_transition(*store, kLocal).value(); }
  std::optional<VaultId> synced() { return sync.stored_vault_id(kLocal).value(); }
  std::optional<VaultRootRow> row() { return vault_root(*store, kLocal).value(); }
  bool holds(const VaultId& v) { return keys.lookup_vault(v).value(); }
  // A new root succeeding this one: its founding publish (root 0x11, generation 0x51).
  Key32 next_root_key = key_of(0x45);
  RootPublish next_publish(std::optional<RootId> predecessor) {
    return RootPublish{id_of(0x11), *rewrap_root(wrapping, id_of(0x11), next_root_key, random), id_of(0x51),
                       predecessor};
  }
  std::size_t posts_to(std::string_view path) { return requests("POST", path).size(); }
  std::optional<VaultSyncEntry> entry() { return state.read_vault(kLocal).value(); }
  // A table of the test's own in sync.db: it survives only while the file is not replaced.
  void mark_sync_store() {
    auto conn = sqlite::Connection::open(*sync_db_path(data_root, kLocal), sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->exec("CREATE TABLE test_marker (x INTEGER)"));
  }
  bool sync_store_marked() {
    auto conn = sqlite::Connection::open(*sync_db_path(data_root, kLocal), sqlite::kOpenReadOnly);
    if (!conn) return false;
    auto stmt = conn->prepare("SELECT name FROM sqlite_master WHERE name = 'test_marker'");
    return stmt && *stmt->step();
  }
  // Each key appears in no file of the data folder and no log line, raw or as hex.
  void expect_no_key_in_the_clear(const testing::LogCapture& log, const std::vector<const Key32*>& secrets) {
    auto files = data_files();
    files["log"] = log.text();
    for (const auto& [name, bytes] : files) {
      for (const Key32* key : secrets) {
        const std::string raw(key->view().begin(), key->view().end());
        EXPECT_EQ(bytes.find(raw), std::string::npos) << name;
        EXPECT_EQ(bytes.find(hex(key->view())), std::string::npos) << name;
      }
    }
  }
  std::vector<Blob> refused_rows() {
    auto conn = sqlite::Connection::open(data_root / std::string(kAccountDbFile), sqlite::kOpenReadOnly);
    std::vector<Blob> out;
    auto stmt = conn->prepare("SELECT artifact FROM refused_lineage ORDER BY artifact");
    while (stmt && *stmt->step()) out.push_back(*stmt->column_blob_strict(0));
    return out;
  }
};

}  // namespace tovel::sync::test
