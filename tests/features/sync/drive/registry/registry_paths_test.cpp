/*
 * Checks four small registry helpers by their results: which relative paths count as safe, what a
 * vault file's content mark is, how a clock prints, and how LateEffects are tested for emptiness
 * and merged. The content mark test needs a Rig, because it reads real files from a temporary
 * vault folder; the others work on plain values.
 */
#include <gtest/gtest.h>

#include <string>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/drive/registry/late_effects.hpp"
#include "features/sync/drive/registry/paths.hpp"
#include "registry_rig.hpp"

namespace tovel::sync_testing {
namespace {

using sync::LateEffects;

TEST(RegistryPaths, OnlyPathsThatNameAFileInsideTheVaultAreSafe) {
  struct Case {
    std::string path;
    bool safe;
  };
  // "..md" is safe because its dots are part of a file name, while ".." as a whole component is
  // refused even where "notes/.." would land on the vault itself. The last case gives its length,
  // 12, since a plain literal would stop at the NUL and test "notes/a" instead.
  const Case cases[] = {
      {"notes/Plan.md", true},
      {"./notes/Plan.md", true},
      {".hidden/a.md", true},
      {"a/b/c/d.md", true},
      {"..md", true},
      {"/etc/passwd", false},
      {"../outside.md", false},
      {"notes/../../outside.md", false},
      {"notes/..", false},
      {"", false},
      {".", false},
      {"./.", false},
      {std::string("notes/a\0b.md", 12), false},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::is_safe_relative_path(c.path), c.safe) << '"' << c.path << '"';
}

TEST(RegistryPaths, ContentMarkIsTheHashOfTheFileOrNothing) {
  Rig rig;
  rig.write_note("notes/a.md", "hello");
  const std::string hello = "hello";
  const auto expected = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  EXPECT_EQ(sync::file_content_mark(rig.vault.path(), "notes/a.md"), expected);
  // A missing file and a path that climbs out give the same nullopt, so the result alone does not
  // tell them apart.
  EXPECT_EQ(sync::file_content_mark(rig.vault.path(), "notes/missing.md"), std::nullopt);
  EXPECT_EQ(sync::file_content_mark(rig.vault.path(), "../notes/a.md"), std::nullopt);
}

TEST(RegistryClock, TextFormNamesBothCounters) {
  EXPECT_EQ(sync::hlc_text(RegisterClock{1700000000000, 3}), "Hlc { physical: 1700000000000, logical: 3 }");
}

TEST(LateEffectsSet, EmptinessIgnoresTheFlagAndMergeAppendsInOrder) {
  LateEffects flagged;
  // The flag alone leaves the set empty, so code that cares about it must look at it apart from
  // the emptiness check.
  flagged.unreadable_under_key = true;
  EXPECT_TRUE(sync::late_effects_is_empty(flagged));

  LateEffects into;
  into.notes = {"first"};
  into.journaled = {1};
  LateEffects from;
  from.notes = {"second"};
  from.moves = {{"a.md", "b.md"}};
  from.superseded_deletes = {"c.md"};
  from.journaled = {2};
  from.unreadable_under_key = true;
  sync::merge_late_effects(into, from);
  EXPECT_FALSE(sync::late_effects_is_empty(into));
  EXPECT_EQ(into.notes, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(into.moves, (std::vector<std::pair<std::string, std::string>>{{"a.md", "b.md"}}));
  EXPECT_EQ(into.superseded_deletes, std::vector<std::string>{"c.md"});
  EXPECT_EQ(into.journaled, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(into.unreadable_under_key);
}

}  // namespace
}  // namespace tovel::sync_testing
