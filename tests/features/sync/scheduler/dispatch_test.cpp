// Request dispatch over the table's machinery (states, offline guard, preparatory calls,
// follow-ups, the answer and the reachability it teaches), the kit cover sweep, and the command
// side every queued sync command waits through.
#include <gtest/gtest.h>

#include <future>

#include "bench_app.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using R = Reachability;
using test::BenchApp;

// A bench whose relay client speaks to a loopback test relay.
struct RelayBench {
  // Members are built from top to bottom and destroyed in reverse, so the order matters: the
  // relay's database lies inside dir, and b, whose destructor stops the sync thread, goes before
  // the relay its client talks to.
  testing::TempDir dir{"tovel-sync-dispatch"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  BenchApp b;
  std::shared_ptr<SharedReachability> reachability = std::make_shared<SharedReachability>();

  // The scheduler in b already shares b.relay, so the new client is assigned through the lock into
  // that same object. Swapping the shared pointer instead would leave the scheduler with the
  // client it was built with.
  RelayBench() {
    **b.relay->lock() = RelayClient(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
    b.app.states().manage(reachability);
  }
};

// Dispatches one request with its own channel; the answer.
SyncAnswer dispatch_one(BenchApp& b, std::uint8_t tag, const DispatchTable& table) {
  // No sync thread is involved: the request is handled on the calling thread, so by the time wait
  // is called the answer has been sent or the sender is gone. The arguments are null, so handlers
  // run through here must not read them.
  auto [sender, receiver] = make_reply_channel<SyncAnswer>();
  handle_sync_request(b.app, *b.scheduler, SyncRequest{.tag = tag, .arguments = nullptr, .reply = std::move(sender)}, table);
  auto answer = receiver.wait();
  // There are two layers of failure: an empty wait means the sender went away unanswered, while an
  // error inside the answer came from dispatch. The first gets its own message so that a test can
  // tell them apart.
  if (!answer) return std::unexpected(AppError::sync("no answer"));
  return std::move(*answer);
}

// The handler keeps its own copy of the answer and returns a copy of it on each call, so one row
// can be dispatched repeatedly. With no states given, the row needs nothing registered in the
// application.
DispatchRow answering_row(std::uint8_t tag, SyncAnswer answer, std::vector<DispatchState> states = {}) {
  return DispatchRow{.tag = tag,
                     .states = std::move(states),
                     .handler = [answer = std::move(answer)](DispatchContext&) { return answer; }};
}

TEST(SyncDispatch, AMissingStateAnswersAndLeavesTheReachabilityAlone) {
  BenchApp b;
  auto reachability = std::make_shared<SharedReachability>(R::Online);
  b.app.states().manage(reachability);
  int runs = 0;
  // Row 1 names two states and the bench registers just the reachability, so the missing account
  // store alone must stop the request. The counter shows that the handler is not entered with one
  // of its states absent.
  DispatchTable table({answering_row(0, Json("zero")),
                       DispatchRow{.tag = 1,
                                   .states = {DispatchState::Reachability, DispatchState::AccountStore},
                                   .handler = [&runs](DispatchContext&) -> SyncAnswer {
                                     ++runs;
                                     return Json(nullptr);
                                   }}});
  const auto answer = dispatch_one(b, 1, table);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "sync error: sync state is not initialised");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(reachability->load(), R::Online);
}

TEST(SyncDispatch, TheOfflineGuardAnswersOfflineWithoutTouchingTheRelay) {
  RelayBench r;
  // The handler makes a real probe, so the relay's log tells a request refused by the guard from
  // one that went through: no entry while Offline, one entry after the second dispatch.
  DispatchTable table({answering_row(0, Json("zero")),
                       DispatchRow{.tag = 8,
                                   .states = {DispatchState::Reachability},
                                   .offline_guard = true,
                                   .handler = [](DispatchContext& c) -> SyncAnswer {
                                     auto probed = probe_relay_health(c.scheduler.relay_client(), *c.reachability);
                                     if (!probed) return std::unexpected(probed.error());
                                     return Json(std::string(reachability_wire_name(*probed)));
                                   }}});
  r.reachability->store_byte(static_cast<std::uint8_t>(R::Offline));
  const auto refused = dispatch_one(r.b, 8, table);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::Offline));
  EXPECT_EQ(refused.error().message(), "sync error: you're offline, and this needs a connection to the relay");
  EXPECT_TRUE(r.relay.log().empty());
  EXPECT_EQ(r.reachability->load(), R::Offline);

  // Unknown is not Offline, so the guard must let the request try. Otherwise a device that has not
  // yet learnt its reachability could not learn it through this row.
  r.reachability->store_byte(static_cast<std::uint8_t>(R::Unknown));
  const auto tried = dispatch_one(r.b, 8, table);
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(*tried, Json("online"));
  EXPECT_EQ(r.relay.log().size(), 1u);
}

TEST(SyncDispatch, TheReachabilityLearntFromEachOutcome) {
  // The unreachable error is wrapped in a trace, so these cases also require the reachability rule
  // to recognise it through the wrapper.
  const AppError unreachable = AppError::traced("t1", AppError::relay_unreachable({.relay = "127.0.0.1"}));
  const AppError refusal = AppError::sync("the relay refused this request");
  struct Case {
    std::uint8_t tag;
    std::optional<AppError> error;
    R from;
    R to;
  };
  std::vector<Case> cases;
  for (const R from : {R::Online, R::Offline, R::RelayUnreachable, R::Unknown}) {
    // Tag 1 is in the mask, tag 12 (sign-out) outside it.
    cases.push_back({1, std::nullopt, from, R::Online});
    // Being offline is the stronger statement and stays: Online, RelayUnreachable and Unknown all
    // end as RelayUnreachable, while Offline remains Offline.
    cases.push_back({1, unreachable, from, from == R::Offline ? R::Offline : R::RelayUnreachable});
    // A refusal changes nothing in either direction: from RelayUnreachable it does not lead to
    // Online, and from Online it does not lead to RelayUnreachable.
    cases.push_back({1, refusal, from, from});
    cases.push_back({12, std::nullopt, from, from});
    cases.push_back({12, unreachable, from, from});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("tag " + std::to_string(c.tag) + " from " + std::string(reachability_wire_name(c.from)) +
                 (c.error ? " failing" : " succeeding"));
    // Each of the twenty cases, five for each of four starting values, gets a fresh application,
    // so nothing learnt in one case carries into the next.
    BenchApp b;
    auto reachability = std::make_shared<SharedReachability>(c.from);
    b.app.states().manage(reachability);
    SyncAnswer answer = c.error ? SyncAnswer(std::unexpected(*c.error)) : SyncAnswer(Json(nullptr));
    // The tested row lists no states, yet tag 1 starting from Unknown must end Online: what is
    // learnt depends on the tag and the outcome, not on the row asking for the reachability.
    DispatchTable table({answering_row(0, Json("zero")), answering_row(c.tag, answer)});
    const auto got = dispatch_one(b, c.tag, table);
    EXPECT_EQ(got.has_value(), !c.error);
    EXPECT_EQ(reachability->load(), c.to);
  }
}

TEST(SyncDispatch, PreparatoryFailuresAndFollowUps) {
  BenchApp b;
  std::vector<std::string> steps;
  // The two flags are captured by value because they are parameters of this lambda and are gone
  // when the row runs. The steps vector is captured by reference and outlives the table, so all
  // rows write to one list.
  const auto row = [&](std::uint8_t tag, bool prepare_fails, bool handler_fails) {
    return DispatchRow{.tag = tag,
                       .prepare = [&, prepare_fails](DispatchContext&) -> Result<void> {
                         steps.push_back("prepare");
                         if (prepare_fails) return std::unexpected(AppError::sync("not prepared"));
                         return {};
                       },
                       .handler = [&, handler_fails](DispatchContext&) -> SyncAnswer {
                         steps.push_back("handler");
                         if (handler_fails) return std::unexpected(AppError::sync("handler failed"));
                         return Json("done");
                       },
                       .after_success = [&](DispatchContext&, const Json& value) {
                         // The follow-up receives the handler's own answer, so for tag 22 "done"
                         // is recorded as "after done".
                         steps.push_back("after " + value.get<std::string>());
                       }};
  };
  // Tag 20 fails while preparing, tag 21 in its handler and tag 22 not at all, so the recorded
  // steps grow from one to two to three. A failure ends the sequence and its error becomes the
  // answer.
  DispatchTable table({answering_row(0, Json("zero")), row(20, true, false), row(21, false, true), row(22, false, false)});
  EXPECT_EQ(dispatch_one(b, 20, table).error().message(), "sync error: not prepared");
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare"}));
  steps.clear();
  EXPECT_EQ(dispatch_one(b, 21, table).error().message(), "sync error: handler failed");
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "handler"}));
  steps.clear();
  EXPECT_EQ(*dispatch_one(b, 22, table), Json("done"));
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "handler", "after done"}));
}

TEST(SyncDispatch, HealthAndUnknownTagsProbeTheRelay) {
  RelayBench r;
  for (const std::uint8_t tag : {std::uint8_t{0}, std::uint8_t{41}, std::uint8_t{200}}) {
    SCOPED_TRACE(static_cast<int>(tag));
    // Reset on each pass, so that Online at the end was learnt from this tag's probe and not left
    // over from the one before.
    r.reachability->store_byte(static_cast<std::uint8_t>(R::Unknown));
    const auto answer = dispatch_one(r.b, tag, sync_dispatch_table());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, Json("online"));
    EXPECT_EQ(r.reachability->load(), R::Online);
  }
  EXPECT_EQ(r.relay.log().size(), 3u);
  for (const auto& entry : r.relay.log()) EXPECT_EQ(entry.target, "/health");
}

TEST(SyncDispatch, AnAnswerNobodyWaitsForIsDroppedAfterTheHandlerRan) {
  BenchApp b;
  int runs = 0;
  DispatchTable table({DispatchRow{.tag = 0, .handler = [&runs](DispatchContext&) -> SyncAnswer {
                         ++runs;
                         return Json("late");
                       }}});
  auto [sender, receiver] = make_reply_channel<SyncAnswer>();
  { auto gone = std::move(receiver); }
  // Called directly because dispatch_one holds its receiver until the end. Here the receiver is
  // destroyed before the dispatch, and the result is still Success: an undeliverable answer does
  // not count as a failed request.
  EXPECT_EQ(dispatch_sync_request(b.app, *b.scheduler, SyncRequest{.tag = 0, .arguments = nullptr, .reply = std::move(sender)},
                                  table),
            DispatchResult::Success);
  EXPECT_EQ(runs, 1);
}

TEST(KitCoverSweep, QueuedOnceAndOnlyForAnAccountWithAKit) {
  testing::TempDir dir("tovel-kit-sweep");
  BenchApp b;
  // The queue lock is released when this returns, so the count can be taken between calls that
  // queue something. No sync thread is started in this test, so nothing drains the queue
  // meanwhile.
  const auto queued_sweeps = [&b] {
    auto guard = b.scheduler->queue_lock().lock_ignoring_poison();
    std::size_t n = 0;
    for (const auto& r : guard->queue) n += r.tag == kKitCoverSweepTag ? 1 : 0;
    return n;
  };
  queue_kit_cover_sweep(b.app, *b.scheduler);  // no account store: nothing
  auto account = AccountStore::open(dir.path(), std::make_shared<ExhaustionState>(), nullptr);
  b.app.states().manage(account);
  queue_kit_cover_sweep(b.app, *b.scheduler);
  EXPECT_EQ(queued_sweeps(), 0u);

  ASSERT_TRUE(install_recovery_kit(*account, RecoveryKitRow{.email = "a@example.com", .wrapped_seed = {1, 2, 3}}));
  // An unrelated request goes in first, so the check for duplicates has to look at tags and not
  // merely at whether the queue is empty. Three calls then leave two entries: this request and one
  // sweep behind it.
  auto waiting = b.send(kRelayHealthTag, "before");
  for (int i = 0; i < 3; ++i) queue_kit_cover_sweep(b.app, *b.scheduler);
  EXPECT_EQ(queued_sweeps(), 1u);
  auto guard = b.scheduler->queue_lock().lock_ignoring_poison();
  ASSERT_EQ(guard->queue.size(), 2u);
  EXPECT_EQ(guard->queue.back().tag, kKitCoverSweepTag);
}

TEST(KitCoverSweep, AKitReadFailureIsLoggedAndQueuesNothing) {
  BenchApp b;
  // A store built from nullopt makes the kit read fail, which differs from an opened store without
  // a kit: both queue nothing, but this one must also leave a log line.
  b.app.states().manage(std::make_shared<AccountStore>(std::nullopt, std::make_shared<ExhaustionState>(), nullptr));
  testing::LogCapture logs;
  queue_kit_cover_sweep(b.app, *b.scheduler);
  EXPECT_EQ(logs.count("could not read whether this account holds a recovery kit"), 1u);
  EXPECT_TRUE(b.scheduler->queue_lock().lock_ignoring_poison()->queue.empty());
}

// ---- The command side -------------------------------------------------------------------------

TEST(SyncCommandSide, AnswersTheValueOrTheErrorAndFailsWhenDroppedUnanswered) {
  BenchApp b;
  b.start({.handle_request = [](AppHandle&, SyncScheduler&, SyncRequest request) {
    // The cast is used without a null check, which relies on ask passing a Named with each
    // request.
    const auto* named = dynamic_cast<const test::Named*>(request.arguments.get());
    if (named->name == "drop") return;  // the sender goes with the request, unanswered
    if (named->name == "fail") {
      request.reply.send(std::unexpected(AppError::sync("the handler failed")));
      return;
    }
    request.reply.send(Json(named->name));
  }});
  const auto ask = [&b](std::string name) {
    return send_sync_request_and_wait(*b.scheduler, kRelayHealthTag, std::make_unique<test::Named>(std::move(name)));
  };
  EXPECT_EQ(*ask("value"), Json("value"));
  EXPECT_EQ(ask("fail").error().message(), "sync error: the handler failed");
  const auto dropped = ask("drop");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is(AppError::Variant::Sync));
  EXPECT_EQ(dropped.error().message(), "sync error: sync didn't respond. Restart Tovel if this keeps happening");
  // The thread goes on.
  EXPECT_EQ(*ask("after"), Json("after"));
}

TEST(SyncCommandSide, RequestsLeftQueuedWhenTheThreadEndsAreNotAnswered) {
  BenchApp b;
  auto receiver = b.send(kRelayHealthTag, "left");
  b.start({.handle_request = b.recording_requests()});
  // The bench's destructor stops the thread again, so stopping has to be harmless when it has
  // already happened.
  stop_sync_thread(b.app);
  // Either served before the stop or dropped with the queue: never a wait for ever.
  auto answer = receiver.wait();
  if (answer) {
    EXPECT_EQ(**answer, Json("left"));
  }
  // A request made after the stop must fail at once with the same message as a dropped one, and
  // must not stay behind in the queue.
  EXPECT_EQ(send_sync_request_and_wait(*b.scheduler, kRelayHealthTag).error().message(),
            "sync error: sync didn't respond. Restart Tovel if this keeps happening");
  EXPECT_TRUE(b.scheduler->queue_lock().lock_ignoring_poison()->queue.empty());
}

TEST(SyncCommandSide, ReadingAVaultsState) {
  SyncState state;
  // The outer result says whether the state could be read, the inner one whether the vault has an
  // entry. An unseen vault is therefore a successful read of nothing, which entry_or_empty turns
  // into default values.
  auto unseen = read_sync_vault_state(state, "never-seen");
  ASSERT_TRUE(unseen);
  EXPECT_FALSE(*unseen);
  const VaultSyncEntry empty = entry_or_empty(*unseen);
  EXPECT_FALSE(empty.last_sync_ms);
  EXPECT_FALSE(empty.last_error_message);
  EXPECT_FALSE(empty.progress);
  EXPECT_EQ(empty.failed_pages, 0u);
  EXPECT_FALSE(empty.password_changed_elsewhere);
  EXPECT_TRUE(empty.needs_attention.empty());

  ASSERT_TRUE(state.set_password_changed_elsewhere("seen", true));
  auto seen = read_sync_vault_state(state, "seen");
  ASSERT_TRUE(seen && *seen);
  EXPECT_TRUE((*seen)->password_changed_elsewhere);

  state.poison_part_for_test("entries");
  auto poisoned = read_sync_vault_state(state, "seen");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "sync error: sync-state lock poisoned");
}

TEST(SyncCommandSide, APoisonedRelayClientLockFailsAndIsLeftReleased) {
  SharedRelayClient shared{RelayClient()};
  {
    auto held = lock_relay_client_or_fail(shared.lock());
    ASSERT_TRUE(held);
    (*held)->client_id = "held";
    held->poison();
  }
  // This result stays alive until the end of the test. If it kept the lock along with its error,
  // the other thread below would block.
  auto refused = lock_relay_client_or_fail(shared.lock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: relay client lock poisoned");
  // Another holder gets the lock: the failed attempt holds nothing.
  auto other = std::async(std::launch::async, [&shared] { return shared.lock_clearing_poison().first->client_id; });
  // The lock is taken on another thread so that a leaked one shows as a timeout here. Reading back
  // "held" also shows that poisoning left the client's contents in place.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(other.get(), "held");
}

TEST(ReplyChannel, OneValueAtMostAndAClosedEndDrops) {
  auto [sender, receiver] = make_reply_channel<int>();
  // The value is sent before anyone waits, on the same thread, so the channel has to store it
  // until the receiver asks.
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.wait(), 1);
  auto [late, gone] = make_reply_channel<int>();
  { auto dropped = std::move(gone); }
  EXPECT_TRUE(late.receiver_gone());
  EXPECT_FALSE(late.send(2));
}

}  // namespace
}  // namespace tovel::sync
