// One vault's turn on the sync thread: its gates as one table, the not-ready hold and its log
// lines, the scheduler sets after each outcome, the heartbeat's due rule on a fake clock, the
// reachability a round leaves, the asset totals it refreshes, the follow-up round, and the real round
// against the loopback relay.
#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/store/sqlite.hpp"
#include "round_bench.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace std::chrono_literals;
using test::kVault;
using test::RoundBench;

// Calls the round loop for one vault and checks what it leaves behind: the complete event, the
// scheduler's sets, reachability, the sync state, the key store and the log. Most tests follow one
// path: build a RoundBench, bend one condition, call run, then compare. The bench starts ready to
// sync with an entry that only records its flags, so a test replaces loop.entry when the round
// itself has to do something. State carries over between runs on one bench, and several tests
// depend on that for rules about the second or a later round. Tables build a fresh bench for each
// row.
struct GateCase {
  const char* name;
  // Changes the finished bench before the call. It returns void, which the ASSERT macros used
  // inside it require.
  std::function<void(RoundBench&)> setup;
  std::string outcome;  // the "outcome" value as written in "sync://complete"
  bool round_ran;
  // Goes to the bench's constructor and not into setup, because the configuration with the vault's
  // entry is parsed there.
  bool registered = true;
};

TEST(RoundGates, EachGateEndsTheCallWithItsOutcomeAndOneCompleteEvent) {
  // A gate that stops the call gives round_ran false, and the outcome is either a plain string or
  // an object naming the reason for the skip. Outcomes are raw JSON, quotes included, so both
  // forms can be pasted into the expected event.
  const std::vector<GateCase> cases = {
      {"ready", [](RoundBench&) {}, R"("completed")", true},
      {"no sync id", [](RoundBench& b) { b.local = "fedcba9876543210"; }, R"("not-ready")", false},
      {"sync disabled", [](RoundBench& b) { ASSERT_TRUE(b.sync->set_sync_enabled(kVault, false)); }, R"("not-ready")",
       false},
      {"keys not held, no cached account key",
       [](RoundBench& b) { ASSERT_TRUE(b.unlocked->remove_vault(b.vault)); }, R"("not-ready")", false},
      {"session expired", [](RoundBench& b) { b.d.store->set_session_expired(true); },
       R"({"skipped":"session-expired"})", false},
      {"offline", [](RoundBench& b) { b.reachability->store_byte(static_cast<std::uint8_t>(Reachability::Offline)); },
       R"({"skipped":"offline"})", false},
      {"open transition record",
       [](RoundBench& b) {
         ASSERT_TRUE(stage_pending_transition(*b.d.store, kVault,
                                              PendingTransition{transition::Rejoin{test::id_of(1), test::id_of(2)}}));
       },
       R"({"skipped":"transition-pending"})", false},
      {"transition record that does not decode",
       [](RoundBench& b) {
         // Written straight into the database, since staging goes through a PendingTransition
         // value and could not produce a payload that fails to decode. A record that cannot be
         // read must stop the round just as a readable one does, with a log line in addition.
         auto conn = sqlite::Connection::open(b.d.data_root / std::string(kAccountDbFile), sqlite::kOpenReadWrite);
         ASSERT_TRUE(conn);
         ASSERT_TRUE(conn->exec("INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES ('" +
                                   std::string(kVault) + "', 'rejoin', X'FF')"));
       },
       R"({"skipped":"transition-pending"})", false},
      {"removed from the registry", [](RoundBench&) {}, R"("vault-gone")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b(c.registered);
    testing::LogCapture logs;
    c.setup(b);
    // Taken after setup, so requests made while preparing the device do not count against the
    // offline gate, which must not contact the relay at all.
    const auto relay_calls = b.d.relay.log().size();
    b.run();
    const auto complete = b.payloads("sync://complete");
    ASSERT_EQ(complete.size(), 1u);
    // Uses b.local because one row changes the id the call is made for.
    EXPECT_EQ(complete[0].dump(), R"({"local_id":")" + b.local + R"(","outcome":)" + c.outcome + "}");
    EXPECT_EQ(b.entries.size(), c.round_ran ? 1u : 0u);
    if (c.outcome == R"({"skipped":"offline"})") {
      EXPECT_EQ(b.d.relay.log().size(), relay_calls);
    }
    // Matched by the row's name, so renaming that row means changing this string too.
    const bool undecodable = std::string_view(c.name) == "transition record that does not decode";
    EXPECT_EQ(logs.count("this vault's lineage marker could not be read; the round is gated until it can"),
              undecodable ? 1u : 0u);
  }
}

// Built without RoundBench, which would register the stores. With nothing managed in the
// application, the call must still end in an event and not in a crash.
TEST(RoundGates, WithoutItsStoresTheCallEndsMissingState) {
  auto events = std::make_shared<test::RecordingEvents>();
  AppHandle app{"test", events};
  FakeClock clock;
  RoundLoop loop{clock};
  SyncScheduler scheduler(std::make_shared<SharedRelayClient>(RelayClient("http://127.0.0.1:9", {})));
  std::uint8_t changed = 0;
  run_vault_sync_rounds(app, scheduler, loop, "v", false, changed, [] {});
  const auto all = events->all();
  // Counts events of every name, so nothing else may be sent before the call gives up.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "sync://complete");
  EXPECT_EQ(all[0].second.dump(), R"({"local_id":"v","outcome":"missing-state"})");
}

TEST(RoundGates, AnUnreachableRelayIsProbedAndTheRoundRunsWhenItAnswers) {
  RoundBench b;
  b.reachability->store_byte(static_cast<std::uint8_t>(Reachability::RelayUnreachable));
  b.run();
  EXPECT_EQ(b.d.requests_to("/health"), 1u);
  EXPECT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.reachability->load(), Reachability::Online);
  EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":"completed"})");

  // With the relay down the probe gets no answer: the round is skipped as offline.
  b.reachability->store_byte(static_cast<std::uint8_t>(Reachability::RelayUnreachable));
  // The first run left reachability at Online, so it was set back before this second call;
  // otherwise no probe would be made.
  b.d.relay.stop();
  b.run();
  EXPECT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":{"skipped":"offline"}})");
}

TEST(RoundNotReady, FirstEntryIsInfoThenDebugAndTheTimerParksTheActiveVault) {
  RoundBench b;
  // Without the generation key and with no account key cached, the vault stays locked in both
  // runs.
  ASSERT_TRUE(b.unlocked->remove_vault(b.vault));
  testing::LogCapture logs;
  b.run();
  b.run();
  EXPECT_EQ(logs.count("sync vault entered not-ready state"), 1u);
  EXPECT_EQ(logs.count("sync readiness probe remains not-ready"), 1u);
  // Both lines name the vault and the outcome as they were (their values once outlived the fields).
  EXPECT_EQ(logs.count("local_id=" + std::string(kVault) + " outcome=NotReady"), 2u);
  // Taken once the runs are over, since the round loop updates the same sets, and held to the end
  // of the test.
  auto guard = b.scheduler->queue_lock().lock_ignoring_poison();
  EXPECT_TRUE(guard->not_ready.contains(kVault));
  // The thread's 30-second re-queue goes through the same rule: parked, not pending.
  guard->requeue_round(kVault);
  EXPECT_TRUE(guard->parked.contains(kVault));
  EXPECT_FALSE(guard->pending.contains(kVault));
  // Activating it again releases it.
  guard->queue_vault_round(kVault);
  EXPECT_FALSE(guard->not_ready.contains(kVault));
  EXPECT_TRUE(guard->pending.contains(kVault));
}

struct SetsCase {
  const char* name;
  RoundOutcome outcome;
  // The sets as they stand when the round ends; requested holds vaults the user asked for, and its
  // content afterwards is not compared.
  std::set<std::string, std::less<>> pending, parked, not_ready, requested;
  std::set<std::string, std::less<>> want_pending, want_parked, want_not_ready;
  // The return value: true when the outcome is NotReady and the vault was already in not_ready,
  // which separates a first entry from a repeat.
  bool want_already;
};

TEST(RoundQueueing, TheOutcomeMovesTheVaultBetweenTheSets) {
  using S = std::set<std::string, std::less<>>;
  const S v{"v"};
  // The columns are the four sets before, then pending, parked and not_ready after. A vault
  // re-queued during a not-ready call moves from pending to parked, but if it is also in requested
  // it stays pending and loses its hold. Any other outcome shown clears the hold, and a parked
  // vault goes back to pending; one that was merely held is not queued.
  const std::vector<SetsCase> cases = {
      {"not ready, first time", RoundOutcome::NotReady, {}, {}, {}, {}, {}, {}, v, false},
      {"not ready again", RoundOutcome::NotReady, {}, {}, v, {}, {}, {}, v, true},
      {"not ready, re-queued meanwhile", RoundOutcome::NotReady, v, {}, {}, {}, {}, v, v, false},
      {"not ready, asked for during the call", RoundOutcome::NotReady, v, {}, v, v, v, {}, {}, true},
      {"completed releases a parked vault", RoundOutcome::Completed, {}, v, v, {}, v, {}, {}, false},
      {"a skip releases the hold too", RoundOutcome::SkippedOffline, {}, {}, v, {}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare set of queues is enough, as the rule works on the state passed in and needs neither
    // scheduler nor lock.
    SchedulerState sets;
    sets.pending = c.pending;
    sets.parked = c.parked;
    sets.not_ready = c.not_ready;
    sets.requested = c.requested;
    EXPECT_EQ(apply_outcome_to_sets(sets, "v", c.outcome), c.want_already);
    EXPECT_EQ(sets.pending, c.want_pending);
    EXPECT_EQ(sets.parked, c.want_parked);
    EXPECT_EQ(sets.not_ready, c.want_not_ready);
  }
}

TEST(RoundQueueing, AVaultAskingForMoreRoundsIsQueuedAgain) {
  RoundBench b;
  b.loop.entry = [](const RoundInputs& in, bool, bool) -> Result<bool> {
    // The request is made from inside the round, so the loop has to look for it after the entry
    // returns and put the vault back in pending.
    if (auto r = in.state->request_more_rounds(in.local_id); !r) return std::unexpected(r.error());
    return true;
  };
  EXPECT_EQ(b.run(), 1);
  auto guard = b.scheduler->queue_lock().lock_ignoring_poison();
  EXPECT_TRUE(guard->pending.contains(kVault));
}

TEST(RoundHeartbeat, DueFirstThenOnlyAfterADayOrWhileADemandIsOpen) {
  RoundBench b;
  std::vector<bool> due;
  bool raise_mark = true;
  b.loop.entry = [&](const RoundInputs& in, bool heartbeat_due, bool) -> Result<bool> {
    due.push_back(heartbeat_due);
    // Only the first round raises the mark, so later rounds leave the recorded instant where it
    // is. The exchange reads the flag and clears it in one step.
    if (std::exchange(raise_mark, false)) (void)in.state->record_vault_after_drains(in.local_id);
    return false;
  };
  b.run();                 // first round after start
  b.run();                 // the drained round recorded its instant
  b.clock.advance(86'399s);
  b.run();                 // exactly 86,399 s: not more
  ASSERT_TRUE(b.state->add_heartbeat_demand(DemandMap::Pages, HeartbeatDemand{std::string(kVault), 9}));
  b.run();                 // a demand names the vault
  ASSERT_TRUE(b.state->clear_heartbeat_demand(DemandMap::Pages, HeartbeatDemand{std::string(kVault), 9}));
  b.run();
  b.clock.advance(1s);
  b.run();                 // 86,400 s
  // The instant stays at the first round. At 86,399 s the heartbeat is not due, the open demand
  // makes it due, and clearing the demand takes that back. One second later the day is full. Had
  // the demanded round moved the instant, only 1 s would have passed and the last value would be
  // false.
  EXPECT_EQ(due, (std::vector<bool>{true, false, false, true, false, true}));
}

TEST(RoundHeartbeat, AFailedRoundRecordsNoInstant) {
  RoundBench b;
  b.loop.entry = [](const RoundInputs& in, bool, bool) -> Result<bool> {
    (void)in.state->record_vault_after_drains(in.local_id);
    return std::unexpected(AppError::sync("leg failed"));
  };
  b.run();
  // The clock has not moved and no demand is open, so a heartbeat can still be due only because
  // the failed round's mark was not turned into an instant.
  EXPECT_TRUE(should_publish_heartbeat(b.loop.heartbeat, *b.state, kVault));
}

struct HeartbeatCallCase {
  const char* name;
  bool key_cached;
  bool publish_fails;
  bool classify_fails;
  // Each entry reads as step, mark and capability, for example "publish first capability".
  std::vector<std::string> want;  // the calls made, with the first mark and whether a capability came
};

TEST(RoundHeartbeat, PublishAndClassifyRunOnlyWhileTheAccountKeysAreCached) {
  // The last row shows the two calls are independent: classify runs although publish failed. In
  // the first row the vault itself is unlocked, so the round completes and just the heartbeat
  // calls are left out.
  const std::vector<HeartbeatCallCase> cases = {
      {"no cached account key", false, false, false, {}},
      {"cached", true, false, false, {"publish first capability", "classify first capability"}},
      {"both fail", true, true, true, {"publish first capability", "classify first capability"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    testing::LogCapture logs;
    // The root is sealed under the same wrapping key that is cached, so the cached key can open
    // it.
    if (c.key_cached) {
      b.hold_root();
      b.cache_account_key(60);
    }
    b.loop.entry = [](const RoundInputs& in, bool, bool) -> Result<bool> {
      (void)in.state->record_vault_after_drains(in.local_id);
      return false;
    };
    std::vector<std::string> calls;
    auto recorder = [&calls](const char* step, bool fails) {
      // The step and the flag are copied, because they are parameters of the outer lambda and are
      // gone by the time the loop makes the call.
      return [&calls, step, fails](const HeartbeatCall& call) -> Result<void> {
        calls.push_back(std::string(step) + (call.first_mark ? " first" : " later") +
                        (call.capability ? " capability" : " none"));
        if (fails) return std::unexpected(AppError::sync("relay said no"));
        return {};
      };
    };
    b.loop.heartbeat_calls = {recorder("publish", c.publish_fails), recorder("classify", c.classify_fails)};
    b.run();
    // A failed heartbeat call is logged and does not turn the round into an error.
    EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":"completed"})");
    EXPECT_EQ(calls, c.want);
    EXPECT_EQ(logs.count("heartbeat publish unavailable"), c.publish_fails ? 1u : 0u);
    EXPECT_EQ(logs.count("heartbeat classification unavailable"), c.classify_fails ? 1u : 0u);
  }
}

TEST(RoundPasswordChange, ARootReWrappedElsewhereRaisesTheFlagAndIsAskedAgainOnlyADayLater) {
  RoundBench b;
  b.hold_root();
  b.cache_account_key(60);
  // The data key is derived from the root key and the vault's id, then wrapped under the bench's
  // wrapping key, the same key that seals the held root.
  const Key32 data_key = sync_protocol::derive_generation_key(b.root_key.view(), b.vault);
  auto dek = rewrap_dek(b.wrapping, b.vault, data_key, b.random);
  ASSERT_TRUE(dek);
  ASSERT_TRUE(b.sync->store_wrapped_dek(kVault, *dek));
  // Another device changed the password: the relay's copy of the root is sealed under a new key.
  auto elsewhere = rewrap_root(test::key_of(90), b.root, b.root_key, b.random);
  ASSERT_TRUE(elsewhere);
  const std::string root_path = "/roots/" + sync_protocol::encode_hex16(b.root);
  const std::string body = R"({"root":)" + test::numbers(b.root) + R"(,"blob":)" + test::numbers(*elsewhere) +
                           R"(,"epoch":0})";
  testing::LogCapture logs;
  auto asked = [&b, &root_path] { return b.d.requests_to(root_path); };

  // The relay answers the GET for this root with the body above, in place of what it would say
  // itself.
  b.d.relay.add_fault(test::answer(root_path, 200, body, "GET"));
  const auto before = asked();
  b.run();
  EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":"completed"})");
  // Compared as an increase and not as an exact count, so the test does not fix how many requests
  // one check takes.
  EXPECT_GT(asked(), before);
  auto entry = b.state->read_vault(kVault);
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE((*entry)->password_changed_elsewhere);
  EXPECT_EQ(logs.count("the password was changed on another device — enter the new one"), 1u);

  // The answer was conclusive: the next rounds of the day do not ask again.
  const auto after_first = asked();
  b.run();
  EXPECT_EQ(asked(), after_first);
  // A full day later the check is due again. The account key is then 86,460 s old, far inside the
  // thirty-day lifetime of 2,592,000 s, so it is still there for the check.
  b.clock.advance(std::chrono::hours(24));
  b.run();
  EXPECT_GT(asked(), after_first);
}

TEST(RoundAssetTotals, EachRoundRefreshesTheVaultsTotalsAndLogsOnlyAChange) {
  RoundBench b;
  testing::LogCapture logs;
  b.run();
  b.run();
  // The first run logs because there were no earlier totals to compare with, even though the vault
  // has no assets; the second finds the same totals and stays quiet.
  EXPECT_EQ(logs.count("asset totals changed"), 1u);
  AssetRow pending;
  pending.asset.fill(4);
  pending.path = "assets/a.png";
  // A live register half with a blob and nothing in kept counts towards both total and pending,
  // which gives the 1 and 1 expected below.
  pending.register_half = RegisterHalf{.revision = {2, 9}, .reg_path = pending.path, .reg_hash = {}, .reg_size = 10,
                                       .tombstone = false, .blob = AssetBlobRef{}, .kept = std::nullopt};
  ASSERT_TRUE(put_asset_row(*b.sync, kVault, pending));
  b.run();
  EXPECT_EQ(logs.count("asset totals changed"), 2u);
  EXPECT_EQ(b.loop.asset_totals.lock_ignoring_poison()->at(std::string(kVault)), (AssetTotals{.total = 1, .pending = 1}));
}

struct ReachCase {
  const char* name;
  Reachability before;
  // Empty means the round succeeds.
  std::optional<AppError> error;
  Reachability after;
  const char* outcome;
};

TEST(RoundReachability, TheRoundsAnswerMovesTheRelaysReachability) {
  // Only an unreachable relay lowers reachability. Another error still says the round failed, but
  // leaves Online alone, and a success raises Unknown to Online.
  const std::vector<ReachCase> cases = {
      {"unreachable relay", Reachability::Online, AppError::relay_unreachable(err::RelayUnreachable{"127.0.0.1"}),
       Reachability::RelayUnreachable, "round-error"},
      {"other failure", Reachability::Online, AppError::sync("leg failed"), Reachability::Online, "round-error"},
      {"success", Reachability::Unknown, std::nullopt, Reachability::Online, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    testing::LogCapture logs;
    b.reachability->store_byte(static_cast<std::uint8_t>(c.before));
    b.record_entries(c.error ? Result<bool>(std::unexpected(*c.error)) : Result<bool>(false));
    b.run();
    EXPECT_EQ(b.reachability->load(), c.after);
    // Here the outcomes are plain words, so the quotes are added around them, unlike in the tables
    // that hold raw JSON.
    EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":")" + c.outcome + "\"}");
    EXPECT_EQ(logs.count("scheduled sync round failed"), c.error ? 1u : 0u);
  }
}

TEST(RoundEntry, TheRealRoundRunsAgainstTheRelayAndCompletes) {
  RoundBench b;
  b.loop.entry = enter_sync_round;
  // Nothing has changed in the vault, so the real round reports no change.
  EXPECT_EQ(b.run(true), 0);
  EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":"completed"})");
  // Two checks in one: the read itself succeeded, and the state has an entry for the vault.
  auto entry = b.state->read_vault(kVault);
  ASSERT_TRUE(entry && *entry);
}

struct UnlockCase {
  const char* name;
  std::uint64_t key_age;  // seconds since the account key was cached
  bool unlocked;
  const char* outcome;
};

TEST(RoundSilentUnlock, ALockedVaultOpensWithAnAccountKeyCachedWithinItsLifetime) {
  // 30 times 86,400 is 2,592,000 s; the second row is one second older than that.
  constexpr std::uint64_t kLifetime = 30 * 86'400;  // the default of thirty days
  const std::vector<UnlockCase> cases = {
      {"cached an hour ago", 3'600, true, R"("completed")"},
      {"cached longer ago than the lifetime", kLifetime + 1, false, R"("not-ready")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    testing::LogCapture logs;
    // Drops the generation key the bench put in, so the vault can only open through the cached
    // account key and the held root.
    ASSERT_TRUE(b.unlocked->remove_vault(b.vault));
    b.hold_root();
    b.cache_account_key(c.key_age);
    b.run();
    auto held = b.unlocked->lookup_vault(b.vault);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, c.unlocked);
    // The unlock happens inside the call, before the gate on keys, so the same call goes on to run
    // the round.
    EXPECT_EQ(b.entries.size(), c.unlocked ? 1u : 0u);
    EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":)" + c.outcome + "}");
    EXPECT_EQ(logs.count("silent unlock unavailable; vault stays locked"), c.unlocked ? 0u : 1u);
  }
}

struct TransitionUnlockCase {
  const char* name;
  // Builds the open transition from the bench and the target generation; it runs after the root is
  // held.
  std::function<PendingTransition(RoundBench&, const VaultId&)> open;
  bool key_cached;
  bool target_held;
};

TEST(RoundSilentUnlock, AnOpenTransitionsTargetGenerationIsUnlockedFromTheRootItNames) {
  // The root is found in one of two places: a rejoin names one that must be in the account store,
  // while an enable carries its own sealed copy. Either way the cached account key has to open it,
  // so a missing root or a missing key leaves the target locked.
  const std::vector<TransitionUnlockCase> cases = {
      {"rejoin on the held root",
       [](RoundBench& b, const VaultId& g) { return PendingTransition{transition::Rejoin{b.root, g}}; }, true, true},
      {"enable with a root of its own",
       [](RoundBench& b, const VaultId& g) {
         RootPublish publish;
         publish.root = test::id_of(30);
         // Sealed under the bench's wrapping key but not stored in the account store, so the key
         // can only come from the record's own blob.
         publish.blob = *rewrap_root(b.wrapping, publish.root, test::key_of(31), b.random);
         publish.generation = g;
         return PendingTransition{transition::Enable{publish}};
       },
       true, true},
      {"rejoin on a root this device does not hold",
       [](RoundBench&, const VaultId& g) { return PendingTransition{transition::Rejoin{test::id_of(40), g}}; }, true,
       false},
      {"no cached account key",
       [](RoundBench& b, const VaultId& g) { return PendingTransition{transition::Rejoin{b.root, g}}; }, false, false},
  };
  // Different from the bench's vault id, whose key is held from the start, so finding this one
  // proves the transition was followed.
  const VaultId target = test::id_of(120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    testing::LogCapture logs;
    b.hold_root();
    if (c.key_cached) b.cache_account_key(60);
    ASSERT_TRUE(stage_pending_transition(*b.d.store, kVault, c.open(b, target)));
    b.run();
    auto held = b.unlocked->lookup_vault(target);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, c.target_held);
    EXPECT_EQ(logs.count("silent unlock unavailable; vault stays locked"), c.target_held ? 0u : 1u);
  }
}

TEST(RoundRootCheck, ARootTheRelayBindsToNothingPausesTheVaultWithOneWarning) {
  RoundBench b;
  // The account key is cached but no root row is stored, which is the condition this test needs.
  b.cache_account_key(60);
  testing::LogCapture logs;
  const std::string root_lost = R"({"local_id":")" + std::string(kVault) + R"(","outcome":{"skipped":"root-lost"}})";
  // Three rounds give the same outcome each time, while the warning appears once, when the verdict
  // first changes.
  for (int round = 0; round < 3; ++round) {
    b.run();
    EXPECT_EQ(b.last_complete(), root_lost);
  }
  EXPECT_EQ(logs.count("this vault's root is lost and the relay binds its generation to none; its rounds are paused"),
            1u);
  EXPECT_TRUE(b.entries.empty());

  // A check that cannot reach the relay keeps the pause.
  b.d.relay.stop();
  // Reachability still reads Online, so the round gets as far as the check, and a check without an
  // answer must not lift the pause.
  b.run();
  EXPECT_EQ(b.last_complete(), root_lost);
  EXPECT_EQ(logs.count("the vault's root could not be checked; retrying next round"), 1u);

  // Holding the root again is another verdict: the flag clears and the round runs.
  b.hold_root();
  // The relay is still stopped, so the new verdict comes from the root row on this device, and the
  // recording entry needs no relay either.
  b.run();
  EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":"completed"})");
  auto entry = b.state->read_vault(kVault);
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE((*entry)->root_lost);
  EXPECT_EQ(b.entries.size(), 1u);
}

}  // namespace
}  // namespace tovel::sync
