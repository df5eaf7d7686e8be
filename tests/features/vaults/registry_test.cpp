/*
 * Checks how a folder becomes a registered vault: its path is made canonical, hashed into an id
 * and written as an entry to the TOML config file, while closed records for that id are dropped.
 * Where an edit must keep the user's text, the tests compare the bytes of the file before and
 * after. The fixture has already registered one vault, so a test that needs known contents
 * replaces the file through write_config, which also reloads the state. Further tests cover vault
 * names, the numbering of free folder names, folder states and the default location.
 */
#include <sys/stat.h>

#include <fmt/core.h>

#include "features/vaults/registry.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"

namespace tovel::testing {
namespace {

namespace fs = std::filesystem;
using vaults::HeldVaultIds;

class RegistryTest : public VaultTest {
 protected:
  fs::path config_path() const { return h.environment().at("TOVEL_CONFIG"); }
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the reload reads it. Without the reload the state would still hold the previous
  // config. A failed ASSERT leaves just this helper, and the calling test carries on.
  void write_config(std::string_view text) {
    std::ofstream(config_path(), std::ios::binary) << text;
    auto reloaded = state().reload_from_disk();
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }
};

TEST_F(RegistryTest, IdHashesTheRawBytesOfTheCanonicalPath) {
  auto id = vaults::vault_id_for_path(root);
  ASSERT_TRUE(id);
  // The id is the 64-bit hash as 16 lower-case hex digits, padded with zeros: a hash of 0x1a2b
  // would give "0000000000001a2b".
  EXPECT_EQ(*id, fmt::format("{:016x}", fnv1a64(root.native())));
  // The local variable hides the member, so this-> is needed to compare with the id the fixture
  // got when it registered the folder.
  EXPECT_EQ(*id, this->id);
  // Another spelling of the same folder: a trailing "/", "..", a symbolic link.
  fs::create_symlink(root, h.root() / "link");
  for (const fs::path& spelling :
       {fs::path(root.native() + "/"), root / "sub" / "..", h.root() / "link"}) {
    // The folder must exist before the call, because ".." after a missing folder cannot be
    // resolved.
    fs::create_directories(root / "sub");
    auto other = vaults::vault_id_for_path(spelling);
    ASSERT_TRUE(other) << spelling;
    EXPECT_EQ(*other, *id) << spelling;
  }
  // Two names that differ only in invalid UTF-8 bytes are two vaults.
  const fs::path a = h.root() / std::string("caf\xe9");
  const fs::path b = h.root() / std::string("caf\xe8");
  fs::create_directories(a);
  fs::create_directories(b);
  // A conversion to text that replaces bad bytes would make both names equal and give two folders
  // one id.
  EXPECT_NE(*vaults::vault_id_for_path(a), *vaults::vault_id_for_path(b));
}

TEST_F(RegistryTest, CanonicalPathOfMissingFoldersKeepsTheMissingNames) {
  auto p = vaults::canonical_vault_path(h.root() / "link-free" / ".." / "vault" / "new" / "deeper");
  ASSERT_FALSE(p);  // ".." after a missing folder cannot be resolved
  // The part that exists is resolved and the missing names are added to it unchanged, so a folder
  // can have an id before it is created.
  p = vaults::canonical_vault_path(root / "new" / "deeper");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, root / "new" / "deeper");
  // A relative name with no existing part leaves nothing to resolve against, so the result is an
  // error and not a guess based on the working directory.
  auto relative = vaults::canonical_vault_path("no-such-name-here-xyz");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "invalid path: cannot resolve: no-such-name-here-xyz");
}

TEST_F(RegistryTest, RegisteringThroughALinkWritesNothing) {
  const std::string before = read_all(config_path());
  fs::create_symlink(root, h.root() / "alias");
  auto again = vaults::register_vault_folder(state(), h.root() / "alias", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  // The link resolves to the folder that is already registered, so its entry is returned and the
  // file keeps its exact bytes.
  EXPECT_EQ(read_all(config_path()), before);
  // A missing folder and a plain file fail in different ways: the first is an invalid path, the
  // second a vault error.
  auto missing = vaults::register_vault_folder(state(), h.root() / "absent", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid path: not found: " + (h.root() / "absent").string());
  write_file(h.root() / "plain", "x");
  auto file = vaults::register_vault_folder(state(), h.root() / "plain", std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "vault error: not a directory: " + (h.root() / "plain").string());
}

TEST_F(RegistryTest, ValidateVaultName) {
  const fs::path parent = "/p";
  // An empty joined means that the name must be refused. "Notes/" and "Notes/." pass and keep
  // their endings in the joined path. "/abs" has to be refused because joining an absolute path
  // with std::filesystem discards the parent: "/p" and "/abs" would give "/abs".
  struct Case {
    std::string_view name;
    std::optional<std::string> joined;
  } cases[] = {
      {"  Notes  ", "/p/Notes"}, {"Notes/", "/p/Notes/"}, {"Notes/.", "/p/Notes/."}, {"", std::nullopt},
      {"   ", std::nullopt},     {".", std::nullopt},     {"..", std::nullopt},      {"a/b", std::nullopt},
      {"/abs", std::nullopt},    {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = vaults::validate_vault_name(parent, c.name);
    if (c.joined) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->string(), *c.joined) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "invalid path: vault name must be a single folder name");
    }
  }
}

TEST_F(RegistryTest, FreeFolderNameSkipsWhatExistsAndWhatIsClaimed) {
  const fs::path parent = h.root() / "parent";
  fs::create_directories(parent / "Notes");
  fs::create_directories(parent / "Notes 2");
  auto name = vaults::find_free_vault_folder_name(parent, "Notes", {}, {});
  ASSERT_TRUE(name);
  // The plain name comes first and numbering starts at 2. Both "Notes" and "Notes 2" exist, so 3
  // is the first free number.
  EXPECT_EQ(*name, "Notes 3");

  // "Notes 3" is registered (its folder was deleted) and "Notes 4" is held: "Notes 5".
  const std::string id3 = *vaults::vault_id_for_path(parent / "Notes 3");
  const std::string id4 = *vaults::vault_id_for_path(parent / "Notes 4");
  // The registered vault has the path "x", which does not lead to "Notes 3", so comparing paths
  // could not explain the skip. The held id rules out "Notes 4" in the same way, with no folder on
  // disk.
  auto skipped = vaults::find_free_vault_folder_name(parent, "Notes", {Vault{id3, "Notes 3", "x"}}, {id4});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, "Notes 5");

  HeldVaultIds all;
  // Holds the ids of "Notes" and of "Notes 2" to "Notes 1000", which is as far as the search goes.
  // A higher limit in the search needs a higher bound here.
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? "Notes" : "Notes " + std::to_string(n);
    all.insert(*vaults::vault_id_for_path(parent / candidate));
  }
  auto none = vaults::find_free_vault_folder_name(parent, "Notes", {}, all);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vault error: no free vault name near Notes");

  // "Notes 3" is free again, since the earlier claims were arguments of single calls and never
  // entered the state. Without a name, as on the next line, no other folder is chosen.
  EXPECT_EQ(vaults::choose_new_vault_folder({parent / "Notes", std::string("Notes")}, state(), {}), "Notes 3");
  EXPECT_EQ(vaults::choose_new_vault_folder({parent / "Notes", std::nullopt}, state(), {}), std::nullopt);
}

TEST_F(RegistryTest, RegisterForgetReregisterKeepsTheRestOfTheFile) {
  const std::string original =
      "# my settings\n"
      "version = 1\n"
      "\n"
      "[appearance] # look\n"
      "color_scheme = \"dark\"  # night\n";
  // Replaces the fixture's registration as well, so the folder registered below is the sole entry,
  // at index 0, and that is the one the closing step removes.
  write_config(original);
  const fs::path folder = h.root() / "Second";
  fs::create_directories(folder);
  auto vault = vaults::register_vault_folder(state(), folder, std::nullopt);
  ASSERT_TRUE(vault);
  const std::string entry =
      fmt::format("\n[[vaults]]\nid = \"{}\"\nname = \"Second\"\npath = \"{}\"\n", vault->id, vault->path);
  // The new entry is added at the end after a blank line, and the original text before it is
  // unchanged, comments included. With no name given, the folder's own name, "Second", is used.
  const std::string registered = read_all(config_path());
  EXPECT_EQ(registered, original + entry);

  // Closing (as the close command records it): the entry goes, the closed records come.
  auto closed = state().write_config([&](toml::Document& doc) -> Result<void> {
    (void)doc.remove({"vaults", 0});
    (void)doc.append({"closed_vaults"}, toml::Value(toml::Value::Table{{"id", toml::Value(vault->id)},
                                                                       {"path", toml::Value(vault->path)}}));
    (void)doc.append({"closed_vault_ids"}, toml::Value(vault->id));
    return {};
  });
  ASSERT_TRUE(closed);
  // The edits above discard their results, so this comparison is what shows that closing really
  // changed the file.
  ASSERT_NE(read_all(config_path()), registered);

  auto again = vaults::register_vault_folder(state(), folder, std::nullopt);
  ASSERT_TRUE(again);
  const std::string after = read_all(config_path());
  // Every byte of the original stays; the closed records are gone; one entry is back.
  EXPECT_TRUE(after.starts_with("# my settings\nversion = 1\n")) << after;
  // The text is checked in pieces, so something may stand between the version line and this table
  // without failing the test.
  EXPECT_NE(after.find("[appearance] # look\ncolor_scheme = \"dark\"  # night\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("[[closed_vaults]]"), std::string::npos) << after;
  EXPECT_TRUE(after.ends_with(entry)) << after;
  auto ids = vaults::read_closed_vault_ids(state());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // Registering again puts the entry back once and does not add a second one.
  EXPECT_EQ(state().registered_vaults()->size(), 1u);
}

TEST_F(RegistryTest, MalformedRegistryKeysRefuseTheEditAndKeepTheFile) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"version = 1\n[vaults]\nid = \"x\"\n", "config error: `vaults` is not an array of tables"},
      {"version = 1\nclosed_vault_ids = \"x\"\n", "config error: `closed_vault_ids` is not an array"},
      {"version = 1\nclosed_vaults = 3\n", "config error: `closed_vaults` is not an array of tables"},
  };
  const fs::path folder = h.root() / "Third";
  fs::create_directories(folder);
  for (const auto& c : cases) {
    // The reload inside write_config succeeds for these texts, so a key of the wrong shape does
    // not stop the config from loading. It is refused when a registration has to edit it.
    write_config(c.text);
    auto record = vaults::vault_record_for_folder(folder, std::nullopt);
    auto r = vaults::commit_vault_registration(state(), *record);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    // The refusal must come before anything is written, or the user would lose text that could
    // still be repaired by hand.
    EXPECT_EQ(read_all(config_path()), c.text);
  }
}

TEST_F(RegistryTest, ClosedRecordsOfTheIdAreForgotten) {
  auto doc = toml::Document::parse(
      "closed_vault_ids = [\"a\", \"b\", \"a\"]\n"
      "[[closed_vaults]]\nid = \"a\"\npath = \"/x\"\n"
      "[[closed_vaults]]\npath = \"/no-id\"\n"
      "[[closed_vaults]]\nid = \"b\"\npath = \"/y\"\n"
      "[[closed_vaults]]\nid = \"a\"\npath = \"/z\"\n");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(vaults::forget_closed_vault_records(*doc, "a"));
  // One matching id leaves this list, the first: ["a", "b", "a"] becomes ["b", "a"].
  EXPECT_EQ(doc->get({"closed_vault_ids"}), toml::Value(toml::Value::Array{toml::Value("b"), toml::Value("a")}));
  auto tables = vaults::closed_vaults_as_array(*doc);
  ASSERT_TRUE(tables);
  // Both tables with the id "a" go, which leaves two of four. The table without an id matches
  // nothing and is kept, and the order stays the same.
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ(*(*tables)[0].find("path"), toml::Value("/no-id"));
  EXPECT_EQ(*(*tables)[1].find("id"), toml::Value("b"));
}

TEST_F(RegistryTest, FolderStateAndDisplayName) {
  const fs::path base = h.root() / "states";
  fs::create_directories(base / "empty");
  fs::create_directories(base / "hidden-only");
  write_file(base / "hidden-only" / ".keep", "");
  write_file(base / "file", "x");
  EXPECT_EQ(vaults::folder_is_empty_or_absent(base / "missing"), vaults::FolderState::Absent);
  EXPECT_EQ(vaults::folder_is_empty_or_absent(base / "empty"), vaults::FolderState::Empty);
  // A hidden file counts as content, so such a folder is not reported as empty.
  EXPECT_EQ(vaults::folder_is_empty_or_absent(base / "hidden-only"), vaults::FolderState::HasEntries);
  EXPECT_EQ(vaults::folder_is_empty_or_absent(base / "file"), vaults::FolderState::NotAFolder);
  // The root path has no last name to show, so a general phrase takes its place.
  EXPECT_EQ(vaults::folder_display_name("/"), "the folder you picked");
  EXPECT_EQ(vaults::folder_display_name("/a/Notes"), "Notes");
}

TEST_F(RegistryTest, DefaultLocationPrefersTheDocumentsFolder) {
  const fs::path home = h.root() / "h";
  const fs::path config = h.root() / "cfg";
  // A fixed environment keeps the HOME and the desktop settings of the machine running the tests
  // out of the result.
  auto env = Env::fixed({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(*vaults::default_vault_location(env), home / "Tovel");
  write_file(config / "user-dirs.dirs", "# generated\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  // "$HOME" inside the file is replaced with the HOME of the given environment, so "$HOME/Docs"
  // becomes the folder "h/Docs" under the harness root, with "Tovel" added.
  EXPECT_EQ(*vaults::default_vault_location(env), home / "Docs" / "Tovel");
  // Without variables there is no folder to start from, and the answer is an error.
  auto nowhere = vaults::default_vault_location(Env::fixed({}, std::nullopt));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "vault error: no default vault location on this platform");
}

}  // namespace
}  // namespace tovel::testing
