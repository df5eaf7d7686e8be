/*
 * Checks how ExhaustionState turns a stream of operation results into disk-full flags, one per
 * vault and one for the data root, and that it logs only when a flag changes. The tests feed it
 * results, some from a real atomic write with a failing hook and the others built by hand, then
 * read the flags and count the captured log lines. LogCapture is created before anything is noted,
 * so that no line is missed.
 */
#include "kernel/runtime/exhaustion.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

using testing::LogCapture;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-exhaustion") {}
};

// Both texts are searched for in the captured log, so they must match the logged wording exactly.
// A mismatch would also make the checks for no such lines pass for nothing.
constexpr std::string_view kVaultChange = "a vault root's disk-full state changed";
constexpr std::string_view kRootChange = "the data root's disk-full state changed";

TEST(Exhaustion, FullDiskTwiceThenSuccessLogsTwoChanges) {
  LogCapture logs;
  TempDir dir;
  ExhaustionState state;
  int failures_left = 2;
  AtomicWriteHooks hooks;
  // Stands in for write(2) and keeps its contract, returning -1 with the reason in errno. Two
  // calls fail, and later ones reach the real function.
  hooks.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    if (failures_left > 0) {
      --failures_left;
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  };
  const std::string vault = "0123456789abcdef";
  for (int i = 0; i < 3; ++i) {
    auto r = write_file_atomically(dir.path() / "note.md", "text", false, hooks);
    EXPECT_EQ(r.has_value(), i == 2);
    state.note_store_result(r, vault);
    EXPECT_EQ(state.vault_full(vault), i < 2);
  }
  const auto lines = logs.matching(kVaultChange);
  // Three results make two lines: the first failure sets the flag, the second finds it already
  // set, and the success clears it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("full=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("full=false"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find(vault), std::string::npos);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_TRUE(logs.matching(kRootChange).empty());
}

// The decision rests on error codes, not on words: SQLite's 13 counts as full while 5 and 11
// don't, and a config error that merely says "no space left on device" doesn't either. A Traced
// wrapper is looked through.
TEST(Exhaustion, OnlyDiskFullFailuresCount) {
  struct Case {
    const char* name;
    AppError error;
    bool full;
  };
  const std::vector<Case> cases = {
      {"ENOSPC", AppError::io_errno(ENOSPC), true},
      {"EDQUOT", AppError::io_errno(EDQUOT), true},
      {"EACCES", AppError::io_errno(EACCES), false},
      {"sqlite full", AppError::io(IoError::sqlite(13, "database or disk is full")), true},
      {"sqlite busy", AppError::io(IoError::sqlite(5, "database is locked")), false},
      {"sqlite corrupt", AppError::io(IoError::sqlite(11, "database disk image is malformed")), false},
      {"traced ENOSPC", AppError::traced("trace-1", AppError::io_errno(ENOSPC)), true},
      {"config text", AppError::config("no space left on device"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_is_disk_full(c.error), c.full) << c.name;
  }
}

TEST(Exhaustion, DataRootChangesLogOncePerChange) {
  LogCapture logs;
  ExhaustionState state;
  const Result<void> ok{};
  const Result<void> full = std::unexpected(AppError::io(IoError::sqlite(13, "database or disk is full")));
  const Result<void> busy = std::unexpected(AppError::io(IoError::sqlite(5, "database is locked")));
  state.note_data_root_result(busy);
  EXPECT_FALSE(state.data_root_full());
  state.note_data_root_result(full);
  // A second full result through another entry point finds the same flag already set, so it adds
  // no line.
  state.note_sqlite_result(full);
  EXPECT_TRUE(state.data_root_full());
  state.note_io_result(busy);
  EXPECT_TRUE(state.data_root_full()) << "another failure changes nothing";
  // Called without a vault, this acts on the data root. Only a success clears the flag, as the
  // busy result just before shows.
  state.note_store_result(ok);
  EXPECT_FALSE(state.data_root_full());
  const auto lines = logs.matching(kRootChange);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("full=true"), std::string::npos);
  EXPECT_NE(lines[1].find("full=false"), std::string::npos);
  EXPECT_TRUE(logs.matching(kVaultChange).empty());
}

TEST(Exhaustion, VaultsAreTrackedSeparately) {
  LogCapture logs;
  ExhaustionState state;
  state.set_disk_full("aaaaaaaaaaaaaaaa", true);
  state.set_disk_full("bbbbbbbbbbbbbbbb", true);
  state.set_disk_full("aaaaaaaaaaaaaaaa", false);
  // Clearing a vault that was never full isn't a change. The three lines come from a set, b set
  // and a cleared.
  state.set_disk_full("cccccccccccccccc", false);
  EXPECT_FALSE(state.vault_full("aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(state.vault_full("bbbbbbbbbbbbbbbb"));
  EXPECT_EQ(logs.matching(kVaultChange).size(), 3u) << "a vault that was never full logs nothing";
}

}  // namespace
}  // namespace tovel
