/*
 * Runs the file layer against real files in temporary folders and judges it mostly by what is left
 * on disk: content, mode bits and the listing of the folder. Hooks handed to the atomic writer
 * replace single system calls, so a full disk or a missing rename feature can be produced at will
 * and the state in the middle of a write can be probed. Later tests cover the sweep of leftovers,
 * the path guards, owner-only files, reading, destinations, the write lock and text helpers. The
 * umask changed by some tests belongs to the whole process, so these tests cannot share a process
 * with others running in parallel threads.
 */
#include "kernel/fs/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "kernel/runtime/random.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

// Fixes the name prefix so that a test can simply declare one. Inside tovel the name testing finds
// the project's own helper namespace; gtest has a function called TempDir, which could not be a
// base class.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-fs-test") {}
};

using testing::LogCapture;

using testing::slurp;
using testing::spit;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type bits and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the
// zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Names starting with a dot are listed too,
// which is how a forgotten temporary file would show up in the comparisons.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process umask for one scope. The destructor puts the old mask back even when a failed
// ASSERT returns early from the test, so later tests do not inherit it.
class UmaskScope {
 public:
  // The call both sets the new mask and returns the previous one, which is the value to restore.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---- atomic writes ---------------------------------------------------------

TEST(AtomicWrite, NewFileIs0600AndReplacedFileKeepsItsMode) {
  TempDir dir;
  // Neither "sub" nor "deeper" exists yet, so the writer has to make both folders first.
  const fs::path target = dir.path() / "sub" / "deeper" / "note.md";
  {
    // With a mask of 0 the system removes no bits, so the 0600 seen below can only be the mode the
    // writer itself asked for.
    UmaskScope open_umask(0);
    // The last argument is the keep-existing flag: false lets the write replace a target, true
    // makes it refuse one.
    ASSERT_TRUE(write_file_atomically(target, "first", false));
  }
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600) << "a new file is owner-only whatever the umask";

  // 0644 differs from the 0600 given to new files, so finding it after the second write shows that
  // the mode was taken over from the file being replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomically(target, "second", false));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(target), 0644);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"note.md"}) << "no temporary file is left";
}

TEST(AtomicWrite, ReplacesASymbolicLinkAndLeavesItsFileAlone) {
  TempDir dir;
  spit(dir.path() / "real.md", "real");
  // 0640 is neither the default for new files nor the mode a link reports for itself, so it can
  // only have come from the file behind the link.
  ASSERT_EQ(::chmod((dir.path() / "real.md").c_str(), 0640), 0);
  fs::create_symlink("real.md", dir.path() / "link.md");
  // The rename acts on the name link.md itself. Writing through the link instead would have
  // changed real.md and left the link in place.
  ASSERT_TRUE(write_file_atomically(dir.path() / "link.md", "new", false));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link.md"));
  EXPECT_EQ(slurp(dir.path() / "link.md"), "new");
  EXPECT_EQ(mode_of(dir.path() / "link.md"), 0640) << "mode copied from the linked file";
  EXPECT_EQ(slurp(dir.path() / "real.md"), "real");
}

TEST(AtomicWrite, FolderTargetFailsAtRenameWithoutLeftovers) {
  TempDir dir;
  // A file cannot be renamed over a folder, so the failure comes late, when the temporary file
  // already exists and has to be removed again.
  fs::create_directory(dir.path() / "taken");
  auto r = write_file_atomically(dir.path() / "taken", "x", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::Io));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicWrite, KeepExistingRefusesAnExistingTarget) {
  TempDir dir;
  spit(dir.path() / "a.md", "old");
  auto r = write_file_atomically(dir.path() / "a.md", "new", true);
  ASSERT_FALSE(r);
  // Stops the test on a null pointer, since the next line dereferences it.
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(dir.path() / "a.md"), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.md"});

  // The same flag must not get in the way when the name is free.
  ASSERT_TRUE(write_file_atomically(dir.path() / "b.md", "fresh", true));
  EXPECT_EQ(slurp(dir.path() / "b.md"), "fresh");
}

// A created note appears under its name only whole, with the usual permissions, never over anything
// already there (a dangling link included) and never in a folder that is gone.
TEST(CreateNewFile, AppearsWholeWithTheUmaskedModeAndRefusesWhatIsThere) {
  TempDir dir;
  {
    // Pins the mask so the result does not depend on the environment: 0666 without 022 is 0644.
    // This differs from write_file_atomically, whose new files are 0600 under any mask.
    UmaskScope usual(022);
    ASSERT_TRUE(create_new_file(dir.path() / "day.md", "# Day\n"));
  }
  EXPECT_EQ(slurp(dir.path() / "day.md"), "# Day\n");
  EXPECT_EQ(mode_of(dir.path() / "day.md"), 0644);

  // An existence check that follows links would call this name free, because the target is
  // missing. The name itself is taken, and the call has to refuse it.
  fs::create_symlink("nowhere.md", dir.path() / "dangling.md");
  for (const char* taken : {"day.md", "dangling.md"}) {
    auto again = create_new_file(dir.path() / taken, "other");
    ASSERT_FALSE(again) << taken;
    ASSERT_NE(again.error().io_error(), nullptr);
    EXPECT_EQ(again.error().io_error()->kind, IoErrorKind::AlreadyExists) << taken;
    EXPECT_EQ(again.error().message().find(".tovel-"), std::string::npos) << "the temporary name stays private";
  }
  EXPECT_EQ(slurp(dir.path() / "day.md"), "# Day\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.md"));

  // Unlike write_file_atomically, which makes missing parents, this call must fail and leave the
  // folder absent.
  auto gone = create_new_file(dir.path() / "gone" / "note.md", "x");
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().find_io_error(), nullptr);
  EXPECT_EQ(gone.error().find_io_error()->kind, IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "gone")) << "a missing folder is not made";
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dangling.md", "day.md"})) << "no temporary file is left";
}

TEST(AtomicWrite, KeepExistingFallsBackToLinkWhenNoReplaceRenameIsUnsupported) {
  TempDir dir;
  AtomicWriteHooks hooks;
  int calls = 0;
  // Behaves like the system call it replaces, returning -1 with the reason in errno. EINVAL is
  // what Linux reports when a file system does not support the no-replace flag.
  hooks.rename_noreplace = [&](const char*, const char*) {
    ++calls;
    errno = EINVAL;
    return -1;
  };
  ASSERT_TRUE(write_file_atomically(dir.path() / "n.md", "linked", true, hooks));
  // The rename is tried once and then given up for a hard link, which also fails if the name
  // exists. The temporary name remains as a second name of the same file after linking, so it has
  // to be removed; the listing below checks that.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(slurp(dir.path() / "n.md"), "linked");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"n.md"});

  // Now the name is taken, and the link route has to report the same AlreadyExists kind as the
  // rename route does.
  auto again = write_file_atomically(dir.path() / "n.md", "other", true, hooks);
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().io_error(), nullptr);
  EXPECT_EQ(again.error().io_error()->kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(dir.path() / "n.md"), "linked");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"n.md"});
}

TEST(AtomicWrite, FailedWriteKeepsOldContentAndNamesTheTemporaryFile) {
  TempDir dir;
  spit(dir.path() / "a.md", "old");
  std::string temp_name;
  AtomicWriteHooks hooks;
  // The hook receives only a descriptor, so it finds the file's name through the /proc link while
  // the file is still there.
  hooks.write = [&](int fd, const void*, std::size_t) -> ssize_t {
    char buf[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, hence the length is kept and used to build the string.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    // If the link could not be read, the name stays unset and the size check further down fails
    // the test.
    if (n > 0) temp_name = fs::path(std::string(buf, static_cast<std::size_t>(n))).filename().native();
    // Set last, because the calls above may change errno and the writer reads it after the hook
    // returns.
    errno = ENOSPC;
    return -1;
  };
  auto r = write_file_atomically(dir.path() / "a.md", "new", false, hooks);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->os_error, ENOSPC);
  EXPECT_NE(r.error().message().find(" at path \""), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(temp_name), std::string::npos) << r.error().message();
  // ".tovel-write-" and six letters or digits.
  ASSERT_EQ(temp_name.size(), kTempFilePrefix.size() + 6) << temp_name;
  EXPECT_TRUE(temp_name.starts_with(kTempFilePrefix));
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : temp_name.substr(kTempFilePrefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(slurp(dir.path() / "a.md"), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.md"});
}

TEST(AtomicWrite, HoldsAnExclusiveLockOnItsTemporaryFileUntilTheRename) {
  TempDir dir;
  int probes = 0;
  AtomicWriteHooks hooks;
  hooks.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    // A second open file description, as a sweep in this or another
    // process would have, must not get the lock while the writer runs.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // Opening through /proc creates a separate open file description. flock belongs to the
    // description, so a duplicated descriptor would share the writer's lock and prove nothing.
    const int other = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(other, 0);
    // LOCK_NB is essential: a blocking attempt would wait for the writer, which is itself waiting
    // for this hook to return.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the temporary file is not locked";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
    ++probes;
    // Does the real write, so that the writer goes on to its rename and the content can be
    // checked.
    return ::write(fd, data, size);
  };
  // Runs both ways of putting the file in place, replacing and keep-existing, since each must hold
  // the lock.
  for (bool keep_existing : {false, true}) {
    const fs::path target = dir.path() / (keep_existing ? "new.md" : "replaced.md");
    ASSERT_TRUE(write_file_atomically(target, "body", keep_existing, hooks));
    EXPECT_EQ(slurp(target), "body");
  }
  // Each of the two short bodies is written in one call, so the hook ran once per target.
  EXPECT_EQ(probes, 2);
}

TEST(AtomicWrite, NewFoldersAreSyncedIntoTheirParents) {
  TempDir dir;
  std::vector<fs::path> synced;
  AtomicWriteHooks hooks;
  hooks.dir_synced = [&](const fs::path& d) { synced.push_back(d); };
  // Only "a" exists beforehand, so "b" and "c" are the folders the writer has to make.
  fs::create_directory(dir.path() / "a");
  ASSERT_TRUE(write_file_atomically(dir.path() / "a" / "b" / "c" / "n.md", "x", false, hooks));
  EXPECT_EQ(slurp(dir.path() / "a" / "b" / "c" / "n.md"), "x");
  // Syncing a folder makes the entries in it durable: "a" for the new entry b, "a/b" for c, and
  // "a/b/c" for the renamed note. Without the first two, a crash could lose the folders along with
  // the note.
  const std::vector<fs::path> expected = {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"};
  EXPECT_EQ(synced, expected) << "each new folder's parent, then the file's folder";

  // Forgets the first write, so the next comparison sees only the syncs of the second.
  synced.clear();
  ASSERT_TRUE(write_file_atomically(dir.path() / "a" / "b" / "c" / "n.md", "y", false, hooks));
  EXPECT_EQ(synced, std::vector<fs::path>{dir.path() / "a" / "b" / "c"}) << "no folder made, only the file's folder";

  // A regular file stands where a folder is needed, so the parent can neither be used nor made.
  spit(dir.path() / "file", "");
  auto blocked = write_file_atomically(dir.path() / "file" / "n.md", "x", false, hooks);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(AppError::Variant::Io));
}

// ---- sweep of leftover temporary files ---------------------------------------

void age(const fs::path& p, std::chrono::seconds by) {
  // Takes the time from the file clock, because last_write_time expects that clock and its epoch
  // may differ from that of system_clock.
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(SweepStaleTempFiles, RemovesOnlyOldUnlockedLeftoversOfTheWritersForm) {
  TempDir dir;
  const fs::path root = dir.path() / "vault";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(outside);
  // A minute past the limit keeps the cases clear of the boundary, however long the test takes.
  const std::chrono::seconds old = kStaleTempFileAge + std::chrono::seconds(60);
  // One file in the vault: old decides whether its time is set back, swept whether it must be gone
  // afterwards.
  struct Case {
    fs::path path;
    bool old;
    bool swept;
    const char* why;
  };
  // Each case that stays fails exactly one condition. For example, "held00" has the right form and
  // age and is kept only by its lock, "toolong" has seven characters after the prefix instead of
  // six, and "ab-cd!" has six but two are not letters or digits.
  const std::vector<Case> cases = {
      {root / ".tovel-write-Ab3xY9", true, true, "an old leftover"},
      {root / "sub" / "deep" / ".tovel-write-zzzzzz", true, true, "an old leftover in a subfolder"},
      {root / ".tovel-write-Qq1234", false, false, "a fresh file may belong to a writer"},
      {root / ".tovel-write-held00", true, false, "a locked file belongs to a live writer"},
      {root / ".tovel-write-toolong", true, false, "not the writer's name form"},
      {root / ".tovel-write-ab-cd!", true, false, "not the writer's name form"},
      {root / ".tovel-paste-Ab3xY9", true, false, "another prefix"},
      {root / "note.md", true, false, "an ordinary note"},
  };
  for (const auto& c : cases) {
    spit(c.path, "partial");
    // Has to follow the write, which would set the time back to now.
    if (c.old) age(c.path, old);
  }
  // A link named like a leftover is never followed or removed.
  spit(outside / "target.md", "keep");
  fs::create_symlink(outside / "target.md", root / ".tovel-write-link00");
  fs::create_directory_symlink(outside, root / "linked");
  spit(outside / ".tovel-write-out000", "outside");
  // Old, unlocked and of the right form, so this file survives only if the walk does not enter the
  // linked folder.
  age(outside / ".tovel-write-out000", old);

  const int held = ::open((root / ".tovel-write-held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock sits on this test's own open file description, so it also keeps out a sweep in the
  // same process. It is released only after both sweeps have run.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  LogCapture logs;
  // Runs before the recursive sweep on purpose: the leftover in sub/deep still exists and must be
  // passed over.
  auto removed = sweep_stale_temp_files(root / "sub", false);
  EXPECT_TRUE(removed.empty()) << "not recursive: only the folder itself";
  removed = sweep_stale_temp_files(root, true);
  ::close(held);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    // symlink_status looks at the name itself, without following a link.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.swept) << c.path << ": " << c.why;
    if (c.swept) expected.push_back(c.path);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::is_symlink(root / ".tovel-write-link00"));
  EXPECT_EQ(slurp(outside / "target.md"), "keep");
  EXPECT_TRUE(fs::exists(outside / ".tovel-write-out000")) << "a linked folder is not walked";
  // One log line per removed file, here two.
  EXPECT_EQ(logs.count("removed a leftover temporary file"), expected.size());
  for (const auto& p : expected) EXPECT_EQ(logs.count(p.filename().native()), 1u) << p;
}

TEST(AtomicWrite, RefusesTargetsWithoutParentOrWithNul) {
  // The parent_path of "/" is "/" again rather than empty, so a test for an empty parent would not
  // catch this target.
  auto root = write_file_atomically("/", "x", false);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "invalid path: no parent directory: /");
  // The length 8 keeps the NUL inside the string. Passed to a system call as a C string, the path
  // would end at "/tmp/a" and name a different file.
  auto nul = write_file_atomically(fs::path(std::string("/tmp/a\0b", 8)), "x", false);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is(AppError::Variant::InvalidPath));
}

// ---- vault path guard --------------------------------------------------------

TEST(ResolveVaultPath, AcceptsAndRefusesAsDocumented) {
  TempDir dir;
  const fs::path root = dir.path() / "vault";
  fs::create_directories(root / "notes" / "inner");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "outlink");
  // A relative link that stays inside the vault, to show that links are refused wherever they
  // lead.
  fs::create_directory_symlink("notes", root / "inlink");
  spit(root / "notes" / "real.md", "x");
  fs::create_symlink("real.md", root / "notes" / "alias.md");

  struct Case {
    std::string rel;
    std::string expected;  // a path under root, or the whole error message
  };
  // The accepted paths need not exist, as notes/inner/new.md shows, and come back normalised:
  // "notes//inner/" becomes notes/inner. Refusal is by form: "notes/../x.md" would end up inside
  // the vault and is still turned down.
  const std::vector<Case> cases = {
      {"./a.md", "a.md"},
      {"", ""},
      {"notes/inner/new.md", "notes/inner/new.md"},
      {"notes//inner/", "notes/inner"},
      {"notes/./real.md", "notes/real.md"},
      {"/etc/passwd", "invalid path: absolute path not allowed: /etc/passwd"},
      {"notes/../x.md", "invalid path: parent traversal not allowed: notes/../x.md"},
      {"..", "invalid path: parent traversal not allowed: .."},
      {"outlink/x.md", "invalid path: symlink in path not allowed: outlink/x.md"},
      {"inlink/real.md", "invalid path: symlink in path not allowed: inlink/real.md"},
      {"notes/alias.md", "invalid path: symlink in path not allowed: notes/alias.md"},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_path(root, c.rel);
    // The message prefix tells the two meanings of expected apart, so no accepted path in the
    // table may begin with it.
    if (c.expected.starts_with("invalid path: ")) {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), c.expected);
    } else {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      // An empty expectation stands for the root itself; joining an empty path would add a
      // trailing slash and compare unequal.
      EXPECT_EQ(*r, c.expected.empty() ? root : (root / c.expected).lexically_normal()) << c.rel;
    }
  }
  // The length 7 counts the NUL and all that follows it. Without it the view would end after "a",
  // which is an acceptable name.
  auto nul = resolve_vault_path(root, std::string_view("a\0/../b", 7));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is(AppError::Variant::InvalidPath));
}

TEST(ResolveVaultPath, RootMayBeALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "notes");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "root-link");
  auto r = resolve_vault_path(dir.path() / "root-link", "notes/a.md");
  ASSERT_TRUE(r);
  // The check for links starts below the root, and the answer keeps the root as the caller spelled
  // it instead of resolving it.
  EXPECT_EQ(*r, dir.path() / "root-link" / "notes" / "a.md");
}

TEST(DestinationGuard, KeepsSaveAsOutOfTheLogFolder) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  spit(logs / "tovel.2025-01-01.log", "log");
  // Its name begins with "logs", so a plain text prefix comparison would wrongly refuse it.
  fs::create_directories(dir.path() / "logs-other");
  ::link((logs / "tovel.2025-01-01.log").c_str(), (dir.path() / "hard.log").c_str());
  fs::create_symlink(logs / "tovel.2025-01-01.log", dir.path() / "soft.log");

  // This file does not exist yet, so the refusal has to come from the folder it would be in.
  EXPECT_FALSE(ensure_destination_outside_log_dir(logs, logs / "new.html"));
  // The hard link lies outside the folder but is the same file as the log, which a comparison of
  // paths alone cannot see.
  EXPECT_FALSE(ensure_destination_outside_log_dir(logs, dir.path() / "hard.log"));
  EXPECT_FALSE(ensure_destination_outside_log_dir(logs, dir.path() / "soft.log"));
  auto refused = ensure_destination_outside_log_dir(logs, logs / "tovel.2025-01-01.log");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::ExportDestinationInLogDir));
  EXPECT_TRUE(ensure_destination_outside_log_dir(logs, dir.path() / "logs-other" / "x.html"));
  EXPECT_TRUE(ensure_destination_outside_log_dir(logs, dir.path() / "export.html"));
  // With no log folder there is nothing to protect, and its absence must not turn into an error.
  EXPECT_TRUE(ensure_destination_outside_log_dir(dir.path() / "missing-logs", dir.path() / "export.html"));
}

// ---- owner-only helpers, reading, destinations ---------------------------------

TEST(PrivateFiles, FoldersAndFilesBecomeOwnerOnly) {
  TempDir dir;
  // Keeps the mask from hiding a mode that is too wide; it is also why the parent "a" comes out as
  // 0777.
  UmaskScope open_umask(0);
  ASSERT_TRUE(create_private_dir(dir.path() / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0777) << "parents keep their mode";

  const fs::path f = dir.path() / "store.db";
  ASSERT_TRUE(create_private_file(f));
  EXPECT_EQ(mode_of(f), 0600);
  // Existing files are narrowed, not reset: 0755 without the group and other bits is 0700, and
  // 0400 below stays 0400.
  ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_file(f));
  EXPECT_EQ(mode_of(f), 0700) << "group and other bits dropped, owner bits kept";
  ASSERT_EQ(::chmod(f.c_str(), 0400), 0);
  ASSERT_TRUE(create_private_file(f));
  EXPECT_EQ(mode_of(f), 0400) << "already owner-only: unchanged";

  // In contrast to create_private_file, this sets exactly 0600, so the read-only file gains owner
  // write.
  ASSERT_TRUE(restrict_file_to_owner(f));
  EXPECT_EQ(mode_of(f), 0600);
  auto missing = restrict_file_to_owner(dir.path() / "missing");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->kind, IoErrorKind::NotFound);
}

TEST(ReadFileIfPresent, DistinguishesMissingFromFailing) {
  TempDir dir;
  auto missing = read_file_if_present(dir.path() / "none");
  // There are two layers: the outer one says whether reading worked, the inner one whether there
  // was a file. That is why the content below needs two dereferences.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The explicit length puts a NUL in the middle, so the test also shows that reading does not
  // stop there.
  spit(dir.path() / "f", std::string("a\0b", 3));
  auto present = read_file_if_present(dir.path() / "f");
  ASSERT_TRUE(present);
  EXPECT_EQ(**present, std::string("a\0b", 3));
  EXPECT_FALSE(read_file_if_present(dir.path())) << "a folder is a failure, not an absent file";
}

TEST(ReadFileIfPresent, RefusesAFifoInsteadOfWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir.path() / "a.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. On another thread such a wait becomes
  // a timeout here instead of hanging the whole run.
  auto read = std::async(std::launch::async, [&] { return read_file_if_present(fifo); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Release the blocked reader so that the test can end, then fail.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    // Once a writer has opened and closed the FIFO, the reader sees end of file and returns.
    // Without that, the future's destructor would wait forever.
    if (fd >= 0) ::close(fd);
    read.wait();
    FAIL() << "reading a FIFO blocked";
  }
  auto r = read.get();
  ASSERT_FALSE(r);
  const IoError* io = r.error().find_io_error();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind, IoErrorKind::InvalidInput);
  EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos) << r.error().message();
}

TEST(OpenDestination, TakesPathsAndFileUrlsOnly) {
  TempDir dir;
  // The temporary path is absolute, so the URL has three slashes, and %20 has to be decoded into
  // the space checked below.
  auto by_url = open_destination_for_write("file://" + (dir.path() / "a%20b.html").native());
  ASSERT_TRUE(by_url) << by_url.error().message();
  EXPECT_TRUE(fs::exists(dir.path() / "a b.html"));
  spit(dir.path() / "c.html", "old contents");
  auto by_path = open_destination_for_write((dir.path() / "c.html").native());
  ASSERT_TRUE(by_path);
  // Opening alone empties the file; nothing has been written yet.
  EXPECT_EQ(slurp(dir.path() / "c.html"), "") << "truncated";

  auto http = open_destination_for_write("https://example.invalid/x");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "io error: cannot use a URL to load files on desktop and iOS");
  auto bad = open_destination_for_write("file:relative.html");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: invalid file URL");
}

TEST(FsyncDir, FailureIsLoggedNotReturned) {
  LogCapture logs;
  TempDir dir;
  fsync_dir_after_rename(dir.path());
  // Success logs nothing, so the single line found later belongs to the missing folder.
  EXPECT_TRUE(logs.matching("could not fsync").empty());
  fsync_dir_after_rename(dir.path() / "missing");
  const auto lines = logs.matching("could not fsync a directory after a rename");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("error="), std::string::npos);
}

TEST(FileWriteLock, PoisonedLockRefusesWithItsName) {
  FileWriteLock lock;
  // The temporary guard is gone at the end of this statement, so the lock is free again and an
  // ordinary release does not poison it.
  EXPECT_TRUE(lock.lock());
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    // The exception destroys the guard while the stack unwinds, and that is what marks the lock as
    // poisoned for every later call in this test.
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "editor error: file write lock poisoned");
}

// ---- text helpers ------------------------------------------------------------

TEST(PathHashKey, IsFnv1aOfTheLossyUtf8Bytes) {
  EXPECT_EQ(path_hash_key(""), "path#cbf29ce484222325");
  EXPECT_EQ(path_hash_key("a"), "path#af63dc4c8601ec8c");
  // A lone 0xFF is not valid UTF-8 and is hashed as the replacement character, so two different
  // file names can have the same key.
  EXPECT_EQ(path_hash_key(fs::path(std::string("\xff"))), path_hash_key(fs::path("\xEF\xBF\xBD")));
  // The format pads with zeros to sixteen digits, so keys have one length even when the hash
  // starts with zeros.
  EXPECT_EQ(path_hash_key("/x/é"), fmt::format("path#{:016x}", fnv1a64("/x/é")));
  // E2 82 starts a three-byte character whose last byte is missing. The two bytes become one
  // replacement, and the z after them is kept.
  EXPECT_EQ(utf8_lossy("a\xE2\x82z\xF0\x9F\x98\x80"), "a\xEF\xBF\xBDz\xF0\x9F\x98\x80")
      << "a truncated sequence is one replacement";
  // After ED the byte A0 is not allowed, so no valid start is longer than one byte and each of the
  // three bytes is replaced separately.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "surrogates are invalid";
}

TEST(EllipsizeMiddle, CountsCharactersNotBytes) {
  EXPECT_EQ(ellipsize_middle("abcdefghijklmnopqrstuvwx"), "abcdefghijklmnopqrstuvwx");
  // 24 characters fit unchanged. With 25, the first 12 and the last 11 are kept around the
  // ellipsis, which makes 24 again; here m and n drop out.
  EXPECT_EQ(ellipsize_middle("abcdefghijklmnopqrstuvwxy"), "abcdefghijkl\xE2\x80\xA6opqrstuvwxy");
  std::string accents;
  // 24 characters but 48 bytes, so a limit counted in bytes would shorten this text.
  for (int i = 0; i < 24; ++i) accents += "é";
  EXPECT_EQ(ellipsize_middle(accents), accents);
  const std::string long_accents = accents + "z";
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += "é";
  expected += "…";
  // Ten accents and the final z are the 11 characters kept at the end.
  for (int i = 0; i < 10; ++i) expected += "é";
  expected += "z";
  EXPECT_EQ(ellipsize_middle(long_accents), expected);
  EXPECT_EQ(ellipsize_middle(""), "");
}

TEST(Random, SystemSourceFillsAndSeededSourceRepeats) {
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  ASSERT_TRUE(system_random().fill(a));
  ASSERT_TRUE(system_random().fill(b));
  // Two equal runs of 64 random bytes are practically impossible, so equality would mean that the
  // buffers were not filled.
  EXPECT_NE(a, b);
  SeededRandom s1(42), s2(42), s3(43);
  EXPECT_EQ(*random_u64(s1), *random_u64(s2));
  // A fresh generator is needed because s1 and s2 have each moved on by one draw.
  SeededRandom s4(42);
  EXPECT_NE(*random_u64(s4), *random_u64(s3));
}

}  // namespace
}  // namespace tovel

namespace tovel {
namespace {

TEST(ParseDestination, PathsAndFileUrlsAreLocalPathsAndOtherSchemesAreRefused) {
  // The scheme is matched without regard to case, localhost counts as this machine, and the
  // fragment is dropped. A single letter before the colon, as in "C:/x.html", is not read as a URL
  // scheme.
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"/tmp/a b.html", "/tmp/a b.html"},
      {"file:///tmp/a%20b.html", "/tmp/a b.html"},
      {"FILE://localhost/tmp/x.html#frag", "/tmp/x.html"},
      {"notes/x.html", "notes/x.html"},
      {"C:/x.html", "C:/x.html"},
  };
  for (const auto& [in, out] : paths) {
    const auto got = parse_destination(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(got->string(), out) << in;
  }
  // These fail for another scheme, a foreign host, a path that is not absolute and a percent
  // escape cut short. All four get the same message with the input quoted whole.
  for (std::string_view in : {"https://x/y.html", "file://host/x.html", "file:x.html", "file:///a%2"}) {
    const auto got = parse_destination(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), "invalid path: not a file path or file URL: " + std::string(in));
  }
}

}  // namespace
}  // namespace tovel
