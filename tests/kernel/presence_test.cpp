// Presence answered in the safe direction: the exact name in its folder, and a
// vault path that is missing only when the disk says so.
#include "kernel/fs/presence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

TEST(ExactNamePresent, ComparesTheListedNameByteForByte) {
  tovel::testing::TempDir dir{"tovel-presence"};
  tovel::testing::spit(dir.path() / "Plan.md", "x");
  const std::pair<fs::path, bool> cases[] = {
      {dir.path() / "Plan.md", true},
      {dir.path() / "plan.md", false},
      {dir.path() / "Plan.md.bak", false},
      {dir.path() / "missing" / "Plan.md", false},  // the parent does not exist
      {"Plan.md", true},                             // no parent to ask
      {"/", true},                                   // no name
  };
  for (const auto& [path, present] : cases) EXPECT_EQ(exact_name_present(path), present) << path;
}

TEST(ExactNamePresent, AnUnreadableFolderCountsAsPresent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tovel::testing::TempDir dir{"tovel-presence"};
  fs::create_directories(dir.path() / "closed");
  fs::permissions(dir.path() / "closed", fs::perms::none);
  EXPECT_TRUE(exact_name_present(dir.path() / "closed" / "a.md"));
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
}

TEST(VaultPathIsPresent, MissingOnlyWhenResolvedAndKnownAbsent) {
  tovel::testing::TempDir dir{"tovel-presence"};
  fs::create_directories(dir.path() / "notes");
  tovel::testing::spit(dir.path() / "notes" / "a.md", "x");
  tovel::testing::spit(dir.path() / "file", "x");
  const std::pair<std::string_view, bool> cases[] = {
      {"notes/a.md", true},
      {"notes/b.md", false},
      {"gone/b.md", false},
      {"file/b.md", false},   // a file where a folder should be
      {"../outside.md", true},  // does not resolve: counts as present
      {"/etc/passwd", true},
  };
  for (const auto& [rel, present] : cases) EXPECT_EQ(vault_path_is_present(dir.path(), rel), present) << rel;
}

}  // namespace
}  // namespace tovel
