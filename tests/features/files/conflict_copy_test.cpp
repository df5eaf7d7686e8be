/*
 * Checks how a conflict copy is named and saved when a note's text can't go back to its own file.
 * One half feeds instants and minute offsets straight to conflict_copy_base; the other calls
 * save_conflict_copy on a fresh VaultFixture and then looks at the disk, the index and the
 * recorded captures. Both halves share one instant, 23:30 UTC, which an offset of 120 pushes into
 * the next day. The refusal cases check the error and also that nothing was left on disk.
 */
#include "features/files/conflict_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/fs/note_paths.hpp"
#include "features/files/save.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::VaultFixture;

constexpr std::uint64_t k2026_03_03_2330 = 1772580600;  // 2026-03-03T23:30:00Z

// The offset is in minutes and is added before the date is split out: 23:30 on 3 March plus 120
// gives 0130 on 4 March. With no offset the result is UTC, the same as offset 0.
TEST(ConflictCopyBase, LocalDateAndMinuteOfTheShiftedInstant) {
  struct Case {
    std::uint64_t secs;
    std::optional<std::int32_t> offset;
    std::string_view base;
  };
  const Case cases[] = {
      {1772528759, std::nullopt, "Plan (conflict 2026-03-03 0905)"},  // 09:05:59 UTC, seconds dropped
      {k2026_03_03_2330, std::nullopt, "Plan (conflict 2026-03-03 2330)"},
      {k2026_03_03_2330, 0, "Plan (conflict 2026-03-03 2330)"},
      {k2026_03_03_2330, 120, "Plan (conflict 2026-03-04 0130)"},  // across midnight
      {k2026_03_03_2330, -1440, "Plan (conflict 2026-03-02 2330)"},
      {1709208000, 0, "Plan (conflict 2024-02-29 1200)"},       // leap day
      {1709208000, 720, "Plan (conflict 2024-03-01 0000)"},
      {978307140, 1, "Plan (conflict 2001-01-01 0000)"},        // across the year
      {0, -60, "Plan (conflict 1969-12-31 2300)"},              // before the epoch
      {0, std::nullopt, "Plan (conflict 1970-01-01 0000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_copy_base("Plan", c.secs, c.offset), c.base) << c.secs << " " << c.offset.value_or(0);
  }
}

TEST(SaveConflictCopy, NumberedCopiesBesideTheNoteIndexedAtOnce) {
  VaultFixture v;
  // Must come before the saves, because the loop reads v.calls.
  v.record_services();
  v.write("notes/Plan.md", "on disk");
  // CRLF and empty text must reach the disk unchanged; an empty text still makes a file.
  const std::string_view texts[] = {"mine\n", "mine again\r\n", ""};
  const std::string_view expected[] = {"notes/Plan (conflict 2026-03-04 0130).md",
                                       "notes/Plan (conflict 2026-03-04 0130)-1.md",
                                       "notes/Plan (conflict 2026-03-04 0130)-2.md"};
  // The rounds build on each other: all use the same minute, so each finds the earlier copies in
  // place and moves on from the bare name to -1, then -2.
  for (std::size_t i = 0; i < 3; ++i) {
    auto entry = save_conflict_copy(v.ctx, kVaultId, "notes/Plan.md", texts[i], k2026_03_03_2330, 120);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->rel_path, expected[i]);
    EXPECT_EQ(entry->name, note_title_of(expected[i]));
    EXPECT_EQ(v.read(expected[i]), texts[i]);
    EXPECT_EQ(v.indexed_hash(expected[i]), hash_hex(fnv1a64(texts[i])));
    EXPECT_EQ(v.calls->captures.at(i), std::string(expected[i]) + "|created|" + std::string(texts[i]));
  }
  EXPECT_EQ(v.read("notes/Plan.md"), "on disk");
}

TEST(SaveConflictCopy, TopOfVaultAndNamesWithoutTheNoteEnding) {
  VaultFixture v;
  auto top = save_conflict_copy(v.ctx, kVaultId, "Plan.md", "x", k2026_03_03_2330, std::nullopt);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->rel_path, "Plan (conflict 2026-03-03 2330).md");
  auto text = save_conflict_copy(v.ctx, kVaultId, "todo.txt", "x", k2026_03_03_2330, std::nullopt);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->rel_path, "todo.txt (conflict 2026-03-03 2330).md");
}

// The notes folder is never made here, so the first save must fail and must not create it.
TEST(SaveConflictCopy, RefusalsLeaveNoCopy) {
  VaultFixture v;
  auto gone = save_conflict_copy(v.ctx, kVaultId, "notes/Plan.md", "x", k2026_03_03_2330, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(AppError::Variant::ParentFolderGone));
  EXPECT_EQ(gone.error().message(), "the folder notes has been moved or deleted");
  EXPECT_FALSE(fs::exists(v.root / "notes"));

  auto outside = save_conflict_copy(v.ctx, kVaultId, "../Plan.md", "x", k2026_03_03_2330, std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is(AppError::Variant::InvalidPath)) << outside.error().message();
  EXPECT_FALSE(fs::exists(v.root.parent_path() / "Plan (conflict 2026-03-03 2330).md"));

  auto unknown = save_conflict_copy(v.ctx, "ffffffffffffffff", "Plan.md", "x", k2026_03_03_2330, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(AppError::Variant::Vault));
}

TEST(SaveConflictCopy, TriesTenThousandNamesAndNoMore) {
  VaultFixture v;
  const std::string base = conflict_copy_base("Plan", k2026_03_03_2330, std::nullopt);
  // Takes each name the save may try, from n = 0 up to kConflictCopyAttempts - 1, so the number
  // checked at the end is the first one past the limit.
  for (std::uint32_t n = 0; n < kConflictCopyAttempts; ++n) v.write(format_numbered_name(base, n, "md"), "");
  auto full = save_conflict_copy(v.ctx, kVaultId, "Plan.md", "x", k2026_03_03_2330, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "invalid path: no free name for a conflict copy of Plan.md");
  EXPECT_FALSE(fs::exists(v.root / format_numbered_name(base, kConflictCopyAttempts, "md")));
}

}  // namespace
}  // namespace tovel::files
