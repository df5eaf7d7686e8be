// The sync thread over a real scheduler with a fake clock: the serving order of requests and
// rounds, requests let through a long round, the 30-second re-queue of the active vault, the round
// sets, and the end of a session whose key the relay refused.
#include <gtest/gtest.h>

#include "bench_app.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/scheduler/rounds/rounds.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using namespace std::chrono_literals;
using test::BenchApp;
using test::Gate;
using Lines = std::vector<std::string>;

// Records each round as "round <vault> requested|requeued", lets waiting requests through at its
// end, and waits at `gate` for the vault named `held` (and at most once).
RoundRunner recording_rounds(BenchApp& b, Gate* gate = nullptr, std::string held = "") {
  // The copies std::function makes of this lambda share one `waited` flag through the shared_ptr,
  // so the gate is used once however often the runner is copied. `b` and `gate` are held by
  // reference and must outlive the sync thread.
  return [&b, gate, held, waited = std::make_shared<bool>(false)](AppHandle&, SyncScheduler&, const std::string& vault,
                                                                  bool was_requested, std::uint8_t&,
                                                                  const std::function<void()>& serve_waiting) {
    b.journal.add("round " + vault + (was_requested ? " requested" : " requeued"));
    // A later round of the same vault finds `waited` set and runs straight through, which the
    // re-queue tests rely on.
    if (gate && vault == held && !*waited) {
      *waited = true;
      gate->arrive();
    }
    // Called after the gate has opened, so whatever a test sent while the round was held is
    // journaled between the round's start and end lines.
    serve_waiting();
    b.journal.add("round end " + vault);
  };
}

// The sign-in is sent first, yet health and devices overtake it: the round's serve callback lets
// those two through in the order they were sent and leaves the sign-in queued until the round has
// ended.
TEST(SyncThreadOrder, RequestsInsideARoundInQueueOrderAndASignInAfterIt) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  Gate gate;
  b.start({.handle_request = b.recording_requests(), .run_rounds = recording_rounds(b, &gate, "v")});
  b.scheduler->request_round("v");
  // Sending only after the round has reached the gate guarantees that all three requests arrive
  // during the round, not before it.
  gate.wait_arrived();
  auto sign_in = b.send(kSignInTag, "sign-in");
  auto health = b.send(kRelayHealthTag, "health");
  auto devices = b.send(kRefreshDevicesTag, "devices");
  gate.open();
  // The sign-in is served last, so its answer also means that the round and the other two requests
  // are finished and the journal can be read.
  auto signed_in = sign_in.wait();
  ASSERT_TRUE(signed_in && *signed_in);
  EXPECT_EQ(**signed_in, Json("sign-in"));
  EXPECT_EQ(b.journal.lines(), (Lines{"round v requested", "request 0 health", "request 39 devices", "round end v",
                                      "request 11 sign-in"}));
}

// Three rounds are queued before the thread starts, then one request. The request is still served
// first, and the rounds follow in byte order, not in the order asked: "B" (0x42), "a" (0x61), "b"
// (0x62).
TEST(SyncThreadOrder, RequestsBeforeRoundsAndRoundsInTheByteOrderOfTheirIds) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  for (const char* vault : {"b", "a", "B"}) b.scheduler->request_round(vault);
  auto health = b.send(kRelayHealthTag, "first");
  b.start({.handle_request = b.recording_requests(), .run_rounds = recording_rounds(b)});
  // The argument counts the thread's idle waits since it started. The first one comes only when
  // the queue and the pending set are both used up, so the journal is complete here.
  b.clock.wait_for_idle(1);
  EXPECT_EQ(b.journal.lines(), (Lines{"request 0 first", "round B requested", "round end B", "round a requested",
                                      "round end a", "round b requested", "round end b"}));
  const auto sets = b.snapshot_sets();
  EXPECT_TRUE(sets.pending.empty());
  EXPECT_TRUE(sets.requested.empty());
  EXPECT_FALSE(sets.in_flight);
}

// No SyncState is managed here. The thread still takes the vault out of both sets, so it doesn't
// find the same work again forever, but the round runner isn't called and the journal stays empty.
TEST(SyncThreadOrder, WithoutSyncStateAPendingVaultOnlyLeavesPending) {
  BenchApp b;
  b.scheduler->request_round("v");
  b.start({.handle_request = b.recording_requests(), .run_rounds = recording_rounds(b)});
  b.clock.wait_for_idle(1);
  EXPECT_TRUE(b.journal.lines().empty());
  const auto sets = b.snapshot_sets();
  EXPECT_TRUE(sets.pending.empty());
  EXPECT_TRUE(sets.requested.empty());
  EXPECT_FALSE(sets.in_flight);
}

// On the fake clock, activation runs a round at 0 s. Nothing happens at 29.999 s, the first
// re-queue comes at 30 s, nothing at 59 s and the next at 60 s. Each round adds two journal lines,
// hence the sizes 2, 4 and 6.
TEST(SyncThreadRequeue, TheActiveVaultAgainThirtyIdleSecondsAfterTheLastRequeue) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  b.start({.handle_request = b.recording_requests(), .run_rounds = recording_rounds(b)});
  b.clock.wait_for_idle(1);
  b.scheduler->set_active_vault("v");
  b.clock.wait_for_idle(2);
  EXPECT_EQ(b.journal.lines(), (Lines{"round v requested", "round end v"}));

  b.clock.advance(29'999ms);
  // The advance wakes the thread and it goes idle again without a round. Waiting for this third
  // idle wait proves that it looked at the time and declined, rather than not having run yet.
  b.clock.wait_for_idle(3);
  EXPECT_EQ(b.journal.lines().size(), 2u) << "re-queued before 30 s";
  EXPECT_TRUE(b.snapshot_sets().pending.empty());

  b.clock.advance(1ms);
  b.clock.wait_for_idle(4);
  EXPECT_EQ(b.journal.lines(), (Lines{"round v requested", "round end v", "round v requeued", "round end v"}));
  // Another 30 s from that re-queue, not from the round's end.
  b.clock.advance(29s);
  b.clock.wait_for_idle(5);
  EXPECT_EQ(b.journal.lines().size(), 4u);
  b.clock.advance(1s);
  b.clock.wait_for_idle(6);
  EXPECT_EQ(b.journal.lines().size(), 6u);
}

// The activation's round marks the vault not ready, so the timer at 30 s moves it to `parked`
// instead of `pending` and no second round runs. Activating it again clears both marks and queues
// it at once.
TEST(SyncThreadRequeue, ANotReadyActiveVaultIsParkedByTheTimerAndReleasedByActivation) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  // Every round ends not ready and moves the sets as the round loop does.
  const RoundRunner not_ready = [&b](AppHandle&, SyncScheduler& scheduler, const std::string& vault, bool,
                                     std::uint8_t&, const std::function<void()>&) {
    b.journal.add("round " + vault);
    // The runner takes the queue lock itself, so the thread must not hold it while a round runs.
    // The guard is released when the lambda returns.
    auto guard = scheduler.queue_lock().lock_ignoring_poison();
    apply_outcome_to_sets(*guard, vault, RoundOutcome::NotReady);
  };
  b.start({.handle_request = b.recording_requests(), .run_rounds = not_ready});
  b.clock.wait_for_idle(1);
  b.scheduler->set_active_vault("v");
  b.clock.wait_for_idle(2);
  b.clock.advance(30s);
  b.clock.wait_for_idle(3);
  EXPECT_EQ(b.journal.lines(), (Lines{"round v"}));
  const auto held = b.snapshot_sets();
  EXPECT_TRUE(held.parked.contains("v"));
  EXPECT_TRUE(held.pending.empty());

  b.scheduler->set_active_vault("v");
  b.clock.wait_for_idle(4);
  EXPECT_EQ(b.journal.lines(), (Lines{"round v", "round v"}));
  // The second round ended not ready as well, but the vault is parked only when the timer next
  // tries to re-queue it, so `parked` is empty at this point.
  EXPECT_TRUE(b.snapshot_sets().parked.empty());
}

// The round is held while 95 s pass, more than three re-queue periods. The missed periods don't
// add up: one re-queue follows when the thread is idle again.
TEST(SyncThreadRequeue, NoRequeueWhileTheThreadIsBusyAndOneAfter) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  Gate gate;
  b.start({.handle_request = b.recording_requests(), .run_rounds = recording_rounds(b, &gate, "v")});
  b.clock.wait_for_idle(1);
  b.scheduler->set_active_vault("v");
  gate.wait_arrived();
  b.clock.advance(95s);
  // The sets can be read during the round because the queue lock is free then. The vault is in
  // flight and not pending, since the timer has no effect while the thread is busy.
  const auto busy = b.snapshot_sets();
  EXPECT_TRUE(busy.pending.empty());
  EXPECT_EQ(busy.in_flight, "v");
  gate.open();
  b.clock.wait_for_idle(2);
  // One re-queue once idle again, however long the round kept the thread.
  EXPECT_EQ(b.journal.lines(), (Lines{"round v requested", "round end v", "round v requeued", "round end v"}));
}

// "w" occupies the thread while "v" is made active and then cleared again. Clearing stops later
// timer rounds but leaves the round that activation had already queued, so "v" runs exactly once.
TEST(SyncThreadRequeue, ClearingTheActiveVaultStopsItAndKeepsAPendingVault) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  Gate gate;
  b.start({.handle_request = b.recording_requests(), .run_rounds = recording_rounds(b, &gate, "w")});
  b.clock.wait_for_idle(1);
  b.scheduler->request_round("w");
  gate.wait_arrived();
  b.scheduler->set_active_vault("v");
  b.scheduler->set_active_vault(std::nullopt);
  EXPECT_TRUE(b.snapshot_sets().pending.contains("v"));
  gate.open();
  b.clock.wait_for_idle(2);
  // Longer than one re-queue period, so a vault that was still active would have had another round
  // by now.
  b.clock.advance(31s);
  b.clock.wait_for_idle(3);
  EXPECT_EQ(b.journal.lines(), (Lines{"round w requested", "round end w", "round v requested", "round end v"}));
  EXPECT_FALSE(b.snapshot_sets().active_vault);
}

// "y" is asked for twice while "x" holds the thread, and the set merges the two into one round.
// The request made inside that round survives, because a vault leaves the sets before its round
// starts, so it brings a second round.
TEST(SyncThreadRounds, AskedTwiceWhileWaitingRunsOnceAndAgainDuringItsRoundRunsAgain) {
  BenchApp b;
  b.app.states().manage(std::make_shared<SyncState>());
  Gate gate;
  auto recorded = recording_rounds(b, &gate, "x");
  auto asked_again = std::make_shared<bool>(false);
  b.start({.handle_request = b.recording_requests(),
           .run_rounds = [&, recorded, asked_again](AppHandle& app, SyncScheduler& s, const std::string& vault,
                                                    bool was_requested, std::uint8_t& changed,
                                                    const std::function<void()>& serve) {
             // The flag limits this to one extra request; without it every round of "y" would ask
             // for another and the thread would never go idle.
             if (vault == "y" && !*asked_again) {
               *asked_again = true;
               s.request_round("y");
             }
             recorded(app, s, vault, was_requested, changed, serve);
           }});
  b.clock.wait_for_idle(1);
  b.scheduler->request_round("x");
  gate.wait_arrived();
  b.scheduler->request_round("y");
  b.scheduler->request_round("y");
  gate.open();
  b.clock.wait_for_idle(2);
  EXPECT_EQ(b.journal.lines(), (Lines{"round x requested", "round end x", "round y requested", "round end y",
                                      "round y requested", "round end y"}));
}

// Exercises the sets without a thread. A re-queue parks a vault that is not ready and otherwise
// adds it to `pending` alone; a request clears both marks and adds the vault to `pending` and
// `requested`.
TEST(SchedulerSets, NotReadyParkingAndRelease) {
  SchedulerState s;
  s.not_ready.insert("v");
  s.requeue_round("v");
  EXPECT_TRUE(s.parked.contains("v"));
  EXPECT_FALSE(s.pending.contains("v"));
  s.requeue_round("w");
  EXPECT_TRUE(s.pending.contains("w"));
  EXPECT_FALSE(s.requested.contains("w"));
  s.queue_vault_round("v");
  EXPECT_FALSE(s.not_ready.contains("v"));
  EXPECT_FALSE(s.parked.contains("v"));
  EXPECT_TRUE(s.pending.contains("v"));
  EXPECT_TRUE(s.requested.contains("v"));
  // With no active vault this adds nothing: `pending` still holds just "v" and "w".
  s.queue_active_vault();
  EXPECT_EQ(s.pending.size(), 2u);
  s.active_vault = "a";
  s.queue_active_vault();
  EXPECT_TRUE(s.requested.contains("a"));
}

// After the lock is poisoned, asking for a round and naming an active vault both leave the sets
// unchanged, while a request is still queued and later answered.
TEST(SchedulerProducers, APoisonedQueueLockStillQueuesRequestsAndNothingElse) {
  BenchApp b;
  {
    // The inner scope releases the guard before the calls below take the same lock.
    auto guard = b.scheduler->queue_lock().lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  auto receiver = b.send(kRelayHealthTag, "kept");
  b.scheduler->request_round("v");
  b.scheduler->set_active_vault("v");
  const auto sets = b.snapshot_sets();
  EXPECT_TRUE(sets.pending.empty());
  EXPECT_FALSE(sets.active_vault);
  // The thread keeps using the poisoned state and serves the request.
  b.start({.handle_request = b.recording_requests()});
  auto answer = receiver.wait();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, Json("kept"));
}

// ---- The end of a refused session -------------------------------------------------------------

struct RefusalBench {
  // Members are built in this order: the directory must exist before the account store opens in
  // it, and the keyring before the SessionKeys that use it. Destruction runs the other way, so the
  // directory goes last.
  testing::TempDir dir{"tovel-refused-session"};
  BenchApp b;
  std::shared_ptr<AccountStore> account =
      AccountStore::open(dir.path(), std::make_shared<ExhaustionState>(), nullptr);
  std::shared_ptr<test::MemoryKeyring> keyring = std::make_shared<test::MemoryKeyring>();
  std::shared_ptr<SessionKeys> keys = std::make_shared<SessionKeys>(keyring);
  std::string email = "a@example.com";
  Key32 wrapping{Key32::View(std::array<std::uint8_t, 32>{7})};

  // Signs the device in and caches its account key. Failures throw because gtest's fatal
  // assertions can't be used in a constructor.
  explicit RefusalBench(std::string config_text) {
    auto doc = toml::Document::parse(config_text);
    if (!doc) throw std::runtime_error("bad test configuration");
    b.app.states().manage(std::make_shared<AppState>(dir.path() / "config.toml", std::move(*doc), std::nullopt));
    b.app.states().manage(account);
    b.app.states().manage(std::make_shared<UnlockedKeys>());
    b.app.states().manage(keys);
    if (!install_session(*account, NewSession{email, "http://127.0.0.1:9", "refresh", std::nullopt})) {
      throw std::runtime_error("no session");
    }
    // The wrapping key stored here is the one that stage_rewrap is given for a change staged under
    // the cached key. The second key is a different value, so mixing up the two would show.
    if (!keys->cache_account_key(email, wrapping.clone(), Key32(Key32::View(std::array<std::uint8_t, 32>{8})),
                                 unix_now_secs())) {
      throw std::runtime_error("no cached key");
    }
  }
  // The keyring's entry, not the memory copy (which every end of a session wipes).
  bool key_cached() { return keyring->holds(email); }
  // Returns nullopt when the column is NULL, and also when the row is absent or the statement
  // can't be prepared. Comparing it with an expected refusal therefore fails in each of those
  // cases.
  std::optional<std::string> key_refused_column() {
    auto held = account->lock();
    auto stmt = (*held)->prepare("SELECT key_refused FROM account WHERE id = 0");
    if (!stmt || !*stmt->step()) return std::nullopt;
    return stmt->column_optional_text(0);
  }
  // Stages the re-wrap of an open password change, sealed under `key`.
  void stage_rewrap(const Key32& key) {
    const sync_protocol::VaultId vault{1, 2, 3};
    const auto wrapped = sync_protocol::encode_wrapped_key(
        sync_protocol::wrap_dek(key, sync_protocol::Nonce{9}, vault, Key32(Key32::View(std::array<std::uint8_t, 32>{5}))));
    // Held until the function returns; `stmt` is declared after it and so is destroyed while the
    // store is still locked.
    auto held = account->lock();
    auto stmt = (*held)->prepare(
        "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, key_epoch) VALUES ('local', ?1, ?2, 1)");
    if (!stmt || !stmt->bind_blob(1, vault) || !stmt->bind_blob(2, wrapped) || !stmt->step()) {
      throw std::runtime_error("no staged re-wrap");
    }
  }
};

// The first request marks the account key as refused and the second looks at what is left. Each
// case checks the stored reason, the keyring entry, the single event and the single warning.
TEST(RefusedSession, EndsRightAfterTheRefusingRequestAndBeforeTheNext) {
  struct Case {
    const char* what;
    std::string config;
    // 0 no open change; 1 a change staged under the cached key; 2 under another key.
    int staged;
    // True just for the unreadable configuration: with no address to look up, the session still
    // ends but the keyring entry is left in place.
    bool key_stays;
    const char* refusal;
    const char* extra_warning;
  };
  // Cases two and three differ only in the key that sealed the staged re-wrap. Sealed under the
  // cached key, the reason becomes "password-before-change"; sealed under another key, it stays
  // "master-password", as if no change were open.
  const std::vector<Case> cases = {
      {"master password", "[sync]\nemail = \"a@example.com\"\n", 0, false, "master-password", nullptr},
      {"open change", "[sync]\nemail = \"a@example.com\"\n", 1, false, "password-before-change", nullptr},
      {"another device's change", "[sync]\nemail = \"a@example.com\"\n", 2, false, "master-password", nullptr},
      {"unreadable configuration", "[sync]\nemail = 5\n", 0, true, "master-password",
       "could not read the configured address; ending the refused session without deleting the keyring's cached "
       "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RefusalBench r(c.config);
    if (c.staged == 1) r.stage_rewrap(r.wrapping);
    if (c.staged == 2) r.stage_rewrap(Key32(Key32::View(std::array<std::uint8_t, 32>{6})));
    testing::LogCapture logs;
    struct Seen {
      bool key_cached = false;
      std::size_t events = 0;
    };
    auto seen = std::make_shared<Seen>();
    // Runs on the sync thread. What it stores in `seen` is read by the test only after the second
    // reply, which orders those writes before the reads.
    r.b.start({.handle_request = [&r, seen](AppHandle&, SyncScheduler& s, SyncRequest request) {
      if (request.tag == kRelayHealthTag) {
        // The relay pipeline's mark of a refused account-write key.
        (*s.relay_client().lock())->account_write_refused = true;
      } else {
        // Taken at the start of the second request, so it shows the state left between the two
        // requests, not the one at the end of the test.
        seen->key_cached = r.key_cached();
        seen->events = r.b.events->all().size();
      }
      request.reply.send(Json(nullptr));
    }});
    auto refused = r.b.send(kRelayHealthTag, "refused");
    auto next = r.b.send(kRefreshDevicesTag, "next");
    // Waiting for the first reply would not be enough: the handler sends it before it returns, and
    // the session is ended after that.
    ASSERT_TRUE(next.wait());
    EXPECT_EQ(seen->key_cached, c.key_stays);
    EXPECT_EQ(seen->events, 1u) << "the session ended before the next request";
    const auto events = r.b.events->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "sync://session-ended");
    EXPECT_TRUE(events[0].second.is_null());
    EXPECT_EQ(r.key_refused_column(), c.refusal);
    // The mark is cleared along with the session, so the second request doesn't end it again; the
    // single event above depends on this.
    EXPECT_FALSE((*r.b.relay->lock())->account_write_refused);
    const auto warned =
        logs.matching("the relay refused this device's key for the account; signed out until the master password is entered");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(c.refusal), std::string::npos) << warned[0];
    if (c.extra_warning) {
      EXPECT_EQ(logs.count(c.extra_warning), 1u);
    }
  }
}

// The result has two layers: the outer one fails when the configuration can't be read, and the
// inner one is empty when there is no usable key.
TEST(CachedAccountKey, ForTheConfiguredAddressOnly) {
  RefusalBench with_email("[sync]\nemail = \"a@example.com\"\nkey_ttl_days = 1\n");
  auto cached = cached_account_key_for_config(*with_email.keys, *with_email.b.app.states().get<AppState>(),
                                              unix_now_secs());
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE(**cached == with_email.wrapping);
  // After a restart only the keyring holds it, and only for the configured lifetime of one day.
  SessionKeys restarted(with_email.keyring);
  // A new SessionKeys over the same keyring starts with no copy in memory, so this answer has to
  // come from the keyring entry.
  auto fresh = cached_account_key_for_config(restarted, *with_email.b.app.states().get<AppState>(), unix_now_secs());
  ASSERT_TRUE(fresh && *fresh);
  // Another new instance, so that no copy kept in memory by the read above can answer in place of
  // the expired entry.
  SessionKeys restarted_later(with_email.keyring);
  auto expired = cached_account_key_for_config(restarted_later, *with_email.b.app.states().get<AppState>(),
                                               unix_now_secs() + 86'401);
  // One day is 86,400 s, so 86,401 s is one second past the lifetime. An expired key counts as no
  // key, not as an error.
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);

  RefusalBench without_email("[sync]\n");
  // The bench cached a key here too, but without a configured address there is nothing to look it
  // up by, and the result is empty.
  auto none = cached_account_key_for_config(*without_email.keys, *without_email.b.app.states().get<AppState>(),
                                            unix_now_secs());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  RefusalBench unreadable("[sync]\nemail = 5\n");
  // An address that isn't a string fails the outer layer, which keeps a broken configuration apart
  // from a missing address.
  EXPECT_FALSE(cached_account_key_for_config(*unreadable.keys, *unreadable.b.app.states().get<AppState>(),
                                             unix_now_secs()));
}

// No account store, keys or configuration are managed, so the session can't be ended in storage.
// The failure is logged once, and the window is still told through the event.
TEST(RefusedSession, WithoutItsStatesTheFailureIsLoggedAndTheEventStillSent) {
  BenchApp b;
  testing::LogCapture logs;
  // Queued before the thread starts, so it is served before the first idle wait.
  auto refused = b.send(kRelayHealthTag, "refused");
  b.start({.handle_request = [](AppHandle&, SyncScheduler& s, SyncRequest request) {
    (*s.relay_client().lock())->account_write_refused = true;
    request.reply.send(Json(nullptr));
  }});
  ASSERT_TRUE(refused.wait());
  // Idle for the first time once the request and the session's end are behind it.
  b.clock.wait_for_idle(1);
  EXPECT_EQ(logs.count("the relay refused this device's key for the account, and its session could not be ended"), 1u);
  const auto events = b.events->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync://session-ended");
}

}  // namespace
}  // namespace tovel::sync
