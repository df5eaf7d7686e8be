// A first open cut short at any disk-changing call, by an I/O error, a full disk or the end of the
// process, is finished by the next open.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_vfs.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/db/sync_db.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using testing::FaultAction;
using testing::FaultVfs;

// Arms faults through FaultVfs state that the whole process shares, so the cases here cannot run
// side by side in one process.
class SyncDbCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any SyncDb opens, because a connection keeps the VFS it was opened with.
    FaultVfs::install();
    FaultVfs::skip_real_sync(true);
  }
  void TearDown() override {
    // Disarms a fault that a failed assertion left pending, so that it cannot strike a later test.
    FaultVfs::reset();
    FaultVfs::skip_real_sync(false);
  }

  // The next open finishes the store: it checks out, holds the whole ledger and every table.
  static void expect_finished(const std::filesystem::path& root, const std::string& label) {
    // Nothing is armed from here on, so the checking open itself cannot be cut short.
    FaultVfs::reset();
    // A new handle with new exhaustion state remembers nothing of the interrupted open and has to
    // work from what is on disk.
    SyncDb db(root, std::make_shared<ExhaustionState>(), false);
    auto id = db.stored_vault_id("v");
    ASSERT_TRUE(id) << label << ": " << id.error().message();
    auto conn = open_raw(root / "v" / "sync.db");
    EXPECT_EQ(quick_check(conn), "ok") << label;
    EXPECT_EQ(ledger_rows(conn), kFullLedger) << label;
    EXPECT_EQ(existing_tables(conn).size(), 25u) << label;
    EXPECT_EQ(count_rows(conn, "sync_register_clock"), 1) << label;
  }
};

// Measures how many counted calls an undisturbed first open makes, which bounds the loops below.
// The count is read while the handle is still open, so the calls of closing it are left out. A
// failed open gives 0, which the callers' lower bound rejects.
std::uint64_t calls_of_a_first_open() {
  testing::TempDir root("tovel-syncdb-crash");
  FaultVfs::reset();
  SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false);
  if (!db.stored_vault_id("v")) return 0;
  return FaultVfs::counted_calls();
}

TEST_F(SyncDbCrashTest, AFailedCallAnywhereInTheFirstOpenIsFinishedByTheNextAccess) {
  const std::uint64_t calls = calls_of_a_first_open();
  // With a count of 0 the loops would run no iteration and the test would pass without checking a
  // thing.
  ASSERT_GT(calls, 10u);
  RecordProperty("counted_calls", std::to_string(calls));
  for (FaultAction action : {FaultAction::IoError, FaultAction::DiskFull}) {
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label = std::string(action == FaultAction::IoError ? "io error" : "disk full") + " at call " +
                                std::to_string(at);
      testing::TempDir root("tovel-syncdb-crash");
      auto exhaustion = std::make_shared<ExhaustionState>();
      SyncDb db(root.path(), exhaustion, false);
      FaultVfs::arm(action, at);
      auto first = db.stored_vault_id("v");
      // Every position up to the measured count must be reached, or the iteration would have
      // tested an undisturbed open.
      ASSERT_TRUE(FaultVfs::fired()) << label;
      // The open may succeed in spite of the failed call, so the full-disk flag is demanded only
      // where the open reported failure.
      if (!first && action == FaultAction::DiskFull) {
        EXPECT_TRUE(exhaustion->data_root_full()) << label;
      }
      FaultVfs::reset();
      // The same handle retries, and so does a later process.
      auto second = db.stored_vault_id("v");
      ASSERT_TRUE(second) << label << ": " << second.error().message();
      // The first handle is still alive here, so the fresh one opens the store beside it.
      expect_finished(root.path(), label);
    }
  }
}

TEST_F(SyncDbCrashTest, AProcessEndedAtAnyCallOfTheFirstOpenLeavesAStoreTheNextOpenFinishes) {
  const std::uint64_t calls = calls_of_a_first_open();
  ASSERT_GT(calls, 10u);
  for (std::uint64_t at = 1; at <= calls; ++at) {
    const std::string label = "ended at call " + std::to_string(at);
    testing::TempDir root("tovel-syncdb-crash");
    // The fork comes before this iteration opens a store, because a SQLite connection must not be
    // carried across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Arming before construction matches how the calls were counted in calls_of_a_first_open.
      FaultVfs::arm(FaultAction::Exit, at);
      SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false);
      (void)db.stored_vault_id("v");
      ::_exit(3);  // the armed call never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << label;
    // Status 0 comes from the armed exit, while 3 means the open ended without reaching the call.
    ASSERT_EQ(WEXITSTATUS(status), 0) << label;
    expect_finished(root.path(), label);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
