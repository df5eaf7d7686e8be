/*
 * Runs folder moves, renames, deletions, creations and content listings on a vault on disk, then
 * checks the returned value or the exact refusal and what the disk holds afterwards. A test builds
 * its tree with make_dir and make_file and passes ctx() and the fixture's id to the vaults
 * functions. Where other features must hear about a change, the test puts a lambda into services()
 * that appends to a local vector, and compares that vector with the expected calls in order. Those
 * lambdas hold references to locals, so they must not be called after the test body ends.
 */
#include "features/files/relocation.hpp"
#include "features/vaults/folders.hpp"

#include "support.hpp"

namespace tovel::testing {
namespace {

namespace fs = std::filesystem;
using V = AppError::Variant;

class FoldersTest : public VaultTest {
 protected:
  // The check is set through a free function, so it outlives the fixture object and would change
  // renames in later tests if it stayed. TearDown also runs after a failed ASSERT has ended a test
  // early.
  void TearDown() override { files::set_case_only_rename_check_for_tests(nullptr); }
};

// A sync lifecycle that records what it was told.
class RecordingLifecycle : public vaults::FolderLifecycle {
 public:
  // The log belongs to the test and must outlive this object. The lifecycle is handed over as a
  // unique_ptr, so the test could not count on reading a log kept inside it.
  explicit RecordingLifecycle(std::vector<std::string>& log) : log_(log) {}
  bool active() const override { return true; }
  // Writes one line per pair in the order given. The "intent" prefix differs from the "rename"
  // prefix of record_renames, so one shared log shows which of the two calls came first.
  Result<void> record_move_intents(const std::vector<vaults::NotePair>& pairs) override {
    for (const auto& p : pairs) log_.push_back("intent " + p.from + " -> " + p.to);
    return {};
  }
  Result<void> record_delete_intents(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) log_.push_back("delete intent " + p);
    return {};
  }
  // A withdrawal leaves a line of its own, so the exact log comparison after a successful move
  // also shows that no intent was taken back.
  void withdraw_intents(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) log_.push_back("withdraw " + p);
  }
  Result<void> record_renames(const std::vector<vaults::NotePair>& pairs) override {
    for (const auto& p : pairs) log_.push_back("rename " + p.from + " -> " + p.to);
    return {};
  }
  Result<void> record_deletes(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) log_.push_back("delete " + p);
    return {};
  }
  // Leaves no line, so a call to it does not disturb the log comparisons.
  void retire_identity_question(std::string_view) override {}
  void finish() override { log_.push_back("finish"); }

 private:
  std::vector<std::string>& log_;
};

TEST_F(FoldersTest, RefusalsOfMovesAndRenames) {
  // "Inbox" and "inbox" are both made so that the last row meets an occupied target. That takes a
  // filesystem that tells the two names apart.
  for (auto rel : {"journal", "journal/old", "templates", "Projects/Old", "Archive", ".git", "Inbox", "inbox"})
    make_dir(rel);
  // The calls sit in the initialiser and run from top to bottom before the first assertion. They
  // share one tree, so a row that wrongly succeeded would change what the later rows see.
  // "Templates.." and "ASSETS " show that case, trailing dots and trailing spaces do not get a
  // name past the reserved list. "templates/x" does not exist, yet the answer is that the folder
  // is closed to moves, not that the parent is gone.
  struct Case {
    std::string_view what;
    Result<vaults::FolderMoveResult> result;
    V variant;
  } cases[] = {
      {"rename to Templates..", vaults::rename_folder(ctx(), id, "Archive", "Templates.."), V::FolderNameReserved},
      {"rename to 'ASSETS '", vaults::rename_folder(ctx(), id, "Archive", "ASSETS "), V::FolderNameReserved},
      {"rename journal", vaults::rename_folder(ctx(), id, "journal", "diary"), V::FolderFixed},
      {"rename in journal", vaults::rename_folder(ctx(), id, "journal/old", "older"), V::FolderFixed},
      {"move into templates/x", vaults::move_folder(ctx(), id, "Archive", "templates/x"), V::FolderClosedToMoves},
      {"move into a hidden folder", vaults::move_folder(ctx(), id, "Archive", ".git"), V::HiddenFolderTarget},
      {"move where it is", vaults::move_folder(ctx(), id, "Projects/Old", "Projects"), V::AlreadyThere},
      {"move into itself", vaults::move_folder(ctx(), id, "Projects", "Projects/Old"), V::FolderIntoItself},
      {"name of spaces", vaults::rename_folder(ctx(), id, "Archive", "   "), V::NameEmpty},
      {"name with a slash", vaults::rename_folder(ctx(), id, "Archive", "a/b"), V::NameInvalidCharacter},
      {"name with a line break", vaults::rename_folder(ctx(), id, "Archive", "a\nb"), V::NameInvalidCharacter},
      {"leading dot", vaults::rename_folder(ctx(), id, "Archive", ".hidden"), V::FolderNameLeadingDot},
      {"both spellings exist", vaults::rename_folder(ctx(), id, "Inbox", "inbox"), V::FolderNameTaken},
  };
  for (const auto& c : cases) {
    // Has to be an ASSERT: the next line reads error(), which a result holding a value does not
    // have.
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_TRUE(c.result.error().is(c.variant)) << c.what << ": " << c.result.error().message();
  }
  // The message uses the reserved folder's own spelling, "templates", and not the "Templates.."
  // that was asked for.
  auto reserved = vaults::rename_folder(ctx(), id, "Archive", "Templates..");
  EXPECT_EQ(reserved.error().message(), "templates is a folder Tovel keeps at the top of the vault, so that name is taken");
  // The table covers a hidden folder as the target of a move; here it is the source, which is
  // refused as an invalid path.
  auto hidden_source = vaults::rename_folder(ctx(), id, ".git", "git");
  EXPECT_EQ(hidden_source.error().message(), "invalid path: .git is a hidden folder, which the file tree doesn't show");
  // Nothing moved.
  EXPECT_TRUE(fs::is_directory(root / "Archive"));
  EXPECT_TRUE(fs::is_directory(root / "Projects" / "Old"));
}

// Makes the same call twice with one folder added in between, so the presence of "assets" is what
// turns the refusal into a success.
TEST_F(FoldersTest, AFolderNamedLikeAFixedOneIsFixedWhenTheFixedOneIsAbsent) {
  make_dir("Assets");
  auto r = vaults::rename_folder(ctx(), id, "Assets", "Stuff");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(V::FolderFixed));
  make_dir("assets");  // on a case-sensitive filesystem "Assets" is now an ordinary folder
  EXPECT_TRUE(vaults::rename_folder(ctx(), id, "Assets", "Stuff"));
}

TEST_F(FoldersTest, MoveCarriesEveryNoteAlong) {
  make_file("Projects/Old/a/n.md", "# n");
  make_file("Projects/Old/top.md");
  // The picture is no note: it must arrive with the folder but stay out of the returned pairs, the
  // recovery slots and the sync log.
  make_file("Projects/Old/pic.png");
  make_dir("Archive");
  std::vector<std::string> log;
  std::vector<std::string> slots;
  // Returns a new lifecycle for each call, and they write to the same log. The vault id and the
  // path are ignored because the test has one vault.
  services().begin_in_app_lifecycle = [&](std::string_view, const fs::path&)
      -> Result<std::unique_ptr<vaults::FolderLifecycle>> { return std::make_unique<RecordingLifecycle>(log); };
  services().move_recovery_slot = [&](std::string_view, std::string_view from, std::string_view to) {
    // Copies both views into a new string, since a string_view does not keep its text alive after
    // the call.
    slots.push_back(std::string(from) + " -> " + std::string(to));
  };
  auto moved = vaults::move_folder(ctx(), id, "Projects/Old", "Archive");
  ASSERT_TRUE(moved) << moved.error().message();
  // The new path is the target folder plus the last name of the source: "Archive" and "Old" from
  // "Projects/Old".
  EXPECT_EQ(moved->rel_path, "Archive/Old");
  // Just the leading "Projects/Old" is exchanged, so the subfolder "a" survives in the first pair.
  // The comparison also fixes the order, with "a/n.md" before "top.md".
  const std::vector<vaults::NotePair> pairs{{"Projects/Old/a/n.md", "Archive/Old/a/n.md"},
                                            {"Projects/Old/top.md", "Archive/Old/top.md"}};
  EXPECT_EQ(moved->notes, pairs);
  EXPECT_TRUE(fs::exists(root / "Archive/Old/a/n.md"));
  EXPECT_TRUE(fs::exists(root / "Archive/Old/pic.png"));
  EXPECT_FALSE(fs::exists(root / "Projects/Old"));
  EXPECT_EQ(slots, (std::vector<std::string>{"Projects/Old/a/n.md -> Archive/Old/a/n.md",
                                             "Projects/Old/top.md -> Archive/Old/top.md"}));
  // Intents for both notes come before the first rename record, and "finish" comes last. The log
  // orders the lifecycle calls; it does not show at which point between them the folder moved on
  // disk.
  EXPECT_EQ(log, (std::vector<std::string>{"intent Projects/Old/a/n.md -> Archive/Old/a/n.md",
                                           "intent Projects/Old/top.md -> Archive/Old/top.md",
                                           "rename Projects/Old/a/n.md -> Archive/Old/a/n.md",
                                           "rename Projects/Old/top.md -> Archive/Old/top.md", "finish"}));

  // An empty folder renames with no notes.
  make_dir("Empty");
  // Spaces around the new name are trimmed, so "  Vacant " becomes "Vacant". The hooks are still
  // installed, but log and slots have already been compared, so further lines do no harm.
  auto renamed = vaults::rename_folder(ctx(), id, "Empty", "  Vacant ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->rel_path, "Vacant");
  EXPECT_TRUE(renamed->notes.empty());
}

TEST_F(FoldersTest, CaseOnlyRenameRenamesInPlaceAndIsRefusedWhenTheVaultSyncs) {
  make_dir("Inbox");
  make_dir("inbox");
  // Stand in for a case-insensitive filesystem's verdict on "Inbox" → "inbox".
  files::set_case_only_rename_check_for_tests([](const fs::path&, const fs::path&) { return true; });
  std::vector<std::string> log;
  services().begin_in_app_lifecycle = [&](std::string_view, const fs::path&)
      -> Result<std::unique_ptr<vaults::FolderLifecycle>> { return std::make_unique<RecordingLifecycle>(log); };
  // The check calls the two spellings a case-only rename, but with a lifecycle present the
  // existing "inbox" is still treated as a taken name.
  auto synced = vaults::rename_folder(ctx(), id, "Inbox", "inbox");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "a folder named inbox already exists here");
  // Without sync the rename goes ahead in place; here the two are different folders, which the
  // check under the lock catches, so nothing is replaced.
  services().begin_in_app_lifecycle = nullptr;
  auto distinct = vaults::rename_folder(ctx(), id, "Inbox", "inbox");
  ASSERT_FALSE(distinct);
  EXPECT_TRUE(distinct.error().is(V::FolderNameTaken));
  // Both folders have to be looked at. A POSIX rename replaces an empty target directory without
  // an error, so a careless rename would leave one folder where there were two.
  EXPECT_TRUE(fs::is_directory(root / "Inbox"));
  EXPECT_TRUE(fs::is_directory(root / "inbox"));
}

TEST_F(FoldersTest, MoveIntoAVanishedParentNamesIt) {
  make_dir("Src");
  auto r = vaults::move_folder(ctx(), id, "Src", "Gone/Deeper");
  ASSERT_FALSE(r);
  // The message gives the whole requested parent, "Gone/Deeper", although its first part, "Gone",
  // is already missing.
  EXPECT_EQ(r.error().message(), "the folder Gone/Deeper has been moved or deleted");
}

TEST_F(FoldersTest, DeleteFolder) {
  // A folder inside assets cannot be deleted, while the journal folder below can, although the
  // journal folder may not be renamed. Deletion therefore follows rules of its own.
  make_dir("assets/old");
  auto refused = vaults::delete_folder(ctx(), id, "assets/old");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(V::FolderNotDeletable));
  // An empty list shows that the refusal came before the desktop was asked to trash anything.
  EXPECT_TRUE(desktop->trashed.empty());

  make_file("journal/2024-01-05.md");
  make_file("journal/2024-01-06.md");
  // This note goes to the trash with its folder but is missing from the returned list and from the
  // retired paths, because it lies in a hidden folder.
  make_file("journal/.hidden/x.md");
  std::vector<std::string> retired;
  services().history_retire_deleted_path = [&](std::string_view, std::string_view p) { retired.emplace_back(p); };
  auto deleted = vaults::delete_folder(ctx(), id, "journal");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, (std::vector<std::string>{"journal/2024-01-05.md", "journal/2024-01-06.md"}));
  EXPECT_EQ(retired, *deleted);
  // The desktop is asked once, for the whole folder, and not once for each note in it.
  EXPECT_EQ(desktop->trashed, (std::vector<fs::path>{root / "journal"}));
  EXPECT_FALSE(fs::exists(root / "journal"));

  make_dir("Empty");
  auto empty = vaults::delete_folder(ctx(), id, "Empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FoldersTest, CreateFolderTrimsNamesAndNumbersBlankOnes) {
  make_dir("projects");
  // The rows depend on their order, because each one creates a folder. The second row takes "New
  // folder", so the blank name " \t" in the third gets "New folder 2". Slashes at the end of the
  // parent are dropped: "projects//" gives "projects/New folder". "Journal" is allowed here
  // because it lies below the top of the vault, where that name is not reserved.
  struct Case {
    std::string_view parent, name, answer;
  } cases[] = {
      {"", "  x  ", "x"},
      {"", "", "New folder"},
      {"", " \t", "New folder 2"},
      {"projects/", "x", "projects/x"},
      {"projects", "Journal", "projects/Journal"},
      {"projects//", "", "projects/New folder"},
  };
  for (const auto& c : cases) {
    auto r = vaults::create_vault_folder(ctx(), id, c.parent, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.answer);
    EXPECT_TRUE(fs::is_directory(root / std::string(c.answer))) << c.answer;
  }
  // A file takes a name as well as a folder does.
  make_file("projects/New folder 2");
  // The last row of the table made "New folder" and the file above takes the number 2, so the next
  // free name is 3.
  auto next = vaults::create_vault_folder(ctx(), id, "projects", "");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "projects/New folder 3");

  make_dir("full");
  make_dir("full/New folder");
  // Together with the plain "New folder" this takes 200 names, and the search then gives up. If
  // its limit is raised, this loop must grow with it, or the call below will find a free name.
  for (int n = 2; n <= 200; ++n) make_dir("full/New folder " + std::to_string(n));
  auto none = vaults::create_vault_folder(ctx(), id, "full", " ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid path: no free name for New folder in this folder");
}

TEST_F(FoldersTest, CreateFolderRefusals) {
  make_dir("x");
  make_dir("templates");
  // The order of the checks shows in the rows. "x\n" is refused although trimming could have
  // removed the line break, while " .x" loses its space first and then fails for the dot.
  // "Journal" is reserved even though no such folder exists here. For the parent ".." the message
  // shows the joined path "../y".
  struct Case {
    std::string_view parent, name;
    V variant;
    std::string_view text;
  } cases[] = {
      {"", "a/b", V::NameInvalidCharacter, "a name may not contain a path separator or a line break"},
      {"", "a\\b", V::NameInvalidCharacter, "a name may not contain a path separator or a line break"},
      {"", "x\n", V::NameInvalidCharacter, "a name may not contain a path separator or a line break"},
      {"", "\rx", V::NameInvalidCharacter, "a name may not contain a path separator or a line break"},
      {"", " .x", V::FolderNameLeadingDot, "a folder name can't start with a dot, because the file tree wouldn't show it"},
      {"", "Journal", V::FolderNameReserved, "journal is a folder Tovel keeps at the top of the vault, so that name is taken"},
      {"", "ASSETS", V::FolderNameReserved, "assets is a folder Tovel keeps at the top of the vault, so that name is taken"},
      {"", "templates. ", V::FolderNameReserved,
       "templates is a folder Tovel keeps at the top of the vault, so that name is taken"},
      {"", "x", V::FolderNameTaken, "a folder named x already exists here"},
      {"gone", "y", V::ParentFolderGone, "the folder gone has been moved or deleted"},
      {"..", "y", V::InvalidPath, "invalid path: parent traversal not allowed: ../y"},
  };
  for (const auto& c : cases) {
    auto r = vaults::create_vault_folder(ctx(), id, c.parent, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.variant)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // The existing templates folder is hidden by the tree unless shown.
  auto hidden = vaults::create_vault_folder(ctx(), id, "", "Templates");
  ASSERT_FALSE(hidden);
  // payload gives null when the error carries another type, so this ASSERT guards the dereference
  // on the next line.
  ASSERT_NE(hidden.error().payload<err::FolderNameReserved>(), nullptr);
  EXPECT_TRUE(hidden.error().payload<err::FolderNameReserved>()->hidden);
  auto absent = vaults::create_vault_folder(ctx(), id, "", "journal");
  ASSERT_FALSE(absent);
  // Nothing named journal is on disk, so there is no folder the tree could be hiding and the flag
  // stays false.
  EXPECT_FALSE(absent.error().payload<err::FolderNameReserved>()->hidden);

  // Shows that no refused call left a folder behind: what remains is the two folders made at the
  // start. The names are sorted because directory_iterator promises no order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"templates", "x"}));
}

// Plain trimming would turn "Old\n" into the valid name "Old", so the line break must be found
// before the ends are cut.
TEST_F(FoldersTest, RenameRefusesALineBreakAtEitherEnd) {
  make_dir("Archive");
  for (std::string_view name : {"Old\n", "\rOld"}) {
    auto r = vaults::rename_folder(ctx(), id, "Archive", name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(V::NameInvalidCharacter)) << r.error().message();
  }
  EXPECT_TRUE(fs::is_directory(root / "Archive"));
  // The name is checked before the vault: an unknown vault still answers the name's refusal.
  auto unknown = vaults::rename_folder(ctx(), "ffffffffffffffff", "Archive", "  ");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(V::NameEmpty));
}

TEST_F(FoldersTest, FolderContents) {
  make_file("Docs/a.md");
  make_file("Docs/sub/b.md");
  make_file("Docs/.secret/c.md");
  make_file("Docs/paper.pdf");
  // The link ends in .md and leads to a note, but it is not listed as a note itself, and neither
  // is the file in the hidden folder. Listing it would name the same note twice.
  fs::create_symlink(root / "Docs" / "a.md", root / "Docs" / "link.md");
  auto contents = vaults::folder_contents(ctx(), id, "Docs");
  ASSERT_TRUE(contents) << contents.error().message();
  EXPECT_EQ(contents->notes, (std::vector<std::string>{"Docs/a.md", "Docs/sub/b.md"}));
  EXPECT_EQ(contents->other_files, 2u);
  // An empty path means the vault's own folder, which is refused rather than listed.
  auto top = vaults::folder_contents(ctx(), id, "");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "invalid path: the top of the vault is not a folder Tovel can move or delete");
  auto file = vaults::folder_contents(ctx(), id, "Docs/a.md");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "invalid path: Docs/a.md is not a folder");
}

}  // namespace
}  // namespace tovel::testing
