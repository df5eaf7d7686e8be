// Where a recovered vault goes: the proposed folder name, the one destination a recovery takes,
// the folder checks, and which closed stores a fresh copy sets aside.
#include "features/sync/recovery/destination.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../keys/keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Sets up a config with one registered vault, Taken, whose id is derived from `parent / "Taken"`.
// The folder itself is never created, so a clash on that name can come from the config alone.
// `home` is declared first because `parent` and the config path hang off it.
struct Place : KeysDevice {
  testing::TempDir home{"tovel-recovery-dest"};
  std::filesystem::path parent = home.path() / "Tovel";
  std::unique_ptr<AppState> config;
  Place() {
    std::filesystem::create_directories(parent);
    const auto path = home.path() / "config.toml";
    const std::string text = "version = 1\n[[vaults]]\nid = \"" + vaults::vault_id_for_path(parent / "Taken").value() +
                             "\"\nname = \"Taken\"\npath = \"" + (parent / "Taken").string() + "\"\n";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
  }
};

TEST(ProposeRecoveryName, ProposedOrDerivedThenTheFirstFreeOne) {
  struct Case {
    std::string name;
    std::string proposed;
    std::function<void(Place&)> arrange;
    std::string expected;  // "{hex8}" is the vault id's first 8 hex digits
  };
  const VaultId vault = id_of(0xab);
  // An unusable proposal falls back to the vault's own id: `a/b` is not cut down to `b`. A usable
  // one is trimmed, then given a number if it is taken, so Notes becomes `Notes 2`.
  const std::vector<Case> cases{
      {"a folder name", "Notes", [](Place&) {}, "Notes"},
      {"trimmed", "  Notes ", [](Place&) {}, "Notes"},
      {"empty", "", [](Place&) {}, "Vault {hex8}"},
      {"more than one folder", "a/b", [](Place&) {}, "Vault {hex8}"},
      {"a folder that exists", "Notes", [](Place& p) { std::filesystem::create_directories(p.parent / "Notes"); },
       "Notes 2"},
      {"a registered vault's folder", "Taken", [](Place&) {}, "Taken 2"},
      {"a folder whose id a local store holds", "Notes",
       [](Place& p) {
         // No folder and no config entry is made here: the store filed under the id of `parent /
         // "Notes"` is what makes the name taken. Reusing that path would give the new vault an id
         // whose store already holds another vault, 1 rather than 0xab.
         const std::string id = vaults::vault_id_for_path(p.parent / "Notes").value();
         ASSERT_TRUE(p.sync.write_identity(id, id_of(1), Bytes(74, 1), IdentityRoot{id_of(2), Bytes{1}}));
       },
       "Notes 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    c.arrange(p);
    auto out = propose_recovery_name(vault, c.proposed, p.parent, p.sync, *p.config);
    ASSERT_TRUE(out) << out.error().message();
    std::string expected = c.expected;
    if (auto at = expected.find("{hex8}"); at != std::string::npos) expected.replace(at, 6, hex(vault).substr(0, 8));
    EXPECT_EQ(*out, expected);
  }
}

TEST(RecoveryDestination, ExactlyOneOfFolderOrName) {
  const std::filesystem::path parent = "/home/u/Tovel";
  const std::string both = "sync error: recovery requires exactly one of a destination folder or a name";
  EXPECT_EQ(recovery_destination("/x", "y", parent).error().message(), both);
  EXPECT_EQ(recovery_destination(std::nullopt, std::nullopt, parent).error().message(), both);
  auto folder = recovery_destination("/srv/notes", std::nullopt, parent);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path, "/srv/notes");
  EXPECT_FALSE(folder->name);
  // Blanks around the name go before it is joined to `parent`, and the trimmed name is kept with
  // the path. For a chosen folder the name stays unset, which later decides how a clash is
  // reported.
  auto named = recovery_destination(std::nullopt, " Work ", parent);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->path, parent / "Work");
  EXPECT_EQ(named->name, "Work");
}

TEST(CheckDestinationFolder, EmptyOrAbsentOnly) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> arrange;
    // Whether the destination came from a name. The same folder with files is refused as
    // VaultNameTaken when it did, and as DestinationNotEmpty when the folder was given directly.
    bool named;
    std::optional<AppError::Variant> refusal;
  };
  const auto with_file = [](const std::filesystem::path& at) {
    std::filesystem::create_directories(at);
    std::ofstream(at / "note.md") << "x";
  };
  const std::vector<Case> cases{
      {"absent", [](const std::filesystem::path&) {}, false, std::nullopt},
      {"empty", [](const std::filesystem::path& at) { std::filesystem::create_directories(at); }, true, std::nullopt},
      {"a folder with files", with_file, false, AppError::Variant::DestinationNotEmpty},
      {"a named folder with files", with_file, true, AppError::Variant::VaultNameTaken},
      {"a file", [](const std::filesystem::path& at) { std::ofstream(at) << "x"; }, false,
       AppError::Variant::DestinationIsFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    const auto at = p.parent / "Dest";
    c.arrange(at);
    const vaults::VaultDestination destination{at, c.named ? std::optional<std::string>("Dest") : std::nullopt};
    auto out = check_destination_folder(destination, *p.config, {});
    if (!c.refusal) {
      EXPECT_TRUE(out) << out.error().message();
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().is(*c.refusal)) << out.error().message();
      EXPECT_NE(out.error().message().find("Dest"), std::string::npos) << out.error().message();
    }
  }
}

TEST(StoresToStage, UnregisteredHoldersByVaultOrRootSortedOnce) {
  StoreBaseSurvey survey;
  // Trace for vault 1: c, a and r hold it, and r drops out as registered, leaving a and c in
  // sorted order. With root 5 added, b joins though its own identity is vault 9, q drops out as
  // registered, and a matches both ways but is listed once. z matches neither.
  survey.identities = {{"c", id_of(1)}, {"a", id_of(1)}, {"r", id_of(1)}, {"b", id_of(9)}, {"z", id_of(7)}};
  survey.roots = {{"b", id_of(5)}, {"a", id_of(5)}, {"q", id_of(5)}, {"z", id_of(6)}};
  survey.registered = {"r", "q"};
  VaultIndexEntry entry;
  entry.vault = id_of(1);
  EXPECT_EQ(stores_to_stage(survey, entry), (std::vector<std::string>{"a", "c"}));
  // The entry had no root until now, so the first call could match by vault id alone and the root
  // rows counted for nothing.
  entry.root = id_of(5);
  EXPECT_EQ(stores_to_stage(survey, entry), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tovel::sync
