// The recovery picker on one signed-in device: the relay's copies against the local stores (open
// here, closed here by vault id or by root, one per root), the labels and their first failure, a
// locked device, and the usage figures at their limits.
#include "features/sync/recovery/picker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "features/sync/keys/fence.hpp"
#include "rejoin_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

const std::string kOpen = "bbbbbbbbbbbbbbbb";  // registered, holds vault 0x30
const std::string kClosedA = "cccccccccccccccc";
const std::string kClosedB = "dddddddddddddddd";
const std::string kByRoot = "eeeeeeeeeeeeeeee";

// Relay copies, in the relay's order: 0x10 and 0x11 under one root, 0x30 open here, 0x40 held by
// two closed stores, 0x50 held through its root by a store of vault 0x5f, 0x60 nowhere here.
struct Picker : KeysDevice {
  testing::TempDir config_dir{"tovel-picker-config"};
  std::unique_ptr<AppState> config;
  Transitions labels;
  SessionKeys session_keys{nullptr};
  SyncConfig sync_config;

  Picker() {
    const auto path = config_dir.path() / "config.toml";
    const std::string text = "version = 1\n[[vaults]]\nid = \"" + kOpen + "\"\nname = \"Open\"\npath = \"/v/o\"\n" +
                             "[[closed_vaults]]\nid = \"" + kClosedA + "\"\npath = \"notes/a\"\n";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
    sync_config.email = email;
    // Each copy starts under its own root, its number plus 0x80, so 0x10 gets 0x90. The row edit
    // then moves 0x11 under 0x90 too, which makes the pair that has to come out as one entry.
    for (std::uint8_t v : {0x10, 0x11, 0x30, 0x40, 0x50, 0x60}) relay_vault(v);
    relay.update_rows("vaults", {{"vault", hex(id_of(0x11))}}, {{"root", hex(root_of(0x10))}});
    // The third argument picks the store's root. 0x41 and 0x42 give roots 0xc1 and 0xc2, not the
    // relay's 0xc0 for copy 0x40, so those two stores match by vault id alone. kByRoot holds vault
    // 0x5f but root 0xd0, that of copy 0x50, so it matches by root alone.
    store_for(kOpen, 0x30, 0x30);
    store_for(kClosedB, 0x40, 0x41);
    store_for(kClosedA, 0x40, 0x42);
    store_for(kByRoot, 0x5f, 0x50);
  }
  static RootId root_of(std::uint8_t vault) { return id_of(static_cast<std::uint8_t>(vault + 0x80)); }
  void relay_vault(std::uint8_t vault) {
    ASSERT_TRUE(bind_root(client(), id_of(vault), root_of(vault), key_of(2).view(), account_write, pacing));
  }
  void store_for(const std::string& id, std::uint8_t vault, std::uint8_t root_vault) {
    // The identity goes into the vault's own store and the root row into the account store, with
    // the same root in both. The connection is closed for kOpen as well, so its config entry is
    // what marks it as open here.
    ASSERT_TRUE(sync.write_identity(id, id_of(vault), Bytes(74, 1), IdentityRoot{root_of(root_vault), Bytes{1}}));
    ASSERT_TRUE(sync.close_vault_connection(id));
    ASSERT_TRUE(set_vault_root(*store, {id, root_of(root_vault), Bytes(74, 1), id_of(vault), KeySource::Derived, 0, {},
                                        std::nullopt}));
  }
  Result<RecoveryCandidates> list() {
    return list_recovery_candidates(RelayReads{shared, *store, system_clock(), pacing}, sync, *config, session_keys,
                                    sync_config, labels);
  }
};

TEST(RecoveryPicker, ListsWhatCanBeRecoveredWithItsHolders) {
  Picker p;
  ASSERT_TRUE(p.session_keys.cache_account_key(p.email, p.wrapping.clone(), key_of(3), unix_now_secs()));
  p.labels.failing_label = id_of(0x50);
  auto out = p.list();
  ASSERT_TRUE(out) << out.error().message();
  std::vector<VaultId> listed;
  for (const auto& v : out->vaults) listed.push_back(v.vault);
  // 0x30 is missing because it is open here, and 0x11 because 0x10 already stands for their shared
  // root.
  EXPECT_EQ(listed, (std::vector<VaultId>{id_of(0x10), id_of(0x40), id_of(0x50), id_of(0x60)}));
  ASSERT_EQ(out->vaults.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<RemoteOnRelay>(out->vaults[0].state));
  ASSERT_TRUE(std::holds_alternative<RemoteClosedHere>(out->vaults[1].state));
  ASSERT_TRUE(std::holds_alternative<RemoteClosedHere>(out->vaults[2].state));
  const auto& a = std::get<RemoteClosedHere>(out->vaults[1].state);
  // Two closed stores hold 0x40. kClosedA is the answer although kClosedB was written first, so
  // the choice does not follow the order of writing.
  EXPECT_EQ(a.store_id, kClosedA);
  EXPECT_EQ(a.held_vault, id_of(0x40));
  ASSERT_TRUE(a.last_folder);
  // The config's relative folder is resolved against the directory of config.toml for `path`,
  // while `display_path` keeps it as written.
  EXPECT_EQ(a.last_folder->path, (p.config_dir.path() / "notes/a").string());
  EXPECT_EQ(a.last_folder->display_path, "notes/a");
  const auto& b = std::get<RemoteClosedHere>(out->vaults[2].state);
  EXPECT_EQ(b.store_id, kByRoot);
  // The holder reports the vault its store really holds, 0x5f, not the relay copy 0x50 it was
  // matched to through the root.
  EXPECT_EQ(b.held_vault, id_of(0x5f));
  EXPECT_FALSE(b.last_folder);
  // The third label read failed: the first two keep theirs, nothing after is read.
  EXPECT_EQ(p.labels.labels_read, (std::vector<VaultId>{id_of(0x10), id_of(0x40), id_of(0x50)}));
  EXPECT_EQ(out->vaults[0].label, "label " + hex(id_of(0x10)));
  EXPECT_TRUE(out->vaults[1].label.has_value());
  EXPECT_FALSE(out->vaults[2].label.has_value());
  EXPECT_FALSE(out->vaults[3].label.has_value());
  for (const auto& v : out->vaults) EXPECT_FALSE(v.recover_refused.has_value());
  EXPECT_EQ(out->serialize()["vaults"][1]["state"]["store_id"], kClosedA);
}

TEST(RecoveryPicker, ALockedDeviceGetsTheListWithoutLabels) {
  Picker p;
  auto out = p.list();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->vaults.size(), 4u);
  EXPECT_TRUE(p.labels.labels_read.empty());
  for (const auto& v : out->vaults) EXPECT_FALSE(v.label.has_value());
}

TEST(RecoveryUsage, SumsSaturateAndTheLimitIsNinetyPercent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::uint64_t allowance;
    std::uint64_t used;
    bool near;
  };
  // `kMax - 10 + 100` would wrap to 89 and look nearly empty, so the sum has to stop at kMax. An
  // allowance of 0 counts as near even with nothing used. 89 of 100 is below the limit and 60 + 30
  // lands on it, so the limit is inclusive. The last used figure, 16602069666338596449, is 4.5
  // below ninety percent of kMax, and multiplying it by ten would overflow 64 bits.
  const std::vector<Case> cases{
      {{kMax - 10, 100}, kMax, kMax, true},
      {{}, 0, 0, true},
      {{89}, 100, 89, false},
      {{60, 30}, 100, 90, true},
      {{kMax / 10 * 9}, kMax, kMax / 10 * 9, false},
  };
  for (const auto& c : cases) {
    VaultsResponse list;
    for (auto size : c.sizes) list.vaults.push_back(VaultIndexEntry{.bytes = size});
    list.allowance_bytes = c.allowance;
    const auto usage = recovery_usage(list);
    EXPECT_EQ(usage.used_bytes, c.used);
    EXPECT_EQ(usage.allowance_bytes, c.allowance);
    EXPECT_EQ(usage.near_limit, c.near) << c.used << " of " << c.allowance;
  }
}

}  // namespace
}  // namespace tovel::sync

namespace tovel::sync {
namespace {

using namespace test;

TEST(RecoveryPicker, AnUnreadableStoreRefusesEveryRecoveryByItsVaultsName) {
  Picker p;
  // store_for closed the connection, so listing has to open the file again and meets the garbage.
  // The broken store belongs to the open vault, yet it bars the recovery of each listed copy.
  std::ofstream(p.data_root / kOpen / "sync.db", std::ios::trunc) << "this is not a database, not at all";
  auto out = p.list();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(out->vaults.empty());
  for (const auto& v : out->vaults) {
    ASSERT_TRUE(v.recover_refused.has_value());
    EXPECT_TRUE(v.recover_refused->is(AppError::Variant::RecoverOtherVaultUnreadable));
    EXPECT_NE(v.recover_refused->message().find("(Open)"), std::string::npos) << v.recover_refused->message();
  }
}

}  // namespace
}  // namespace tovel::sync
