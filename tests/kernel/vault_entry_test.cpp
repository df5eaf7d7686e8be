/*
 * Pins down how a path is judged against a vault root, using path text alone: no file is created
 * here. Classification gives a kind and a relative path, and the smaller helpers cover the
 * Markdown test, the relative path, the templates folder and the label for a path. Kinds that
 * yield no usable path are expected to leave rel_path empty.
 */
#include "kernel/fs/vault_entry.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tovel {
namespace {

const std::filesystem::path kRoot = "/vaults/main";

struct ClassifyCase {
  std::string path;
  VaultEntryClass kind;
  std::string rel_path;
};

TEST(VaultEntry, ClassifiesEachKindOfEntry) {
  // The byte E9 followed by a slash is not valid UTF-8, so the path has no exact text form and
  // must be Unrepresentable rather than Ignored.
  const std::string bad_folder = std::string("/vaults/main/caf\xE9/a.md");
  const ClassifyCase cases[] = {
      {"/vaults/main/notes/Plan.md", VaultEntryClass::Note, "notes/Plan.md"},
      {"/vaults/main/Plan.MD", VaultEntryClass::OtherFile, "Plan.MD"},
      {"/vaults/main/Plan.markdown", VaultEntryClass::OtherFile, "Plan.markdown"},
      {"/vaults/main/assets/photo.png", VaultEntryClass::OtherFile, "assets/photo.png"},
      {"/vaults/main/.md", VaultEntryClass::OtherFile, ".md"},  // no extension: not a note, and hidden only hides notes
      {"/vaults/main/.tovel-write-x.md", VaultEntryClass::Ignored, ""},
      {"/vaults/main/sub/.tovel-paste-abc.png", VaultEntryClass::Ignored, ""},
      {"/vaults/main/.tovel-voice-1.ogg", VaultEntryClass::Ignored, ""},
      {"/vaults/main/.hidden/deep/a.md", VaultEntryClass::Ignored, ""},
      {"/vaults/main/.a.md", VaultEntryClass::Ignored, ""},
      {"/vaults/main/.hidden/photo.png", VaultEntryClass::OtherFile, ".hidden/photo.png"},
      {"/vaults/other/a.md", VaultEntryClass::Ignored, ""},
      {"/vaults/main/../other/a.md", VaultEntryClass::Ignored, ""},
      {"/vaults/mainly/a.md", VaultEntryClass::Ignored, ""},
      {bad_folder, VaultEntryClass::Unrepresentable, ""},
      {"/vaults/main", VaultEntryClass::Unrepresentable, ""},
  };
  for (const auto& c : cases) {
    const VaultEntry entry = classify_vault_entry(c.path, kRoot);
    EXPECT_EQ(entry.kind, c.kind) << c.path;
    EXPECT_EQ(entry.rel_path, c.rel_path) << c.path;
  }
}

// Case matters and the last extension decides: dir/b.c.md passes, a.md.txt does not.
TEST(VaultEntry, MarkdownPathNeedsExactlyTheMdExtension) {
  const std::pair<std::string, bool> cases[] = {
      {"a.md", true},   {"dir/b.c.md", true}, {"a.MD", false}, {"a.markdown", false},
      {".md", false},   {"md", false},        {"a.md.txt", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_markdown_path(path), expected) << path;
}

TEST(VaultEntry, RelativePathOfEntries) {
  EXPECT_EQ(vault_rel_path_string("/vaults/main/a/b", kRoot), std::optional<std::string>("a/b"));
  // A trailing slash on the root must not change the result.
  EXPECT_EQ(vault_rel_path_string("/vaults/main/a/b", "/vaults/main/"), std::optional<std::string>("a/b"));
  EXPECT_EQ(vault_rel_path_string("/vaults/main", kRoot), std::nullopt);
  // Refused although it would resolve to b inside the root: parent steps are not folded away.
  EXPECT_EQ(vault_rel_path_string("/vaults/main/a/../b", kRoot), std::nullopt);
  EXPECT_EQ(vault_rel_path_string("/elsewhere/a", kRoot), std::nullopt);
  EXPECT_EQ(vault_rel_path_string(std::string("/vaults/main/\xFF"), kRoot), std::nullopt);
}

TEST(VaultEntry, TemplatesPathIsExactCase) {
  EXPECT_TRUE(is_templates_path("templates/journal.md"));
  EXPECT_TRUE(is_templates_path("templates/sub/x.md"));
  EXPECT_FALSE(is_templates_path("Templates/journal.md"));
  EXPECT_FALSE(is_templates_path("templates.md"));
  // The templates folder counts at the start of the relative path, not deeper down.
  EXPECT_FALSE(is_templates_path("notes/templates/x.md"));
}

TEST(VaultEntry, LabelsInsideAndOutsideTheRoot) {
  EXPECT_EQ(vault_path_label("/vaults/main/notes/Plan.md", kRoot), "notes/Plan.md");
  // Outside the root the label is path# and sixteen hex digits, which hides the real path while
  // different files still get different labels.
  const std::string outside = vault_path_label("/home/user/secret.md", kRoot);
  EXPECT_TRUE(std::regex_match(outside, std::regex("path#[0-9a-f]{16}"))) << outside;
  EXPECT_NE(outside, vault_path_label("/home/user/other.md", kRoot));
  // A label must exist even for bad bytes, so E9 becomes EF BF BD, the UTF-8 replacement
  // character, where vault_rel_path_string gives nullopt.
  EXPECT_EQ(vault_path_label(std::string("/vaults/main/caf\xE9.md"), kRoot), "caf\xEF\xBF\xBD.md");
}

}  // namespace
}  // namespace tovel
