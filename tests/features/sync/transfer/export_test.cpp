// The export of a vault as a transfer package through `sync_export_vault`: what the package holds,
// which destinations it takes, the staging folder it builds in and the dead ones it sweeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include "features/sync/transfer/preflight/preflight.hpp"
#include "transfer_support.hpp"

namespace tovel::sync::transfer_test {
namespace {

// The vault mixes two notes that belong in a package with a picture, a text file and a hidden note
// that do not.
struct Export : ::testing::Test {
  Device d;

  void SetUp() override {
    write_file(d.folder / "Plan.md", "# Plan\n\nfirst\n");
    // The explicit length of 19 keeps the embedded NUL; without it the string would end after the
    // 6 bytes "bytes ". The final \xff is not valid UTF-8, so the note survives only if it is
    // copied as raw bytes.
    write_file(d.folder / "projects/deep/Task.md", std::string("bytes \0 with a NUL\xff", 19));
    write_file(d.folder / "assets/picture.png", "not a note");
    write_file(d.folder / "notes.txt", "not a note either");
    write_file(d.folder / ".hidden/Secret.md", "hidden");
  }
  // The notes as the package must hold them.
  std::map<std::string, std::string> expected_notes() {
    std::map<std::string, std::string> out;
    for (auto& [path, bytes] : tree_of(d.folder)) {
      // The dot test looks at the start of the relative path: it drops .hidden/Secret.md but would
      // keep a note in a hidden folder further down.
      if (path.ends_with(".md") && !path.starts_with(".")) out[path] = bytes;
    }
    return out;
  }
  // Folders, listed as "<dir>", and the store folders are left out, but other files stay in. A
  // picture that slipped into the package therefore breaks the comparison with `expected_notes`.
  static std::map<std::string, std::string> notes_in(const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::string> out;
    for (auto& [path, bytes] : tree) {
      if (bytes != "<dir>" && !path.starts_with(".tovel-")) out[path] = bytes;
    }
    return out;
  }
};

TEST_F(Export, APackageHoldsTheNotesAndConsistentStoreCopiesAndNothingElse) {
  // With both a sync identity and a history store present, the package has to carry two store
  // copies.
  d.give_sync_identity(0x10);
  d.make_history_store();
  const auto dest = d.home() / "out" / "Package";
  auto reply = d.export_to(dest);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());

  // The tree is read before the stores are opened below, because SQLite can create side files next
  // to a database it opens.
  const auto tree = tree_of(dest);
  EXPECT_EQ(notes_in(tree), expected_notes());
  // Together with the equality above this proves the nested note with the NUL is in the package,
  // and that the two maps are not merely lacking it alike.
  EXPECT_EQ(expected_notes().count("projects/deep/Task.md"), 1u);
  std::set<std::string> others;
  for (auto& [path, bytes] : tree) {
    if (bytes != "<dir>" && !path.ends_with(".md")) others.insert(path);
  }
  // An exact set, so a leftover staging marker or a SQLite -wal or -shm file in the package would
  // fail here.
  EXPECT_EQ(others, (std::set<std::string>{".tovel-sync/sync.db", ".tovel-history/history.db"}));
  EXPECT_EQ(quick_check(dest / ".tovel-sync/sync.db"), "ok");
  EXPECT_EQ(quick_check(dest / ".tovel-history/history.db"), "ok");
  // The staging folder has to be gone from beside the package too.
  EXPECT_EQ(names_in(dest.parent_path()), std::set<std::string>{"Package"});

  // The copied sync store names the same relay vault.
  auto conn = sqlite::Connection::open(dest / ".tovel-sync/sync.db", sqlite::kOpenReadOnly).value();
  EXPECT_EQ(SyncDb::read_vault_id(conn).value(), d.state<SyncDb>()->stored_vault_id(d.vault_id).value());

  const auto done = finished_of(ActivitySource::Export);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().end->outcome, ActivityOutcome::Ok);
  EXPECT_EQ(done.back().detail, dest.string());
  EXPECT_FALSE(done.back().cancellable);
}

TEST_F(Export, StoresTheVaultDoesNotHaveOrDidNotAskForAreLeftOut) {
  // A vault that never synced.
  d.make_history_store();
  const auto without_sync = d.home() / "without-sync";
  ASSERT_TRUE(d.export_to(without_sync).ok);
  EXPECT_FALSE(fs::exists(without_sync / ".tovel-sync"));
  EXPECT_TRUE(fs::exists(without_sync / ".tovel-history/history.db"));

  // The identity is given between the two exports: the first ran without a sync store, while this
  // one has both stores and leaves history out because of the `false` argument.
  d.give_sync_identity(0x20);
  const auto without_history = d.home() / "without-history";
  ASSERT_TRUE(d.export_to(without_history, false).ok);
  EXPECT_TRUE(fs::exists(without_history / ".tovel-sync/sync.db"));
  EXPECT_FALSE(fs::exists(without_history / ".tovel-history"));
}

TEST_F(Export, DestinationsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    // Called in the loop, so each destination is set up just before its own export.
    std::function<fs::path()> make;
    std::string kind;  // empty: the export succeeds
  };
  const std::vector<Case> cases = {
      {"an existing empty folder is replaced by the package",
       [&] {
         fs::create_directories(d.home() / "empty");
         return d.home() / "empty";
       },
       ""},
      {"a folder with entries is refused",
       [&] {
         write_file(d.home() / "full/keep.txt", "keep");
         return d.home() / "full";
       },
       "DestinationNotEmpty"},
      {"a file is refused",
       [&] {
         write_file(d.home() / "a-file", "keep");
         return d.home() / "a-file";
       },
       "DestinationIsFile"},
      {"a registered vault's folder is refused",
       [&] { return d.folder / "inside"; },
       "DestinationInsideVault"},
      {"the vault folder itself is refused", [&] { return d.folder; }, "DestinationInsideVault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = c.make();
    const auto parent = dest.parent_path();
    // Taken after `make`, so the setup does not count as a change. For the case inside the vault
    // the parent is the vault folder itself, which puts the notes under the comparison.
    const auto before = tree_of(parent);
    auto reply = d.export_to(dest);
    if (c.kind.empty()) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(notes_in(tree_of(dest)), expected_notes());
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(kind_of(reply), c.kind) << reply.value.dump();
      EXPECT_EQ(tree_of(parent), before);
      // A refused destination still leaves a finished activity entry, marked as failed.
      EXPECT_EQ(finished_of(ActivitySource::Export).back().end->outcome, ActivityOutcome::Failed);
    }
  }
}

TEST_F(Export, ASymbolicLinkAmongTheNotesFailsTheExportAndLeavesNoStaging) {
  write_file(d.home() / "elsewhere.md", "outside the vault");
  // The target exists and is readable, so an export that followed the link would succeed and carry
  // text from outside the vault.
  ASSERT_EQ(::symlink((d.home() / "elsewhere.md").c_str(), (d.folder / "projects/Linked.md").c_str()), 0);
  const auto dest = d.home() / "out" / "Package";
  auto reply = d.export_to(dest);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(kind_of(reply), "ExportHasIrregularFile") << reply.value.dump();
  // The message has to name the link by its path within the vault, so the user can find it.
  EXPECT_NE(reply.value.value("message", "").find("projects/Linked.md"), std::string::npos) << reply.value.dump();
  EXPECT_TRUE(names_in(dest.parent_path()).empty());
}

// The sweep happens as part of an export into the same parent folder. Two leftovers carry the
// exact marker and go; the other three share the name pattern but lack the marker and stay.
TEST_F(Export, OnlyStagingThatHoldsTheExactMarkerIsSweptAway) {
  const auto parent = d.home() / "out";
  const auto marked = parent / ".tovel-export-dead01";
  // An export also clears what a dead import left behind, since both kinds use the same marker.
  const auto import_marked = parent / ".tovel-import-dead02";
  const auto unmarked = parent / ".tovel-export-alive1";
  const auto wrong_byte = parent / ".tovel-export-alive2";
  const auto plain_file = parent / ".tovel-export-alive3";
  write_file(marked / ".tovel-staging", kStagingMarkerText);
  write_file(marked / "half/a note.md", "left by a dead export");
  write_file(import_marked / ".tovel-staging", kStagingMarkerText);
  write_file(unmarked / "note.md", "someone's folder");
  std::string other(kStagingMarkerText);
  // One changed byte keeps the length the same, so a check by size or by mere presence of the
  // marker file would wrongly sweep this folder. The marker's own byte here must not be 'T'.
  other[5] = 'T';
  write_file(wrong_byte / ".tovel-staging", other);
  // A plain file cannot hold a marker, so its name alone must not get it deleted.
  write_file(plain_file, "a file of that name");

  ASSERT_TRUE(d.export_to(parent / "Package").ok);
  EXPECT_EQ(names_in(parent),
            (std::set<std::string>{"Package", ".tovel-export-alive1", ".tovel-export-alive2", ".tovel-export-alive3"}));
  EXPECT_EQ(testing::slurp(wrong_byte / ".tovel-staging"), other);
}

}  // namespace
}  // namespace tovel::sync::transfer_test
