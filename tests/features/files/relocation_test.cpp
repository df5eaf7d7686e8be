// Renaming, moving and moving back one note, with recording stand-ins for page history, recovery
// slots, the watcher and sync.
#include "features/files/relocation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "components/editor/task.hpp"
#include "features/files/journal.hpp"
#include "features/files/reindex.hpp"
#include "features/files/save.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::VaultFixture;
using V = AppError::Variant;

// Page history and recovery slots by path: a history page follows a move unless the destination
// has one; the slot follows with it.
struct FakeRecords {
  std::map<std::string, std::string> identity;  // path → page id
  std::set<std::string> slots;
  std::vector<std::string> moves;     // "from -> to"
  std::vector<std::string> watcher;   // "announce from -> to", "withdraw from"

  // The callbacks keep a pointer to this object, so it must stay at its address for as long as the
  // services may be called.
  void wire(NoteServices& s) {
    // No entry means that the note has no history, which is a normal answer and not an error.
    s.read_history_page_identity = [this](std::string_view, std::string_view rel) -> std::optional<std::string> {
      auto it = identity.find(std::string(rel));
      if (it == identity.end()) return std::nullopt;
      return it->second;
    };
    s.recovery_slot_exists = [this](std::string_view, std::string_view rel) {
      return slots.contains(std::string(rel));
    };
    s.move_recovery_slot = [this](std::string_view, std::string_view from, std::string_view to) {
      // Noted before anything is decided, so moves shows what was asked for even when no page or
      // slot goes along.
      moves.push_back(std::string(from) + " -> " + std::string(to));
      auto it = identity.find(std::string(from));
      // With no page at the source, or one already at the destination, everything stays as it was,
      // including the slot.
      if (it == identity.end() || identity.contains(std::string(to))) return;
      identity[std::string(to)] = it->second;
      identity.erase(it);
      // Reached only after the page has moved, so a slot cannot arrive without its page.
      if (slots.erase(std::string(from)) > 0) slots.insert(std::string(to));
    };
    // Only the two paths are recorded; the numbers that come with the announcement are ignored
    // here.
    s.announce_move = [this](std::string_view, std::string_view from, std::string_view to, std::uint64_t,
                             std::uint64_t) {
      watcher.push_back("announce " + std::string(from) + " -> " + std::string(to));
    };
    s.withdraw_move = [this](std::string_view, std::string_view from) {
      watcher.push_back("withdraw " + std::string(from));
    };
  }
};

// An active sync lifecycle that records its steps; `on_intent` runs after the intent is recorded.
class SyncLifecycle final : public InAppLifecycle {
 public:
  // The steps are kept by reference because the code under test owns and destroys this object; the
  // list has to outlive it for the test to read.
  explicit SyncLifecycle(std::vector<std::string>& steps, std::function<void()> on_intent)
      : steps_(steps), on_intent_(std::move(on_intent)) {}
  bool active() const override { return true; }
  // These tests only rename and move, so the delete side has nothing to record.
  Result<void> record_delete_intent(std::string_view) override { return {}; }
  void withdraw_delete_intent(std::string_view) override {}
  void retire_identity_question(std::string_view) override {}
  Result<void> record_delete(std::string_view) override { return {}; }
  void finish(std::string_view rel) override { steps_.push_back("finish " + std::string(rel)); }
  Result<void> record_move_intent(std::string_view from, std::string_view to) override {
    steps_.push_back("intent " + std::string(from) + " -> " + std::string(to));
    // Runs in the gap between the intent and the rename, which lets a test change the disk at
    // exactly that moment.
    if (on_intent_) on_intent_();
    return {};
  }
  void withdraw_move_intent(std::string_view from, std::string_view to) override {
    steps_.push_back("withdraw " + std::string(from) + " -> " + std::string(to));
  }
  Result<void> record_rename(std::string_view from, std::string_view to) override {
    steps_.push_back("rename " + std::string(from) + " -> " + std::string(to));
    return {};
  }

 private:
  std::vector<std::string>& steps_;
  std::function<void()> on_intent_;
};

// Gives each test a vault, the fake records and a list of sync steps. Sync is off until a test
// calls sync_vault, so most of them run the plain path.
class Relocation : public ::testing::Test {
 protected:
  void SetUp() override {
    v.record_services();
    records.wire(v.ctx.services);
  }
  // The check is set for the whole process; left in place it would change the renames of tests
  // that run later.
  void TearDown() override { set_case_only_rename_check_for_tests(nullptr); }

  // Every call of the factory makes a new lifecycle, but all of them add to the same steps. A test
  // that calls this twice clears the list between the two.
  void sync_vault(std::function<void()> on_intent = nullptr) {
    v.ctx.services.begin_in_app_lifecycle = [this, on_intent](std::string_view, const fs::path&) {
      return Result<std::unique_ptr<InAppLifecycle>>(std::make_unique<SyncLifecycle>(steps, on_intent));
    };
  }

  VaultFixture v;
  FakeRecords records;
  std::vector<std::string> steps;
};

TEST_F(Relocation, RenameRefusalsLeaveEveryNoteInPlace) {
  v.write("a.md", "a");
  v.write("B.md", "b");
  v.write("journal/2024-01-02.md", "day");
  v.write("journal/x.md", "x");
  // The name is trimmed and a typed .md is not doubled, so "a", " a " and "a.md" all mean the
  // note's present name. A name made of spaces is empty after trimming. Journal days are closed in
  // both directions: a day cannot get another name, and another note cannot become a day.
  struct Case {
    std::string_view from, name;
    V variant;
    std::string_view text;
  } cases[] = {
      {"a.md", "a", V::AlreadyThere, "it's already there"},
      {"a.md", " a ", V::AlreadyThere, "it's already there"},
      {"a.md", "a.md", V::AlreadyThere, "it's already there"},
      {"a.md", "B", V::NoteNameTaken, "a note named B already exists here"},
      {"a.md", "   ", V::NameEmpty, "the name is empty"},
      {"a.md", "x/y", V::NameInvalidCharacter, "a name may not contain a path separator or a line break"},
      {"journal/2024-01-02.md", "day", V::JournalDayPath,
       "journal day files are named by their date and can't be renamed, or made by a rename"},
      {"journal/x.md", "2024-01-02", V::JournalDayPath,
       "journal day files are named by their date and can't be renamed, or made by a rename"},
  };
  for (const auto& c : cases) {
    auto r = rename_note(v.ctx, kVaultId, c.from, c.name, true);
    ASSERT_FALSE(r) << c.from << " to " << c.name;
    EXPECT_TRUE(r.error().is(c.variant)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  EXPECT_EQ(v.read("a.md"), "a");
  EXPECT_EQ(v.read("B.md"), "b");
  EXPECT_EQ(v.read("journal/2024-01-02.md"), "day");
  EXPECT_EQ(v.read("journal/x.md"), "x");
  // A refusal comes before the records are touched: no history move, no capture.
  EXPECT_TRUE(records.moves.empty());
  EXPECT_TRUE(v.calls->captures.empty());
}

TEST_F(Relocation, MoveRefusalsByTargetFolder) {
  v.write("notes/a.md", "a");
  v.write("journal/2024-01-02.md", "day");
  fs::create_directories(v.root / "templates/x");
  // Closed folders include their subfolders, whether or not those exist, as journal/sub shows.
  // "Assets" is closed too as long as the vault has no such folder of its own. Any component that
  // starts with a dot counts as hidden, which takes in "..", and a slash at the end does not turn
  // the note's own folder into another one.
  const std::pair<std::string_view, V> cases[] = {
      {"journal", V::FolderClosedToMoves},      {"templates/x", V::FolderClosedToMoves},
      {"Assets", V::FolderClosedToMoves},       {"journal/sub", V::FolderClosedToMoves},
      {".hidden/x", V::HiddenFolderTarget},     {"x/.y", V::HiddenFolderTarget},
      {"..", V::HiddenFolderTarget},            {"notes", V::AlreadyThere},
      {"notes/", V::AlreadyThere},
  };
  for (const auto& [parent, variant] : cases) {
    auto r = move_note(v.ctx, kVaultId, "notes/a.md", parent);
    ASSERT_FALSE(r) << parent;
    EXPECT_TRUE(r.error().is(variant)) << parent << ": " << r.error().message();
  }
  // A day page may not leave the journal, even for a folder that takes other notes.
  auto day = move_note(v.ctx, kVaultId, "journal/2024-01-02.md", "notes");
  ASSERT_FALSE(day);
  EXPECT_TRUE(day.error().is(V::JournalDayPath));
  EXPECT_EQ(v.read("notes/a.md"), "a");
  EXPECT_EQ(v.read("journal/2024-01-02.md"), "day");

  // With its own "assets" folder present, "Assets" is an ordinary folder on a case-sensitive filesystem.
  fs::create_directories(v.root / "assets");
  fs::create_directories(v.root / "Assets");
  auto open = move_note(v.ctx, kVaultId, "notes/a.md", "Assets");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->entry, (NoteEntry{"Assets/a.md", "a"}));
}

TEST_F(Relocation, MoveCarriesHistorySlotAndIndexAlong) {
  v.write("notes/a.md", "alpha");
  v.write("notes/b.md", "beta");
  // Only the first note is put into the index beforehand, so the test covers a move with an old
  // row to clear and a move without one.
  reindex_page_after_mutation(v.cache.get(), kVaultId, v.root, "notes/a.md", "alpha");
  ASSERT_EQ(v.indexed_hash("notes/a.md"), hash_hex(fnv1a64("alpha")));
  records.identity["notes/a.md"] = std::string(32, 'a');
  records.slots.insert("notes/a.md");
  // The empty string and "/" both name the vault's top folder. The first round moves a.md with "",
  // the second moves b.md with "/".
  for (std::string_view parent : {"", "/"}) {
    const std::string_view from = parent.empty() ? "notes/a.md" : "notes/b.md";
    auto r = move_note(v.ctx, kVaultId, from, parent);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->entry.rel_path, std::string(fs::path(std::string(from)).filename()));
    EXPECT_FALSE(fs::exists(v.root / std::string(from)));
    EXPECT_FALSE(r->titled);
  }
  // The target folder has to exist already. The move fails and does not create it.
  auto a = move_note(v.ctx, kVaultId, "a.md", "archive");  // "archive" does not exist
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(V::Io)) << a.error().message();

  EXPECT_EQ(v.read("a.md"), "alpha");
  EXPECT_EQ(v.read("b.md"), "beta");
  // b.md has no history, yet the records are still asked to carry it over. The failed move to
  // "archive" does not appear at all.
  EXPECT_EQ(records.moves, (std::vector<std::string>{"notes/a.md -> a.md", "notes/b.md -> b.md"}));
  // The page and the slot now stand under the new path only; the old entries are gone, not copied.
  EXPECT_EQ(records.identity, (std::map<std::string, std::string>{{"a.md", std::string(32, 'a')}}));
  EXPECT_EQ(records.slots, (std::set<std::string>{"a.md"}));
  // The old path has left the index, so the note is not found twice. b.md gets a row although it
  // had none before.
  EXPECT_EQ(v.indexed_hash("notes/a.md"), std::nullopt);
  EXPECT_EQ(v.indexed_hash("a.md"), hash_hex(fnv1a64("alpha")));
  EXPECT_EQ(v.indexed_hash("b.md"), hash_hex(fnv1a64("beta")));
}

TEST_F(Relocation, MoveAnswersTheSourceIdentity) {
  v.write("a.md", "a");
  v.write("b.md", "b");
  records.identity["a.md"] = "0123456789abcdef0123456789abcdef";
  fs::create_directories(v.root / "x");
  auto with = move_note(v.ctx, kVaultId, "a.md", "x");
  ASSERT_TRUE(with);
  // This is the page id the note had before the move. The caller keeps it and hands it to
  // undo_note_move, which can then tell whether the same note is still there.
  EXPECT_EQ(with->identity, "0123456789abcdef0123456789abcdef");
  auto without = move_note(v.ctx, kVaultId, "b.md", "x");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->identity, std::nullopt);
}

TEST_F(Relocation, UndoPutsTheNoteBackOnlyWhenNothingChangedSince) {
  v.write("notes/a.md", "a");
  records.identity["notes/a.md"] = std::string(32, '1');
  auto moved = move_note(v.ctx, kVaultId, "notes/a.md", "");
  ASSERT_TRUE(moved);
  // fs::remove takes only an empty folder, so this line also proves that the move left nothing
  // behind.
  fs::remove(v.root / "notes");  // the emptied folder goes; the undo makes it again
  // The arguments are the path to go back to, the path the note has now and the identity answered
  // by the move.
  auto back = undo_note_move(v.ctx, kVaultId, "notes/a.md", "a.md", moved->identity);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (NoteEntry{"notes/a.md", "a"}));
  EXPECT_EQ(v.read("notes/a.md"), "a");
  // The page went back with the note and kept its id.
  EXPECT_EQ(records.identity.at("notes/a.md"), std::string(32, '1'));

  struct Case {
    std::string_view what;
    std::function<void()> change;
    std::optional<std::string_view> identity;
    std::string_view text;
  };
  const std::string id = std::string(32, '1');
  // In the first three the note at a.md is gone or is no longer the page that was moved; in the
  // last one the note is fine but its old place is occupied. Each situation has its own message.
  const Case cases[] = {
      {"deleted since", [&] { fs::remove(v.root / "a.md"); }, id,
       "this note has moved or been replaced since, so it wasn't moved back"},
      {"replaced by another page", [&] { records.identity["a.md"] = std::string(32, '2'); }, id,
       "this note has moved or been replaced since, so it wasn't moved back"},
      {"replaced by a note without history", [&] { records.identity.erase("a.md"); }, id,
       "this note has moved or been replaced since, so it wasn't moved back"},
      {"old place taken", [&] { v.write("notes/a.md", "other"); }, std::nullopt,
       "another note is now where this one was, so it wasn't moved back"},
  };
  for (const auto& c : cases) {
    // Every round starts from the same state: no notes folder, a.md with its text and its page id.
    // Only then does the case make its one change.
    fs::remove_all(v.root / "notes");
    v.write("a.md", "a");
    records.identity["a.md"] = id;
    c.change();
    auto r = undo_note_move(v.ctx, kVaultId, "notes/a.md", "a.md", c.identity);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
    // The old place must not hold the moved text. Either no file there or the "other" of the last
    // case is right.
    EXPECT_NE(v.read("notes/a.md"), std::optional<std::string>("a")) << c.what;
  }

  // An undo may change the folder but not the file name. b/c.md does not exist, yet the message is
  // about the name, so the names are compared first.
  auto renamed = undo_note_move(v.ctx, kVaultId, "notes/a.md", "b/c.md", std::nullopt);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(),
            "invalid path: an undo moves a note back under its own name, not from b/c.md to notes/a.md");
}

TEST_F(Relocation, UndoIgnoresReservedAndHiddenFolders) {
  v.write("templates/t.md", "t");
  auto out = move_note(v.ctx, kVaultId, "templates/t.md", "");
  ASSERT_TRUE(out);
  // Moving a note into the templates folder by hand is refused, as the test of target folders
  // shows. Undo accepts it, because the note came from there.
  auto back = undo_note_move(v.ctx, kVaultId, "templates/t.md", "t.md", std::nullopt);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(v.read("templates/t.md"), "t");
}

TEST_F(Relocation, AnUntouchedNoteTakesTheTitleOfItsNewName) {
  const std::string outline(kOutlinerFrontMatter);
  // A note gets a title only if several things hold together: its text is empty or just the
  // outliner front matter, the caller says it is quiesced, the new path has no history page, and
  // neither path has a recovery slot. The last five cases break one condition each.
  struct Case {
    std::string_view what;
    std::string text;
    bool quiesced;
    std::function<void()> setup;
    bool titled;
  } cases[] = {
      {"outliner front matter", outline, true, nullptr, true},
      {"empty note", "", true, nullptr, true},
      {"not quiesced", outline, false, nullptr, false},
      {"other text", outline + "- a\n", true, nullptr, false},
      {"history at the destination", outline, true, [&] { records.identity["New.md"] = std::string(32, 'f'); }, false},
      {"slot at the source", outline, true, [&] { records.slots.insert("Fresh.md"); }, false},
      {"slot at the destination", outline, true, [&] { records.slots.insert("New.md"); }, false},
  };
  for (const auto& c : cases) {
    // The vault is shared by all cases. A New.md left from the round before would make the rename
    // fail because the name is taken, and old records or captures would spoil the checks.
    fs::remove(v.root / "New.md");
    records.identity.clear();
    records.slots.clear();
    v.calls->captures.clear();
    v.write("Fresh.md", c.text);
    if (c.setup) c.setup();
    auto r = rename_note(v.ctx, kVaultId, "Fresh.md", "New", c.quiesced);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->entry, (NoteEntry{"New.md", "New"})) << c.what;
    // Missing a condition affects only the title. The rename itself still succeeds, the text stays
    // byte for byte the same, and the index follows to the new path.
    if (!c.titled) {
      EXPECT_EQ(r->titled, std::nullopt) << c.what;
      EXPECT_EQ(v.read("New.md"), c.text) << c.what;
      EXPECT_TRUE(v.calls->captures.empty()) << c.what;
      EXPECT_EQ(v.indexed_hash("New.md"), hash_hex(fnv1a64(c.text))) << c.what;
      continue;
    }
    // The expected text comes from the editor's own function, so this test fixes when a title is
    // written and leaves the exact layout to the editor.
    auto expected = editor::set_title_heading(c.text, "New");
    ASSERT_TRUE(expected);
    // If the function gave the text back unchanged, the checks below would pass without any title,
    // so that is ruled out first.
    ASSERT_NE(*expected, c.text);
    EXPECT_NE(expected->find("# New"), std::string::npos);
    ASSERT_TRUE(r->titled) << c.what;
    EXPECT_EQ(r->titled->content, *expected) << c.what;
    // The hash belongs to the text after the title was added, so the reply describes what is now
    // on disk and not what the caller last saw.
    EXPECT_EQ(r->titled->content_hash, hash_hex(fnv1a64(*expected))) << c.what;
    EXPECT_EQ(v.read("New.md"), *expected) << c.what;
    // The title is recorded as an ordinary save under the new path, and as a single one.
    EXPECT_EQ(v.calls->captures, std::vector<std::string>{"New.md|save|" + *expected}) << c.what;
    EXPECT_EQ(v.indexed_hash("New.md"), r->titled->content_hash) << c.what;
  }
}

TEST_F(Relocation, SyncLearnsOfTheMoveAndAFailedRenameWithdrawsIt) {
  v.write("a.md", "a");
  sync_vault();
  auto moved = rename_note(v.ctx, kVaultId, "a.md", "b", false);
  ASSERT_TRUE(moved) << moved.error().message();
  // The intent comes before the file moves and the rename is recorded after it; finish closes the
  // work under the old path.
  EXPECT_EQ(steps, (std::vector<std::string>{"intent a.md -> b.md", "rename a.md -> b.md", "finish a.md"}));
  EXPECT_EQ(v.calls->rounds, 1);

  // Another note takes the name between the check and the rename: nothing is replaced.
  steps.clear();
  // The file appears after the name was found free and before the rename, so only a rename that
  // refuses to replace can protect it.
  sync_vault([&] { v.write("c.md", "raced"); });
  auto raced = rename_note(v.ctx, kVaultId, "b.md", "c", false);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "a note named c already exists here");
  // The intent is taken back before finish, so sync is not left expecting a move that did not
  // happen.
  EXPECT_EQ(steps, (std::vector<std::string>{"intent b.md -> c.md", "withdraw b.md -> c.md", "finish b.md"}));
  EXPECT_EQ(v.read("b.md"), "a");
  EXPECT_EQ(v.read("c.md"), "raced");
  // Still the one round from the first rename: a failed one has nothing to tell.
  EXPECT_EQ(v.calls->rounds, 1);
  // The history did not move either, so it stays with b.md.
  EXPECT_EQ(records.moves, std::vector<std::string>{"a.md -> b.md"});
}

TEST_F(Relocation, AnUnusableSyncStoreRefusesBeforeAnythingMoves) {
  v.write("a.md", "a");
  // Three different reasons for the same situation. Each has to reach the caller with its own
  // message and not as one general failure.
  const AppError refusals[] = {AppError::move_sync_data_incompatible(), AppError::move_sync_data_corrupt(),
                               AppError::move_sync_data_unreadable()};
  for (const AppError& refusal : refusals) {
    v.ctx.services.begin_in_app_lifecycle = [&](std::string_view, const fs::path&) {
      return Result<std::unique_ptr<InAppLifecycle>>(std::unexpected(refusal));
    };
    auto r = rename_note(v.ctx, kVaultId, "a.md", "b", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal.message());
  }
  EXPECT_EQ(v.read("a.md"), "a");
  EXPECT_FALSE(fs::exists(v.root / "b.md"));
}

TEST_F(Relocation, CaseOnlyRenameGoesInPlaceOnlyWhileTheTargetIsTheSourceItself) {
  // Stand in for a filesystem that ignores case: "A.md" answers for "a.md".
  set_case_only_rename_check_for_tests([](const fs::path&, const fs::path&) { return true; });
  v.write("a.md", "a");
  // A hard link makes both names lead to one file, which is what a filesystem that ignores case
  // would show.
  ASSERT_EQ(::link((v.root / "a.md").c_str(), (v.root / "A.md").c_str()), 0);
  auto renamed = rename_note(v.ctx, kVaultId, "a.md", "A", false);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->entry, (NoteEntry{"A.md", "A"}));
  EXPECT_EQ(v.read("A.md"), "a");
  // The watcher hears of the move, and no withdrawal follows because the rename went through.
  EXPECT_EQ(records.watcher, std::vector<std::string>{"announce a.md -> A.md"});
  EXPECT_EQ(records.moves, std::vector<std::string>{"a.md -> A.md"});

  // Two different notes: the check under the lock finds it, and nothing is replaced.
  records.watcher.clear();
  // These are two separate files, while the replaced check still claims that the names are one.
  // The first test of the names lets the rename pass, and the later look at the files has to stop
  // it.
  v.write("b.md", "b");
  v.write("B.md", "other");
  auto distinct = rename_note(v.ctx, kVaultId, "b.md", "B", false);
  ASSERT_FALSE(distinct);
  EXPECT_EQ(distinct.error().message(), "a note named B already exists here");
  // The announcement was already made when the clash was found, so it has to be withdrawn, or the
  // watcher would wait for a move that never comes.
  EXPECT_EQ(records.watcher, (std::vector<std::string>{"announce b.md -> B.md", "withdraw b.md"}));
  EXPECT_EQ(v.read("b.md"), "b");
  EXPECT_EQ(v.read("B.md"), "other");

  // A vault that syncs keeps its spellings.
  records.watcher.clear();
  // The replaced check is still in force, so it is the sync lifecycle alone that makes the
  // difference here. The refusal comes early: nothing is announced and no intent is recorded.
  sync_vault();
  auto synced = rename_note(v.ctx, kVaultId, "b.md", "B", false);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is(V::NoteNameTaken));
  EXPECT_TRUE(records.watcher.empty());
  EXPECT_TRUE(steps.empty());
}

TEST_F(Relocation, ANoteThatIsNotTextStaysWhereItIs) {
  // The last byte is not valid UTF-8. Quiesced is passed as true, yet the rename stops with
  // InvalidData before the file moves, so the note keeps both its name and its bytes.
  v.write("bin.md", "ok \xff");
  auto r = rename_note(v.ctx, kVaultId, "bin.md", "text", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(V::Io));
  EXPECT_EQ(r.error().find_io_error()->kind, IoErrorKind::InvalidData);
  EXPECT_EQ(v.read("bin.md"), "ok \xff");
  EXPECT_FALSE(fs::exists(v.root / "text.md"));
}

}  // namespace
}  // namespace tovel::files
