#include "features/sync/config/sync_config.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kernel/fs/paths.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// A hand-edited file: comments, an unknown key inside `[sync]`, a section of another feature after it.
constexpr std::string_view kHandEdited =
    "# my settings\n"
    "version = 1\n"
    "\n"
    "[sync] # the relay\n"
    "# where my relay lives\n"
    "relay_url = \"https://relay.example.com\"  # mine\n"
    "email = \"me@example.com\"\n"
    "key_ttl_days = 7 # a week\n"
    "beta = true\n"
    "\n"
    "[appearance]\n"
    "theme = 'dark'\n";

class SyncConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { load(""); }

  // Puts `text` in "config.toml" (none at all for the empty text) and loads the store from it.
  void load(std::string_view text) {
    if (!text.empty()) spit(file, text);
    auto loaded = load_config(Env::fixed({{"TOVEL_CONFIG", file.native()}, {"HOME", "/nonexistent"}}));
    ASSERT_TRUE(loaded) << loaded.error().message();
    state = *loaded;
  }

  std::string held() {
    auto guard = state->lock_config();
    if (!guard) throw std::runtime_error(guard.error().message());
    return (*guard)->render();
  }

  testing::TempDir dir{"tovel-sync-config-test"};
  fs::path file = dir.path() / "config.toml";
  std::shared_ptr<AppState> state;
};

TEST_F(SyncConfigTest, WritesOnlyTheThreeKeysAndKeepsEveryOtherByte) {
  struct Case {
    std::string_view name;
    std::string_view before;
    SyncConfig config;
    std::string_view after;
  };
  const Case cases[] = {
      {"email removed, the rest kept",
       kHandEdited,
       {.relay_url = "https://relay.example.com", .email = std::nullopt, .key_ttl_days = 7},
       "# my settings\n"
       "version = 1\n"
       "\n"
       "[sync] # the relay\n"
       "# where my relay lives\n"
       "relay_url = \"https://relay.example.com\"  # mine\n"
       "key_ttl_days = 7 # a week\n"
       "beta = true\n"
       "\n"
       "[appearance]\n"
       "theme = 'dark'\n"},
      {"values replaced in place",
       kHandEdited,
       {.relay_url = "https://other.example", .email = "you@example.com", .key_ttl_days = 30},
       "# my settings\n"
       "version = 1\n"
       "\n"
       "[sync] # the relay\n"
       "# where my relay lives\n"
       "relay_url = \"https://other.example\"  # mine\n"
       "email = \"you@example.com\"\n"
       "key_ttl_days = 30 # a week\n"
       "beta = true\n"
       "\n"
       "[appearance]\n"
       "theme = 'dark'\n"},
      {"all three removed, unknown key and comments kept",
       kHandEdited,
       {},
       "# my settings\n"
       "version = 1\n"
       "\n"
       "[sync] # the relay\n"
       "# where my relay lives\n"
       "beta = true\n"
       "\n"
       "[appearance]\n"
       "theme = 'dark'\n"},
      {"table added at the end",
       "version = 1\n\n[appearance]\ntheme = 'dark'\n",
       {.relay_url = "https://a.example"},
       "version = 1\n\n[appearance]\ntheme = 'dark'\n\n[sync]\nrelay_url = \"https://a.example\"\n"},
      {"dotted keys edited where they stand",
       "version = 1\nsync.relay_url = \"https://a.example\" # mine\nsync.email = \"me@example.com\"\n",
       {.relay_url = "https://b.example", .key_ttl_days = 0},
       "version = 1\nsync.relay_url = \"https://b.example\" # mine\nsync.key_ttl_days = 0\n"},
      {"new keys appended to the table",
       "version = 1\n\n[sync]\nbeta = true\n\n[appearance]\ntheme = 'dark'\n",
       {.email = "me@example.com", .key_ttl_days = std::numeric_limits<std::uint64_t>::max()},
       "version = 1\n\n[sync]\nbeta = true\nemail = \"me@example.com\"\nkey_ttl_days = 9223372036854775807\n\n"
       "[appearance]\ntheme = 'dark'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.before);
    auto written = write_sync_config(*state, c.config);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(slurp(file), c.after);
    EXPECT_EQ(held(), c.after) << "the held document is the file's";
  }
}

TEST_F(SyncConfigTest, NoFileGetsAVersionAndTheTable) {
  testing::LogCapture logs;
  ASSERT_TRUE(write_sync_config(*state, {.relay_url = "https://a.example", .key_ttl_days = 3}));
  EXPECT_EQ(slurp(file), "version = 1\n\n[sync]\nrelay_url = \"https://a.example\"\nkey_ttl_days = 3\n");
  EXPECT_EQ(logs.count("config write committed"), 1u) << logs.text();
  auto sync = state->snapshot("sync");
  ASSERT_TRUE(sync && *sync);
  ASSERT_NE((*sync)->find("relay_url"), nullptr);
  EXPECT_EQ(*(*sync)->find("relay_url")->as_string(), "https://a.example");
  EXPECT_EQ((*sync)->find("email"), nullptr);
}

TEST_F(SyncConfigTest, RefusesASyncEntryThatIsNotATableAndChangesNothing) {
  const std::string_view files[] = {
      "version = 1\nsync = 5\n",
      "version = 1\nsync = { relay_url = \"https://a.example\" }\n",
      "version = 1\nsync = [\"https://a.example\"]\n",
      "version = 1\nsync = \"https://a.example\"\n",
  };
  for (std::string_view text : files) {
    SCOPED_TRACE(text);
    load(text);
    auto written = write_sync_config(*state, {.relay_url = "https://b.example", .email = "me@example.com"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "config error: `sync` is not a table");
    EXPECT_EQ(slurp(file), text);
    EXPECT_EQ(held(), text);
  }
}

TEST_F(SyncConfigTest, AFailedWriteKeepsTheHeldDocument) {
  load(kHandEdited);
  state->set_writer_for_tests([](const fs::path&, std::string_view) -> Result<void> {
    return std::unexpected(AppError::io(std::make_error_code(std::errc::no_space_on_device)));
  });
  auto written = write_sync_config(*state, {.relay_url = "https://other.example"});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(AppError::Variant::Io)) << written.error().message();
  EXPECT_EQ(held(), kHandEdited);
  EXPECT_EQ(slurp(file), kHandEdited);
}

TEST_F(SyncConfigTest, APoisonedConfigurationLockFailsTheWrite) {
  load(kHandEdited);
  try {
    auto guard = state->lock_config();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder failed midway");
  } catch (const std::runtime_error&) {
  }
  auto written = write_sync_config(*state, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "config error: config lock poisoned");
  EXPECT_EQ(slurp(file), kHandEdited);
}

TEST(SyncOffNotice, NamesTheProblemOfTheConfiguredAddress) {
  struct Case {
    std::optional<std::string> relay_url;
    std::optional<std::string_view> problem;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"https://relay.example.com", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://relay.example.com",
       "the relay address must start with https:// (http:// is only for a relay on this device)"},
      {"", "the relay address is not a valid URL"},
      {"https://relay.example.com:0", "the relay address can't be used"},
  };
  for (const Case& c : cases) {
    const SyncConfig config{.relay_url = c.relay_url, .email = "me@example.com", .key_ttl_days = 1};
    SCOPED_TRACE(c.relay_url.value_or("(none)"));
    EXPECT_EQ(relay_address_problem(config), c.problem);
    const auto notice = sync_off_notice_for_relay_address(config);
    if (c.problem) {
      ASSERT_TRUE(notice.has_value());
      EXPECT_EQ(*notice, "Sync is off: " + std::string(*c.problem) + ". Correct the relay address in Settings.");
    } else {
      EXPECT_FALSE(notice.has_value()) << *notice;
    }
  }
  EXPECT_EQ(sync_off_notice_for_relay_address({.relay_url = "http://relay.example.com"}),
            "Sync is off: the relay address must start with https:// (http:// is only for a relay on this device). "
            "Correct the relay address in Settings.");
}

}  // namespace
}  // namespace tovel::sync
