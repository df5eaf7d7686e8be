// The observed-files map: which files of a vault it records, hard links, and its updates.

#include <unistd.h>

#include <gtest/gtest.h>

#include "features/watch/observed.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::watch {
namespace {

namespace fs = std::filesystem;

// Checks the map that ties a vault's notes to the identity of the files behind them, on real files
// in temporary folders. build_observed_files fills it from disk, and record_observed_path and
// forget_observed_path then change single entries. Two indexes must agree throughout: path to
// identity, and identity to the set of paths that carry it. Identity belongs to the file and not
// to its content, so it does not matter that the files made here hold the same byte.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  testing::spit(p, "x");
}

// Answers the paths in the map's own order, which the tests expect to be sorted.
std::vector<std::string> keys(const ObservedFiles& map) {
  std::vector<std::string> out;
  for (const auto& [path, id] : map.by_path) out.push_back(path);
  return out;
}

TEST(ObservedFiles, RecordsNotesOnly) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  // Only "a.md" and "n/b.md" qualify. Names starting with a dot are left out, as is everything
  // below a folder named so, and "readme.MD.txt" ends in .txt.
  for (const char* p : {"a.md", "n/b.md", ".x.md", ".h/c.md", ".h/d/e.md", ".tovel-write-abc", "n/.tovel-paste-1.md",
                        "a.png", "n/readme.MD.txt"}) {
    touch(root / p);
  }
  fs::create_symlink(root / "a.md", root / "link.md");
  fs::create_directories(root / "elsewhere");
  touch(root / "elsewhere" / "far.md");
  fs::create_directory_symlink(root / "elsewhere", root / "linked-folder");

  const auto map = build_observed_files("v1", 4, root);
  EXPECT_EQ(map.vault_id, "v1");
  EXPECT_EQ(map.generation, 4u);
  // "elsewhere/far.md" is a note in its own right; the symlinked folder is not followed.
  EXPECT_EQ(keys(map), (std::vector<std::string>{"a.md", "elsewhere/far.md", "n/b.md"}));
  EXPECT_EQ(map.by_path.at("a.md"), *regular_file_identity(root / "a.md"));
  EXPECT_EQ(map.by_identity.size(), 3u);
}

TEST(ObservedFiles, HardLinksShareOneIdentity) {
  testing::TempDir dir;
  touch(dir.path() / "a.md");
  fs::create_directories(dir.path() / "n");
  fs::create_hard_link(dir.path() / "a.md", dir.path() / "n/b.md");
  const auto map = build_observed_files("v", 1, dir.path());
  const auto id = map.by_path.at("a.md");
  EXPECT_EQ(map.by_path.at("n/b.md"), id);
  ASSERT_EQ(map.by_identity.size(), 1u);
  EXPECT_EQ(map.by_identity.at(id), (std::set<std::string, std::less<>>{"a.md", "n/b.md"}));
  // With two names for one file there is no telling which one is meant, so the answer is empty
  // rather than a guess.
  EXPECT_FALSE(unique_path_for_identity(map, id).has_value());
}

TEST(ObservedFiles, IdentityOfFilesSymlinksAndMissingPaths) {
  testing::TempDir dir;
  touch(dir.path() / "a.md");
  fs::create_symlink(dir.path() / "a.md", dir.path() / "l.md");
  EXPECT_TRUE(regular_file_identity(dir.path() / "a.md"));
  EXPECT_FALSE(regular_file_identity(dir.path() / "l.md"));  // the link itself is not a regular file
  EXPECT_TRUE(file_identity_of(dir.path() / "l.md"));
  // The link is not followed: it has an identity of its own, different from its target's.
  EXPECT_NE(*file_identity_of(dir.path() / "l.md"), *file_identity_of(dir.path() / "a.md"));
  EXPECT_FALSE(file_identity_of(dir.path() / "gone.md"));
  EXPECT_FALSE(regular_file_identity(dir.path()));
}

TEST(ObservedFiles, RecordAndForgetKeepBothIndexesInStep) {
  testing::TempDir dir;
  ObservedFiles map;
  const FileIdentity i1{1, 10}, i2{1, 20};
  record_observed_path(map, "a.md", i1, dir.path());
  record_observed_path(map, "a.md", i2, dir.path());  // replaced by another file
  EXPECT_EQ(map.by_path.at("a.md"), i2);
  // An identity that loses its last path is removed altogether; no empty set stays behind.
  EXPECT_FALSE(map.by_identity.contains(i1));
  EXPECT_EQ(unique_path_for_identity(map, i2), "a.md");

  forget_observed_path(map, "a.md");
  EXPECT_TRUE(map.by_path.empty());
  EXPECT_TRUE(map.by_identity.empty());
  forget_observed_path(map, "never.md");  // nothing recorded: nothing changes
  EXPECT_TRUE(map.by_path.empty());
}

TEST(ObservedFiles, RecordingAMovedNoteForgetsItsOldPathOnlyWhenGone) {
  testing::TempDir dir;
  touch(dir.path() / "b.md");
  const auto id = *regular_file_identity(dir.path() / "b.md");
  ObservedFiles map;
  record_observed_path(map, "a.md", id, dir.path());  // a.md does not exist: the note moved to b.md
  // Recording a second path for a known identity looks on disk for the earlier one. "a.md" is not
  // there, so this is a move and the old entry goes.
  record_observed_path(map, "b.md", id, dir.path());
  EXPECT_EQ(keys(map), (std::vector<std::string>{"b.md"}));
  EXPECT_EQ(unique_path_for_identity(map, id), "b.md");

  // An old path still on disk (a hard link) stays: both carry the identity.
  fs::create_hard_link(dir.path() / "b.md", dir.path() / "c.md");
  // Here "b.md" still exists, so the same step keeps both paths.
  record_observed_path(map, "c.md", id, dir.path());
  EXPECT_EQ(keys(map), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(map.by_identity.at(id).size(), 2u);
}

TEST(ObservedFiles, ScanOfOneFolderGivesVaultRelativePaths) {
  testing::TempDir dir;
  touch(dir.path() / "n/m/x.md");
  touch(dir.path() / "n/y.md");
  touch(dir.path() / "z.md");
  auto notes = scan_folder_notes(dir.path(), dir.path() / "n");
  std::vector<std::string> paths;
  for (auto& n : notes) paths.push_back(n.rel_path);
  // Sorted first, so the test does not depend on the order in which the folder is walked.
  std::sort(paths.begin(), paths.end());
  // Paths start at the vault and not at the scanned folder, hence "n/y.md" and not "y.md"; "z.md"
  // lies outside the folder.
  EXPECT_EQ(paths, (std::vector<std::string>{"n/m/x.md", "n/y.md"}));
  // A folder that has vanished by the time it is scanned gives an empty list, not an exception.
  EXPECT_TRUE(scan_folder_notes(dir.path(), dir.path() / "missing").empty());
}

}  // namespace
}  // namespace tovel::watch
