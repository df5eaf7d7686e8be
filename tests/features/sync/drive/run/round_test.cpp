// A vault's sync round entered as the round loop enters it, against the loopback relay with real
// sync, account and cache stores, a fake clock and legs made for each test.
#include <gtest/gtest.h>

#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/db/support.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round/advisory_watch.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/store/witness.hpp"
#include "round_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns a leg slot into its index in the leg table. Adding one to it gives the number of legs that
// have run once that slot's leg has had its turn, which is how the stop and fail cases below get
// their counts.
std::size_t slot(LegSlot s) { return static_cast<std::size_t>(s); }

// The names the recording legs leave in ran, in the order the round runs its slots. Tests take a
// prefix of up to kLegSlots names from it with iterator arithmetic, so the list must hold at least
// that many; a slot added to the table needs its name here at the same position, or the prefix
// runs past the end.
const std::vector<std::string> kAllLegs = {"prep",   "local ingest",   "registry restore", "incoming",
                                           "declined-work set", "drains", "drain and push", "projection",
                                           "asset",  "history",        "frontier"};

// The gate's refusals: the round fails, the refusal becomes the vault's last error, and no leg
// runs. The device starts out able to sync, and each row takes one precondition away, so the
// message shows which check refused.
TEST(RoundGate, RefusesAVaultThatMayNotSyncBeforeAnyLeg) {
  struct Case {
    std::string name;
    bool drop_identity;
    bool drop_key;
    std::string poison;
    std::string message;
    bool write_refused;
  };
  const std::vector<Case> cases = {
      {"no synced vault id", true, false, "", "sync error: vault is not enabled for sync", false},
      {"no generation key", false, true, "", "sync error: vault is locked; unlock it first", true},
      {"poisoned round marks", false, false, "marks", "sync error: sync-state lock poisoned", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundDevice r;
    // Filling the whole table with recording legs makes the empty ran list below mean something: a
    // leg let through in whatever slot would have left its name there.
    for (std::size_t i = 0; i < kLegSlots; ++i) r.in.legs[i] = r.recording(static_cast<LegSlot>(i));
    if (c.drop_identity) {
      ASSERT_TRUE(discard_sync_store(r.sync, kLocal));
    }
    if (c.drop_key) {
      ASSERT_TRUE(r.unlocked.remove_vault(r.vault));
    }
    // The part poisoned here is separate from the one that holds the vault's entries, so the
    // refusal can still be written to the entry and read back below. Poisoning "entries" instead,
    // as a later test does, would make that write fail too.
    if (!c.poison.empty()) r.state.poison_part_for_test(c.poison);
    auto result = r.enter();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(r.ran.empty());
    // A locked vault also raises the write_refused mark, while a missing vault id and a poisoned
    // lock do not. Whoever reads the entry can thus tell the locked case apart without parsing the
    // message.
    EXPECT_EQ(r.entry().write_refused, c.write_refused);
    EXPECT_EQ(r.entry().last_error_message, c.message);
  }
}

TEST(RoundLegs, RunInTheirOrderAndStopOrFailWhereALegSays) {
  struct Case {
    std::string name;
    std::optional<LegSlot> stop;
    std::optional<LegSlot> fail;
    // The count includes the leg that stops or fails, since it records its name before it answers.
    // Incoming is the fourth slot, so stopping there leaves four names: prep, local ingest,
    // registry restore and incoming.
    std::size_t legs_run;
  };
  const std::vector<Case> cases = {
      {"every leg goes on", std::nullopt, std::nullopt, kLegSlots},
      {"incoming stops", LegSlot::Incoming, std::nullopt, slot(LegSlot::Incoming) + 1},
      {"projection fails", std::nullopt, LegSlot::Projection, slot(LegSlot::Projection) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundDevice r;
    for (std::size_t i = 0; i < kLegSlots; ++i) {
      const auto s = static_cast<LegSlot>(i);
      // An empty optional equals no slot, so a row with neither stop nor fail gets recording legs
      // that go on throughout. The failing leg records its name too, which keeps the two kinds of
      // row comparable by the same prefix.
      r.in.legs[i] = c.fail == s ? r.failing(s, AppError::sync("the projection broke"))
                                 : r.recording(s, c.stop == s ? LegFlow::Stop : LegFlow::GoOn);
    }
    auto result = r.enter();
    EXPECT_EQ(r.ran, std::vector<std::string>(kAllLegs.begin(), kAllLegs.begin() + c.legs_run));
    if (c.fail) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "sync error: the projection broke");
      EXPECT_EQ(r.entry().last_error_message, "sync error: the projection broke");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      // A stop is a success, not an error. The result is false here because these legs neither
      // record a changed path nor ask for a follow-up, so the round has nothing to report, whether
      // it was stopped or ran to its end.
      EXPECT_FALSE(*result);
    }
  }
}

TEST(RoundLegs, TheGateFillsTheContextAndEmptySlotsAreSkipped) {
  RoundDevice r;
  // Puts the vault into both heartbeat marks before the round. Without these two calls the last
  // check of the test would also hold for a gate that never touched the marks.
  ASSERT_TRUE(r.state.mark_vault_swept(kLocal));
  ASSERT_TRUE(r.state.record_vault_after_drains(kLocal));
  std::optional<std::uint8_t> stage;
  bool saw_key = false;
  // One leg in a late slot is enough to look at what the gate prepared, with the slots before it
  // left empty. The expected key and vault id are those the fixture stored, and the stage is
  // copied out because it is 1 only while the round runs and back at 0 afterwards. Inside a leg
  // the checks are EXPECT, as ASSERT returns without a value and does not compile in a lambda that
  // returns a Result.
  r.in.legs[slot(LegSlot::Frontier)] = [&](const RoundContext& c, RoundState& s, PassData& p) -> Result<LegFlow> {
    saw_key = c.generation_key == key_of(7) && c.synced_vault == r.vault && !c.history_key && p.first_sync;
    stage = *c.state().round_stage(kLocal);
    EXPECT_TRUE(s.page_failures.empty());
    EXPECT_EQ(c.device_actor, *r.d.store->device_actor_id());
    return LegFlow::GoOn;
  };
  ASSERT_TRUE(r.enter(true));
  EXPECT_TRUE(saw_key);
  EXPECT_EQ(stage, 1);
  EXPECT_EQ(r.state.round_stage(kLocal), std::uint8_t{0});
  // The gate took the vault out of both heartbeat marks.
  EXPECT_EQ(r.state.take_heartbeat_marks(kLocal), (std::pair<bool, bool>{false, false}));
}

// A leg that spends `spent` on the fake clock, then asks the boundary.
Leg spending(RoundDevice& r, milliseconds spent, std::optional<LegFlow>& seen) {
  // The device and seen are captured by reference and must outlive the round, while spent is
  // copied. The call count is set to a known number so that the budget warning can be checked for
  // it. When the boundary fails, seen stays empty, which sets an error apart from a Stop.
  return [&r, spent, &seen](const RoundContext& c, RoundState&, PassData&) -> Result<LegFlow> {
    r.clock.advance(spent);
    c.clock.relay_calls = 3;
    auto flow = leg_boundary(c);
    if (!flow) return std::unexpected(std::move(flow.error()));
    seen = *flow;
    return *flow;
  };
}

TEST(RoundBoundary, TheBudgetEndsAtTwoMinutesFromTheMetersStart) {
  struct Case {
    milliseconds spent;
    bool out_of_time;
  };
  // The limit itself is already too late: 119,900 ms pass and 120,000 ms do not. The fake clock
  // moves only when told to, so the elapsed time is exactly the amount the leg spent and the
  // logged elapsed_ms can be matched to the digit.
  for (const auto& c : std::vector<Case>{{milliseconds(119'900), false}, {milliseconds(120'000), true}}) {
    SCOPED_TRACE(c.spent.count());
    RoundDevice r;
    testing::LogCapture logs;
    std::optional<LegFlow> seen;
    int hook_calls = 0;
    r.in.hooks.boundary = [&] { ++hook_calls; };
    r.in.legs[slot(LegSlot::Incoming)] = spending(r, c.spent, seen);
    r.in.legs[slot(LegSlot::Frontier)] = r.recording(LegSlot::Frontier);
    auto result = r.enter();
    const auto warnings = logs.matching("sync round exceeded its elapsed budget");
    if (c.out_of_time) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "sync error: this sync round ran out of time and will resume on the next one");
      EXPECT_TRUE(r.ran.empty());
      // The hook runs after the budget check has passed, so a round out of time never reaches it.
      // In the other case it is called once, by the boundary the spending leg asks for; the
      // recording leg asks for none, and the round adds no call of its own.
      EXPECT_EQ(hook_calls, 0);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("elapsed_ms=120000"), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("relay_calls=3"), std::string::npos) << warnings[0];
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(seen, LegFlow::GoOn);
      EXPECT_EQ(r.ran, std::vector<std::string>{"frontier"});
      EXPECT_EQ(hook_calls, 1);
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(RoundBoundary, TheBoundaryWritesAPagesConfirmationBeforeEvictingItAndLogsAPoisonedPass) {
  for (const bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned);
    RoundDevice r;
    testing::LogCapture logs;
    auto engine = sync_engine::Engine::create(sync_engine::ActorId{5});
    ASSERT_TRUE(engine);
    auto page = std::make_shared<PageState>(std::move(*engine));
    page->page = sync_testing::page_id(0x21);
    page->actor = 5;
    page->through = 3;
    page->confirmation_pending = true;
    // A budget of zero leaves no room for the held page, so the next boundary has to evict it. The
    // page has an unwritten confirmation through seq 3 for actor 5, and evicting it without
    // writing that first would lose it; hence the expected row of page to 3. The test keeps its
    // own shared pointer and can still read the page afterwards.
    ASSERT_TRUE(r.state.set_residency_budget(0));
    ASSERT_TRUE(r.state.hold_page_state(kLocal, page->page, make_resident(page)));
    // Poisoned last, after the setup calls that must succeed. The eviction pass is then skipped as
    // a whole: no confirmation row is written, the page keeps its pending flag for a later
    // boundary, one warning is logged, and the round still goes on, because eviction is upkeep and
    // not a reason to fail.
    if (poisoned) r.state.poison_part_for_test("resident");
    std::optional<LegFlow> seen;
    r.in.legs[slot(LegSlot::Incoming)] = spending(r, milliseconds(1), seen);
    ASSERT_TRUE(r.enter());
    EXPECT_EQ(seen, LegFlow::GoOn);
    auto rows = confirmed_for_actor(r.sync, kLocal, 5);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (poisoned ? std::map<PageId, std::uint64_t>{} : std::map<PageId, std::uint64_t>{{sync_testing::page_id(0x21), 3}}));
    EXPECT_EQ(page->confirmation_pending, poisoned);
    EXPECT_EQ(logs.matching("residency eviction skipped this boundary").size(), poisoned ? 1u : 0u);
  }
}

TEST(RoundBoundary, AVaultThatChangedMidPassStopsWithSuccessAndNoProgress) {
  struct Case {
    std::string name;
    // Returns void so that the changes can use ASSERT. A failed ASSERT leaves just this lambda and
    // not the leg that called it, so the leg still goes on to its boundary.
    std::function<void(RoundDevice&)> change;
  };
  const std::vector<Case> cases = {
      {"store recreated with another vault id",
       [](RoundDevice& r) {
         ASSERT_TRUE(discard_sync_store(r.sync, kLocal));
         ASSERT_TRUE(store_vault_id(r.sync, kLocal, id_of(101)));
       }},
      {"lifecycle marked the vault gone", [](RoundDevice& r) { ASSERT_TRUE(r.state.set_round_stage(kLocal, 4)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundDevice r;
    std::optional<LegFlow> seen;
    r.in.legs[slot(LegSlot::Prep)] = [&](const RoundContext& ctx, RoundState&, PassData&) -> Result<LegFlow> {
      // Progress is reported first so that the empty progress at the end proves it was cleared.
      // The change comes after that, when the gate has already accepted the vault, so the boundary
      // is the one to notice it; it answers Stop, the frontier leg is not reached and the round
      // ends without an error.
      r.state.report_round_progress(kLocal, {1, 4}, nullptr);
      c.change(r);
      auto flow = leg_boundary(ctx);
      if (!flow) return std::unexpected(std::move(flow.error()));
      seen = *flow;
      return *flow;
    };
    r.in.legs[slot(LegSlot::Frontier)] = r.recording(LegSlot::Frontier);
    auto result = r.enter();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(seen, LegFlow::Stop);
    EXPECT_TRUE(r.ran.empty());
    EXPECT_EQ(r.entry().progress, std::nullopt);
  }
}

TEST(RoundEntry, AFolderReplacedByAnotherFolderIsRefusedBeforeAnyRequest) {
  RoundDevice r;
  // Records which folder belongs to this vault before the round. The rechecks below compare
  // against this record; a path alone could not tell the replacement from the original, since both
  // stand at the same path.
  settle_activation_witness(r.cache, nullptr, kLocal, r.folder, std::nullopt);
  // A leg that finds the folder replaced while the round runs.
  std::vector<VaultPresence> seen;
  r.in.legs[slot(LegSlot::Projection)] = [&](const RoundContext& c, RoundState&, PassData&) -> Result<LegFlow> {
    seen.push_back(c.recheck_presence());
    // The old folder moves to another name within the same temporary directory and an empty one
    // takes its path. The same context then answers Confirmed before and Mismatched after, so the
    // recheck looks at the disk again instead of repeating the gate's answer.
    std::filesystem::rename(r.folder, r.d.dir.path() / "moved-away");
    std::filesystem::create_directories(r.folder);
    seen.push_back(c.recheck_presence());
    return LegFlow::GoOn;
  };
  ASSERT_TRUE(r.enter());
  EXPECT_EQ(seen, (std::vector<VaultPresence>{VaultPresence::Confirmed, VaultPresence::Mismatched}));
  r.in.legs[slot(LegSlot::Projection)] = nullptr;
  // Starting the sync store afresh drops the advisory watch that the successful round left behind.
  // The empty watch checked at the end then shows that the refused round observed none. The vault
  // id is put back so that the refusal comes from the folder and not from a missing identity.
  ASSERT_TRUE(discard_sync_store(r.sync, kLocal));
  ASSERT_TRUE(store_vault_id(r.sync, kLocal, r.vault));
  testing::LogCapture logs;
  r.in.legs[slot(LegSlot::Prep)] = r.recording(LegSlot::Prep);
  const auto requests_before = r.d.relay.log().size();
  const auto first_attempt = r.entry().last_attempt_ms;
  ASSERT_TRUE(first_attempt);
  // Moves the clock so that a new attempt stamp would differ from the first. The equal stamps,
  // like the unchanged request count, then prove that the refusal came before the round counted as
  // an attempt. The amplitude line is still logged once for it.
  r.clock.advance(seconds(1));
  auto result = r.enter();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("vault error: this folder isn't the vault Tovel recorded", 0), 0u) << result.error().message();
  EXPECT_TRUE(r.ran.empty());
  EXPECT_EQ(r.d.relay.log().size(), requests_before);
  EXPECT_EQ(r.entry().last_attempt_ms, first_attempt);
  EXPECT_EQ(*advisory_watch(r.sync, kLocal), std::nullopt);
  EXPECT_EQ(logs.count("sync round relay amplitude"), 1u);
}

TEST(RoundEntry, A401RunsTheLegsOnceMoreOnTheSameMeter) {
  struct Case {
    std::string name;
    bool second_401;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the second run spends what is left", false,
       "sync error: this sync round ran out of time and will resume on the next one"},
      {"a second 401 is the result", true, session_unauthorized_error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundDevice r;
    int runs = 0;
    r.in.legs[slot(LegSlot::Prep)] = [&](const RoundContext& ctx, RoundState&, PassData&) -> Result<LegFlow> {
      ++runs;
      if (runs == 1 || c.second_401) {
        // The first run spends 100 s before its 401. With the 20 s of the second run that makes
        // 120 s on one meter, which is the limit, so the boundary ends the round; on a fresh meter
        // 20 s would have passed. When the second run gets a 401 as well, that error is returned
        // and the session is refreshed no second time.
        r.clock.advance(seconds(100));
        return std::unexpected(AppError::traced("trace-401", session_unauthorized_error()));
      }
      r.clock.advance(seconds(20));
      auto flow = leg_boundary(ctx);
      if (!flow) return std::unexpected(std::move(flow.error()));
      return *flow;
    };
    auto result = r.enter();
    ASSERT_FALSE(result);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(r.d.requests_to("/auth/refresh"), 1u);
  }
}

TEST(RoundEntry, AnUnusableStoreIsReseededOnceAndRunAgainOnAFreshMeter) {
  RoundDevice r;
  testing::LogCapture logs;
  std::vector<bool> heartbeat;
  // The heartbeat flag seen by each run doubles as the run counter. It ends as true, then false:
  // the run after the reseed is an ordinary one, even though the caller's heartbeat was due.
  r.in.legs[slot(LegSlot::Prep)] = [&](const RoundContext& c, RoundState&, PassData&) -> Result<LegFlow> {
    heartbeat.push_back(c.heartbeat_due);
    if (heartbeat.size() == 1) {
      r.clock.advance(seconds(110));
      // A row left in the store just before the damage is reported. Finding no frames at the end
      // shows the store was really rebuilt, while the vault id read back shows that the identity
      // was carried over into the new one.
      sync_testing::exec_on(r.sync, kLocal, "INSERT INTO sync_frames VALUES (x'01', 1, 1, x'02')");
      return std::unexpected(store_damage(AppError::io(IoError::sqlite(11, "database disk image is malformed"))));
    }
    // A fresh meter: 110 s of the first run are not counted against this one.
    r.clock.advance(seconds(20));
    auto flow = leg_boundary(c);
    if (!flow) return std::unexpected(std::move(flow.error()));
    return *flow;
  };
  auto result = r.enter(true);
  ASSERT_TRUE(result) << result.error().message();
  // A reseed makes the result true though the legs changed nothing, and the amplitude line appears
  // twice, once for each run.
  EXPECT_TRUE(*result);
  EXPECT_EQ(heartbeat, (std::vector<bool>{true, false}));
  EXPECT_TRUE(r.entry().reseeded);
  EXPECT_EQ(logs.count("sync.db unusable — auto-reseeding"), 1u);
  EXPECT_EQ(logs.count("sync round relay amplitude"), 2u);
  EXPECT_EQ(*r.sync.stored_vault_id(kLocal), r.vault);
  auto raw = sync_testing::open_raw(r.d.data_root / std::string(kLocal) / "sync.db");
  EXPECT_EQ(sync_testing::count_rows(raw, "sync_frames"), 0);
}

TEST(RoundEntry, AStoreDamageWithNoVaultIdAnywhereAsksToTurnSyncOffAndOn) {
  RoundDevice r;
  r.in.legs[slot(LegSlot::Prep)] = [&](const RoundContext&, RoundState&, PassData&) -> Result<LegFlow> {
    // Dropping the store from within the leg removes the vault id after the gate has read it. A
    // reseed needs that id for the new store, so the round ends with an error that asks the user
    // to act, keeps the cause at its end, and leaves reseeded unset.
    EXPECT_TRUE(discard_sync_store(r.sync, kLocal));
    return std::unexpected(store_damage(AppError::io(IoError::sqlite(26, "file is not a database"))));
  };
  auto result = r.enter();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sync error: this vault's sync data can't be used or recovered. Turn sync off and on again for this vault: "
            "io error: file is not a database");
  EXPECT_FALSE(r.entry().reseeded);
}

// The decision needs both the store_damage verdict and a cause that a new store would cure. The
// same SQLite error 11 calls for a reseed with the verdict and not without it, while a full disk,
// a busy database and a poisoned lock do not, even with the verdict. A trace around the error does
// not hide the verdict.
TEST(RoundEntry, OnlyAStoreDamageThatIsNeitherDiskFullNorPassingCallsForAReseed) {
  const AppError corrupt = AppError::io(IoError::sqlite(11, "database disk image is malformed"));
  struct Case {
    std::string name;
    AppError error;
    bool reseed;
  };
  const std::vector<Case> cases = {
      {"damage", store_damage(corrupt), true},
      {"damage under a trace", AppError::traced("t", store_damage(corrupt)), true},
      {"no damage verdict", corrupt, false},
      {"disk full", store_damage(AppError::io(IoError::sqlite(13, "database or disk is full"))), false},
      {"busy", store_damage(AppError::io(IoError::sqlite(5, "database is locked"))), false},
      {"poisoned lock", store_damage(AppError::io(IoError::with_message(IoErrorKind::Other, "sync-db lock poisoned"))),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(error_calls_for_reseed(c.error), c.reseed) << c.name;
}

TEST(RoundEntry, RelayRefusalsEndWithSuccessAndAMark) {
  struct Case {
    std::string name;
    AppError error;
    // A pointer to the entry's flag, so that one loop can check a different mark per row.
    bool VaultSyncEntry::*mark;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"root mismatch", AppError::root_mismatch({id_of(9), 3, std::nullopt}), &VaultSyncEntry::root_mismatch,
       "the relay disagrees about this vault's synced identity — nothing was written"},
      {"write refused", AppError::traced("t1", AppError::write_refused()), &VaultSyncEntry::write_refused,
       "the relay refused this device's write capability"},
      {"relay lost", AppError::relay_lost(), &VaultSyncEntry::relay_lost, "the relay holds no root for this vault"},
      {"vault replaced", AppError::sync(std::string(kVaultReplaced)), &VaultSyncEntry::lineage_replaced,
       "relay tombstoned this vault's lineage — rejoin or supersede"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundDevice r;
    testing::LogCapture logs;
    // An older error with a trace id is stored first, so the empty fields below show that a
    // refusal clears it. A refusal is reported by its mark alone; leaving the old message would
    // show the user a failure that no longer applies.
    ASSERT_TRUE(r.state.record_vault_error(kLocal, "old", RoundFailed{AppError::sync("old")}, "t0"));
    r.in.legs[slot(LegSlot::Incoming)] = r.failing(LegSlot::Incoming, c.error);
    auto result = r.enter();
    ASSERT_TRUE(result) << result.error().message();
    const VaultSyncEntry e = r.entry();
    EXPECT_TRUE(e.*(c.mark));
    EXPECT_EQ(e.last_error_message, std::nullopt);
    EXPECT_EQ(e.last_error_trace_id, std::nullopt);
    const auto lines = logs.matching(c.warning);
    ASSERT_EQ(lines.size(), 1u);
    if (c.mark == &VaultSyncEntry::root_mismatch) {
      EXPECT_NE(lines[0].find("relay_epoch=3"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("relay_current=" + sync_protocol::encode_hex16(id_of(9))), std::string::npos) << lines[0];
    }
  }
}

TEST(RoundEntry, ARefusalMarkThatCannotBeSetIsTheResult) {
  RoundDevice r;
  r.in.legs[slot(LegSlot::Incoming)] = [&](const RoundContext&, RoundState&, PassData&) -> Result<LegFlow> {
    // Poisoned inside the leg, because the round has to get past the gate first. The caller then
    // receives the lock's error in place of the relay's refusal: ending with success here would
    // hide a refusal that was recorded nowhere.
    r.state.poison_part_for_test("entries");
    return std::unexpected(AppError::relay_lost());
  };
  auto result = r.enter();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync error: sync-state lock poisoned");
}

TEST(RoundEntry, ARelayThatNamesASuccessorTurnsARefusalIntoARejoinOffer) {
  RoundDevice r;
  // Gives the relay a root for this vault and then a successor generation, 101 for the held 100.
  // The RelayLost mark set next stands for an earlier refusal. The offer to rejoin has to replace
  // it, and the new root mismatch must not be marked beside it, since both would point the user to
  // the wrong remedy.
  ASSERT_TRUE(bind_root(r.d.client(), r.vault, id_of(1), key_of(2).view(), key_of(1).view(), r.d.pacing));
  ASSERT_TRUE(supersede_vault(r.d.shared, key_of(5).view(), r.vault, id_of(101), std::vector<std::uint8_t>{4, 2},
                              r.d.pacing));
  ASSERT_TRUE(r.state.mark_vault_refusal(kLocal, RefusalKind::RelayLost));
  testing::LogCapture logs;
  r.in.legs[slot(LegSlot::Prep)] = r.failing(LegSlot::Prep, AppError::root_mismatch({id_of(9), 3, std::nullopt}));
  ASSERT_TRUE(r.enter());
  VaultSyncEntry e = r.entry();
  EXPECT_TRUE(e.lineage_replaced);
  EXPECT_FALSE(e.root_mismatch);
  EXPECT_FALSE(e.relay_lost);
  EXPECT_EQ(logs.count("the relay names a successor for this generation — offering a rejoin, not a restart"), 1u);

  // With the offer standing the relay is not asked again.
  const auto listed = r.d.requests_to("/vaults");
  // The same refusal again. The standing offer spares the relay another listing, and this time the
  // mismatch is marked as such, because the lookup that turned it into an offer is skipped.
  ASSERT_TRUE(r.enter());
  EXPECT_EQ(r.d.requests_to("/vaults"), listed);
  EXPECT_TRUE(r.entry().root_mismatch);
}

// The relay's record of the held root moved to a later epoch with no successor root: another
// device handed the root to a fresh generation, and the round stages the rejoin that follows it
// and asks for the round that resolves it. Anything else is left to the user.
TEST(RoundEntry, ARootMismatchOfAHandOverStagesTheRejoinThatFollowsIt) {
  struct Case {
    const char* name;
    err::RootMismatch mismatch;
    std::optional<VaultId> row_generation;  // none: no root row
    std::optional<PendingTransition> open;
    bool follows;
  };
  const RootId root = id_of(1);
  const VaultId fresh = id_of(9);
  // Aims at generation 60 and not at the fresh 9, so a round that overwrote the open transition
  // would be caught by the comparison below.
  const transition::Rejoin earlier{root, id_of(60)};
  const std::vector<Case> cases = {
      {"a later epoch of the held root", {fresh, 3, std::nullopt}, id_of(100), std::nullopt, true},
      {"a successor root", {fresh, 3, id_of(50)}, id_of(100), std::nullopt, false},
      {"the epoch this device holds", {fresh, 2, std::nullopt}, id_of(100), std::nullopt, false},
      {"a root row of another generation", {fresh, 3, std::nullopt}, id_of(77), std::nullopt, false},
      {"no root row", {fresh, 3, std::nullopt}, std::nullopt, std::nullopt, false},
      {"a transition already open", {fresh, 3, std::nullopt}, id_of(100), PendingTransition(earlier), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundDevice r;
    if (c.row_generation) {
      // The row says this device holds the root at epoch 2, which is what the mismatch's epoch is
      // weighed against: 3 is later and is followed, 2 is not. Its generation must also be the
      // vault's own, 100; the row with 77 belongs to another generation and is left alone.
      ASSERT_TRUE(set_vault_root(*r.d.store, VaultRootRow{std::string(kLocal), root, Bytes{1, 2, 3}, *c.row_generation,
                                                          KeySource::Derived, 2, {}, std::nullopt}));
    }
    if (c.open) {
      ASSERT_TRUE(stage_pending_transition(*r.d.store, kLocal, *c.open));
    }
    testing::LogCapture logs;
    r.in.legs[slot(LegSlot::Prep)] = r.failing(LegSlot::Prep, AppError::root_mismatch(err::RootMismatch(c.mismatch)));
    ASSERT_TRUE(r.enter());
    EXPECT_TRUE(r.entry().root_mismatch);
    const auto pending = read_pending_transition(*r.d.store, kLocal).value();
    // When the mismatch is not followed, the pending transition must be what it was before the
    // round: none, or the one already open. The root_mismatch mark is set in either case, and
    // another round is asked for just when a rejoin was staged.
    const std::optional<PendingTransition> expected =
        c.follows ? std::optional<PendingTransition>(transition::Rejoin{root, fresh}) : c.open;
    EXPECT_EQ(pending ? std::optional(pending->transition) : std::nullopt, expected);
    EXPECT_EQ(r.state.take_more_rounds(kLocal).value(), c.follows);
    EXPECT_EQ(logs.count("the vault's root moved to a fresh generation on another device; following it"),
              c.follows ? 1u : 0u);
  }
}

TEST(RoundEntry, AnyOtherErrorIsTheVaultsLastErrorWithItsTraceId) {
  struct Case {
    AppError error;
    bool diverged;
  };
  const std::vector<Case> cases = {
      {AppError::traced("trace-7", AppError::sync("the relay is busy handling other requests")), false},
      {AppError::traced("trace-8", AppError::sync("relay history diverges from this device's")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    RoundDevice r;
    // A refusal mark from an earlier round, which must survive. An ordinary error such as a busy
    // relay says nothing about the vault's identity, so it sets the last error and leaves the
    // marks alone, whereas a refusal clears the last error.
    ASSERT_TRUE(r.state.mark_vault_refusal(kLocal, RefusalKind::RootMismatch));
    r.in.legs[slot(LegSlot::Asset)] = r.failing(LegSlot::Asset, c.error);
    auto result = r.enter();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    const VaultSyncEntry e = r.entry();
    EXPECT_EQ(e.last_error_message, c.error.message());
    EXPECT_EQ(e.last_error_trace_id, *c.error.trace_id());
    EXPECT_TRUE(e.root_mismatch);
    EXPECT_EQ(e.history_diverged, c.diverged);
  }
}

TEST(RoundEntry, ThePathsALegChangedAreReconciledAndAnnouncedOnce) {
  RoundDevice r;
  sync_testing::write_file(r.folder / "old.md", "# Old\n");
  ASSERT_TRUE(reconcile_index_in_cache_db(r.cache, kLocal, r.folder));
  ASSERT_EQ(r.indexed(), std::vector<std::string>{"old.md"});
  // Starts the count from zero, so that the single announcement checked below can come only from
  // the round.
  r.events->events.clear();
  r.in.legs[slot(LegSlot::Projection)] = [&](const RoundContext& c, RoundState&, PassData&) -> Result<LegFlow> {
    sync_testing::write_file(r.folder / "new.md", "# New\n");
    std::filesystem::remove(r.folder / "old.md");
    // Changing files is not enough for the round to report them: the leg also records the paths in
    // the sync state. The round then reconciles the index and gathers the written and the removed
    // path into one event.
    EXPECT_TRUE(c.state().record_written_path(kLocal, "new.md"));
    EXPECT_TRUE(c.state().record_removed_path(kLocal, "old.md"));
    return LegFlow::GoOn;
  };
  auto result = r.enter();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result);
  EXPECT_EQ(r.indexed(), std::vector<std::string>{"new.md"});
  ASSERT_EQ(r.events->count("vault://changed"), 1u);
  EXPECT_EQ(r.events->events.back().second,
            R"({"vault_id":"0123456789abcdef","scope":{"kind":"paths","markdown":["new.md"],"assets":[],)"
            R"("removed":["old.md"],"renamed":[]}})");

  // Nothing written and no data moved: nothing left to do.
  r.in.legs[slot(LegSlot::Projection)] = nullptr;
  auto quiet = r.enter();
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(r.events->count("vault://changed"), 1u);

  // Data moved on the relay leaves work for another round.
  r.in.legs[slot(LegSlot::Incoming)] = [](const RoundContext& c, RoundState&, PassData&) -> Result<LegFlow> {
    // With no path recorded, this flag alone makes the result true. No event is emitted for it, as
    // no file in the vault changed.
    c.clock.follow_up = true;
    return LegFlow::GoOn;
  };
  auto moved = r.enter();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(r.events->count("vault://changed"), 1u);
}

TEST(AdvisoryWatch, TheDigestMovesTheMarksOnlyWhenConfirmedRowsChange) {
  RoundDevice r;
  // With no byte to mix in, FNV-1a returns its 64-bit offset basis. The one-byte input then pins
  // the order of the steps, xor before multiply; the other order would give a different value.
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ULL);
  const std::string_view bytes = "a";
  EXPECT_EQ(fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 1)), 0xaf63dc4c8601ec8cULL);

  // Unwraps the result and then the optional inside it, so it may be called only once a watch has
  // been observed.
  auto watch = [&] { return **advisory_watch(r.sync, kLocal); };
  ASSERT_TRUE(observe_advisory_watch(r.sync, kLocal, r.clock));
  const auto first = watch();
  EXPECT_EQ(first.frames_now, 0u);

  r.clock.advance(seconds(5));
  sync_testing::exec_on(r.sync, kLocal, "INSERT INTO sync_frames VALUES (x'01', 1, 1, x'02')");
  ASSERT_TRUE(r.enter());  // a successful round observes the watch
  const auto same = watch();
  EXPECT_EQ(same.since_ms, first.since_ms);
  EXPECT_EQ(same.frames_since, first.frames_since);
  EXPECT_EQ(same.frames_now, 1u);

  r.clock.advance(seconds(5));
  // A new confirmed row changes the digest, so both marks move: since_ms to the present, two steps
  // of 5 s after the first, and frames_since to the current count of 2. The frame added earlier
  // without a confirmed row had raised frames_now alone.
  sync_testing::exec_on(r.sync, kLocal, "INSERT INTO sync_confirmed VALUES (x'01', 1, 1, x'09', NULL)");
  sync_testing::exec_on(r.sync, kLocal, "INSERT INTO sync_frames VALUES (x'01', 1, 2, x'03')");
  ASSERT_TRUE(observe_advisory_watch(r.sync, kLocal, r.clock));
  const auto moved = watch();
  EXPECT_EQ(moved.since_ms, first.since_ms + 10'000);
  EXPECT_EQ(moved.frames_since, 2u);
  EXPECT_EQ(moved.frames_now, 2u);
}

}  // namespace
}  // namespace tovel::sync
