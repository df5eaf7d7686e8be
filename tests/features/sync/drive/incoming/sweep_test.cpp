// The sweep walk and the first sync, device A writing and device B's round reading, against the
// loopback relay with small page sizes: the planes walked to their end, pages sorted by what this
// device holds, the registry fetched again when the relay lacks it, the relay's cursors checked,
// and the round's budget checked before every request.
#include <gtest/gtest.h>

#include <thread>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/republish.hpp"
#include "incoming_rig.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Drives rounds of device `b` against the loopback relay, with `a` as the writer of what `b` has
// to find. A round without a registry cursor is a first sync: it fetches the registry stream and
// then sweeps. Tests that set the cursor get a poll first, and a due heartbeat adds the sweep
// after it. Faults queued on the relay are used up in the order they were added, so a stall of
// zero milliseconds lets the poll through and leaves the next fault for the walk.
// `b.sync_requests()` hands over the requests recorded so far, so tests call it and drop the
// result before the round they want to count.
struct SweepTest : ::testing::Test {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};

  std::uint64_t relay_through() { return b.relay_through(); }
  void script(const json::Value& body) { b.script_pages(body); }
  std::vector<json::Value> sweeps() {
    std::vector<json::Value> out;
    for (auto& body : b.sync_requests()) {
      const std::string mode = body.value("mode", std::string());
      if (mode == "sweep_start" || mode == "sweep_continue") out.push_back(std::move(body));
    }
    return out;
  }
  // The round's first request is held until the round's clock has moved past its budget: the
  // round ends out of time before it sends a second one.
  void expect_out_of_time_after_one_request(bool heartbeat_due) {
    // The hold is placed before the round starts, so the round's first request is sure to be
    // caught.
    const auto hold = b.relay().hold("POST", "/sync");
    std::thread mover([&] {
      if (b.relay().wait_held(hold) == "held") {
        // The clock moves while the request is still held. The round therefore gets its answer
        // with the budget already spent and must notice this before sending anything else.
        b.r.clock.advance(std::chrono::seconds(121));
        b.relay().release(hold);
      }
    });
    auto result = b.round(heartbeat_due);
    // The thread is joined before any fatal assertion, since an early return with a joinable
    // thread would end the whole test program.
    mover.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "sync error: this sync round ran out of time and will resume on the next one");
    // The single request is the held one, which was answered in full. The budget is checked
    // between requests and doesn't cut one short.
    EXPECT_EQ(b.sync_requests().size(), 1u);
  }
  // A sweep answer the relay is made to give: capture 1, the register and history planes done.
  static std::string sweep_answer(std::optional<PageId> next) {
    json::Value body = {{"verdict", "ok"}, {"capture", 1}, {"through", 1}, {"pages", json::Value::array()},
                        {"truncated", json::Value::array()}, {"changed", json::Value::array()}};
    // A null `next` says the page plane is finished. An id asks the walk to go on from there, and
    // is sent as an array of its byte values.
    body["next"] = next ? numbers(*next) : json::Value(nullptr);
    body["assets"] = {{"records", json::Value::array()}, {"capture", 1}, {"next", nullptr}};
    return body.dump();
  }
};

TEST_F(SweepTest, AFirstSyncFetchesTheWholeRegistryStreamThenWalksEveryPlaneToItsEnd) {
  // Five pages, but only the first three get a path in the registry below.
  for (std::uint8_t i = 0; i < 5; ++i) a.write(page_id(0x60 + i), "page\n");
  a.upload_registry({a.register_frame(1, page_id(0x60), "a.md"), a.register_frame(2, page_id(0x61), "b.md"),
                     a.register_frame(3, page_id(0x62), "c.md")});
  // The small caps force several answers. Three registry frames at one per answer take three
  // targeted requests, and five pages at two per answer take at least three sweep requests, which
  // are the lower bounds checked below.
  script({{"caps", {{"frames_per_page", 1}, {"pages_per_answer", 2}}}});
  b.relay().control("POST", "/control/sync-assets", {{"page_size", 1}});
  (void)b.sync_requests();

  ASSERT_TRUE(b.round());
  // Registry frames one per answer, followed by their page cursor.
  for (const auto& [page, path] : std::vector<std::pair<std::uint8_t, std::string>>{{0x60, "a.md"}, {0x61, "b.md"}, {0x62, "c.md"}}) {
    auto found = path_for_page(b.r.sync, kLocal, page_id(page));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<std::string>(path));
  }
  auto requests = b.sync_requests();
  std::size_t targeted = 0;
  std::vector<json::Value> walk;
  for (auto& body : requests) {
    const std::string mode = body.value("mode", std::string());
    if (mode == "targeted") ++targeted;
    if (mode == "sweep_start" || mode == "sweep_continue") walk.push_back(std::move(body));
    // A device with no registry cursor has nothing to poll from, so the round goes straight to the
    // registry stream.
    EXPECT_NE(mode, "poll");
  }
  EXPECT_GE(targeted, 3u);
  ASSERT_GE(walk.size(), 3u);
  EXPECT_EQ(walk[0]["mode"], "sweep_start");
  // No history is shared on this device: no history plane is asked for.
  for (const auto& body : walk) EXPECT_FALSE(body.contains("history") && body["history"].is_object());
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->swept);
  EXPECT_FALSE(b.seen->history_sweep);
  // Pages 0x63 and 0x64 have no registry path and are still listed for onboarding: the walk goes
  // by what the relay holds, not by what the registry names.
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(b.seen->onboarding_pages.contains(page_id(0x60 + i)));
  // The cursor ends at the relay's own position, so the next round can poll from there.
  EXPECT_EQ(b.registry_cursor(), relay_through());
  auto swept = b.r.state.take_heartbeat_marks(kLocal);
  ASSERT_TRUE(swept);
  // The second mark records the finished sweep.
  EXPECT_TRUE(swept->second);
}

TEST_F(SweepTest, AWalkCursorThatDoesNotAdvanceFailsTheWalk) {
  // The same answer is served twice. The first moves the walk to 0x10; the second offers 0x10
  // again, which is not past it, so the walk fails where it would otherwise ask for the same
  // stretch forever.
  const PageId next = page_id(0x10);
  auto page_stuck = *json::parse(sweep_answer(next));
  auto register_stuck = *json::parse(sweep_answer(std::nullopt));
  // Here the page plane is finished and only the register plane repeats its cursor, so the message
  // must name that plane.
  register_stuck["assets"]["next"] = numbers(next);
  struct Case {
    std::string name;
    json::Value answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"page plane", page_stuck,
       "sync error: the sweep walk cursor did not advance: the relay returned " + page_id_debug(next) +
           " at or behind " + page_id_debug(next)},
      {"register plane", register_stuck,
       "sync error: the register sweep walk cursor did not advance: the relay returned " + asset_id_debug(next) +
           " at or behind " + asset_id_debug(next)},
  };
  a.write(page_id(0x70), "x\n");
  // With a cursor set, the round opens with a poll, which is what the stall fault in the loop is
  // there to use up.
  b.set_registry_cursor(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});  // the poll
    // Two copies are needed: a first cursor has nothing to be compared with, and only the second
    // can fail to advance.
    for (int i = 0; i < 2; ++i) {
      b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", c.answer.dump()}});
    }
    auto result = b.round(/*heartbeat_due=*/true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(SweepTest, AnswersMissingTheirCursorsOrPlanesFailTheWalk) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> damage;
    std::string message;
  };
  // Each case removes one field from an otherwise good answer. Without the capture cursors or the
  // register plane the walk can't go on, and the round fails with a message naming what was
  // absent.
  const std::vector<Case> cases = {
      {"capture", [](json::Value& v) { v.erase("capture"); }, "sync error: sweep response carries no capture cursor"},
      {"assets", [](json::Value& v) { v.erase("assets"); }, "sync error: sweep response carries no register plane"},
      {"assets capture", [](json::Value& v) { v["assets"].erase("capture"); },
       "sync error: register sweep response carries no capture cursor"},
  };
  a.write(page_id(0x71), "x\n");
  b.set_registry_cursor(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is parsed anew for each case, so the damage done by one doesn't carry over to the
    // next.
    auto body = *json::parse(sweep_answer(std::nullopt));
    c.damage(body);
    b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});
    b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", body.dump()}});
    auto result = b.round(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(SweepTest, AfterThePagePlaneEndsLaterStepsAskFromPastTheLastPage) {
  a.write(page_id(0x72), "x\n");
  b.set_registry_cursor(1);
  // The page plane ends with the first answer; the register plane needs three.
  b.relay().control("POST", "/control/sync-assets", {{"page_size", 1}});
  auto page_done = *json::parse(sweep_answer(std::nullopt));
  // The page plane has ended while the register plane still has a cursor, so the walk must send
  // another request that covers both.
  page_done["assets"]["next"] = numbers(page_id(0x01));
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", page_done.dump()}});
  (void)b.sync_requests();

  ASSERT_TRUE(b.round(true));
  auto walk = sweeps();
  // The first request got the prepared answer, and the second reached the relay itself, which
  // ended the register plane.
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk[1]["mode"], "sweep_continue");
  json::Value past = json::Value::array();
  // Sixteen bytes of 255 are the highest id there is. Asking from there keeps the finished page
  // plane from being listed again while the register plane goes on.
  for (int i = 0; i < 16; ++i) past.push_back(255);
  EXPECT_EQ(walk[1]["from"], past);
}

TEST_F(SweepTest, LocalPagesTheRelayNeverListsOweASnapshotAndTheirFrames) {
  const PageId listed = page_id(0x73);
  const PageId unlisted = page_id(0x74);
  a.write(listed, "x\n");
  b.set_registry_cursor(1);
  const PageId compacted = page_id(0x6f);
  // A registered local page with one own frame the relay never saw, and one with a compaction
  // checkpoint only.
  ASSERT_TRUE(b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto r = upsert_registry_row(conn, "mine.md", unlisted); !r) return r;
    if (auto r = upsert_registry_row(conn, "compacted.md", compacted); !r) return r;
    // The row and the frame go in through the same write as the other page's row. The frame's
    // three bytes needn't decode, since the test only looks at what the page is marked as owing.
    return insert_frame(conn, unlisted, b.r.d.session.actor, 1, Bytes{1, 2, 3});
  }));
  // Stands for this device's own frames up to 64 having been folded into the checkpoint, so
  // `compacted` has no frames in the log that could be sent again.
  const auto cut = VersionVector::from_map({{b.r.d.session.actor, 64}});
  ASSERT_TRUE(advance_gc_checkpoint(b.r.sync, kLocal, compacted, cut, cut, Bytes{9}));

  ASSERT_TRUE(b.round(true));
  // The two unlisted pages are treated differently. `compacted` has only its checkpoint and must
  // be republished, with no confirmed rows left. `unlisted` still has its frame, so it owes a
  // snapshot and is resent from the start.
  EXPECT_TRUE(is_republish_pending(b.r.sync, kLocal, compacted).value());
  EXPECT_FALSE(is_republish_pending(b.r.sync, kLocal, unlisted).value());
  EXPECT_EQ(b.scalar("SELECT count(*) FROM sync_confirmed WHERE page = x'" + hex(compacted) + "'"), "0");
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->owed_snapshots.contains(unlisted));
  EXPECT_TRUE(b.seen->onboarding_pages.contains(listed));
  // Repair is for pages the relay holds in a different state. A page it doesn't list has nothing
  // to be compared with.
  EXPECT_FALSE(b.seen->repair_pages.contains(unlisted));
  // Zero is the position before the first frame, so the frame with seq 1 is included.
  EXPECT_EQ(b.scalar("SELECT reship_from FROM sync_confirmed WHERE page = x'" + hex(unlisted) + "'"), "0");
}

TEST_F(SweepTest, AnUnlistedResidentPageHasItsOwnFramesQueuedFromTheStart) {
  const PageId p = page_id(0x7a);
  // This writer uses device B's own actor, so the frames it makes count as B's own work and are
  // the ones to resend.
  Writer self{b.relay(), b.r.d.account.id, b.r.vault, b.r.d.session.actor};
  // `edit` only returns the frames. They are kept on the device below and not uploaded, unlike
  // those of `a.write`.
  auto own = self.edit(p, "mine\n");
  ASSERT_FALSE(own.empty());
  b.map_page(p);
  b.hold_frames(p, own);
  ASSERT_TRUE(b.r.sync.write(kLocal, [&](sqlite::Connection& conn) { return upsert_registry_row(conn, "mine.md", p); }));
  a.write(p, "theirs\n");
  b.set_registry_cursor(1);
  ASSERT_TRUE(b.round());  // the poll's served frames bring the page in
  // Looks the page up again on each call, since a round may replace its state. A page that isn't
  // resident gives a null pointer, which the callers assert on before use.
  const auto resident = [&]() {
    std::shared_ptr<PageState> out;
    (void)b.r.state.with_resident_pages([&](ResidentVaults& vaults) {
      auto& pages = vaults[std::string(kLocal)];
      if (const auto it = pages.find(p); it != pages.end()) out = resident_state(it->second);
    });
    return out;
  };
  ASSERT_TRUE(resident());
  // No resend is marked before the walk, so the mark found later can only come from the sweep.
  ASSERT_FALSE(resident()->reship_from);

  // The walk lists no page at all.
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});  // the poll
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", sweep_answer(std::nullopt)}});
  ASSERT_TRUE(b.round(true));
  // Actors are stored signed.
  EXPECT_EQ(b.scalar("SELECT reship_from FROM sync_confirmed WHERE page = x'" + hex(p) + "' AND actor = " +
                     std::to_string(static_cast<std::int64_t>(b.r.d.session.actor))),
            "0");
  auto state = resident();
  ASSERT_TRUE(state);
  // The mark must stand both in the database and in the page held in memory. If only the row
  // changed, the resident page would go on without knowing that its frames are owed.
  EXPECT_EQ(state->reship_from, std::optional<std::uint64_t>(0));
  std::vector<std::uint64_t> queued, minted;
  for (const Envelope& frame : state->outbox) queued.push_back(frame.seq);
  for (const Envelope& frame : own) minted.push_back(frame.seq);
  // The outbox holds exactly the frames made above, in the order they were made, with none
  // repeated or left out.
  EXPECT_EQ(queued, minted);
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->owed_snapshots.contains(p));
}

TEST_F(SweepTest, ARelayLackingTheRegistryGetsTheWholeStreamFetchedAndOwnFramesPushedAgain) {
  const std::uint64_t own_actor = b.r.d.session.actor;
  a.write(page_id(0x75), "x\n");
  b.set_registry_cursor(1);
  a.upload_registry({a.register_frame(1, page_id(0x76), "peer.md")});
  // This device's own registry frame, in its frame log only.
  Writer self{b.relay(), b.r.d.account.id, b.r.vault, own_actor};
  const Envelope mine = self.register_frame(1, page_id(0x79), "own.md");
  ASSERT_TRUE(b.r.sync.write(kLocal, [&](sqlite::Connection& conn) {
    // The frame is written to the local log without an upload, so the relay can't have it and a
    // push is the only way for it to get there.
    return insert_frame(conn, sync_protocol::kRegistryPageId, own_actor, 1, mine.encode());
  }));
  ASSERT_TRUE(b.round());  // the peer's registry frame is now held here
  // The relay's sweep leaves the registry out.
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});  // the poll
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", sweep_answer(std::nullopt)}});
  (void)b.sync_requests();

  ASSERT_TRUE(b.round(true));
  std::size_t targeted = 0;
  std::vector<std::uint64_t> pushed;  // own registry seqs the pushes carried
  for (const auto& body : b.sync_requests()) {
    const std::string mode = body.value("mode", std::string());
    targeted += mode == "targeted" ? 1 : 0;
    if (mode != "push") continue;
    for (const auto& leg : body["pages"]) {
      // A push can carry other pages, and a leg may come without an upload. Both are passed over,
      // so that only registry frames are collected.
      if (leg["page"] != numbers(sync_protocol::kRegistryPageId) || !leg.contains("upload")) continue;
      for (const auto& frame : leg["upload"])
        if (frame["actor"] == own_actor) pushed.push_back(frame["seq"].get<std::uint64_t>());
    }
  }
  EXPECT_GE(targeted, 1u);
  // Exactly one entry: the device's own frame goes up once, and the peer's registry frame, which
  // has another actor, isn't counted.
  EXPECT_EQ(pushed, std::vector<std::uint64_t>{1});
}

TEST_F(SweepTest, ASpentBudgetStopsTheWalkBeforeItsNextRequest) {
  a.write(page_id(0x77), "x\n");
  a.write(page_id(0x78), "x\n");
  b.set_registry_cursor(1);
  // At one page per answer two pages can't be walked with one request, so a walk that ignored the
  // budget would show up as further requests.
  script({{"caps", {{"pages_per_answer", 1}}}});
  (void)b.sync_requests();
  // The poll is answered; then the clock has moved past the budget before the walk's first request.
  expect_out_of_time_after_one_request(/*heartbeat_due=*/true);
}

TEST_F(SweepTest, ASpentBudgetStopsTheRegistryStreamFetchBeforeItsNextRequest) {
  a.upload_registry({a.register_frame(1, page_id(0x79), "a.md"), a.register_frame(2, page_id(0x7a), "b.md")});
  // One frame per answer means the second registry frame needs a second request, which the spent
  // budget must prevent.
  script({{"caps", {{"frames_per_page", 1}}}});
  (void)b.sync_requests();
  expect_out_of_time_after_one_request(/*heartbeat_due=*/false);  // a first sync
  auto found = path_for_page(b.r.sync, kLocal, page_id(0x79));
  ASSERT_TRUE(found);
  // The fetch ended before the stream did, and the frame already received has left no path for its
  // page.
  EXPECT_FALSE(*found);
}

TEST_F(SweepTest, ARepeatedRegistryPageCursorEndsTheFetch) {
  // The cursor in this answer never changes. The first copy moves the fetch to actor 9, seq 4, and
  // the second returns the same position, which ends the fetch with an error.
  json::Value registry = {{"page", numbers(PageId{})}, {"download", json::Value::array()},
                          {"page_cursor", {{"actor", 9}, {"seq", 4}}}, {"server_vv", json::Value::object()},
                          {"summary", {{"actors", json::Value::object()}}}, {"advisory", json::Value::object()},
                          {"prune_floor", json::Value::object()}, {"has_snapshot", false}};
  json::Value body = {{"verdict", "ok"}, {"through", 3}, {"pages", json::Value::array({registry})},
                      {"truncated", json::Value::array()}};
  // No stall comes first here: the device has no registry cursor, so the round's first request is
  // already the registry fetch.
  for (int i = 0; i < 2; ++i) b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", body.dump()}});
  auto result = b.round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sync error: the registry stream cursor did not advance: the relay returned PageCursor { actor: 9, seq: 4 } "
            "at or behind PageCursor { actor: 9, seq: 4 }");
}

}  // namespace
}  // namespace tovel::sync

namespace tovel::sync {
namespace {

TEST_F(SweepTest, OnlyAPageWhoseMerkleSummaryDiffersJoinsRepair) {
  const PageId whole = page_id(0x7b);
  const PageId behind = page_id(0x7c);
  // Both pages start out equal on the two sides: the relay gets the first edit, and this device
  // holds the same frames under a mapped page.
  for (const PageId& p : {whole, behind}) {
    auto first = a.edit(p, "one\n");
    a.upload(p, first);
    b.map_page(p);
    b.hold_frames(p, first);
  }
  // Only `behind` moves on at the relay, so its summary there no longer matches the frames held
  // here, while that of `whole` still does.
  a.write(behind, "one\ntwo\n");
  // Nothing is news to the poll, and its answer leaves both pages out: only the sweep's summaries
  // decide.
  b.set_registry_cursor(relay_through());
  script({{"drop", {hex(whole), hex(behind)}}});

  ASSERT_TRUE(b.round(true));
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->swept);
  // An equal summary must keep a page out of repair, or each sweep would fetch again what the
  // device already has.
  EXPECT_FALSE(b.seen->repair_pages.contains(whole));
  EXPECT_TRUE(b.seen->repair_pages.contains(behind));
}

}  // namespace
}  // namespace tovel::sync
