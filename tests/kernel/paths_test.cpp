/*
 * Checks how folders are derived from environment variables and how vault ids are turned into
 * paths or rejected. Environments are fixed tables, so the results do not depend on the machine,
 * except where a temporary folder is really created and inspected. Resolution goes from an
 * explicit override to an absolute XDG value, then to the home folder, and finally to a per-user
 * folder under TMPDIR. The vault tests then cover the two ways an id becomes known: a state folder
 * in the data root or an entry in the config.
 */
#include "kernel/fs/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-paths-test") {}
};

TEST(Paths, DefaultsFollowTheXdgFolders) {
  // Only the state folder is redirected, so logs and the session file move to /xs while config,
  // data, models and updates keep their defaults below HOME.
  const Env env = Env::fixed({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/xs"}});
  EXPECT_EQ(*config_file_path(config_dir(env).override_path, config_dir(env).base),
            fs::path("/home/u/.config/tovel/config.toml"));
  EXPECT_EQ(resolve_data_root(data_root_sources(env), env), fs::path("/home/u/.local/share/tovel/vaults"));
  EXPECT_EQ(resolve_logs_dir(env), fs::path("/xs/tovel/logs"));
  EXPECT_EQ(workspace_session_path(env), fs::path("/xs/tovel/session.json"));
  EXPECT_EQ(resolve_models_dir(env), fs::path("/home/u/.local/share/tovel/models"));
  EXPECT_EQ(resolve_updates_dir(env), fs::path("/home/u/.cache/tovel/updates"));
}

TEST(Paths, OverridesAreTakenExactly) {
  // Override values are used as they stand: the relative config path is not made absolute and gets
  // no file name added, and /s holds the logs directly instead of under tovel/logs. An XDG folder
  // does get the tovel part appended.
  const Env env = Env::fixed({{"HOME", "/home/u"},
                              {"XDG_CONFIG_HOME", "/xc"},
                              {"TOVEL_CONFIG", "some/where/settings.any"},
                              {"TOVEL_STATE", "/s"},
                              {"TOVEL_DATA", ""}});
  const auto cfg = config_dir(env);
  EXPECT_EQ(*config_file_path(cfg.override_path, cfg.base), fs::path("some/where/settings.any"));
  EXPECT_EQ(resolve_logs_dir(env), fs::path("/s"));
  EXPECT_EQ(workspace_session_path(env), fs::path("/s/session.json"));
  EXPECT_EQ(resolve_data_root(data_root_sources(env), env), fs::path("")) << "an empty override is the empty path";
  EXPECT_EQ(path_source(cfg.override_path.has_value(), cfg.base.has_value()), PathSource::Override);
}

TEST(Paths, RelativeOrEmptyXdgValuesAreIgnored) {
  // Both values must act as if the variable were unset; using the relative one would make the
  // location depend on the working directory.
  for (const char* value : {"relative/data", ""}) {
    const Env env = Env::fixed({{"HOME", "/home/u"}, {"XDG_DATA_HOME", value}, {"XDG_CONFIG_HOME", value}});
    EXPECT_EQ(resolve_data_root(data_root_sources(env), env), fs::path("/home/u/.local/share/tovel/vaults")) << value;
    EXPECT_EQ(*config_dir(env).base, fs::path("/home/u/.config")) << value;
  }
  const Env user_db = Env::fixed({{"HOME", ""}}, "/from/passwd");
  EXPECT_EQ(*home_dir(user_db), fs::path("/from/passwd")) << "an empty HOME falls back to the user database";
}

TEST(Paths, WithoutHomeFallBackToAPrivatePerUserTemporaryFolder) {
  TempDir tmp;
  // Neither HOME nor a user database entry is supplied, so there is no base folder. Config then
  // fails with an error, whereas data and logs still get a usable location.
  const Env env = Env::fixed({{"TMPDIR", tmp.path().native()}});
  const auto cfg = config_dir(env);
  auto file = config_file_path(cfg.override_path, cfg.base);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "config error: no config directory");
  EXPECT_EQ(path_source(false, cfg.base.has_value()), PathSource::Fallback);

  const fs::path mine = tmp.path() / ("tovel-" + std::to_string(::getuid()));
  EXPECT_EQ(resolve_data_root(data_root_sources(env), env), mine / "tovel" / "vaults");
  EXPECT_EQ(resolve_logs_dir(env), mine / "tovel" / "logs");
  struct stat st {};
  // lstat does not follow links, so S_ISDIR holds only for a real directory. The 07777 mask
  // includes the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Paths, PlantedPerUserTemporaryFolderIsNotUsed) {
  TempDir tmp;
  const Env env = Env::fixed({{"TMPDIR", tmp.path().native()}});
  const fs::path mine = tmp.path() / ("tovel-" + std::to_string(::getuid()));
  const fs::path decoy = tmp.path() / "decoy";
  fs::create_directory(decoy);
  // The expected name is already taken by a link to another folder. The chosen folder must be a
  // different one beside it, owned by this user, and the decoy must stay empty, which shows that
  // nothing was created through the link.
  fs::create_directory_symlink(decoy, mine);
  const fs::path chosen = private_temp_dir(env);
  EXPECT_NE(chosen, mine) << "a link in its place is never followed";
  EXPECT_EQ(chosen.parent_path(), tmp.path());
  // Callers resolve paths separately, so a new folder on each call would scatter their files.
  EXPECT_EQ(private_temp_dir(env), chosen) << "the replacement is stable within the process";
  struct stat st {};
  ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(fs::is_empty(decoy));

  if (::getuid() == 0) {
    // Only root can plant a folder owned by someone else.
    TempDir tmp2;
    const Env env2 = Env::fixed({{"TMPDIR", tmp2.path().native()}});
    // The name ends in the user id, which is 0 in this branch.
    const fs::path theirs = tmp2.path() / "tovel-0";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_NE(private_temp_dir(env2), theirs);
  }
}

TEST(VaultStateDir, RefusesIdsThatCouldLeaveTheDataRoot) {
  const fs::path root = "/data/root";
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the view would stop
  // there and become the valid id \"a\".
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    auto r = vault_state_dir(root, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "vault error: unknown vault: " + std::string(id));
  }
  // Only the exact names . and .. are special, so three dots or a leading dot pass. A backslash is
  // an ordinary file name byte on POSIX and does not separate folders.
  for (std::string_view id : {"...", ".x", "a\\b", "0123456789abcdef"}) {
    auto r = vault_state_dir(root, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(*r, root / std::string(id));
  }
}

// The form is exactly 16 lowercase hex digits. The rejected samples each break one part of it:
// upper case, 15 characters, 17 characters, and a g.
TEST(VaultStateDir, VaultIdForm) {
  EXPECT_TRUE(is_vault_id_form("0123456789abcdef"));
  EXPECT_FALSE(is_vault_id_form("0123456789ABCDEF"));
  EXPECT_FALSE(is_vault_id_form("0123456789abcde"));
  EXPECT_FALSE(is_vault_id_form("0123456789abcdefa"));
  EXPECT_FALSE(is_vault_id_form("0123456789abcdeg"));
}

TEST(KnownVault, FolderOrRegistryMakesAVaultKnown) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string listed = "1111111111111111";
  const std::string foldered = "2222222222222222";
  fs::create_directories(data / foldered);
  // A folder whose name does not have the id form. Together with the plain file below, it shows
  // that a state folder counts only if the name has the right form and the entry is a directory.
  fs::create_directories(data / "backup-copy");
  {
    std::ofstream(data / "3333333333333333") << "a file, not a folder";
  }
  // Two entries share one id, so the lookup has to settle on one of them.
  auto doc = toml::Document::parse(
      "version = 1\n[[vaults]]\nid = \"1111111111111111\"\nname = \"A\"\npath = \"/a\"\n"
      "[[vaults]]\nid = \"1111111111111111\"\nname = \"B\"\npath = \"/b\"\n");
  ASSERT_TRUE(doc);
  AppState state(dir.path() / "config.toml", *doc, std::nullopt);

  EXPECT_TRUE(ensure_known_vault(state, data, listed));
  EXPECT_TRUE(ensure_known_vault(state, data, foldered)) << "a state folder alone is enough";
  for (const std::string id : {"backup-copy", "3333333333333333", "4444444444444444", ".."}) {
    auto r = ensure_known_vault(state, data, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "vault error: unknown vault: " + id);
  }
  auto found = find_registered_vault(state, listed);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::path("/a")) << "the first entry in file order";
  // Known is wider than registered: a state folder satisfies ensure_known_vault but gives no path
  // to look up.
  EXPECT_FALSE(find_registered_vault(state, foldered));
  // Ids are compared exactly; a trailing space is not trimmed.
  EXPECT_FALSE(find_registered_vault(state, "1111111111111111 "));
}

}  // namespace
}  // namespace tovel
