/*
 * Checks how a conflict copy's file name is built, read back and chosen, and when such a copy
 * counts as holding a displaced text. The first two tables run plain string functions:
 * conflict_copy_name puts the marker in, conflict_copy_source takes it off. The walk and the last
 * table depend on registers, so they work on a Rig with a database and a folder. Their expected
 * names are computed with conflict_copy_name itself, so the literal names in the first table are
 * what pin the format.
 */
#include <gtest/gtest.h>

#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/registry/registry_rig.hpp"

namespace tovel::sync_testing {
namespace {

// Pages whose ids begin 3f9a07c21b44..., 90ab11e5d7c2... and 5555....
PageId page_a() { return {0x3f, 0x9a, 0x07, 0xc2, 0x1b, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }
PageId page_b() { return {0x90, 0xab, 0x11, 0xe5, 0xd7, 0xc2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// The three Plan rows under notes feed each result back in: a plain name gains page_a's digits, a
// one-group copy gains page_b's, and a two-group copy starts a new marker with page_a's again. The
// marker goes before the last extension, so archive.tar.gz still ends in .gz, and the leading dot
// of .hidden does not start an extension.
TEST(ConflictCopyNames, TheCopyCarriesThePageIdAndGrowsOnEachStep) {
  struct Case {
    const char* path;
    const char* copy;
  };
  const Case cases[] = {
      {"notes/Plan.md", "notes/Plan.conflict-3f9a07c21b44.md"},
      {"notes/Plan.conflict-3f9a07c21b44.md", "notes/Plan.conflict-3f9a07c21b44-90ab11e5d7c2.md"},
      {"notes/Plan.conflict-3f9a07c21b44-90ab11e5d7c2.md",
       "notes/Plan.conflict-3f9a07c21b44-90ab11e5d7c2.conflict-3f9a07c21b44.md"},
      {"Plan.md", "Plan.conflict-3f9a07c21b44.md"},
      {"a/b/Plan", "a/b/Plan.conflict-3f9a07c21b44"},
      {"notes/.hidden", "notes/.hidden.conflict-3f9a07c21b44"},
      {"notes/archive.tar.gz", "notes/archive.tar.conflict-3f9a07c21b44.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::conflict_copy_name(c.path, page_a(), page_b()), c.copy) << c.path;
}

// A group is 12 digits or a whole id of 32, in upper or lower case; 5 digits, a g, or an empty
// group after a dash refuse the name. Just the last marker comes off, so a twice-marked copy leads
// back to the once-marked one.
TEST(ConflictCopyNames, RecognitionNeedsAStemAndWholeGroupsOfHexDigits) {
  struct Case {
    const char* path;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"notes/Plan.conflict-3f9a07c21b44.md", "notes/Plan.md"},
      {"notes/Plan.conflict-3F9A07C21B44.md", "notes/Plan.md"},
      {"Plan.conflict-3f9a07c21b44-90ab11e5d7c2.md", "Plan.md"},
      {"Plan.conflict-3f9a07c21b440102030405060708090a", "Plan"},
      {"a/Plan.conflict-3f9a07c21b44-90ab11e5d7c2.conflict-3f9a07c21b44.md", "a/Plan.conflict-3f9a07c21b44-90ab11e5d7c2.md"},
      {"notes/Plan.conflict-.md", std::nullopt},
      {"notes/Plan.conflict-3f9a0.md", std::nullopt},
      {"notes/Plan.conflict-3f9a07c21b4g.md", std::nullopt},
      {"notes/Plan.conflict-3f9a07c21b44-.md", std::nullopt},
      {"notes/.conflict-3f9a07c21b44.md", std::nullopt},
      {"notes/Plan.md", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::conflict_copy_source(c.path), c.source) << c.path;
}

class ConflictCopyWalk : public ::testing::Test, public Rig {};

TEST_F(ConflictCopyWalk, TakenCandidatesLengthenTheNameAndTheHighestClockIsReported) {
  const PageId r = page_of(0x55);
  const PageId s = page_of(0x66);
  const std::string first = sync::conflict_copy_name("notes/Plan.md", page_a(), page_b());
  const std::string second = sync::conflict_copy_name(first, page_a(), r);
  const std::string third = sync::conflict_copy_name(second, page_a(), s);
  EXPECT_EQ(second, "notes/Plan.conflict-3f9a07c21b44-555555555555.md");
  put_local(PageRegister{{300, 1}, 20, false, r, first});
  // A tombstone of another page blocks its name as a live register does, which pushes the walk on
  // to the third candidate.
  put_local(PageRegister{{200, 0}, 20, true, s, second});

  auto chosen = sync::choose_conflict_copy_path(db, kVault, "notes/Plan.md", page_a(), page_b());
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->first, third);
  // The clock is the highest among the registers passed over, not the last one met: {300, 1} at
  // the first candidate beats {200, 0} at the second.
  EXPECT_EQ(chosen->second, (RegisterClock{300, 1}));

  // A page that already holds the candidate gets it back.
  put_local(PageRegister{{400, 0}, 20, false, page_a(), third});
  auto own = sync::choose_conflict_copy_path(db, kVault, "notes/Plan.md", page_a(), page_b());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->first, third);
  // The register of page_a itself stands at {400, 0} and is not counted: the clock covers the
  // names that other pages hold.
  EXPECT_EQ(own->second, (RegisterClock{300, 1}));

  auto free = sync::choose_conflict_copy_path(db, kVault, "other.md", page_a(), page_b());
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, std::make_pair(std::string("other.conflict-3f9a07c21b44.md"), RegisterClock{}));
}

// The text a displaced occupant left at the path it lost counts as kept only when a live copy of
// that very path holds the same bytes in its file.
TEST(ConflictCopyKept, BytesAtAPathAreKeptOnlyWhenALiveCopyOfThatPathHoldsThem) {
  const std::string text = "# Ideas\n\nfrom B\n";
  const std::string copy = sync::conflict_copy_name("Ideas.md", page_of(0x11), page_of(0x22));
  struct Case {
    const char* name;
    std::string copy_path;
    bool deleted;
    std::optional<std::string> file;
    bool kept;
  };
  const Case cases[] = {
      {"a live copy holding the bytes", copy, false, text, true},
      {"a live copy holding other bytes", copy, false, "# Ideas\n\nfrom B, edited\n", false},
      {"a live copy without its file", copy, false, std::nullopt, false},
      {"a tombstoned copy holding the bytes", copy, true, text, false},
      {"a copy of another path holding the bytes",
       sync::conflict_copy_name("Other.md", page_of(0x11), page_of(0x22)), false, text, false},
      {"a sibling that is no copy holding the bytes", "Ideas copy.md", false, text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh Rig, or the live copy of the first would answer for those after it.
    Rig rig;
    rig.put_local(reg_of(c.copy_path, 0x11, {100, 0}, 20, c.deleted));
    if (c.file) rig.write_note(c.copy_path, *c.file);
    auto kept = sync::conflict_copy_holds(rig.db, kVault, rig.vault.path(), "Ideas.md", text);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, c.kept);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
