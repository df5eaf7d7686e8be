// The frontier leg and its check, device A writing and device B closing its rounds, against the
// loopback relay: the registry folded at coordinates, the check skipped without a demand, a passing
// check's outcome and confirmations, each judgement that fails it, windows halved on short answers,
// a check that cannot complete, and the round's outcome in the vault's entry.
#include <gtest/gtest.h>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/drive/frontier_check/frontier_check.hpp"
#include "features/sync/drive/frontier_check/registry_fold.hpp"
#include "features/sync/drive/run/legs_out/frontier.hpp"
#include "../incoming/incoming_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;
using sync_protocol::kRegistryPageId;

constexpr std::string_view kNotPassed = "the frontier check did not pass; the vault attests no page claim this round";

// The const key makes the list's element type that of a map, so a brace list such as
// {{kWriterActor, 3}} passes straight into the vector's map.
VersionVector vv(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) {
  return VersionVector::from_map(VersionVector::Map(entries));
}

// Puts the index into bytes 14 and 15, high byte first, so one fill yields up to 65536 distinct
// ids; index 139 gives the bytes 0x00 and 0x8b.
PageId numbered(std::uint8_t fill, std::size_t i) {
  PageId p = page_id(fill);
  p[14] = static_cast<std::uint8_t>(i >> 8);
  p[15] = static_cast<std::uint8_t>(i);
  return p;
}

// The field as a log line shows it: quoted when it holds a space.
std::string field(std::string_view name, std::string_view value) {
  // The reason verdict becomes reason=verdict, while through moved becomes reason="through moved";
  // a search for the unquoted form of the second would find nothing.
  const bool quoted = value.find(' ') != std::string_view::npos;
  return std::string(name) + "=" + (quoted ? "\"" + std::string(value) + "\"" : std::string(value));
}

// B's round runs the registry restore, a leg standing in for the ones between that may leave page
// failures, and the frontier leg.
struct Rig {
  // Must stay declared before the writer, whose initializer takes its relay, account and vault
  // from this object.
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  // The last sequence used in A's registry stream. Callers increment it before sealing, so the
  // first frame is 1 and the stream has no gaps; a tombstone draws from the same counter.
  std::uint64_t registry_seq = 0;
  std::vector<Envelope> registry;  // A's registry frames, as B stored them
  // The leg before the frontier leg may leave page failures for it.
  std::vector<PageFailure> failures;

  Rig() {
    // Empties the table first, so a round runs just the slots filled below and those a test adds
    // itself.
    b.r.in.legs = {};
    b.r.in.legs[static_cast<std::size_t>(LegSlot::RegistryRestore)] = make_registry_restore_leg();
    // Reads the failures when the round runs, not when the rig is built, so a test may fill them
    // after construction. The lambda keeps the rig's address, so a rig has to stay where it was
    // built.
    b.r.in.legs[static_cast<std::size_t>(LegSlot::Projection)] = [this](const RoundContext&, RoundState& round,
                                                                        PassData&) -> Result<LegFlow> {
      // Appends instead of assigning, so failures an earlier leg recorded in the round are kept.
      round.page_failures.insert(round.page_failures.end(), failures.begin(), failures.end());
      return LegFlow::GoOn;
    };
    b.r.in.legs[static_cast<std::size_t>(LegSlot::Frontier)] = make_frontier_leg();
  }
  ActorId own() { return *b.r.d.store->device_actor_id(); }

  // A page A wrote at `path`, on the relay and in B's store as after B's last round.
  void held(const PageId& page, std::string path, std::string_view text = "one\n") {
    // The same frames go to the relay and into B's store, which is what lets the two frontiers
    // agree in a check. The registry frame is merely collected here; neither side has it until
    // settle runs, so each held page must come before that call.
    auto frames = a.edit(page, text);
    a.upload(page, frames);
    b.hold_frames(page, frames);
    registry.push_back(a.register_frame(++registry_seq, page, std::move(path)));
  }
  // The registry frames go up and into B's store; B's cursor is at the relay's position.
  void settle() {
    a.upload_registry(registry);
    b.hold_frames(kRegistryPageId, registry);
    // Has to follow the upload: the position is read from the relay, and a cursor taken earlier
    // would lie behind A's registry frames and make a check see the relay as moved.
    b.set_registry_cursor(b.relay_through());
    (void)b.sync_requests();
  }
  void demand() {
    // A standing demand is what makes the frontier leg ask the relay at all. Failure throws,
    // because an ASSERT in a helper would leave just the helper and let the test run on.
    if (!b.r.state.add_heartbeat_demand(DemandMap::Pages, {std::string(kLocal), 9})) throw std::runtime_error("demand");
  }
  Result<void> round() {
    RoundClock clock(b.r.clock);
    return run_round_legs(b.r.in, clock, false, false);
  }
  // An error and an absent outcome both come back as nullopt. The state holds the outcome as
  // std::any, so a value of another type would throw from the cast.
  std::optional<FrontierOutcome> outcome() {
    auto taken = b.r.state.take_frontier_outcome(kLocal);
    if (!taken || !*taken) return std::nullopt;
    return std::any_cast<FrontierOutcome>(**taken);
  }
  // Picks out the requests a check sends; the default for mode lets a body without that field be
  // passed over. The size of pages in each body is the window the check used.
  std::vector<json::Value> polls() {
    std::vector<json::Value> out;
    for (auto& body : b.sync_requests())
      if (body.value("mode", std::string()) == "poll") out.push_back(std::move(body));
    return out;
  }
  // Maps each page to the sequence confirmed for this actor. It throws on error, since gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  std::map<PageId, std::uint64_t> confirmed(ActorId actor) {
    auto rows = confirmed_for_actor(b.r.sync, kLocal, actor);
    if (!rows) throw std::runtime_error(rows.error().message());
    return *rows;
  }
  // The page's stored advisory, decoded.
  VersionVector advisory(const PageId& page) {
    // Reads the column directly, so the tests see what was written to the table. The lookup is by
    // page alone and takes the first row; a missing row is an error, not an empty vector.
    auto stored = b.r.sync.read(kLocal, [&](sqlite::Connection& conn) -> Result<VersionVector> {
      auto stmt = conn.prepare("SELECT advisory FROM sync_confirmed WHERE page = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = stmt->bind_blob(1, page); !r) return std::unexpected(std::move(r.error()));
      auto row = stmt->step();
      if (!row || !*row) return std::unexpected(AppError::sync("no confirmation row"));
      auto bytes = stmt->column_blob_strict(0);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      auto decoded = sync_protocol::decode_version_vector(*bytes);
      if (!decoded) return std::unexpected(AppError::sync(decoded.error().message()));
      return *decoded;
    });
    if (!stored) throw std::runtime_error(stored.error().message());
    return *stored;
  }
};

// Inheriting the rig gives each TEST_F its own relay, store and sync state. The table tests below
// use plain TEST and build a rig per case instead, so that one case's faults and demands do not
// reach the next.
struct FrontierTest : ::testing::Test, Rig {};

// Calls the fold directly, without a round. Coordinates are inclusive upper bounds on each actor's
// sequence, and an actor they do not list contributes nothing.
TEST_F(FrontierTest, TheFoldTakesTheStoredRegistryFramesUpToEachActorsCoordinate) {
  const PageId p = page_id(0x21), q = page_id(0x22);
  registry.push_back(a.register_frame(1, p, "notes/p.md"));
  registry.push_back(a.register_frame(2, p, "notes/renamed.md"));
  registry.push_back(a.register_frame(3, q, "notes/q.md"));
  b.hold_frames(kRegistryPageId, registry);
  struct Case {
    const char* name;
    VersionVector coordinates;
    std::map<PageId, std::string> paths;
  };
  // The three frames are p, p renamed, then q. Coordinate 3 takes all of them, so p shows its new
  // path; coordinate 1 stops after the first, so p keeps notes/p.md and q is absent.
  const std::vector<Case> cases = {
      {"all", vv({{kWriterActor, 3}}), {{p, "notes/renamed.md"}, {q, "notes/q.md"}}},
      {"a later rename left out", vv({{kWriterActor, 1}}), {{p, "notes/p.md"}}},
      {"an actor the coordinates lack", vv({{kWriterActor + 1, 3}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folded = fold_registry_coordinates(b.r.sync, kLocal, b.r.vault, a.key.view(), c.coordinates);
    ASSERT_TRUE(folded) << folded.error().message();
    std::map<PageId, std::string> paths;
    for (const auto& [page, reg] : folded->entries()) paths.emplace(page, reg.path);
    EXPECT_EQ(paths, c.paths);
  }
  // A stored frame that does not open fails the whole fold; skipping it would return a registry
  // that silently lacks a page.
  auto other_key = fold_registry_coordinates(b.r.sync, kLocal, b.r.vault, key_of(8).view(), vv({{kWriterActor, 3}}));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(),
            "sync error: stored registry frame unreadable on a coordinate fold: AEAD open failed");
}

TEST_F(FrontierTest, WithoutADemandTheRelayIsNotAskedAndTheOutcomeIsRemoved) {
  held(page_id(0x31), "notes/a.md");
  settle();
  // Planted so that the nullopt below proves a removal; without it the test would also pass if the
  // leg left old outcomes alone.
  ASSERT_TRUE(b.r.state.put_frontier_outcome(kLocal, FrontierOutcome{}));
  ASSERT_TRUE(round());
  EXPECT_TRUE(b.sync_requests().empty());
  EXPECT_EQ(outcome(), std::nullopt);
}

TEST_F(FrontierTest, APassingCheckLeavesTheRelaysFrontiersAndRaisesButNeverLowersConfirmations) {
  const PageId p = page_id(0x32), mine = page_id(0x33);
  held(p, "notes/p.md", "one\ntwo\n");
  // A page of B's own, on the relay but not yet confirmed in B's store.
  Writer self{b.relay(), b.r.d.account.id, b.r.vault, own()};
  // Written under B's own actor id, so the page's frontier carries an entry for B. That entry is
  // where the confirmation expected for this page comes from.
  auto frames = self.edit(mine, "mine\n");
  self.upload(mine, frames);
  b.hold_frames(mine, frames);
  registry.push_back(a.register_frame(++registry_seq, mine, "notes/mine.md"));
  // A page the registry marks deleted is not claimed, so not checked.
  const PageId gone = page_id(0x34);
  held(gone, "notes/gone.md", "x\n");
  // Sealed directly because the rig's register_frame takes just a path, with no way to mark a page
  // deleted. It uses the next sequence after the page's first register, making it frame 4 of A's
  // stream.
  const PageRegister tombstone{.clock = {5'000, 0}, .actor = kWriterActor, .deleted = true, .page = gone,
                               .path = "notes/gone.md"};
  auto sealed = seal_register_frame(a.key.view(), b.r.vault, kWriterActor, ++registry_seq, tombstone, a.random);
  ASSERT_TRUE(sealed);
  registry.push_back(sealed->envelope);
  settle();
  // B has written nothing on p, so the relay's frontier has no entry of B's to support this 5. The
  // check must leave the higher stored value standing.
  ASSERT_TRUE(record_confirmed(b.r.sync, kLocal, p, own(), 5, {}));
  demand();

  ASSERT_TRUE(round());
  auto sent = polls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["after"], b.registry_cursor());
  // The registry page, p and mine. The deleted page is in B's store and on the relay, yet it is
  // not asked about.
  ASSERT_EQ(sent[0]["pages"].size(), 3u);
  EXPECT_FALSE(sent[0].contains("assets") && !sent[0]["assets"].is_null());
  EXPECT_FALSE(sent[0].contains("history") && !sent[0]["history"].is_null());

  const VersionVector p_frontier = *b.frontier(p);
  const VersionVector mine_frontier = vv({{own(), frames.back().seq}});
  auto got = outcome();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->through, b.registry_cursor());
  EXPECT_EQ(got->registry.live_pages, (std::set<PageId>{p, mine}));
  // Registry frames were numbered p 1, mine 2, gone 3 and the tombstone 4, so both the coordinates
  // and the registry page's own frontier stand at 4.
  EXPECT_EQ(got->registry.coordinates, vv({{kWriterActor, registry_seq}}));
  EXPECT_EQ(got->pages, (std::map<PageId, VersionVector>{
                            {kRegistryPageId, vv({{kWriterActor, registry_seq}})}, {p, p_frontier}, {mine, mine_frontier}}));
  const auto rows = confirmed(own());
  // Three outcomes of one rule: p keeps its 5, mine gets a row at B's last sequence, and the
  // registry page, where B wrote nothing, gets a row at 0.
  EXPECT_EQ(rows.at(p), 5u);
  EXPECT_EQ(rows.at(mine), frames.back().seq);
  EXPECT_EQ(rows.at(kRegistryPageId), 0u);
  EXPECT_FALSE(rows.contains(gone));
  // The advisory follows the relay's frontier even on p, whose confirmed sequence did not move;
  // the two values in a row are updated independently.
  EXPECT_EQ(advisory(p), p_frontier);
  EXPECT_EQ(advisory(mine), mine_frontier);
}

TEST(FrontierJudgements, EachThatFailsTheCheckLeavesNoOutcomeAndNoConfirmation) {
  const PageId p = page_id(0x35);
  struct Case {
    const char* reason;
    std::function<void(Rig&)> arrange;
    // The window size the warning reports. Two pages are asked about in each case, the registry
    // page and p, hence 2 throughout.
    std::size_t chunk;
  };
  const std::vector<Case> cases = {
      {"verdict", [](Rig& t) { t.b.set_registry_cursor(t.b.relay_through() + 5); }, 2},
      {"verdict",
       [](Rig& t) {
         t.b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200},
                                {"body", json::Value{{"verdict", "refused"}, {"sentence", "no"}}.dump()}});
       },
       2},
      {"through moved", [&](Rig& t) { t.a.write(p, "one\nmore\n"); }, 2},
      {"changed", [&](Rig& t) { t.b.script_pages({{"changed", json::Value::array({hex(p)})}}); }, 2},
      {"coverage exhausted", [&](Rig& t) { t.b.script_pages({{"drop", json::Value::array({hex(p)})}}); }, 2},
      {"coverage exhausted", [&](Rig& t) { t.b.script_pages({{"truncate", json::Value::array({hex(p)})}}); }, 2},
      {"frontier mismatch",
       [&](Rig& t) {
         // The relay answers truthfully here and it is B's stored frontier that claims three more
         // of A's frames, so the comparison of the two fails, not the request.
         VersionVector ahead = *t.b.frontier(p);
         ahead.entries()[kWriterActor] += 3;
         if (!t.b.r.sync.store_frontier(kLocal, p, ahead)) throw std::runtime_error("frontier");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig t;
    t.held(p, "notes/p.md");
    t.settle();
    t.demand();
    // An outcome from an earlier round must not survive a failed check, so one is planted for the
    // round to remove.
    ASSERT_TRUE(t.b.r.state.put_frontier_outcome(kLocal, FrontierOutcome{}));
    // Runs after settle, which sets the cursor and would undo the case that moves it. The write
    // behind through moved also has to come after settle, or the cursor would already cover it.
    c.arrange(t);
    testing::LogCapture logs;
    ASSERT_TRUE(t.round());
    EXPECT_EQ(t.outcome(), std::nullopt);
    EXPECT_TRUE(t.confirmed(t.own()).empty());
    const auto warned = logs.matching(kNotPassed);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(field("reason", c.reason)), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("chunk=" + std::to_string(c.chunk)), std::string::npos) << warned[0];
  }
}

TEST_F(FrontierTest, AShortAnswerHalvesTheWindowDownToEightThenCoverageIsExhausted) {
  // With the registry page this makes 141 pages, more than one window, so the first poll is a full
  // 128.
  for (std::size_t i = 0; i < 140; ++i) {
    const PageId p = numbered(0x40, i);
    // These pages exist as stored frontiers and registry frames in B's store alone; no frames are
    // uploaded, as the stalled registry page keeps the check from finishing.
    ASSERT_TRUE(b.r.sync.store_frontier(kLocal, p, vv({{kWriterActor, 1}})));
    registry.push_back(a.register_frame(++registry_seq, p, "notes/" + std::to_string(i) + ".md"));
  }
  b.hold_frames(kRegistryPageId, registry);
  b.set_registry_cursor(b.relay_through());
  b.script_pages({{"stall", json::Value::array({hex(kRegistryPageId)})}});
  (void)b.sync_requests();
  demand();
  testing::LogCapture logs;
  ASSERT_TRUE(round());
  std::vector<std::size_t> sizes;
  for (const auto& body : polls()) sizes.push_back(body["pages"].size());
  // Each short answer halves the window and asks again. At 8 there is no further halving: the
  // check gives up, and the warning carries that last size.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 64, 32, 16, 8}));
  EXPECT_EQ(outcome(), std::nullopt);
  const auto warned = logs.matching(kNotPassed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(field("reason", "coverage exhausted")), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("chunk=8"), std::string::npos) << warned[0];
}

TEST_F(FrontierTest, AHalvedWindowStaysHalvedAndTheCheckStillCoversEveryPage) {
  std::vector<PageId> pages;
  for (std::size_t i = 0; i < 9; ++i) {
    pages.push_back(numbered(0x50, i));
    held(pages.back(), "notes/" + std::to_string(i) + ".md");
  }
  settle();
  // Shortens one answer; the page is asked about again in the next window and is answered in full.
  b.script_pages({{"truncate", json::Value::array({hex(pages[0])})}});
  demand();
  ASSERT_TRUE(round());
  std::vector<std::size_t> sizes;
  for (const auto& body : polls()) sizes.push_back(body["pages"].size());
  // Nine pages and the registry page make 10. That is above 8, so the short answer halves it to 5,
  // and two windows of 5 then cover everything. The floor decides whether a window may be halved,
  // not how small the result may be.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 5, 5}));
  auto got = outcome();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pages.size(), 10u);
  EXPECT_EQ(confirmed(own()).size(), 10u);
}

TEST_F(FrontierTest, ACheckThatCannotCompleteIsAWarningAndTheRoundStillSucceeds) {
  held(page_id(0x36), "notes/p.md");
  settle();
  demand();
  ASSERT_TRUE(b.r.state.put_frontier_outcome(kLocal, FrontierOutcome{}));
  // A 200 whose body does not parse gives the check nothing to judge. That is logged under its own
  // message, not as a failed judgement, but the old outcome is removed all the same and the
  // round's sync time is still set.
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", "not json"}});
  testing::LogCapture logs;
  ASSERT_TRUE(round());
  EXPECT_EQ(logs.count("the frontier check did not complete"), 1u);
  EXPECT_EQ(logs.count(kNotPassed), 0u);
  EXPECT_EQ(outcome(), std::nullopt);
  EXPECT_TRUE(b.r.entry().last_sync_ms);
}

// No demand is raised, so the frontier leg just closes the round. The last failure is shown unless
// some failure has the refused-name flag, the fourth field; then the last flagged one wins
// wherever it stands in the list.
TEST(FrontierRoundOutcome, ShowsTheLastFailureOrTheLastOneWhoseNameWasRefused) {
  const PageFailure one{"a.md", "disk went away", std::nullopt, false};
  const PageFailure bad_name{"b.md", "name refused", "trace-b", true};
  const PageFailure three{"c.md", "relay said no", "trace-c", false};
  struct Case {
    const char* name;
    std::vector<PageFailure> failures;
    std::string message;
    LastErrorSpec spec;
    std::optional<std::string> trace;
  };
  // In the first case the closing a.md entry wins and brings no trace. In the second b.md comes
  // first of three and still wins, because it alone is flagged.
  const std::vector<Case> cases = {
      {"the third of three", {one, three, one}, "a.md: disk went away", late_effect_error("a.md", "disk went away"),
       std::nullopt},
      {"the last with a refused name", {bad_name, three, one}, "b.md: name refused", late_effect_error("b.md"),
       "trace-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.failures = c.failures;
    ASSERT_TRUE(t.round());
    const VaultSyncEntry e = t.b.r.entry();
    EXPECT_EQ(e.last_error_message, c.message);
    ASSERT_TRUE(e.last_error_spec);
    // Compares the variant's alternative first, since the two kinds carry different fields: a
    // failed page has a path and a detail, an unstorable name just a path.
    EXPECT_EQ(e.last_error_spec->index(), c.spec.index());
    if (const auto* failed = std::get_if<PageFailed>(&*e.last_error_spec)) {
      EXPECT_EQ(failed->path, std::get<PageFailed>(c.spec).path);
      EXPECT_EQ(failed->detail, std::get<PageFailed>(c.spec).detail);
    } else {
      EXPECT_EQ(std::get<NameUnstorable>(*e.last_error_spec).path, std::get<NameUnstorable>(c.spec).path);
    }
    EXPECT_EQ(e.last_error_trace_id, c.trace);
    // Counts each failure in the list, not distinct pages: the first case names a.md twice and
    // still gives 3.
    EXPECT_EQ(e.failed_pages, 3u);
    EXPECT_TRUE(e.last_sync_ms);
  }
}

TEST_F(FrontierTest, ACleanRoundClearsTheLastErrorEndsIdleWithEveryCountedPageSyncedAndEvicts) {
  ASSERT_TRUE(b.r.state.record_vault_error(kLocal, "offline", RoundFailed{AppError::sync("offline")}, "t-1"));
  ASSERT_TRUE(b.r.state.mark_history_diverged(kLocal));
  // A resident page over the budget goes with the round's closing eviction.
  ASSERT_TRUE(b.r.state.hold_page_state(kLocal, page_id(0x60), ResidentPage{std::any(1), 100, 0}));
  // The page weighs 100 against a budget of 50, so the eviction at the round's close has to drop
  // it.
  ASSERT_TRUE(b.r.state.set_residency_budget(50));
  std::vector<RoundProgress> reported;
  b.r.in.hooks.progress = [&](std::string_view, RoundProgress progress) { reported.push_back(progress); };
  // A leg that counted five pages and synced two.
  b.r.in.legs[static_cast<std::size_t>(LegSlot::Drains)] = [&](const RoundContext& c, RoundState&,
                                                               PassData&) -> Result<LegFlow> {
    // A stage that cannot be read becomes 0 and fails this check. After the round the fallback is
    // 9 for the same reason: there 0 is the expected value, so an unreadable stage must not look
    // like it.
    EXPECT_NE(c.state().round_stage(kLocal).value_or(0), 0);
    if (auto r = c.state().set_vault_progress(kLocal, {2, 5}); !r) return std::unexpected(r.error());
    return LegFlow::GoOn;
  };
  ASSERT_TRUE(round());
  const VaultSyncEntry e = b.r.entry();
  EXPECT_EQ(e.last_error_message, std::nullopt);
  EXPECT_EQ(e.last_error_trace_id, std::nullopt);
  EXPECT_FALSE(e.last_error_spec);
  EXPECT_EQ(e.failed_pages, 0u);
  EXPECT_FALSE(e.history_diverged);
  EXPECT_EQ(e.last_sync_ms, unix_ms_of(b.r.clock.now()));
  // The leg left 2 of 5; closing the round lifts the synced count to the total and reports that
  // once through the hook.
  EXPECT_EQ(e.progress, (RoundProgress{5, 5}));
  EXPECT_EQ(reported, (std::vector<RoundProgress>{{5, 5}}));
  EXPECT_EQ(b.r.state.round_stage(kLocal).value_or(9), 0);
  auto resident = b.r.state.load_resident_page(kLocal, page_id(0x60), 1);
  ASSERT_TRUE(resident);
  EXPECT_FALSE(*resident);
}

TEST_F(FrontierTest, APoisonedHeartbeatPartFailsTheLeg) {
  // The leg needs this part of the state to learn whether a demand stands. Unlike a check that
  // cannot complete, which is a warning, this error ends the round.
  b.r.state.poison_part_for_test("heartbeat");
  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync error: sync-state lock poisoned");
}

}  // namespace
}  // namespace tovel::sync
