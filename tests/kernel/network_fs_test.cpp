/*
 * Exercises dismissing network and read-storm warnings, from a config file on disk through
 * AppState and back to disk. The fixture writes TOML, loads it, and lets a test compare both the
 * answers in memory and the raw bytes of the file afterwards. The two warnings keep separate lists
 * of root paths under one section, so a broken or changed list must not affect the other. Later
 * tests reach the same functions through the command table and through the vault listing, where a
 * dismissal switches off the network flag.
 */
#include "kernel/warnings/network_fs.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/warnings/warnings.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_ / "config.toml";
    data_root_ = dir_ / "data";
  }

  // Writes the text and loads it as the config. The stream is a temporary in its own block, so the
  // bytes are flushed and closed before load_config reads them. TOVEL_CONFIG names the file
  // directly and HOME points nowhere, which keeps the developer's own settings out of the test.
  std::shared_ptr<AppState> state_with(const std::string& text) {
    { std::ofstream(config_, std::ios::binary) << text; }
    auto state = load_config(Env::fixed({{"TOVEL_CONFIG", config_.native()}, {"HOME", "/nonexistent"}}));
    EXPECT_TRUE(state.has_value());
    return state ? *state : nullptr;
  }
  // Returns the raw bytes from disk, so comparisons also cover comments, spacing and line ends
  // that a parsed document might hide.
  std::string file() const {
    std::ifstream in(config_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  testing::TempDir temp_{"tovel-warn"};
  // Initialised from temp_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path dir_ = temp_.path();
  fs::path config_;
  fs::path data_root_;
};

TEST_F(WarningsTest, PlainStringListFailsAndLeavesTheFileByteIdentical) {
  const std::string text =
      "version = 1\n[warnings]\ndismissed_network_roots = \"/srv\"  # oops\ndismissed_read_storm_roots = [\"/r\"]\n";
  auto state = state_with(text);
  auto result = dismiss_network_warning_at(std::nullopt, *state, data_root_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(AppError::Variant::Config));
  EXPECT_EQ(result.error().message(), "config error: [warnings].dismissed_network_roots is not a list");
  EXPECT_EQ(file(), text);
  // The document in memory must be unchanged too, otherwise the next successful write would carry
  // the failed edit to disk.
  EXPECT_EQ(state->lock_config().value()->render(), text);
  // The malformed list reads as "not dismissed" and does not disturb the other list.
  EXPECT_FALSE(network_warning_dismissed(*state, "/srv"));
  EXPECT_TRUE(read_storm_warning_dismissed(*state, "/r"));

  // The other list can still be extended while its neighbour is malformed, so the shape check
  // concerns just the list being edited.
  auto storm = dismiss_read_storm_warning("/q", *state);
  ASSERT_TRUE(storm.has_value()) << storm.error().message();
  EXPECT_TRUE(read_storm_warning_dismissed(*state, "/q"));
}

TEST_F(WarningsTest, ReadStormListOfTheWrongShapeFailsWithItsOwnText) {
  const std::string text = "[warnings]\ndismissed_read_storm_roots = 3\ndismissed_network_roots = [\"/n\"]\n";
  auto state = state_with(text);
  auto result = dismiss_read_storm_warning("/x", *state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "config error: [warnings].dismissed_read_storm_roots is not a list");
  EXPECT_EQ(file(), text);
  EXPECT_TRUE(network_warning_dismissed(*state, "/n"));
}

TEST_F(WarningsTest, WarningsThatIsNotATableFailsWithoutTouchingTheFile) {
  // Two ways for the name to be taken by something else: a plain integer and an array of tables.
  // Neither can hold the list, and neither may be replaced by a new section.
  for (const std::string text : {"warnings = 1\n", "[[warnings]]\na = 1\n"}) {
    auto state = state_with(text);
    auto result = dismiss_network_warning_at(std::nullopt, *state, data_root_);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_TRUE(result.error().is(AppError::Variant::Config));
    EXPECT_EQ(file(), text);
    EXPECT_FALSE(network_warning_dismissed(*state, data_root_));
  }
}

TEST_F(WarningsTest, FirstDismissalCreatesTheSectionAndKeepsTheRestOfTheFile) {
  const std::string text = "# my settings\nversion = 1\n\n[sync]\nrelay_url = \"https://relay.example\" # keep\n";
  auto state = state_with(text);
  ASSERT_TRUE(dismiss_network_warning_at(std::nullopt, *state, data_root_).has_value());
  const std::string after = file();
  // The old text has to be an exact prefix of the new one, which proves that the section was
  // appended and that the comments and the unusual spacing survived.
  EXPECT_TRUE(after.starts_with(text)) << after;
  EXPECT_THAT(after, HasSubstr("[warnings]\ndismissed_network_roots = [\"" + data_root_.string() + "\"]"));
  EXPECT_EQ(read_dismissed_roots(*state, kDismissedNetworkRoots).value(), std::vector<std::string>{data_root_});
  EXPECT_TRUE(network_warning_dismissed(*state, data_root_));
  // Exact text: a trailing separator is another root.
  EXPECT_FALSE(network_warning_dismissed(*state, data_root_.string() + "/"));
  // The same path in the network list does not silence the read-storm warning.
  EXPECT_FALSE(read_storm_warning_dismissed(*state, data_root_));

  // Survives a restart: a fresh load of the file.
  auto reloaded = load_config(Env::fixed({{"TOVEL_CONFIG", config_.native()}, {"HOME", "/nonexistent"}}));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE(network_warning_dismissed(**reloaded, data_root_));
}

TEST_F(WarningsTest, AnOverlongRootIsRefusedAndNotStored) {
  auto state = state_with("[warnings]\ndismissed_read_storm_roots = [\"/a\"]\n");
  // The slash plus kLongestDismissedRoot letters is one byte over the limit. A root of exactly the
  // limit is accepted below, and the final list shows that the refused one left nothing behind.
  auto refused = dismiss_read_storm_warning("/" + std::string(kLongestDismissedRoot, 'x'), *state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid path: the root to dismiss is longer than 4096 bytes");
  ASSERT_TRUE(dismiss_read_storm_warning(std::string(kLongestDismissedRoot, '/'), *state));
  EXPECT_EQ(read_dismissed_roots(*state, kDismissedReadStormRoots).value(),
            (std::vector<std::string>{"/a", std::string(kLongestDismissedRoot, '/')}));
}

TEST_F(WarningsTest, DismissingTwiceWritesOnceAndListsOnce) {
  auto state = state_with("[warnings]\ndismissed_read_storm_roots = [\"/a\"]\n");
  int writes = 0;
  // Counts the writes but still performs them, so the file stays in step with the document. Of the
  // three calls only the first adds something: the second repeats it and \"/a\" was already in the
  // loaded file, hence one write and the order /a, /b.
  state->set_writer_for_tests([&](const fs::path& path, std::string_view bytes) -> Result<void> {
    ++writes;
    std::ofstream(path, std::ios::binary) << bytes;
    return {};
  });
  ASSERT_TRUE(dismiss_read_storm_warning("/b", *state).has_value());
  ASSERT_TRUE(dismiss_read_storm_warning("/b", *state).has_value());
  ASSERT_TRUE(dismiss_read_storm_warning("/a", *state).has_value());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(read_dismissed_roots(*state, kDismissedReadStormRoots).value(), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(WarningsTest, FailedWriteLeavesTheDocumentAsItWas) {
  const std::string text = "version = 1\n";
  auto state = state_with(text);
  // Simulates a full disk. The new root must not remain in memory after the failure, or the
  // warning would stay hidden until a restart and then return.
  state->set_writer_for_tests([](const fs::path&, std::string_view) -> Result<void> {
    return std::unexpected(AppError::io(IoError::from_errno(ENOSPC)));
  });
  auto result = dismiss_read_storm_warning("/b", *state);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(AppError::Variant::Io));
  EXPECT_FALSE(read_storm_warning_dismissed(*state, "/b"));
  EXPECT_EQ(file(), text);
}

TEST_F(WarningsTest, VaultIdDismissesItsFolderAndUnknownIdsFail) {
  auto state = state_with("[[vaults]]\nid = \"0123456789abcdef\"\nname = \"Notes\"\npath = \"/mnt/nas/notes\"\n");
  // An id is translated to the folder registered for it, and that path is what gets stored. The
  // data root passed alongside is used when no id is given, so here it must remain undismissed.
  ASSERT_TRUE(dismiss_network_warning_at(std::string("0123456789abcdef"), *state, data_root_).has_value());
  EXPECT_TRUE(network_warning_dismissed(*state, "/mnt/nas/notes"));
  EXPECT_FALSE(network_warning_dismissed(*state, data_root_));

  auto unknown = dismiss_network_warning_at(std::string("ffffffffffffffff"), *state, data_root_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: ffffffffffffffff");
}

TEST_F(WarningsTest, InvalidUtf8RootsAreStoredLossilyAndStillRecognised) {
  auto state = state_with("");
  // A lone 0xE9 byte is not valid UTF-8, so the stored text holds the replacement character EF BF
  // BD in its place. The lookup has to convert the path in the same way before comparing, or the
  // dismissal would not match its own root.
  const fs::path odd = dir_ / std::string("caf\xe9");
  ASSERT_TRUE(dismiss_network_warning_at(std::nullopt, *state, odd).has_value());
  EXPECT_THAT(file(), HasSubstr("caf\xef\xbf\xbd"));
  EXPECT_TRUE(network_warning_dismissed(*state, odd));
}

TEST_F(WarningsTest, CommandsRunThroughTheTable) {
  auto state = state_with("");
  CommandTable table;
  register_warning_commands(table);
  AppHandle app("0.0.0", nullptr);
  app.states().manage(state);
  // Runs a command as the dispatcher would and returns its success flag and value. The reply
  // handler writes to a local by reference, so the runner must answer before it returns; otherwise
  // value() throws.
  auto call = [&](std::string_view name, Json args) {
    std::optional<std::pair<bool, Json>> answer;
    Invocation inv{std::string(name), std::move(args), &app, nullptr, nullptr,
                   ReplyHandle([&](bool ok, Json value) { answer.emplace(ok, std::move(value)); })};
    const auto* row = table.find(name);
    EXPECT_NE(row, nullptr);
    row->runner(inv, row->params);
    return answer.value();
  };
  auto ok = call("dismiss_read_storm_warning", Json{{"root", "/v"}});
  EXPECT_TRUE(ok.first);
  // Success carries no payload, just a JSON null.
  EXPECT_TRUE(ok.second.is_null());
  EXPECT_TRUE(read_storm_warning_dismissed(*state, "/v"));

  auto missing = call("dismiss_read_storm_warning", Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second.get<std::string>(), HasSubstr("invalid args `root` for command `dismiss_read_storm_warning`"));

  // The argument key is the camel-case vaultId. An id of the wrong form is reported as an unknown
  // vault, as a well-formed but unregistered one is.
  auto unknown = call("dismiss_network_warning", Json{{"vaultId", "nope"}});
  EXPECT_FALSE(unknown.first);
  EXPECT_THAT(unknown.second.dump(), HasSubstr("unknown vault: nope"));
}

TEST_F(WarningsTest, ListingEntryFlagsListedFilesystemsUntilDismissed) {
  fs::create_directories(dir_ / "vault");
  auto state = state_with("");
  const Vault vault{"0123456789abcdef", "Notes", (dir_ / "vault").string()};
  std::vector<fs::path> probed;
  VaultListingProbes probes;
  // Reports a plain temporary folder as exFAT and records what was asked, so the test needs no
  // such disk. The recorded list shows one question, about the vault's own folder and not about
  // the data root.
  probes.filesystem_kind = [&](const fs::path& p) -> std::optional<std::string_view> {
    probed.push_back(p);
    return "exFAT";
  };
  probes.presence_unavailable = [](const Vault&, const fs::path&) { return true; };
  const auto entry = vault_network_warning(vault, data_root_, *state, probes);
  EXPECT_EQ(entry, (VaultListingEntry{vault.id, vault.name, vault.path, vault.path, true, true, true}));
  EXPECT_EQ(probed, std::vector<fs::path>{vault.path});

  // With no id given, the third argument is the root to dismiss, so passing the vault's path
  // dismisses that folder. The probe still says exFAT, so only the dismissal can clear the flag.
  ASSERT_TRUE(dismiss_network_warning_at(std::nullopt, *state, vault.path).has_value());
  EXPECT_FALSE(vault_network_warning(vault, data_root_, *state, probes).root_on_network);
}

TEST_F(WarningsTest, ListingEntryForAMissingFolderOnALocalDisk) {
  auto state = state_with("");
  const Vault vault{"0123456789abcdef", "Gone", (dir_ / "gone").string()};
  // No probes are passed, so the real filesystem is asked; the result relies on the temporary
  // folder being on a local disk. A folder that is simply gone is reported as not existing, which
  // is distinct from unavailable.
  const auto entry = vault_network_warning(vault, data_root_, *state);
  EXPECT_FALSE(entry.exists);
  EXPECT_FALSE(entry.unavailable);
  EXPECT_FALSE(entry.root_on_network);
}

}  // namespace
}  // namespace tovel
