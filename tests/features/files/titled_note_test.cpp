/*
 * Checks how a typed title becomes a note: first the naming rules alone, then creation in a vault
 * on disk. The creation test compares the file, its index row and the recorded history capture
 * with one another, so the three must describe the same text. The refusal test shows that an error
 * leaves the vault as it was.
 */
#include "features/files/titled_note.hpp"

#include <gtest/gtest.h>

#include "features/files/save.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

using testing::kVaultId;
using testing::VaultFixture;

TEST(NoteFileName, TypedNamesBecomeFileNames) {
  struct Case {
    std::string_view typed;
    std::string_view file;
  };
  // Only the exact ending .md counts as already present. Plan.MD and Plan.mdx are treated as plain
  // names and gain the suffix.
  const Case cases[] = {
      {"Plan", "Plan.md"},
      {"  Plan  ", "Plan.md"},
      {"\tPlan\u3000", "Plan.md"},  // Unicode White_Space, not only ASCII
      {"Plan.md", "Plan.md"},
      {"Plan.MD", "Plan.MD.md"},
      {"Plan.mdx", "Plan.mdx.md"},
      {"a b.c", "a b.c.md"},
  };
  for (const auto& c : cases) {
    auto name = note_file_name(c.typed);
    ASSERT_TRUE(name) << c.typed << ": " << name.error().message();
    EXPECT_EQ(*name, c.file) << c.typed;
  }
}

// A lone line break would trim to nothing, yet it must be refused as an invalid character. The
// character check therefore has to run on the untrimmed text, ahead of the check for an empty
// name.
TEST(NoteFileName, RefusalsComeInRuleOrder) {
  struct Case {
    std::string_view typed;
    AppError::Variant kind;
  };
  const Case cases[] = {
      {"a/b", AppError::Variant::NameInvalidCharacter},
      {"a\\b", AppError::Variant::NameInvalidCharacter},
      {"Plan\n", AppError::Variant::NameInvalidCharacter},  // the line break counts before trimming
      {"Pl\ran", AppError::Variant::NameInvalidCharacter},
      {"\n", AppError::Variant::NameInvalidCharacter},
      {"  /  ", AppError::Variant::NameInvalidCharacter},
      {"", AppError::Variant::NameEmpty},
      {"   ", AppError::Variant::NameEmpty},
      {"\t\u00a0", AppError::Variant::NameEmpty},
  };
  for (const auto& c : cases) {
    auto name = note_file_name(c.typed);
    ASSERT_FALSE(name) << c.typed;
    EXPECT_TRUE(name.error().is(c.kind)) << c.typed << ": " << name.error().message();
  }
}

TEST(CreateTitledNote, WritesTheTitleHeadingRecordsAndIndexesAtOnce) {
  struct Case {
    std::optional<markdown::NoteMode> mode;
    std::string_view expected;
  };
  const Case cases[] = {
      // The heading, then the empty block the editor puts the cursor in.
      {std::nullopt, "# Plan\n\n"},
      {markdown::NoteMode::Document, "# Plan\n\n"},
      {markdown::NoteMode::Outliner, "---\nmode: outliner\n---\n# Plan\n- \n"},
  };
  for (const auto& c : cases) {
    VaultFixture v;
    v.record_services();
    // Without a mode the slot stays unset, and the result must equal that of Document.
    if (c.mode) v.ctx.services.new_file_mode = [m = *c.mode]() -> Result<markdown::NoteMode> { return m; };
    auto entry = create_titled_note(v.ctx, kVaultId, "  Plan  ");
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(*entry, (NoteEntry{"Plan.md", "Plan"}));
    const auto text = v.read("Plan.md");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.expected);
    // No rebuild runs in between, so the row must exist as soon as the creation returns.
    EXPECT_EQ(v.indexed_hash("Plan.md"), hash_hex(fnv1a64(*text)));
    EXPECT_EQ(v.calls->captures, std::vector<std::string>{"Plan.md|created|" + *text});
  }
}

TEST(CreateTitledNote, TakenNameOrBadSettingsWriteNothing) {
  VaultFixture v;
  v.write("Plan.md", "mine");
  auto taken = create_titled_note(v.ctx, kVaultId, "Plan");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "a note named Plan already exists here");
  // The refusal must come before the file is opened for writing, or the old text would be lost.
  EXPECT_EQ(v.read("Plan.md"), "mine");

  // The mode has to be resolved before the file is made: a failing setting is passed on as the
  // error, and Other.md must not be left behind.
  v.ctx.services.new_file_mode = []() -> Result<markdown::NoteMode> {
    return std::unexpected(AppError::config("`editor.new_file_mode` is not a string"));
  };
  auto unreadable = create_titled_note(v.ctx, kVaultId, "Other");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is(AppError::Variant::Config));
  EXPECT_FALSE(v.read("Other.md"));
}

}  // namespace
}  // namespace tovel::files
