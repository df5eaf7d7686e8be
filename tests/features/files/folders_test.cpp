// Untitled notes, free numbered names and the journal template.
#include "features/files/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/files/journal.hpp"
#include "features/files/save.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::VaultFixture;

// The bare name comes first and numbering then starts at 2, filling the lowest gap: with
// Untitled.md and Untitled 3.md taken, the answer is Untitled 2.md.
TEST(FindFreeChildName, NumbersFromTwoUpToTwoHundred) {
  VaultFixture v;
  struct Case {
    std::string_view parent, stem, extension;
    // A plain file called New folder also blocks that name for a folder. In the last row the taken
    // file sits at the top of the vault, so it doesn't count against q, which needn't exist.
    std::vector<std::string> taken;  // vault-relative files made before the call
    std::string_view answer;
  } cases[] = {
      {"", "New folder", "", {}, "New folder"},
      {"", "New folder", "", {"New folder"}, "New folder 2"},
      {"p/", "Untitled", ".md", {"p/Untitled.md", "p/Untitled 2.md"}, "Untitled 3.md"},
      {"p", "Untitled", ".md", {"p/Untitled.md", "p/Untitled 3.md"}, "Untitled 2.md"},
      {"q", "Untitled", ".md", {"Untitled.md"}, "Untitled.md"},
  };
  for (const auto& c : cases) {
    // The rows share one vault, so it is emptied each time. Otherwise Untitled 2.md from the third
    // row would still be there and the fourth would get Untitled 4.md.
    fs::remove_all(v.root);
    fs::create_directories(v.root);
    for (const auto& t : c.taken) v.write(t, "");
    auto name = find_free_child_name(v.root, c.parent, c.stem, c.extension);
    ASSERT_TRUE(name) << c.answer;
    EXPECT_EQ(*name, c.answer);
  }

  fs::create_directories(v.root / "full");
  v.write("full/x", "");
  // Fills all 200 candidates: n = 1 is the bare Untitled.md, the rest run from Untitled 2.md to
  // Untitled 200.md.
  for (int n = 1; n <= 200; ++n) {
    v.write("full/Untitled" + (n == 1 ? std::string() : " " + std::to_string(n)) + ".md", "");
  }
  auto none = find_free_child_name(v.root, "full", "Untitled", ".md");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid path: no free name for Untitled in this folder");
  auto outside = find_free_child_name(v.root, "..", "Untitled", ".md");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is(AppError::Variant::InvalidPath));
}

TEST(CreateUntitledNote, NumberedNamesWithTheConfiguredFirstText) {
  // Each mode gets its own vault, so numbering starts again at Untitled.md.
  for (const bool outliner : {false, true}) {
    VaultFixture v;
    v.record_services();
    v.ctx.services.new_file_mode = [outliner]() -> Result<markdown::NoteMode> {
      return outliner ? markdown::NoteMode::Outliner : markdown::NoteMode::Document;
    };
    fs::create_directories(v.root / "projects");
    const std::string text = outliner ? std::string(kOutlinerFrontMatter) : std::string();
    auto first = create_untitled_note(v.ctx, kVaultId, "projects");
    // The trailing slash must not matter: this call has to see the first note, take number 2 and
    // return a path with a single slash.
    auto second = create_untitled_note(v.ctx, kVaultId, "projects/");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (NoteEntry{"projects/Untitled.md", "Untitled"}));
    EXPECT_EQ(*second, (NoteEntry{"projects/Untitled 2.md", "Untitled 2"}));
    EXPECT_EQ(v.read("projects/Untitled.md"), text);
    EXPECT_EQ(v.read("projects/Untitled 2.md"), text);
    // Comparing the whole list also proves that each note is captured exactly once, with the same
    // text that went to disk.
    EXPECT_EQ(v.calls->captures, (std::vector<std::string>{"projects/Untitled.md|created|" + text,
                                                           "projects/Untitled 2.md|created|" + text}));
    EXPECT_EQ(v.indexed_hash("projects/Untitled 2.md"), hash_hex(fnv1a64(text)));
  }

  VaultFixture v;
  auto gone = create_untitled_note(v.ctx, kVaultId, "gone/deeper");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the folder gone/deeper has been moved or deleted");
  // When the mode can't be read, the error has to come back before any file is made. The empty
  // folder means the top of the vault, so a stray note would show up as Untitled.md there.
  v.ctx.services.new_file_mode = []() -> Result<markdown::NoteMode> {
    return std::unexpected(AppError::config("bad editor section"));
  };
  auto unreadable = create_untitled_note(v.ctx, kVaultId, "");
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(fs::exists(v.root / "Untitled.md"));
}

TEST(EnsureJournalTemplate, CreatesTheOutlinerTemplateOnceAndKeepsEdits) {
  VaultFixture v;
  v.record_services();
  // Set to Document on purpose: the template must still come out as an outliner note, so its text
  // can't depend on this setting.
  v.ctx.services.new_file_mode = []() -> Result<markdown::NoteMode> { return markdown::NoteMode::Document; };
  auto made = ensure_journal_template(v.ctx, kVaultId);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, (NoteEntry{"templates/journal.md", "journal"}));
  EXPECT_EQ(v.read("templates/journal.md"), "---\nmode: outliner\n---\n");
  // 4 + 15 + 4 bytes for the three lines with bare newlines; a CRLF ending would make it longer.
  EXPECT_EQ(v.read("templates/journal.md")->size(), 23u);
  EXPECT_EQ(v.calls->captures, std::vector<std::string>{"templates/journal.md|created|---\nmode: outliner\n---\n"});

  v.write("templates/journal.md", "# my day\n");
  // Drops the capture from the first call, so the empty list below shows that the second call
  // recorded nothing.
  v.calls->captures.clear();
  auto again = ensure_journal_template(v.ctx, kVaultId);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(v.read("templates/journal.md"), "# my day\n");
  EXPECT_TRUE(v.calls->captures.empty());

  // A folder in the template's place is no template.
  fs::remove(v.root / "templates/journal.md");
  // The file has to be removed first, since a directory can't be created over a regular file of
  // the same name.
  fs::create_directories(v.root / "templates/journal.md");
  EXPECT_FALSE(ensure_journal_template(v.ctx, kVaultId));
}

}  // namespace
}  // namespace tovel::files
