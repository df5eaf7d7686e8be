// The registry writers and the page wipe, failed or cut short at every disk-changing call: after
// reopening, each one's rows are all there or none is, and the register clock stands at or above
// every register this device minted.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fault_vfs.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::RegisterMove;
using sync::RegisterProposal;
using sync::RegistryFrameRow;
using testing::FaultAction;
using testing::FaultVfs;

// A fixed time keeps runs of one operation alike, which the tests need: a call number counted in
// one run is used to place a fault in another.
const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(5000)};
constexpr std::string_view kVault = "v";

// One registry writer under test. `run` has to make the same disk calls each time, since they are
// counted once and then faulted by number. `check` isn't told whether `run` succeeded, so it has
// to work out from one row which outcome it faces and hold the other rows to it.
struct Operation {
  std::string name;
  // Runs against a store holding the fixture; answers whether it succeeded. `state` is the
  // registry state it may change.
  std::function<bool(SyncDb&, sync::RegistryState&)> run;
  // Checks the reopened store's all-or-nothing outcome; `label` names the case.
  std::function<void(SyncDb&, const std::string& label)> check;
};

// Fresh in-memory state that has seen no frames, matching a log in which the fixture has put no
// registry frames.
sync::RegistryState registry_state() {
  sync::RegistryState state;
  state.actor = kActor;
  state.vault_id = page_id(0xAA);
  return state;
}

// An unregistered path gives nullopt, while a failed read throws. Folding the two together would
// let a damaged store pass for one where nothing was written.
std::optional<PageId> page_at(SyncDb& db, std::string_view path) {
  auto page = sync::page_id_for_path(db, kVault, path);
  if (!page) throw std::runtime_error(page.error().message());
  return *page;
}

// Returns the first column of the first row, so the statement must always give one, as COUNT(*)
// does even on an empty table. Errors throw for the same reason as in `page_at`.
std::int64_t count(SyncDb& db, const std::string& sql) {
  auto n = db.read(kVault, [&](sqlite::Connection& conn) -> Result<std::int64_t> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return stmt->column_int(0);
  });
  if (!n) throw std::runtime_error(n.error().message());
  return *n;
}

// Two pages in place, a.md and b.md, and rows of page 0x11 in the tables a wipe clears.
void build_fixture(const std::filesystem::path& root) {
  // The store lives only inside this function, so its connections are closed before an operation
  // opens the files or the process forks.
  FakeClock clock(kNow);
  SyncDb db(root, std::make_shared<ExhaustionState>(), false, clock);
  for (auto [path, page] : {std::pair{"a.md", 0x11}, std::pair{"b.md", 0x22}}) {
    auto placed = sync::apply_register_batch(
        db, kVault, RegisterProposal{path, {}, 4000, kActor, page_id(static_cast<std::uint8_t>(page)), false},
        std::nullopt, std::nullopt);
    if (!placed) throw std::runtime_error(placed.error().message());
  }
  // Eight tables get one row each for page 0x11. The purge check names the same eight and expects
  // 0 or 8 rows left, so a table added here has to be added there, and the number changed. The
  // frame row belongs to this page, so it stays out of the counts of registry frames, which look
  // at the all-zero page.
  const std::string p = blob_literal(page_id(0x11));
  exec_on(db, kVault,
          "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + p + ", 1, 1, x'00');"
          "INSERT INTO sync_frontier (page, vv) VALUES (" + p + ", x'00');"
          "INSERT INTO sync_baselines (page, blob) VALUES (" + p + ", x'00');"
          "INSERT INTO sync_reports (page, last_acked) VALUES (" + p + ", x'00');"
          "INSERT INTO sync_failures (page, reason) VALUES (" + p + ", 'r');"
          "INSERT INTO sync_declined (page) VALUES (" + p + ");"
          "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext) VALUES (" + p +
              ", 'snapshot', 't', x'00', x'00', x'00');"
          "INSERT INTO sync_adoptions (page, adopted_hash) VALUES (" + p + ", 5);");
}

// Every registered path's register names the page the registry maps it to; no register or
// registry frame of this device is clocked above the vault clock.
void check_common(SyncDb& db, const std::string& label) {
  // These rules hold whether an operation landed or not, so they are checked without asking which
  // outcome occurred.
  auto entries = sync::registry_with_registers(db, kVault);
  ASSERT_TRUE(entries) << label;
  for (const auto& entry : *entries) {
    auto reg = sync::page_register(db, kVault, entry.path);
    ASSERT_TRUE(reg) << label;
    // A path may be mapped without having a register; there is then nothing to compare.
    if (!*reg) continue;
    EXPECT_EQ(page_at(db, entry.path), (*reg)->page) << label << " at " << entry.path;
  }
  auto clock = db.write(kVault, [](sqlite::Connection& conn) { return sync::register_clock(conn); });
  ASSERT_TRUE(clock) << label;
  auto registers = db.read(kVault, [](sqlite::Connection& conn) -> Result<std::vector<Bytes>> {
    auto stmt = conn.prepare("SELECT blob FROM sync_page_registers");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<Bytes> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->column_bytes(0));
    return out;
  });
  ASSERT_TRUE(registers) << label;
  // Gathers registers from both places where one can survive, the register table and the
  // registry's frame log. A clock that lagged behind either could be handed out a second time
  // after a restart.
  std::vector<PageRegister> minted;
  for (const Bytes& blob : *registers) {
    auto reg = sync_protocol::decode_page_register(blob);
    ASSERT_TRUE(reg) << label;
    minted.push_back(*reg);
  }
  auto frames = db.page_frames(kVault, sync_protocol::kRegistryPageId);
  ASSERT_TRUE(frames) << label;
  for (const auto& frame : *frames) {
    // Frames that don't open as a register are passed over: two of the operations log the plain
    // bytes `frame`, which carry no clock to compare.
    if (auto reg = open_registry_frame(frame.frame)) minted.push_back(*reg);
  }
  for (const PageRegister& reg : minted) {
    // Registers of other actors are not held to the clock here; the rule concerns what this device
    // stamped itself.
    if (reg.actor == kActor) {
      EXPECT_LE(reg.clock, *clock) << label << " at " << reg.path;
    }
  }
}

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  ops.push_back(Operation{
      "register_new_page",
      [](SyncDb& db, sync::RegistryState& state) {
        // The random source is built inside the run, so no run inherits its state from an earlier
        // one.
        CountingRandom random;
        return sync::register_new_page(db, state, kKey, kVault, "a.md", kActor, random).has_value();
      },
      [](SyncDb& db, const std::string& label) {
        // The all-zero page is the registry's own, read further down as `kRegistryPageId`.
        const std::int64_t frames = count(db, "SELECT COUNT(*) FROM sync_frames WHERE page = zeroblob(16)");
        const bool replaced = page_at(db, "a.md") != page_id(0x11);
        // Giving a.md a new page and logging a registry frame must happen together. A new page
        // without the frame would leave other devices unaware that page 0x11 is gone; the frame
        // alone would declare dead a page still in use here.
        EXPECT_EQ(frames, replaced ? 1 : 0) << label;
        if (frames == 1) {
          auto stored = db.page_frames(kVault, sync_protocol::kRegistryPageId);
          ASSERT_TRUE(stored) << label;
          auto tombstone = open_registry_frame(stored->front().frame);
          ASSERT_TRUE(tombstone) << label;
          // The logged frame is the tombstone of the replaced page, not the register of the new
          // one.
          EXPECT_TRUE(tombstone->deleted && tombstone->page == page_id(0x11)) << label;
        }
      }});
  ops.push_back(Operation{
      "apply_register_batch with a move",
      [](SyncDb& db, sync::RegistryState&) {
        // Page 0x22 moves from b.md to c.md. The content value is an arbitrary fill, as the check
        // only counts the pending move.
        RegisterMove move{"b.md", RegisterMove::Mark::Marked, {}};
        move.content.fill(3);
        return sync::apply_register_batch(db, kVault, RegisterProposal{"c.md", {4000, 0}, 4500, kActor, page_id(0x22), false},
                                          move, RegistryFrameRow{kActor, 1, bytes_of("frame")})
            .has_value();
      },
      [](SyncDb& db, const std::string& label) {
        // The new mapping decides the case: if c.md has page 0x22, then b.md must be unmapped and
        // one pending move and one registry frame must exist; otherwise b.md stays and both counts
        // are 0.
        const bool moved = page_at(db, "c.md") == page_id(0x22);
        EXPECT_EQ(page_at(db, "b.md").has_value(), !moved) << label;
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_pending_moves"), moved ? 1 : 0) << label;
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_frames WHERE page = zeroblob(16)"), moved ? 1 : 0) << label;
        // The count is 2 either way, because the move replaces a row: a.md and b.md before, a.md
        // and c.md after. Three would mean that the old path's register was left behind.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_page_registers"), 2) << label;
      }});
  ops.push_back(Operation{
      "apply_register_batch with a second proposal",
      [](SyncDb& db, sync::RegistryState&) {
        // Another actor's register claims a.md for page 0x33. The page that held the path, 0x11,
        // is sent to `a (copy).md` by the second proposal within the same write.
        const Bytes winner = sync_protocol::encode_page_register(make_register("a.md", 0x33, {4200, 0}, false, 99));
        return sync::apply_register_write(db, kVault, "a.md", page_id(0x33), winner,
                                          RegisterMove{"a.md", RegisterMove::Mark::NoFileEffect, {}}, std::nullopt,
                                          RegisterProposal{"a (copy).md", {4000, 0}, 4500, kActor, page_id(0x11), false})
            .has_value();
      },
      [](SyncDb& db, const std::string& label) {
        const bool written = page_at(db, "a.md") == page_id(0x33);
        // If 0x33 holds a.md, page 0x11 must already be at the copy path, or it would have no path
        // left. If the write didn't land, the copy path must not exist and a.md keeps 0x11.
        EXPECT_EQ(page_at(db, "a (copy).md"), written ? std::optional(page_id(0x11)) : std::nullopt) << label;
        if (!written) {
          EXPECT_EQ(page_at(db, "a.md"), page_id(0x11)) << label;
        }
      }});
  ops.push_back(Operation{
      "store_registry_frames",
      [](SyncDb& db, sync::RegistryState&) {
        // The register's clock of 9000 lies far above the 4000 range of the fixture, so a landed
        // write always raises the vault clock and leaves a visible trace.
        return sync::store_registry_frames(db, kVault, kActor, 1, bytes_of("frame"),
                                           make_register("z.md", 0x44, {9000, 0}))
            .has_value();
      },
      [](SyncDb& db, const std::string& label) {
        const std::int64_t frames = count(db, "SELECT COUNT(*) FROM sync_frames WHERE page = zeroblob(16)");
        const std::int64_t raised = count(db, "SELECT COUNT(*) FROM sync_register_clock WHERE physical = 9000");
        // Both counts are 1 or both are 0. A logged frame with the clock still behind it would
        // break the rule that later stamps go above it.
        EXPECT_EQ(frames, raised) << label;
      }});
  ops.push_back(Operation{
      "purge_page_state",
      [](SyncDb& db, sync::RegistryState&) { return sync::purge_page_state(db, kVault, page_id(0x11)).has_value(); },
      [](SyncDb& db, const std::string& label) {
        const std::string p = blob_literal(page_id(0x11));
        std::int64_t left = 0;
        for (const char* table : {"sync_frames", "sync_frontier", "sync_baselines", "sync_reports", "sync_failures",
                                  "sync_declined", "sync_part_sessions", "sync_adoptions"}) {
          left += count(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE page = " + p);
        }
        // Any number between 0 and 8 means that the wipe was split over more than one transaction.
        EXPECT_TRUE(left == 0 || left == 8) << label << ": " << left << " rows left";
        // The wipe clears the page's sync state but not its registration, so a.md stays mapped in
        // both outcomes.
        EXPECT_EQ(page_at(db, "a.md"), page_id(0x11)) << label;
      }});
  return ops;
}

class RegistryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fault layer has to be in place before a store is opened, since SQLite binds a connection
    // to its VFS at open.
    FaultVfs::install();
    FaultVfs::skip_real_sync(true);
  }
  void TearDown() override {
    // The fault settings are static and outlive the test, so an armed fault left behind could go
    // off in a later one.
    FaultVfs::reset();
    FaultVfs::skip_real_sync(false);
  }

  static void reopen_and_check(const std::filesystem::path& root, const Operation& op, const std::string& label) {
    // Disarms first, so neither a leftover fault nor the call count touches the reopening. The new
    // store then sees just what the files hold, with SQLite rolling back any unfinished
    // transaction.
    FaultVfs::reset();
    FakeClock clock(kNow);
    SyncDb db(root, std::make_shared<ExhaustionState>(), false, clock);
    check_common(db, label);
    op.check(db, label);
  }

  // Counted calls of the operation on a fresh fixture (after the store is open).
  static std::uint64_t calls_of(const Operation& op) {
    ::tovel::testing::TempDir root("tovel-syncdb-regcrash");
    build_fixture(root.path());
    FakeClock clock(kNow);
    SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false, clock);
    (void)db.stored_vault_id(kVault);
    auto state = registry_state();
    // The count is zeroed after the store has been opened, so call 1 is the operation's first and
    // not one made by opening. Both tests open the store in the same way before they arm a fault,
    // which keeps the numbering equal.
    FaultVfs::reset();
    // A run that fails without a fault gives 0, which the callers' assertion turns into a test
    // failure; otherwise their loops would run zero times and pass.
    if (!op.run(db, state)) return 0;
    return FaultVfs::counted_calls();
  }
};

TEST_F(RegistryCrashTest, AFailedCallAtAnyWriteLeavesAllOrNothing) {
  for (const Operation& op : operations()) {
    const std::uint64_t calls = calls_of(op);
    ASSERT_GT(calls, 0u) << op.name;
    for (FaultAction action : {FaultAction::IoError, FaultAction::DiskFull}) {
      // Every counted call is faulted in turn, each on its own fresh store. An operation with 12
      // calls is run 12 times per action, 24 times in all.
      for (std::uint64_t at = 1; at <= calls; ++at) {
        const std::string label = op.name + (action == FaultAction::IoError ? ", io error" : ", disk full") +
                                  " at call " + std::to_string(at);
        ::tovel::testing::TempDir root("tovel-syncdb-regcrash");
        build_fixture(root.path());
        auto state = registry_state();
        {
          FakeClock clock(kNow);
          SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false, clock);
          ASSERT_TRUE(db.stored_vault_id(kVault)) << label;
          FaultVfs::arm(action, at);
          const bool ok = op.run(db, state);
          // If the fault never went off, the run made fewer calls than were counted and the case
          // would prove nothing.
          ASSERT_TRUE(FaultVfs::fired()) << label;
          // Disarmed before the store goes out of scope, so closing it runs without a fault.
          FaultVfs::reset();
          // A run that hit a fault may still report success; the rows are checked later in either
          // case. When it reports failure, the in-memory state must be as it was, or the next
          // frame would skip a seq the log doesn't hold.
          if (!ok) {
            EXPECT_EQ(state.next_seq, 1u) << label;
            EXPECT_TRUE(state.registers.entries().empty()) << label;
            EXPECT_EQ(state.forest.end_of(kActor), 0u) << label;
          }
        }
        // Called after the inner block, so the first store is closed by the time the files are
        // opened again.
        reopen_and_check(root.path(), op, label);
      }
    }
  }
}

TEST_F(RegistryCrashTest, AProcessEndedAtAnyWriteLeavesAllOrNothing) {
  for (const Operation& op : operations()) {
    const std::uint64_t calls = calls_of(op);
    ASSERT_GT(calls, 0u) << op.name;
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label = op.name + ", ended at call " + std::to_string(at);
      ::tovel::testing::TempDir root("tovel-syncdb-regcrash");
      build_fixture(root.path());
      // The parent holds no store open at this point. SQLite connections must not be carried
      // across a fork, so the child opens its own.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child leaves only through `_exit`, which skips destructors and exit handlers. No store
      // is closed in an orderly way, and the child can't run on into the parent's loop or report
      // test results.
      if (child == 0) {
        FakeClock clock(kNow);
        SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false, clock);
        if (!db.stored_vault_id(kVault)) ::_exit(4);
        auto state = registry_state();
        // Armed only after the store is open, as in `calls_of`, so that `at` means the same call
        // in both.
        FaultVfs::arm(FaultAction::Exit, at);
        (void)op.run(db, state);
        ::_exit(3);  // the armed call never came
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child killed by a signal fails here, and so does not count as the planned end.
      ASSERT_TRUE(WIFEXITED(status)) << label;
      // Status 0 is the exit made by the armed call. Status 3 means the operation finished before
      // reaching it, and 4 that the child couldn't open its store.
      ASSERT_EQ(WEXITSTATUS(status), 0) << label;
      reopen_and_check(root.path(), op, label);
    }
  }
}

}  // namespace
}  // namespace tovel::sync_testing
