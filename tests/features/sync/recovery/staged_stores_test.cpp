// Sync stores set aside for a fresh copy: the walk over the store base as one table of folders
// before and after, the staged-name check, and a store set aside while its connection was open.
#include "features/sync/recovery/staged_stores.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "features/sync/account/records.hpp"
#include "../keys/keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

const std::string kLoose = "aaaaaaaaaaaaaaaa";       // the unregistered folder under test
const std::string kRegistered = "bbbbbbbbbbbbbbbb";  // a registered vault

std::unique_ptr<AppState> config_with(const std::filesystem::path& dir, const std::vector<std::string>& ids) {
  std::string text = "version = 1\n";
  for (const auto& id : ids) text += "[[vaults]]\nid = \"" + id + "\"\nname = \"" + id + "\"\npath = \"/v/" + id + "\"\n";
  const auto path = dir / "config.toml";
  std::ofstream(path) << text;
  return std::make_unique<AppState>(path, load_config_document(path).value(), text);
}

// A store naming `vault` (and a root of its own), left closed at `name` in the vault's folder; a
// live "sync.db" is made last, as each store is first written as the live one.
void make_store(KeysDevice& d, const std::string& id, std::uint8_t vault, const std::string& name) {
  ASSERT_TRUE(d.sync.write_identity(id, id_of(vault), Bytes(74, 1), IdentityRoot{id_of(0x40 + vault), Bytes{1}}));
  ASSERT_TRUE(d.sync.close_vault_connection(id));
  const auto folder = d.data_root / id;
  if (name != "sync.db") std::filesystem::rename(folder / "sync.db", folder / name);
}

// The folder's file names, with a closed store's seconds shown as "<secs>".
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("sync.db.closed-") && name.size() > 20 && name.substr(15) != "100" && name.substr(15) != "200") {
      name = "sync.db.closed-<secs>";
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ResolveStagedSyncStores, FoldersBeforeAndAfter) {
  struct Case {
    std::string name;
    std::string folder;                                      // the folder arranged
    std::vector<std::pair<std::string, std::uint8_t>> files;  // (file name, vault id its store names)
    std::optional<std::uint8_t> registered_vault;            // the registered vault's own store, when it has one
    std::vector<std::string> after;
    std::string problem;  // the folder's problem, empty for none
  };
  const std::vector<Case> cases{
      {"one staged store and no live one ends live", kLoose, {{"sync.db.staging-100", 1}}, std::nullopt, {"sync.db"}, ""},
      {"the same when a registered vault holds that vault id ends closed", kLoose, {{"sync.db.staging-100", 1}}, 1,
       {"sync.db.closed-<secs>"}, ""},
      {"two staged beside a live store, their identity not shared, are reported",
       kLoose,
       {{"sync.db.staging-100", 1}, {"sync.db.staging-200", 1}, {"sync.db", 1}},
       2,
       {"sync.db", "sync.db.staging-100", "sync.db.staging-200"},
       "2 sync stores staged for a fresh copy are left beside a live one"},
      {"the same when a registered vault shares it are both closed",
       kLoose,
       {{"sync.db.staging-100", 1}, {"sync.db.staging-200", 1}, {"sync.db", 1}},
       1,
       {"sync.db", "sync.db.closed-100", "sync.db.closed-200"},
       ""},
      {"a registered vault's folder is left alone", kRegistered, {{"sync.db.staging-100", 1}}, std::nullopt,
       {"sync.db.staging-100"}, ""},
      {"a name without a suffix is not a staged store", kLoose, {{"sync.db.staging", 1}}, std::nullopt,
       {"sync.db.staging"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    for (const auto& [file, vault] : c.files) make_store(d, c.folder, vault, file);
    if (c.registered_vault) make_store(d, kRegistered, *c.registered_vault, "sync.db");
    auto config = config_with(d.dir.path(), {kRegistered});
    auto survey = resolve_staged_sync_stores(d.sync, *d.store, *config);
    ASSERT_TRUE(survey) << survey.error().message();
    EXPECT_EQ(names_in(d.data_root / c.folder), c.after);
    if (c.problem.empty()) {
      EXPECT_TRUE(survey->problems.empty()) << survey->problems.front().error.message();
    } else {
      ASSERT_EQ(survey->problems.size(), 1u);
      EXPECT_EQ(survey->problems[0].local_vault_id, c.folder);
      EXPECT_NE(survey->problems[0].error.message().find(c.problem), std::string::npos)
          << survey->problems[0].error.message();
    }
    EXPECT_EQ(survey->registered, std::set<std::string>{kRegistered});
    const bool live = std::find(c.after.begin(), c.after.end(), "sync.db") != c.after.end();
    EXPECT_EQ(survey->identities.contains(c.folder), live);
  }
}

TEST(ResolveStagedSyncStores, AMissingStoreBaseSurveysOnlyTheRegisteredIds) {
  KeysDevice d;
  ASSERT_TRUE(set_vault_root(*d.store, VaultRootRow{kRegistered, id_of(0x10), Bytes{1}, id_of(0x30)}));
  ASSERT_TRUE(set_vault_root(*d.store, VaultRootRow{kLoose, id_of(0x11), Bytes{1}, id_of(0x31)}));
  SyncDb missing{d.dir.path() / "no-such-base", d.exhaustion, false};
  auto config = config_with(d.dir.path(), {kRegistered});
  auto survey = resolve_staged_sync_stores(missing, *d.store, *config);
  ASSERT_TRUE(survey) << survey.error().message();
  EXPECT_TRUE(survey->problems.empty());
  EXPECT_TRUE(survey->identities.empty());
  EXPECT_EQ(survey->roots, (std::vector<std::pair<std::string, RootId>>{{kRegistered, id_of(0x10)}}));
  EXPECT_FALSE(std::filesystem::exists(d.dir.path() / "no-such-base"));
}

TEST(StagedStoreRenames, OnlyAStagedNameClosesAndNoRenameReplaces) {
  KeysDevice d;
  make_store(d, kLoose, 1, "sync.db.staging");
  auto refused = close_staged_store(d.data_root / kLoose / "sync.db.staging");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io error: not a staged sync store");

  make_store(d, kLoose, 1, "sync.db.staging-100");
  make_store(d, kLoose, 2, "sync.db");
  auto replaced = reinstate_staged_store(d.sync, kLoose, d.data_root / kLoose / "sync.db.staging-100");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(names_in(d.data_root / kLoose), (std::vector<std::string>{"sync.db", "sync.db.staging", "sync.db.staging-100"}));
  EXPECT_EQ(d.sync.stored_vault_id(kLoose).value(), id_of(2));
}

TEST(StagedStoreRenames, AStoreSetAsideWhileOpenIsNotReopened) {
  KeysDevice d;
  ASSERT_TRUE(d.sync.write_identity(kLoose, id_of(1), Bytes(74, 1), IdentityRoot{id_of(0x10), Bytes{1}}));
  ASSERT_TRUE(d.sync.holds_connection(kLoose));
  auto aside = set_aside_live_store(d.sync, kLoose, "staging");
  ASSERT_TRUE(aside) << aside.error().message();
  ASSERT_TRUE(*aside);
  EXPECT_TRUE((*aside)->filename().string().starts_with("sync.db.staging-"));
  const std::string before = tovel::testing::slurp(**aside);

  // The next access opens a fresh store; the one set aside is not touched.
  EXPECT_EQ(d.sync.stored_vault_id(kLoose).value(), std::nullopt);
  ASSERT_TRUE(d.sync.write_identity(kLoose, id_of(2), Bytes(74, 1), IdentityRoot{id_of(0x11), Bytes{1}}));
  ASSERT_TRUE(d.sync.close_vault_connection(kLoose));
  EXPECT_EQ(tovel::testing::slurp(**aside), before);

  // With no live store there is nothing to set aside.
  ASSERT_TRUE(std::filesystem::remove(d.data_root / kLoose / "sync.db"));
  auto nothing = set_aside_live_store(d.sync, kLoose, "staging");
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace tovel::sync
