// Reading the `[sync]` table: its forms, its types and the one e-mail normaliser.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "components/sync_protocol/password_kdf.hpp"
#include "features/sync/config/sync_config.hpp"
#include "kernel/fs/paths.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

// Writes each TOML text into a config file in a fresh temporary directory, loads an application
// state from it and compares what `sync_config` returns with an expected value or error. A text
// that cannot be loaded at all throws from the constructor, so a test that gets past it is judging
// the read of the sync table itself. The directory is declared before the state and is therefore
// destroyed after it, which lets the last test write the table back and look at the file on disk.
struct Loaded {
  testing::TempDir dir{"tovel-sync-section"};
  std::shared_ptr<AppState> state;

  explicit Loaded(std::string_view text) {
    const fs::path file = dir.path() / "config.toml";
    testing::spit(file, text);
    auto loaded = load_config(Env::fixed({{"TOVEL_CONFIG", file.native()}, {"HOME", "/nonexistent"}}));
    if (!loaded) throw std::runtime_error(loaded.error().message());
    state = std::move(*loaded);
  }
};

TEST(SyncSection, ReadsEveryFormOfTheTable) {
  constexpr std::uint64_t kMaxDays = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view text;
    SyncConfig expected;
  };
  // Unknown keys such as `beta` are skipped, and the array form is positional: relay, address,
  // then an optional day count. Present but empty values stay distinct from missing ones, so
  // `key_ttl_days = 0` reads as 0 and `relay_url = ""` as an empty string, not as `nullopt`.
  const Case cases[] = {
      {"", SyncConfig{}},
      {"[sync]\nrelay_url = \"https://r.example\"\nemail = \"a@b.c\"\nkey_ttl_days = 7\nbeta = true\n",
       SyncConfig{"https://r.example", "a@b.c", 7}},
      {"sync = { email = \"a@b.c\", key_ttl_days = 0 }\n", SyncConfig{std::nullopt, "a@b.c", 0}},
      {"sync = [\"https://r.example\", \"a@b.c\"]\n", SyncConfig{"https://r.example", "a@b.c", std::nullopt}},
      {"sync = [\"https://r.example\", \"a@b.c\", 3]\n", SyncConfig{"https://r.example", "a@b.c", 3}},
      {"[sync]\nkey_ttl_days = 9223372036854775807\n", SyncConfig{std::nullopt, std::nullopt, kMaxDays}},
      {"[sync]\nrelay_url = \"\"\n", SyncConfig{"", std::nullopt, std::nullopt}},
      // The address is trimmed and composed, and keeps its case.
      {"[sync]\nemail = \" A@Example.COM \"\n", SyncConfig{std::nullopt, "A@Example.COM", std::nullopt}},
      {"[sync]\nemail = \"e\\u0301@b.c\"\n", SyncConfig{std::nullopt, "\xc3\xa9@b.c", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Loaded loaded(c.text);
    auto read = sync_config(*loaded.state);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
}

// Each text has to pass `load_config`, because `Loaded` would throw otherwise; the error is
// expected from `sync_config`. A table given as an array fails with four elements even though its
// first three have the right types.
TEST(SyncSection, MistypedValuesFailTheWholeRead) {
  for (std::string_view text : {"[sync]\nkey_ttl_days = -1\n", "[sync]\nkey_ttl_days = \"7\"\n",
                                "[sync]\nrelay_url = 5\n", "[sync]\nemail = true\n", "sync = \"x\"\n", "sync = 5\n",
                                "sync = [1]\n", "sync = [\"a\", \"b\", 1, 2]\n"}) {
    SCOPED_TRACE(text);
    Loaded loaded(text);
    auto read = sync_config(*loaded.state);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("config error: ")) << read.error().message();
  }
}

TEST(SyncSection, TheAddressAsReadIsTheNormalisedText) {
  // The second address is `A` followed by the combining ring U+030A, so equality needs the reader
  // to compose characters as well as trim blanks.
  for (std::string_view email : {" Ann@Example.com\t", "A\xcc\x8a@b.c", "plain@b.c"}) {
    Loaded loaded("[sync]\nemail = \"" + std::string(email) + "\"\n");
    auto read = sync_config(*loaded.state);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->email, sync_protocol::normalize_account_email(email));
  }
}

TEST(SyncSection, AnUnknownKeySurvivesAWriteAndTheLifetimeSaturates) {
  Loaded loaded("[sync]\nbeta = true\nkey_ttl_days = 1\n");
  auto read = sync_config(*loaded.state);
  ASSERT_TRUE(read);
  // One day is 86,400 seconds.
  EXPECT_EQ(key_lifetime_secs(*read), 86'400u);
  read->email = "a@b.c";
  ASSERT_TRUE(write_sync_config(*loaded.state, *read));
  // The raw file text is searched because `SyncConfig` has no place for `beta`; reading the table
  // back could not show whether the key was kept.
  EXPECT_NE(testing::slurp(loaded.dir.path() / "config.toml").find("beta = true"), std::string::npos);
  EXPECT_EQ(sync_config(*loaded.state)->email, "a@b.c");

  // A missing lifetime counts as 30 days (30 * 86,400 = 2,592,000), while an explicit 0 stays 0.
  // The largest day count times 86,400 does not fit in 64 bits, so the result stops at the maximum
  // instead of wrapping to a short lifetime.
  EXPECT_EQ(key_lifetime_secs(SyncConfig{}), 2'592'000u);
  EXPECT_EQ(key_lifetime_secs(SyncConfig{std::nullopt, std::nullopt, 0}), 0u);
  EXPECT_EQ(key_lifetime_secs(SyncConfig{std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max()}),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tovel::sync
