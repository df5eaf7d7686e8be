// Several whole-file writes made durable together: what each target shows at every step (a crash
// at any point leaves the old contents or the whole new file), what is left behind, and how often
// the folders are synced.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fs/atomic_write.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// The scan does not descend into subfolders, so a temporary file in "sub" is counted when "sub"
// itself is passed in. Each match adds a bool, which counts as 1.
std::size_t temp_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir)) n += name.starts_with(".tovel-write-");
  return n;
}

TEST(AtomicWriteBatch, TargetsShowTheOldBytesUntilPlacedAndTheWholeNewBytesAfter) {
  testing::TempDir dir("tovel-batch-test");
  std::vector<fs::path> synced_dirs;
  AtomicWriteHooks hooks;
  // The hook keeps references to locals, so synced_dirs is declared before the batch that may call
  // it and outlives it.
  hooks.dir_synced = [&](const fs::path& d) { synced_dirs.push_back(d); };
  const fs::path a = dir.path() / "a.png", b = dir.path() / "b.png", c = dir.path() / "sub" / "c.png";
  spit(a, "old a");
  ::chmod(a.c_str(), 0640);
  {
    AtomicWriteBatch batch(hooks);
    const std::size_t ea = batch.stage(a, "new a").value();
    const std::size_t eb = batch.stage(b, "new b").value();
    const std::size_t ec = batch.stage(c, "new c").value();
    EXPECT_EQ(batch.size(), 3u);
    // Staged: nothing at the targets has changed; the bytes wait under temporary names.
    EXPECT_EQ(slurp(a), "old a");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
    // Three entries are staged but two files are counted: the third is bound for "sub", which this
    // scan does not enter.
    EXPECT_EQ(temp_files_in(dir.path()), 2u);
    EXPECT_EQ(synced_dirs, std::vector<fs::path>{dir.path()}) << "only the new folder went into its parent";
    // Staging already synced the top folder once, for the new "sub". Dropping that record makes
    // the count of 2 further down cover just the syncs from here on.
    synced_dirs.clear();

    // The refused call returns an error and does not spoil the entry: the same index is placed
    // successfully once sync() has run.
    auto early = batch.place(ea);
    ASSERT_FALSE(early) << "a file is never placed before it is synced";
    EXPECT_EQ(slurp(a), "old a");

    ASSERT_TRUE(batch.sync());
    ASSERT_TRUE(batch.place(ea));
    EXPECT_EQ(slurp(a), "new a");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps the permission bits alone. The new bytes
    // arrive in another file, which would not have 0640 unless the mode were carried over from the
    // old one.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its permission bits";
    ASSERT_TRUE(batch.place(ec));
    EXPECT_FALSE(batch.place(ec)) << "an entry is placed once";
    batch.discard(eb);
    EXPECT_FALSE(fs::exists(b)) << "a dropped entry never reaches its target";
    batch.sync_folders();
    // Of three entries, a went to the top folder and c to "sub", while b was discarded, which
    // gives 2. The order of the two syncs is left open, hence the searches below.
    EXPECT_EQ(synced_dirs.size(), 2u) << "each folder that received a file, once";
    EXPECT_NE(std::find(synced_dirs.begin(), synced_dirs.end(), dir.path()), synced_dirs.end());
    EXPECT_NE(std::find(synced_dirs.begin(), synced_dirs.end(), dir.path() / "sub"), synced_dirs.end());
  }
  // Read after the batch has gone out of scope, so its destructor must leave placed files alone.
  EXPECT_EQ(slurp(c), "new c");
  EXPECT_EQ(temp_files_in(dir.path()), 0u);
  EXPECT_EQ(temp_files_in(dir.path() / "sub"), 0u);
}

TEST(AtomicWriteBatch, AnAbandonedBatchLeavesEveryTargetAsItWasAndNoTemporaryFile) {
  testing::TempDir dir("tovel-batch-test");
  const fs::path a = dir.path() / "a.png";
  spit(a, "old a");
  // The second pass reuses the folder, so it depends on the first one having left a.png as the
  // single file with its old bytes.
  for (const bool synced : {false, true}) {
    {
      AtomicWriteBatch batch;
      ASSERT_TRUE(batch.stage(a, "new a"));
      ASSERT_TRUE(batch.stage(dir.path() / "b.png", "new b"));
      if (synced) {
        ASSERT_TRUE(batch.sync());
      }
      // A staged file keeps its lock until placed: the sweep of leftovers leaves it alone.
      EXPECT_TRUE(sweep_stale_temp_files(dir.path(), false, std::chrono::seconds(0)).empty());
    }
    EXPECT_EQ(slurp(a), "old a") << synced;
    // Comparing the whole listing also catches a leftover whose name lacks the temporary prefix,
    // and a b.png that should not exist.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.png"}) << synced;
  }
}

TEST(AtomicWriteBatch, AFailedStageLeavesNothingAndTheOtherEntriesGoOn) {
  testing::TempDir dir("tovel-batch-test");
  int calls = 0;
  AtomicWriteHooks hooks;
  // Fails as the system call would, with -1 and errno set. Each one-byte stage takes one write, so
  // call 1 belongs to a.png and call 2 to b.png.
  hooks.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    if (++calls == 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  };
  AtomicWriteBatch batch(hooks);
  const std::size_t first = batch.stage(dir.path() / "a.png", "a").value();
  auto full = batch.stage(dir.path() / "b.png", "b");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(AppError::Variant::Io));
  EXPECT_EQ(temp_files_in(dir.path()), 1u) << "only the first entry's file";
  // Syncing and placing after the failure shows that the failed entry does not block the ones
  // staged before it.
  ASSERT_TRUE(batch.sync());
  ASSERT_TRUE(batch.place(first));
  EXPECT_EQ(slurp(dir.path() / "a.png"), "a");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.png"});
}

}  // namespace
}  // namespace tovel
