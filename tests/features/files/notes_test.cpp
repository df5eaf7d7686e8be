/*
 * Checks creating a note and deleting notes through the desktop trash, together with the records
 * that go along: page history, index, view state and the sync lifecycle. FakeLifecycle writes down
 * its calls in order and can be told to refuse an intent or a register update, which shows what
 * happens to the file at each stage. Small helpers read the trash's info files and the view_state
 * table directly, so the results are checked apart from the code that produced them.
 */
#include "features/files/notes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "features/files/save.hpp"
#include "features/files/trash.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/cache_db.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::LogCapture;
using testing::VaultFixture;

// A file that cannot be opened gives an empty string and no error, so check for existence
// separately where the difference matters.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Trashed copies whose info file names `original`.
int trashed_copies_of(const fs::path& original) {
  // The desktop trash keeps an info folder beside its files folder, with one small file per
  // trashed item that records where the item came from.
  const fs::path info = testing::trash_files_dir().parent_path() / "info";
  if (!fs::exists(info)) return 0;
  int n = 0;
  for (const auto& e : fs::directory_iterator(info)) {
    // The line break ends the match, so "/v/a.md" is not found inside "/v/a.md.bak". The path is
    // compared as it stands, so callers should use names without characters that an info file
    // would escape.
    if (slurp(e.path()).find("Path=" + original.string() + "\n") != std::string::npos) ++n;
  }
  return n;
}

// Stands in for a sync lifecycle that is switched on. Each call adds a line to steps before it
// answers, so refused calls are visible as well and the order of calls can be compared as a list.
class FakeLifecycle final : public InAppLifecycle {
 public:
  bool active() const override { return true; }
  Result<void> record_delete_intent(std::string_view rel) override {
    steps.push_back("intent " + std::string(rel));
    if (refuse_intent) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "sync store")));
    return {};
  }
  void withdraw_delete_intent(std::string_view rel) override { steps.push_back("withdraw " + std::string(rel)); }
  void retire_identity_question(std::string_view rel) override { steps.push_back("retire " + std::string(rel)); }
  Result<void> record_delete(std::string_view rel) override {
    steps.push_back("record " + std::string(rel));
    if (refuse_register) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "register")));
    return {};
  }
  void finish(std::string_view rel) override { steps.push_back("finish " + std::string(rel)); }
  Result<void> record_move_intent(std::string_view from, std::string_view to) override {
    steps.push_back("move intent " + std::string(from) + " -> " + std::string(to));
    return {};
  }
  void withdraw_move_intent(std::string_view from, std::string_view to) override {
    steps.push_back("withdraw move " + std::string(from) + " -> " + std::string(to));
  }
  Result<void> record_rename(std::string_view from, std::string_view to) override {
    steps.push_back("rename " + std::string(from) + " -> " + std::string(to));
    return {};
  }

  std::vector<std::string> steps;
  // Refuses before the file is touched, which must keep the note in place.
  bool refuse_intent = false;
  // Refuses after the file has gone to the trash, when the delete can no longer be held back.
  bool refuse_register = false;
};

// Puts in a row directly, since these tests have no editor to do it. The cache lock comes first
// because connection() asks for the guard, and the guard has to outlive the statement.
Result<void> add_view_state(VaultFixture& v, std::string_view path) {
  auto guard = v.cache->lock();
  if (!guard) return std::unexpected(guard.error());
  auto conn = v.cache->connection(*guard, kVaultId);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare("INSERT INTO view_state (path, block_key) VALUES (?1, 'k')");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, path); !r) return r;
  return stmt->run();
}

// count(*) answers one row even when nothing matches, so an unknown path reads as 0.
std::int64_t view_state_rows(VaultFixture& v, std::string_view path) {
  auto guard = v.cache->lock();
  auto conn = v.cache->connection(*guard, kVaultId);
  auto stmt = (*conn)->prepare("SELECT count(*) FROM view_state WHERE path = ?1");
  (void)stmt->bind(1, path);
  (void)stmt->step();
  return stmt->column_int(0);
}

TEST(CreateNoteFile, CreatesExclusivelyAndFollowsUp) {
  VaultFixture v;
  v.record_services();
  // A missing parent folder is an error and is not created, so a note cannot bring back a folder
  // that was moved or deleted.
  auto r = create_note_file(v.ctx, kVaultId, v.root, "Plans/Today.md", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the folder Plans has been moved or deleted");
  EXPECT_FALSE(fs::exists(v.root / "Plans"));

  auto made = create_note_file(v.ctx, kVaultId, v.root, "Idea.md", "- first\n");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, (CreatedNote{"Idea.md", "Idea"}));
  EXPECT_EQ(v.read("Idea.md"), "- first\n");
  // The new note has the permissions of an ordinary create, 0644 under a umask of 022.
  EXPECT_EQ(testing::mode_of(v.root / "Idea.md"), 0666u & ~testing::current_umask());
  EXPECT_EQ(v.calls->captures, std::vector<std::string>{"Idea.md|created|- first\n"});
  EXPECT_EQ(v.calls->retention, 1);
  EXPECT_EQ(v.calls->notifications, 0);
  EXPECT_EQ(v.indexed_hash("Idea.md"), hash_hex(fnv1a64("- first\n")));

  // Creation is exclusive. The second attempt fails with AlreadyExists, the first text stays, and
  // the capture count of 1 shows that history did not record the attempt.
  auto taken = create_note_file(v.ctx, kVaultId, v.root, "Idea.md", "other");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(AppError::Variant::Io));
  EXPECT_EQ(taken.error().find_io_error()->kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(v.read("Idea.md"), "- first\n");
  EXPECT_EQ(v.calls->captures.size(), 1u);

  // The refusal alone is not enough; the next check makes sure that nothing was written beside the
  // vault either.
  EXPECT_FALSE(create_note_file(v.ctx, kVaultId, v.root, "../escape.md", "x"));
  EXPECT_FALSE(fs::exists(v.temp.path() / "escape.md"));
}

TEST(DeleteNoteFile, MovesTheNoteToTheTrashAndForgetsItsViewState) {
  VaultFixture v;
  v.record_services();
  v.write("notes/gone.md", "bye");
  // Saving puts a row for this note into the index, with the hash of "bye!". The hash passed in is
  // that of the text now on disk, "bye".
  ASSERT_TRUE(save_document_task(v.ctx, kVaultId, "notes/gone.md", "bye!", hash_hex(fnv1a64("bye")), "edit"));
  ASSERT_TRUE(add_view_state(v, "notes/gone.md"));
  // A second row shows that view state is forgotten for the deleted path only.
  ASSERT_TRUE(add_view_state(v, "notes/other.md"));

  // The last argument is the sync lifecycle; nullptr deletes without one.
  auto r = delete_note_file(v.ctx, kVaultId, v.root, "notes/gone.md", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(v.root / "notes/gone.md"));
  EXPECT_EQ(trashed_copies_of(v.root / "notes/gone.md"), 1);
  EXPECT_EQ(v.calls->retired, std::vector<std::string>{"notes/gone.md"});
  EXPECT_EQ(view_state_rows(v, "notes/gone.md"), 0);
  EXPECT_EQ(view_state_rows(v, "notes/other.md"), 1);
  EXPECT_EQ(v.indexed_hash("notes/gone.md"), hash_hex(fnv1a64("bye!")));  // index rows are the watcher's
}

TEST(DeleteNoteFile, OnlyRegularNoteFilesAreDeleted) {
  VaultFixture v;
  v.write("assets/pic.png", "png");
  v.write("notes/folder.md/inside.md", "in");
  v.write("keep.md", "keep");
  struct Case {
    std::string_view rel;
    AppError::Variant variant;
  };
  // The first six fail as paths: the vault itself, a folder, a file that is not a note, a folder
  // whose name ends in .md, and a path that leaves the vault. "missing.md" is a proper note path,
  // so it gets as far as the file and fails with Io instead.
  const Case cases[] = {
      {"", AppError::Variant::InvalidPath},
      {".", AppError::Variant::InvalidPath},
      {"assets", AppError::Variant::InvalidPath},
      {"assets/pic.png", AppError::Variant::InvalidPath},
      {"notes/folder.md", AppError::Variant::InvalidPath},
      {"../config.toml", AppError::Variant::InvalidPath},
      {"missing.md", AppError::Variant::Io},
  };
  for (const auto& c : cases) {
    auto r = delete_note_file(v.ctx, kVaultId, v.root, c.rel, nullptr);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_TRUE(r.error().is(c.variant)) << c.rel << ": " << r.error().message();
  }
  // None of the refused calls may have touched its target or a neighbour.
  EXPECT_EQ(v.read("assets/pic.png"), "png");
  EXPECT_EQ(v.read("notes/folder.md/inside.md"), "in");
  EXPECT_EQ(v.read("keep.md"), "keep");
}

TEST(DeleteFiles, OneFailingPathDoesNotStopTheOthers) {
  VaultFixture v;
  v.record_services();
  LogCapture logs;
  v.write("one.md", "1");
  v.write("three.md", "3");
  // two.md does not exist and stands in the middle, so three.md is reached only if the loop goes
  // on after a failure.
  auto r = delete_files(v.ctx, kVaultId, {"one.md", "two.md", "three.md"});
  ASSERT_TRUE(r) << r.error().message();
  // The reply lists failures only. A successful call therefore does not mean that every path was
  // deleted.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].rel_path, "two.md");
  EXPECT_TRUE((*r)[0].reason.is(AppError::Variant::Io));
  EXPECT_FALSE(fs::exists(v.root / "one.md"));
  EXPECT_FALSE(fs::exists(v.root / "three.md"));
  EXPECT_EQ(logs.count("bulk delete: one path failed; continuing"), 1u);
  EXPECT_EQ(v.calls->rounds, 0);  // no sync lifecycle: no round requested
}

TEST(DeleteFiles, SyncLifecycleIsRecordedAroundEachDelete) {
  VaultFixture v;
  v.record_services();
  LogCapture logs;
  v.write("a.md", "a");
  v.write("b.md", "b");
  // Points into an object that delete_files owns. It may be used only while that call is running,
  // which is when the callback below reads it.
  FakeLifecycle* seen = nullptr;
  bool refuse_register = true;
  v.ctx.services.begin_in_app_lifecycle = [&](std::string_view, const fs::path&) {
    auto l = std::make_unique<FakeLifecycle>();
    // With the register refusing, the test covers the case where the file is already in the trash
    // and the record of it fails.
    l->refuse_register = refuse_register;
    seen = l.get();
    return Result<std::unique_ptr<InAppLifecycle>>(std::move(l));
  };
  // delete_files owns the lifecycle: its steps are copied when the round is requested, after the loop.
  std::vector<std::string> steps;
  v.ctx.services.note_vault_changed = [&](std::string_view) {
    steps = seen->steps;
    ++v.calls->rounds;
  };
  auto r = delete_files(v.ctx, kVaultId, {"a.md", "b.md"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Each note goes through its whole sequence before the next one starts. The refused record step
  // is still followed by finish, with no withdraw, because the note is gone by then.
  EXPECT_EQ(steps, (std::vector<std::string>{"intent a.md", "retire a.md", "record a.md", "finish a.md",
                                             "intent b.md", "retire b.md", "record b.md", "finish b.md"}));
  // One warning per note; the reply stays empty since both files were deleted.
  EXPECT_EQ(logs.count("lifecycle register update failed"), 2u);
  // The sync round is requested once for the batch, not once per note.
  EXPECT_EQ(v.calls->rounds, 1);
}

TEST(DeleteFiles, RefusedIntentOrLifecycleDeletesNothing) {
  VaultFixture v;
  v.write("a.md", "a");
  v.ctx.services.begin_in_app_lifecycle = [](std::string_view, const fs::path&) {
    auto l = std::make_unique<FakeLifecycle>();
    l->refuse_intent = true;
    return Result<std::unique_ptr<InAppLifecycle>>(std::move(l));
  };
  // A refused intent counts as a failure of that one path, so the call itself still succeeds.
  auto r = delete_files(v.ctx, kVaultId, {"a.md"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(fs::exists(v.root / "a.md"));

  v.ctx.services.begin_in_app_lifecycle = [](std::string_view, const fs::path&) {
    return Result<std::unique_ptr<InAppLifecycle>>(
        std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "sync store unreadable"))));
  };
  // Without a lifecycle no path can be started, so here the call as a whole fails, and the single
  // delete fails the same way.
  EXPECT_FALSE(delete_files(v.ctx, kVaultId, {"a.md"}));
  EXPECT_FALSE(delete_file(v.ctx, kVaultId, "a.md"));
  EXPECT_TRUE(fs::exists(v.root / "a.md"));
}

TEST(DeleteFile, SinglePathAnswersItsFailureDirectly) {
  VaultFixture v;
  v.write("a.md", "a");
  EXPECT_TRUE(delete_file(v.ctx, kVaultId, "a.md"));
  EXPECT_FALSE(fs::exists(v.root / "a.md"));
  auto again = delete_file(v.ctx, kVaultId, "a.md");
  ASSERT_FALSE(again);
  // delete_file hands the path's own failure back, where delete_files would put it in a list.
  EXPECT_EQ(again.error().find_io_error()->kind, IoErrorKind::NotFound);
  // Once the root is gone the same path gives a Vault error, not NotFound: a missing vault must
  // not look like a note that was already deleted.
  fs::remove_all(v.root);
  auto gone = delete_file(v.ctx, kVaultId, "a.md");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(AppError::Variant::Vault));
}

// A note on a mount the desktop trash will not take (a tmpfs apart from the home folder's) is
// left where it is with the trash's failure: never removed outright.
TEST(MoveToTrash, AMountWithoutATrashLeavesTheNoteInPlace) {
  const fs::path shm = "/dev/shm";
  struct statfs fsinfo {};
  struct stat shm_st {};
  struct stat home_st {};
  const char* home = std::getenv("HOME");
  constexpr long kTmpfsMagic = 0x01021994;
  // The test means something only where /dev/shm is a tmpfs on another device than the home
  // folder. On the same device the home folder's trash could take the file, and the refusal would
  // not happen.
  if (home == nullptr || ::statfs(shm.c_str(), &fsinfo) != 0 || static_cast<long>(fsinfo.f_type) != kTmpfsMagic ||
      ::stat(shm.c_str(), &shm_st) != 0 || ::stat(home, &home_st) != 0 || shm_st.st_dev == home_st.st_dev) {
    GTEST_SKIP() << "this machine has no tmpfs /dev/shm apart from the home folder's filesystem";
  }
  tovel::testing::TempDir area("tovel-untrashable", shm);
  const fs::path note = area.path() / "note.md";
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the move.
  std::ofstream(note) << "# kept";
  auto r = move_to_trash(note);
  ASSERT_FALSE(r) << "the trash took a file on a system mount";
  // The variant has to be Trash, which tells the caller that the trash refused and not that the
  // note could not be read.
  EXPECT_TRUE(r.error().is(AppError::Variant::Trash)) << r.error().message();
  ASSERT_TRUE(fs::exists(note));
  std::ifstream in(note);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# kept");
}

}  // namespace
}  // namespace tovel::files
