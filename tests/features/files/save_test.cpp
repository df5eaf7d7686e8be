/*
 * Exercises the checked save path end to end: text goes in with the hash of the bytes the editor
 * last read, and the write goes ahead when that hash still matches the disk. Most tests build a
 * fresh VaultFixture, put files on disk directly, call the code under test, then read back the
 * file, the index, the logs and the recorded follow-up calls. Whole saves go through
 * save_document_task, whose returned hash serves as the baseline of the next save. Lower layers
 * are also called on their own: baseline parsing, path resolution, the checked write and the vault
 * root check. A refused save is expected to leave the disk as it was.
 */
#include "features/files/save.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "kernel/fs/fs.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::LogCapture;
using testing::VaultFixture;

// Baselines travel as hex text, while write_note_checked takes the raw 64-bit number, so tests of
// that function call fnv1a64 directly instead.
std::string hex_of(std::string_view bytes) { return hash_hex(fnv1a64(bytes)); }

// Returns the full timespec, because a quick rewrite may differ from the earlier time in the
// nanoseconds alone.
struct timespec mtime_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// A fixed, old modification time so that any rewrite would show.
void age(const fs::path& path) {
  // utimensat takes the access time first and the modification time second; both are set to the
  // same whole second.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(SaveDocument, WritesRunsTheFollowUpsAndAnswersTheNewHash) {
  VaultFixture v;
  v.record_services();
  v.write("notes/a.md", "old");
  auto r = save_document_task(v.ctx, kVaultId, "notes/a.md", "new text", hex_of("old"), "edit");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, hex_of("new text"));
  // A 64-bit hash printed in full takes 16 hex digits, 4 bits each.
  EXPECT_EQ(r->size(), 16u);
  EXPECT_EQ(v.read("notes/a.md"), "new text");
  // A recorded capture joins the path, the reason given as the last argument of the save, and the
  // saved text. Comparing with a one-element vector also rules out a second capture.
  EXPECT_EQ(v.calls->captures, std::vector<std::string>{"notes/a.md|save|new text"});
  EXPECT_EQ(v.calls->retention, 1);
  EXPECT_EQ(v.calls->notifications, 1);
  EXPECT_EQ(v.indexed_hash("notes/a.md"), hex_of("new text"));
  // No scratch file is left beside the note.
  for (const auto& e : fs::directory_iterator(v.root / "notes")) EXPECT_EQ(e.path().filename(), "a.md");

  // The hash answered by the first save is the baseline here, which shows that a caller can chain
  // saves without reading the file again.
  auto again = save_document_task(v.ctx, kVaultId, "notes/a.md", "new text", *r, "mode-change");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);  // identical bytes are still written and followed up
  EXPECT_EQ(v.calls->captures.back(), "notes/a.md|mode-change|new text");
  EXPECT_EQ(v.calls->retention, 2);
  EXPECT_EQ(v.calls->notifications, 2);
}

TEST(SaveDocument, ChangedFileIsRefusedAndLeftUntouched) {
  VaultFixture v;
  v.record_services();
  LogCapture logs;
  v.write("notes/a.md", "changed elsewhere");
  // Must come after the write, which sets a current time, and before the time is sampled.
  // Otherwise a rewrite of the same bytes within the clock's resolution could go unnoticed.
  age(v.root / "notes/a.md");
  const auto before = mtime_of(v.root / "notes/a.md");

  auto r = save_document_task(v.ctx, kVaultId, "notes/a.md", "mine", hex_of("what I read"), "edit");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::StaleWrite));
  EXPECT_EQ(r.error().message(), "file changed on disk since it was opened: notes/a.md");
  EXPECT_EQ(v.read("notes/a.md"), "changed elsewhere");
  const auto after = mtime_of(v.root / "notes/a.md");
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  EXPECT_EQ(logs.count("save refused: the bytes on disk moved under us"), 1u);
  // A refusal also skips the follow-ups: no capture, no retention run and no notification for text
  // that never reached the disk.
  EXPECT_TRUE(v.calls->captures.empty());
  EXPECT_EQ(v.calls->retention, 0);
  EXPECT_EQ(v.calls->notifications, 0);
}

// The first save changes the disk from "base" to "first", so the baseline that was right for it is
// stale for the second. Without this check the later save would silently overwrite the earlier
// one.
TEST(SaveDocument, SecondOfTwoSavesFromTheSameBaselineIsRefused) {
  VaultFixture v;
  v.write("a.md", "base");
  ASSERT_TRUE(save_document_task(v.ctx, kVaultId, "a.md", "first", hex_of("base"), "edit"));
  auto second = save_document_task(v.ctx, kVaultId, "a.md", "second", hex_of("base"), "edit");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(AppError::Variant::StaleWrite));
  EXPECT_EQ(v.read("a.md"), "first");
}

TEST(SaveDocument, FileGoneFromDiskIsRefused) {
  VaultFixture v;
  LogCapture logs;
  // The baseline is the hash of empty contents, so a save that treated a missing file as an empty
  // one would find a match and create the note. It has to be refused as stale instead.
  auto r = save_document_task(v.ctx, kVaultId, "notes/a.md", "x", hex_of(""), "edit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file changed on disk since it was opened: notes/a.md");
  EXPECT_EQ(logs.count("save refused: the file is gone from disk"), 1u);
  EXPECT_FALSE(fs::exists(v.root / "notes/a.md"));
}

// A FIFO under a note's name must not stall the save while it holds the file write lock, nor be
// replaced by the save.
TEST(SaveDocument, FifoUnderANotesNameIsRefusedWithoutBlocking) {
  VaultFixture v;
  fs::create_directories(v.root / "notes");
  const fs::path fifo = v.root / "notes/a.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The save runs on its own thread so that a hang turns into a failed test and not a stuck run.
  auto save = std::async(std::launch::async,
                         [&] { return save_document_task(v.ctx, kVaultId, "notes/a.md", "x", hex_of(""), "edit"); });
  // The future from std::async waits for its thread when destroyed, so failing straight away would
  // hang here too. Opening the write end first releases a reader stuck in open, and closing it
  // gives that reader end of file.
  if (save.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // let the blocked save go so the test can end
    if (fd >= 0) ::close(fd);
    save.wait();
    FAIL() << "the save blocked on a FIFO";
  }
  auto r = save.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::Io)) << r.error().message();
  struct stat st {};
  // lstat looks at the name itself. Had the save renamed a finished file over it, the mode would
  // now say regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(SaveDocument, MalformedBaselineIsRefusedBeforeAnythingIsWritten) {
  VaultFixture v;
  v.write("notes/a.md", "keep");
  // The guard lives until the test returns, so the answer below is produced while the lock is
  // taken.
  auto guard = v.lock.lock();  // a resolution failure must not even wait for the lock
  ASSERT_TRUE(guard);
  auto r = save_document_task(v.ctx, kVaultId, "notes/a.md", "x", "zz", "edit");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::InvalidPath));
  EXPECT_EQ(r.error().message(), "invalid path: notes/a.md: the save's baseline isn't a content hash");
  EXPECT_EQ(v.read("notes/a.md"), "keep");
}

// The accepted form is hex digits in either case with at most one leading plus. Length is judged
// by value and not by characters: 20 characters pass when the first four are zeros, while a 1
// followed by sixteen zeros is 2^64, one more than UINT64_MAX, and is refused.
TEST(ExpectedHash, AcceptedAndRefusedForms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"cbf29ce484222325", 0xcbf29ce484222325ULL},
      {"CBF29CE484222325", 0xcbf29ce484222325ULL},
      {"+cbf29ce484222325", 0xcbf29ce484222325ULL},
      {"0000cbf29ce484222325", 0xcbf29ce484222325ULL},
      {"ffffffffffffffff", UINT64_MAX},
      {"1", 1},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"12g4", std::nullopt},
      {" 1", std::nullopt},
      {"10000000000000000", std::nullopt},  // 17 significant digits
  };
  for (const auto& c : cases) {
    auto r = parse_expected_hash(c.text, "n.md");
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The refusal wording is the same for empty, signed, non-hex and overflowing text; it names
      // the note and leaves out the rejected baseline.
      EXPECT_EQ(r.error().message(), "invalid path: n.md: the save's baseline isn't a content hash") << c.text;
    }
  }
}

// The extension matches in any letter case, but a name has to stand before it: "notes/.md" is an
// extension with no name and "notes/md" has no dot, so both are refused. An accepted path comes
// back as the root joined with the given text, its case unchanged.
TEST(NotePath, ExtensionAndGuardRules) {
  VaultFixture v;
  struct Case {
    std::string_view rel;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"notes/a.md", ""},
      {"notes/a.MD", ""},
      {"notes/a.Md", ""},
      {"notes/a.txt", "invalid path: not a note: notes/a.txt"},
      {"notes/md", "invalid path: not a note: notes/md"},
      {"notes/.md", "invalid path: not a note: notes/.md"},
      {"", "invalid path: not a note: "},
      {"../x.md", "invalid path: parent traversal not allowed: ../x.md"},
      {"/etc/x.md", "invalid path: absolute path not allowed: /etc/x.md"},
  };
  for (const auto& c : cases) {
    auto r = resolve_note_path(v.root, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, v.root / std::string(c.rel));
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), c.error) << c.rel;
    }
  }
  fs::create_directories(v.temp.path() / "outside");
  // "link/x.md" is relative, has no parent step and ends in .md, so its text passes the rules
  // above. The refusal can come only from looking at the folders on disk.
  fs::create_symlink(v.temp.path() / "outside", v.root / "link");
  auto linked = resolve_note_path(v.root, "link/x.md");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "invalid path: symlink in path not allowed: link/x.md");
}

TEST(WriteNoteChecked, ExistenceRules) {
  VaultFixture v;
  LogCapture logs;
  v.write("notes/Plan.md", "plan");
  const fs::path plan = v.root / "notes/Plan.md";

  // The baseline given is the true hash of the file, yet MustBeNew still refuses: a matching hash
  // does not make a taken name free. This refusal arrives as an error, unlike a stale baseline,
  // which arrives as a SaveRefusal value.
  auto taken = write_note_checked(plan, "notes/Plan.md", "x", fnv1a64("plan"), WriteMode::MustBeNew);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "a note named Plan already exists here");
  EXPECT_EQ(logs.count("save refused: the destination name is taken"), 1u);
  EXPECT_EQ(v.read("notes/Plan.md"), "plan");

  // The test never makes the folder notes/new, so the write has to create the missing parent
  // itself.
  const fs::path fresh = v.root / "notes/new/Fresh.md";
  auto created = write_note_checked(fresh, "notes/new/Fresh.md", "fresh", kEmptyContentHash, WriteMode::MustBeNew);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(std::get<std::uint64_t>(*created), fnv1a64("fresh"));
  EXPECT_EQ(v.read("notes/new/Fresh.md"), "fresh");

  // Unchecked: the hash of empty contents creates a missing file; a wrong one is refused with the disk hash.
  const fs::path other = v.root / "other.md";
  auto unchecked = write_note_checked(other, "other.md", "o", kEmptyContentHash, WriteMode::Unchecked);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(v.read("other.md"), "o");
  // other.md now holds "o", so the empty hash that created it no longer matches. The result still
  // counts as a success of the call; callers must look inside the variant to tell a written hash
  // from a SaveRefusal.
  auto refused = write_note_checked(other, "other.md", "p", kEmptyContentHash, WriteMode::Unchecked);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<SaveRefusal>(*refused));
  EXPECT_EQ(std::get<SaveRefusal>(*refused), (SaveRefusal{"other.md", fnv1a64("o")}));

  // MustExist on an existing empty file with the empty hash writes.
  v.write("empty.md", "");
  auto on_empty = write_note_checked(v.root / "empty.md", "empty.md", "e", kEmptyContentHash, WriteMode::MustExist);
  ASSERT_TRUE(on_empty);
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(*on_empty));
  EXPECT_EQ(v.read("empty.md"), "e");
}

TEST(SaveDocument, UnavailableVaultIsRefusedAndNothingIsCreated) {
  VaultFixture v;
  fs::remove_all(v.root);
  // Unchecked with the empty hash is the combination that may create a missing note, and the write
  // makes missing parents. Without a check of the vault first, this call could bring the removed
  // root back as a fresh folder holding one note.
  auto r = save_document_locked(v.ctx, kVaultId, "a.md", "x", hex_of(""), "save", std::nullopt, WriteMode::Unchecked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::Vault));
  EXPECT_FALSE(fs::exists(v.root));

  auto unknown = save_document_task(v.ctx, "ffffffffffffffff", "a.md", "x", hex_of(""), "edit");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: ffffffffffffffff");
}

TEST(SaveDocument, SuccessClearsTheVaultsDiskFullFlag) {
  VaultFixture v;
  v.write("a.md", "");
  v.exhaustion->set_disk_full(kVaultId, true);
  ASSERT_TRUE(save_document_task(v.ctx, kVaultId, "a.md", "x", hex_of(""), "edit"));
  EXPECT_FALSE(v.exhaustion->vault_full(kVaultId));
}

TEST(SaveDocument, NonUtf8BytesAreSavedButNotIndexed) {
  VaultFixture v;
  LogCapture logs;
  v.write("a.md", "text");
  auto first = save_document_task(v.ctx, kVaultId, "a.md", "text v2", hex_of("text"), "edit");
  ASSERT_TRUE(first);
  // The byte 0xff never occurs in valid UTF-8. The earlier save of plain text put a row in the
  // index, so there is something to compare with afterwards.
  const std::string bad = "bad \xff bytes";
  auto r = save_document_task(v.ctx, kVaultId, "a.md", bad, *first, "edit");
  ASSERT_TRUE(r);
  EXPECT_EQ(v.read("a.md"), bad);
  EXPECT_EQ(v.indexed_hash("a.md"), hex_of("text v2"));  // the old rows stay
  // Skipping text that can't be indexed is not counted as an index failure, so nothing is logged.
  EXPECT_EQ(logs.count("index update after file mutation failed"), 0u);
}

TEST(SaveDocument, CorruptCacheIsRecreatedAndThePageIndexedAgain) {
  VaultFixture v;
  LogCapture logs;
  v.write("a.md", "one");
  // b.md is written straight to disk and never saved through the task, so its row at the end can
  // come only from the rebuild.
  v.write("b.md", "bee");
  auto first = save_document_task(v.ctx, kVaultId, "a.md", "two", hex_of("one"), "edit");
  ASSERT_TRUE(first);
  // Set after the first save, so the corruption shows up during the second one's index update.
  v.index->corrupt_once = true;
  auto second = save_document_task(v.ctx, kVaultId, "a.md", "three", *first, "edit");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
  EXPECT_EQ(logs.count("index update after file mutation failed"), 0u);
  EXPECT_EQ(v.index->rebuilds, 1);
  EXPECT_EQ(v.indexed_hash("a.md"), hex_of("three"));
  EXPECT_EQ(v.indexed_hash("b.md"), hex_of("bee"));  // filled from the vault's files
}

TEST(SaveDocument, IndexFailureIsLoggedAndTheSaveStands) {
  VaultFixture v;
  LogCapture logs;
  v.write("a.md", "one");
  // The file is the truth and the index follows it: with the cache unusable, the save still
  // succeeds and the failure ends up in the log.
  v.cache->poison_for_tests();
  auto r = save_document_task(v.ctx, kVaultId, "a.md", "two", hex_of("one"), "edit");
  ASSERT_TRUE(r);
  EXPECT_EQ(v.read("a.md"), "two");
  EXPECT_EQ(logs.count("index update after file mutation failed"), 1u);
}

// MustExist learns whether the file is there from the read itself; a read that fails falls back
// to the existence probe, so a name under a plain file counts as gone while a folder under the
// note's name is an I/O failure, and neither is written.
TEST(WriteNoteChecked, MustExistWhenTheReadFails) {
  VaultFixture v;
  v.write("plain.md", "p");
  fs::create_directories(v.root / "folder.md");
  const struct {
    const char* rel;
    bool refused;  // else an I/O error
  } cases[] = {
      {"missing.md", true},
      {"plain.md/inner.md", true},
      {"folder.md", false},
  };
  for (const auto& c : cases) {
    // The empty hash is the hardest baseline for these cases: if a failed read were taken as empty
    // contents, it would match and the write would go ahead.
    auto r = write_note_checked(v.root / c.rel, c.rel, "x", kEmptyContentHash, WriteMode::MustExist);
    if (c.refused) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      ASSERT_TRUE(std::holds_alternative<SaveRefusal>(*r)) << c.rel;
      // nullopt means there was no file to hash, which sets this refusal apart from one that
      // carries the hash found on disk.
      EXPECT_EQ(std::get<SaveRefusal>(*r), (SaveRefusal{c.rel, std::nullopt})) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_TRUE(r.error().is(AppError::Variant::Io)) << c.rel << ": " << r.error().message();
    }
  }
  EXPECT_EQ(v.read("plain.md"), "p");
  EXPECT_TRUE(fs::is_directory(v.root / "folder.md"));
  EXPECT_FALSE(fs::exists(v.root / "missing.md"));
}

// A long note's baseline is read and hashed beside the write of the new bytes: every answer is the
// one a short note gets, and a refused save leaves neither the note, a scratch file nor a folder.
TEST(WriteNoteChecked, LongAndShortNotesGetTheSameAnswers) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{200 * 1024}}) {
    SCOPED_TRACE(size);
    VaultFixture v;
    const std::string mine(size, 'm');
    // Both texts have the same length, so a size comparison could not tell them apart; the
    // contents have to be hashed.
    const std::string theirs(size, 't');
    v.write("notes/a.md", theirs);
    const fs::path note = v.root / "notes/a.md";

    auto moved = write_note_checked(note, "notes/a.md", mine, fnv1a64("what I read"), WriteMode::MustExist);
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_TRUE(std::holds_alternative<SaveRefusal>(*moved));
    EXPECT_EQ(std::get<SaveRefusal>(*moved), (SaveRefusal{"notes/a.md", fnv1a64(theirs)}));
    EXPECT_EQ(v.read("notes/a.md"), theirs);

    auto saved = write_note_checked(note, "notes/a.md", mine, fnv1a64(theirs), WriteMode::MustExist);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(*saved));
    EXPECT_EQ(std::get<std::uint64_t>(*saved), fnv1a64(mine));
    EXPECT_EQ(v.read("notes/a.md"), mine);

    auto gone = write_note_checked(v.root / "gone/b.md", "gone/b.md", mine, fnv1a64(theirs), WriteMode::MustExist);
    ASSERT_TRUE(gone) << gone.error().message();
    ASSERT_TRUE(std::holds_alternative<SaveRefusal>(*gone));
    EXPECT_EQ(std::get<SaveRefusal>(*gone), (SaveRefusal{"gone/b.md", std::nullopt}));
    EXPECT_FALSE(fs::exists(v.root / "gone"));

    fs::create_directories(v.root / "folder.md");
    auto folder = write_note_checked(v.root / "folder.md", "folder.md", mine, kEmptyContentHash, WriteMode::MustExist);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is(AppError::Variant::Io)) << folder.error().message();

    // Listed last, so that scratch files left by the refused save or by the successful one would
    // both show up here.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(v.root / "notes")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.md"});
  }
}

// A vault confirmed once is not read again while nothing moved, but every later call still sees
// a changed witness, a swapped folder or a vanished one at once.
TEST(WritableVaultRoot, SeesEveryChangeAfterAConfirmation) {
  enum class Change { OtherWitness, SwappedFolder, RemovedFolder };
  const struct {
    Change change;
    const char* message_part;
  } cases[] = {
      {Change::OtherWitness, "isn't the vault Tovel recorded"},
      {Change::SwappedFolder, "isn't the vault Tovel recorded"},
      {Change::RemovedFolder, "folder isn't available"},
  };
  for (const auto& c : cases) {
    VaultFixture v;
    // Stores a device and inode pair as the vault's recorded identity. ASSERT macros return from
    // the enclosing function, so the lambda must return void, and a failure inside ends the lambda
    // but not the test.
    auto record = [&](std::uint64_t dev, std::uint64_t ino) {
      auto db = cache_db_path(v.data_root, kVaultId);
      ASSERT_TRUE(db);
      fs::create_directories(db->parent_path());
      auto conn = open_cache_db(*db);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(record_vault_witness(*conn, dev, ino, std::nullopt));
    };
    struct stat st {};
    ASSERT_EQ(::stat(v.root.c_str(), &st), 0);
    record(st.st_dev, st.st_ino);
    // The second call repeats the question with nothing changed, so the changes below meet a vault
    // that has already been confirmed.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(resolve_writable_vault_root(v.ctx, kVaultId));

    switch (c.change) {
      case Change::OtherWitness:
        // The folder stays as it is and only the record changes: with the inode off by one, the
        // same folder no longer matches.
        record(st.st_dev, st.st_ino + 1);
        break;
      case Change::SwappedFolder:
        // Renamed and not deleted, because the old folder then keeps its inode. After a delete the
        // file system might give the same number to the new folder, and the swap would be
        // invisible.
        fs::rename(v.root, v.root.string() + ".old");
        fs::create_directories(v.root);
        break;
      case Change::RemovedFolder:
        fs::remove_all(v.root);
        break;
    }
    // Asked twice, since a refusal must not be remembered as a confirmation by the next call.
    for (int i = 0; i < 2; ++i) {
      auto r = resolve_writable_vault_root(v.ctx, kVaultId);
      ASSERT_FALSE(r) << c.message_part;
      EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tovel::files
