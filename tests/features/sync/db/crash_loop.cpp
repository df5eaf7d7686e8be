/*
 * Runs one operation of a CrashCase again and again, with a fault at a different counted call each
 * time, and lets the case check the reopened store. A clean run first counts the calls; every
 * round then builds a new fixture in its own directory, arms the fault, runs the operation and
 * reopens. fail_at_every_call injects errors within this process, while end_at_every_call ends a
 * forked child. FaultVfs state is shared by the whole process, so it is reset before each check.
 */
#include "crash_loop.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_vfs.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {
namespace {

using testing::FaultAction;
using testing::FaultVfs;

std::unique_ptr<sync::SyncDb> open_store(const std::filesystem::path& root) {
  return std::make_unique<sync::SyncDb>(root, std::make_shared<ExhaustionState>(), false);
}

// A fixture written and the store open again, so that only the operation's own calls count.
std::unique_ptr<sync::SyncDb> fixture(const CrashCase& c, const std::filesystem::path& root) {
  {
    auto db = open_store(root);
    c.build(*db);
  }
  auto db = open_store(root);
  // This read makes the store open now, so that opening is neither counted nor hit by the fault.
  if (!db->stored_vault_id(c.vault)) throw std::runtime_error("the fixture store does not open");
  return db;
}

// Returns 0 if the operation itself fails, which the callers reject before looping over nothing.
std::uint64_t calls_of(const CrashCase& c) {
  ::tovel::testing::TempDir root("tovel-syncdb-crash");
  auto db = fixture(c, root.path());
  FaultVfs::reset();
  if (!c.run(*db)) return 0;
  return FaultVfs::counted_calls();
}

void reopen_and_check(const CrashCase& c, const std::filesystem::path& root, const std::string& label) {
  FaultVfs::reset();
  auto db = open_store(root);
  c.check(*db, label);
}

// A guard object, because a failed ASSERT returns early and the settings must still be undone for
// later tests.
struct SkipSync {
  SkipSync() {
    FaultVfs::install();
    FaultVfs::skip_real_sync(true);
  }
  ~SkipSync() {
    FaultVfs::reset();
    FaultVfs::skip_real_sync(false);
  }
};

}  // namespace

void fail_at_every_call(const CrashCase& c) {
  SkipSync skip;
  const std::uint64_t calls = calls_of(c);
  ASSERT_GT(calls, 0u) << c.name;
  for (FaultAction action : {FaultAction::IoError, FaultAction::DiskFull}) {
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label =
          c.name + (action == FaultAction::IoError ? ", io error" : ", disk full") + " at call " + std::to_string(at);
      ::tovel::testing::TempDir root("tovel-syncdb-crash");
      {
        auto db = fixture(c, root.path());
        FaultVfs::arm(action, at);
        (void)c.run(*db);
        // The operation's own result is ignored; what counts is that the fault struck and what the
        // store holds afterwards.
        ASSERT_TRUE(FaultVfs::fired()) << label;
        FaultVfs::reset();
      }
      reopen_and_check(c, root.path(), label);
    }
  }
}

void end_at_every_call(const CrashCase& c) {
  SkipSync skip;
  const std::uint64_t calls = calls_of(c);
  ASSERT_GT(calls, 0u) << c.name;
  for (std::uint64_t at = 1; at <= calls; ++at) {
    const std::string label = c.name + ", ended at call " + std::to_string(at);
    ::tovel::testing::TempDir root("tovel-syncdb-crash");
    { auto db = fixture(c, root.path()); }
    // The fixture's handle is already closed, so the child shares no open database with the
    // parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = open_store(root.path());
      if (!db->stored_vault_id(c.vault)) ::_exit(4);
      FaultVfs::arm(FaultAction::Exit, at);
      (void)c.run(*db);
      ::_exit(3);  // the armed call never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << label;
    // Exits 3 and 4 are the child's own, so 0 shows it ended at the armed call.
    ASSERT_EQ(WEXITSTATUS(status), 0) << label;
    reopen_and_check(c, root.path(), label);
  }
}

}  // namespace tovel::sync_testing
