// Observed-change classification over real files: the presence-and-identity pass, the filter at the
// wire, the scope of the changed paths, announced moves, and the folder helpers over sorted sets.

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "features/watch/classify.hpp"
#include "features/watch/observed.hpp"
#include "features/watch/state.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::watch {
namespace {

namespace fs = std::filesystem;

// Checks how a batch's changed paths become removals, renames and scopes, using real files where
// presence or identity matters and plain paths elsewhere. The pass tests keep one order: create
// the notes, build the observed map under a generation, change the disk, then run the pass with a
// generation to compare. A map built after the change would hold no old identity to pair with a
// new name. The resulting change list then goes through the wire filter, which is checked
// separately from what the pass added.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  testing::spit(p, "x");
}

// The same items in any order: the pass meets a folder's notes in the listing's order, which
// differs between filesystems and is not part of what it promises.
template <class T>
::testing::AssertionResult same_items(const std::vector<T>& got, const std::vector<T>& want) {
  // The size check comes first because this is_permutation overload takes no end for the second
  // range and would read past a shorter want. Duplicates count: two equal items do not match two
  // different ones.
  if (got.size() == want.size() && std::is_permutation(got.begin(), got.end(), want.begin())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << ::testing::PrintToString(got) << ", want "
                                       << ::testing::PrintToString(want) << " (in any order)";
}

// changed is kept apart from change because a batch may name only part of what happened, such as
// b.md alone after a.md was renamed to b.md.
struct PassCase {
  std::string name;
  std::vector<std::string> before;                     // notes on disk when the map is built
  std::vector<std::string> known;                      // known page paths
  std::function<void(const fs::path&)> change;         // real file operations
  std::vector<std::string> changed;                    // the batch's changed paths (relative)
  std::vector<ObservedChange> reported;                // entries the event kinds gave
  std::vector<ObservedChange> expect_added;            // what the pass adds
  bool expect_full = false;
  // Covers reported and added entries together, after the filter. In the first case a.md is
  // reported removed but exists again, so nothing is left here.
  std::vector<std::string> expect_removed_at_wire;
  std::vector<VaultRename> expect_renamed_at_wire;
};

TEST(ObservedChangePass, ClassifiesRealFileChanges) {
  const std::vector<PassCase> cases = {
      {"save through a temporary file", {"a.md"}, {"a.md"},
       [](const fs::path& r) {
         // The new content arrives as a different file under the old name, as many editors save.
         // The reported removal of a.md must then neither reach the wire nor be paired.
         testing::spit(r / "a.md.tmp", "new");
         fs::rename(r / "a.md.tmp", r / "a.md");
       },
       {"a.md"}, {Removal{"a.md", false}}, {}, false, {}, {}},
      {"rename seen only as a create", {"a.md"}, {"a.md"},
       [](const fs::path& r) { fs::rename(r / "a.md", r / "b.md"); }, {"b.md"}, {},
       {Rename{"a.md", "b.md", false}}, false, {}, {{"a.md", "b.md"}}},
      {"a source reported removed is not paired again", {"a.md"}, {"a.md"},
       [](const fs::path& r) { fs::rename(r / "a.md", r / "b.md"); }, {"a.md", "b.md"}, {Removal{"a.md", false}}, {},
       false, {"a.md"}, {}},
      {"folder renamed", {"A/x.md", "A/y.md", "A/z.md"}, {"A/x.md", "A/y.md", "A/z.md"},
       [](const fs::path& r) {
         // z.md goes before the folder moves, so x.md and y.md are found again under B by
         // identity, while z.md has no counterpart and becomes a removal. The batch names only B.
         fs::remove(r / "A/z.md");
         fs::rename(r / "A", r / "B");
       },
       {"B"}, {},
       {Rename{"A/x.md", "B/x.md", true}, Rename{"A/y.md", "B/y.md", true}, Removal{"A/z.md", true}}, true,
       {"A/z.md"}, {{"A/x.md", "B/x.md"}, {"A/y.md", "B/y.md"}}},
      {"vanished folder of known notes", {"D/x.md", "D/e/y.md"}, {"D/e/y.md", "D/x.md"},
       [](const fs::path& r) { fs::remove_all(r / "D"); }, {"D"}, {},
       {Removal{"D/e/y.md", true}, Removal{"D/x.md", true}}, true, {"D/e/y.md", "D/x.md"}, {}},
      {"hidden notes, scratch files and other files", {}, {},
       [](const fs::path& r) {
         touch(r / ".h/x.md");
         touch(r / ".x.md");
         touch(r / ".tovel-write-1");
         touch(r / "n.txt");
         fs::rename(r / ".h/x.md", r / ".h/y.md");
         fs::remove(r / ".x.md");
         fs::remove(r / ".tovel-write-1");
         fs::remove(r / "n.txt");
       },
       {".h/y.md", ".x.md", ".tovel-write-1", "n.txt"}, {}, {}, false, {}, {}},
      {"hard-linked notes are never paired", {"a.md"}, {"a.md", "b.md"},
       [](const fs::path& r) { fs::rename(r / "a.md", r / "c.md"); }, {"c.md"}, {}, {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("tovel-classify");
    const fs::path root = dir.path();
    for (const auto& note : c.before) touch(root / note);
    // Linked before the map is built, so a.md and b.md share one identity. When c.md turns up with
    // it, the identity does not tell which name moved, and the pass adds nothing.
    if (c.name.starts_with("hard-linked")) fs::create_hard_link(root / "a.md", root / "b.md");
    WatchState state;
    **state.observed.lock() = build_observed_files("v", 7, root);
    c.change(root);
    std::vector<fs::path> changed;
    for (const auto& rel : c.changed) changed.push_back(root / rel);
    // The reported entries go in first and the pass appends behind them; the slice below depends
    // on that order to separate what it added.
    ChangeList list{c.reported, false};
    PathSet known(c.known.begin(), c.known.end());
    // The generation 7 and the vault "v" match those the map was built with, so inference is
    // allowed.
    auto named = presence_and_identity_pass(state, 7, "v", root, changed, known, list);
    std::vector<ObservedChange> added(list.entries.begin() + static_cast<std::ptrdiff_t>(c.reported.size()),
                                      list.entries.end());
    EXPECT_TRUE(same_items(added, c.expect_added)) << c.name;
    EXPECT_EQ(list.full_reconcile, c.expect_full) << c.name;
    // The returned paths are absolute and lie under the root, unlike the entries in the list,
    // which are relative.
    for (const auto& path : named) EXPECT_TRUE(path.native().starts_with(root.native())) << c.name;
    auto wire = filter_batch_at_wire(root, list);
    EXPECT_TRUE(same_items(wire.removed, c.expect_removed_at_wire)) << c.name;
    EXPECT_TRUE(same_items(wire.renamed, c.expect_renamed_at_wire)) << c.name;
  }
}

TEST(ObservedChangePass, AMapOfAnotherGenerationInfersNothingAndStaysAsItWas) {
  testing::TempDir dir("tovel-classify");
  touch(dir.path() / "a.md");
  WatchState state;
  **state.observed.lock() = build_observed_files("v", 3, dir.path());
  fs::rename(dir.path() / "a.md", dir.path() / "b.md");
  ChangeList list;
  // The map was built as generation 3 and the pass runs as 4, so the rename on disk goes
  // unreported.
  auto named = presence_and_identity_pass(state, 4, "v", dir.path(), {dir.path() / "b.md"}, {"a.md"}, list);
  EXPECT_TRUE(named.empty());
  EXPECT_TRUE(list.entries.empty());
  // The map still shows the state before the rename; a pass of a foreign generation may not update
  // it.
  EXPECT_TRUE((**state.observed.lock())->by_path.contains("a.md"));
  EXPECT_FALSE((**state.observed.lock())->by_path.contains("b.md"));
}

TEST(ObservedChangePass, TheMapFollowsTheBatch) {
  testing::TempDir dir("tovel-classify");
  touch(dir.path() / "a.md");
  WatchState state;
  **state.observed.lock() = build_observed_files("v", 1, dir.path());
  fs::rename(dir.path() / "a.md", dir.path() / "b.md");
  // The batch names only the folder F, so the map can learn of F/c.md only if the pass looks
  // inside.
  touch(dir.path() / "F/c.md");
  ChangeList list;
  (void)presence_and_identity_pass(state, 1, "v", dir.path(), {dir.path() / "b.md", dir.path() / "F"}, {"a.md"},
                                   list);
  const auto& map = **state.observed.lock();
  std::vector<std::string> paths;
  for (const auto& [path, id] : map->by_path) paths.push_back(path);
  // Uppercase sorts before lowercase, so F/c.md comes first. a.md must be gone, or the next batch
  // would still see it as present.
  EXPECT_EQ(paths, (std::vector<std::string>{"F/c.md", "b.md"}));
}

TEST(ChangeScope, ClassifiesChangedPaths) {
  const fs::path root = "/v";
  // Scratch files and paths outside the root drop out, and the repeated a.md counts once. Hidden
  // folders differ by type: .h/x.md is ignored as a note, but .h/x.png stays as an asset. All
  // lists come out sorted.
  auto scope = classify_changed_paths({root / "b.md", root / ".h/x.png", root / ".h/x.md", root / ".tovel-paste-1",
                                       "/elsewhere/c.md", root / "a.md", root / "a.md", root / "img/p.png"},
                                      {"z.md", "y.md"}, {{"m.md", "n.md"}}, root);
  EXPECT_FALSE(scope.all);
  EXPECT_EQ(scope.markdown, (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(scope.assets, (std::vector<std::string>{".h/x.png", "img/p.png"}));
  EXPECT_EQ(scope.removed, (std::vector<std::string>{"y.md", "z.md"}));
  EXPECT_EQ(scope.renamed, (std::vector<VaultRename>{{"m.md", "n.md"}}));

  struct Bound {
    std::size_t count;
    bool all;
  };
  // 256 paths still give lists and 257 give "all". Notes and assets alternate, so the bound
  // applies to both together and not to each list.
  for (const Bound b : {Bound{256, false}, Bound{257, true}}) {
    std::vector<fs::path> changed;
    for (std::size_t i = 0; i < b.count; ++i) changed.push_back(root / (std::to_string(i) + (i % 2 ? ".md" : ".png")));
    EXPECT_EQ(classify_changed_paths(changed, {}, {}, root).all, b.all) << b.count;
  }
  // A long scope within the path count still becomes "all" past the byte bound.
  std::vector<fs::path> long_names;
  // 200 names are below the path count, but at 404 to 406 bytes each they add up to 81,090 bytes.
  for (int i = 0; i < 200; ++i) long_names.push_back(root / (std::string(400, 'n') + std::to_string(i) + ".md"));
  EXPECT_TRUE(classify_changed_paths(long_names, {}, {}, root).all);
  // A relative form that cannot be written as text gives "all".
  EXPECT_TRUE(classify_changed_paths({root / std::string("bad\xff.md")}, {}, {}, root).all);
}

TEST(FolderHelpers, RangesOverSortedSets) {
  // '.' sorts just before '/' and '0' just after it, so A.md and A0/w.md sit directly around the
  // A/ range. A search by the bare prefix "A" would wrongly take them in.
  const PathSet set{"A.md", "A/x.md", "A/y/z.md", "A0/w.md", "AB/q.md", "B/x.md"};
  EXPECT_TRUE(has_recorded_path_below("A", set));
  EXPECT_FALSE(has_recorded_path_below("A.md", set));
  EXPECT_FALSE(has_recorded_path_below("C", set));
  EXPECT_EQ(recorded_paths_under("A", set), (std::vector<std::string>{"A/x.md", "A/y/z.md"}));
  const auto removals = removals_under_folder(recorded_paths_under("A", set));
  EXPECT_EQ(removals, (std::vector<Removal>{{"A/x.md", true}, {"A/y/z.md", true}}));
  // Only the leading folder is swapped, so deeper parts survive: A/y/z.md becomes N/M/y/z.md.
  EXPECT_EQ(next_renamed_descendant(recorded_paths_under("A", set), "A", "N/M"),
            (std::vector<Rename>{{"A/x.md", "N/M/x.md", true}, {"A/y/z.md", "N/M/y/z.md", true}}));
}

TEST(AnnouncedMoves, KeepsOrDropsAnnouncements) {
  testing::TempDir dir("tovel-classify");
  const fs::path root = dir.path();
  touch(root / "a.md");
  // The real identity of a.md. Cases that use id.ino + 1 describe a file that is not the one on
  // disk.
  const auto id = *file_identity_of(root / "a.md");
  struct Case {
    std::string name;
    AnnouncedMove move;
    std::vector<fs::path> changed;
    bool keep;
  };
  // The first two cases carry a wrong identity, yet are kept: an announcement for another vault or
  // outside this batch is not judged. Once the source is in the batch, a different or missing file
  // there drops it.
  const std::vector<Case> cases = {
      {"another vault", {"w", "a.md", "b.md", id.dev, id.ino + 1}, {root / "a.md"}, true},
      {"not in the batch", {"v", "a.md", "b.md", id.dev, id.ino + 1}, {root / "c.md"}, true},
      {"another file at the source", {"v", "a.md", "b.md", id.dev, id.ino + 1}, {root / "a.md"}, false},
      {"source gone", {"v", "gone.md", "b.md", id.dev, id.ino}, {root / "gone.md"}, false},
      {"still there under its exact name", {"v", "a.md", "b.md", id.dev, id.ino}, {root / "a.md"}, true},
  };
  for (const auto& c : cases) {
    // A copy, because follow_announced_move may rewrite the list and the original is needed for
    // the comparison.
    auto changed = c.changed;
    std::vector<std::string> moved;
    EXPECT_EQ(follow_announced_move(root, "v", changed, moved, c.move), c.keep) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name << ": only a case-only move rewrites the batch";
    EXPECT_TRUE(moved.empty()) << c.name;
  }
}

TEST(ResolveVaultPath, RefusesEscapes) {
  EXPECT_TRUE(try_resolve_vault_path("/v", "a/b.md"));
  EXPECT_FALSE(try_resolve_vault_path("/v", "../b.md"));
}

}  // namespace
}  // namespace tovel::watch
