// The onboarding and repair drains in a real round: device A writes notes, device B's round runs
// the registry restore, the incoming leg and the drains against the loopback relay, with the pages
// to drain set by hand where the test needs them and the relay's scripts cutting answers short.
#include <gtest/gtest.h>

#include <chrono>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/pages/frames.hpp"
#include "features/sync/drive/batch_round/onboard/drains.hpp"
#include "features/sync/drive/batch_round/pending/pending.hpp"
#include "incoming_rig.hpp"
#include "page_snapshots.hpp"
#include "support/log_capture.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "kernel/store/store.hpp"

#include <sqlite3.h>

namespace tovel::sync {
namespace {

using namespace test;

json::Value zero_hash() {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i < sync_protocol::Hash{}.size(); ++i) out.push_back(0);
  return out;
}

struct DrainsTest : ::testing::Test {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  std::set<PageId> onboard;
  std::set<PageId> repair;
  std::optional<std::chrono::seconds> advance_before_drains;
  std::vector<RoundProgress> progress;
  DrainOverrides overrides;
  // Runs once each time the drain applies a served frame, before it is applied.
  std::function<Result<void>(const Envelope&)> on_frame;

  // A round whose declined-work slot only hands the drains their pages, and whose drain-and-push
  // slot keeps the round state and ends the pass.
  Result<void> round() {
    b.r.in.hooks.progress = [this](std::string_view, RoundProgress p) { progress.push_back(p); };
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [this](const RoundContext&, RoundState& state,
                                                                         PassData&) -> Result<LegFlow> {
      state.onboarding_pages = onboard;
      state.repair_pages = repair;
      state.owed_snapshots.clear();
      if (advance_before_drains) b.r.clock.advance(*advance_before_drains);
      // From here on the figures are the drains' own.
      progress.clear();
      // From here on the relay's log holds the drains' requests only.
      (void)b.sync_requests();
      return LegFlow::GoOn;
    };
    overrides.hooks = drain_intake_hooks();
    overrides.hooks.apply_page_frames = [this](PageState& state, KeyView key, const Envelope& frame,
                                               std::vector<StoredFrame>& applied) -> Result<void> {
      if (on_frame) {
        if (auto r = on_frame(frame); !r) return r;
      }
      return apply_page_frames(state, key, frame, applied);
    };
    place_drain_leg(b.r.in.legs, overrides);
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DrainAndPush)] = [this](const RoundContext&, RoundState& state,
                                                                          PassData&) -> Result<LegFlow> {
      b.seen = state;
      return LegFlow::Stop;
    };
    (void)b.sync_requests();
    return b.round();
  }
  // The drains' asks for the page since the drains began.
  std::vector<json::Value> asks_for(const PageId& page) { return test::asks_for(b, page); }
  bool failed(const PageId& page) {
    auto f = stored_failure(b.r.sync, kLocal, page);
    if (!f) throw std::runtime_error(f.error().message());
    return f->has_value();
  }
};

TEST_F(DrainsTest, OnboardsPagesTheWriterCreatedAndClearsTheirFailures) {
  const PageId p = page_id(0x41);
  const PageId q = page_id(0x42);
  a.write(p, "first");
  a.write(p, "first and second");
  a.write(q, "other");
  ASSERT_TRUE(note_failure(b.r.sync, kLocal, p));
  onboard = {p, q, PageId{}};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(b.frames(p).empty());
  EXPECT_FALSE(b.frames(q).empty());
  EXPECT_EQ(b.frames(p).size(), a.db.page_frames("writer", p)->size());
  EXPECT_FALSE(failed(p));
  EXPECT_FALSE(failed(q));
  // The relay's summaries agree with what arrived: no descent was asked.
  for (const auto& ask : asks_for(p)) EXPECT_TRUE(ask.at("descent").is_null());
  // No registered paths: the figures stay 0 of 0 however many pages drain (zero page included).
  ASSERT_FALSE(progress.empty());
  for (const RoundProgress& p2 : progress) EXPECT_LE(p2.synced, p2.total);
}

TEST_F(DrainsTest, FramesInPortionsAreAskedAgainWithTheUpdatedHave) {
  const PageId p = page_id(0x51);
  a.write(p, "one");
  a.write(p, "one two");
  a.write(p, "one two three");
  const std::size_t written = a.db.page_frames("writer", p)->size();
  ASSERT_GE(written, 3u);
  b.script_pages({{"caps", {{"frames_per_page", 1}}}});
  onboard = {p};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(b.frames(p).size(), written);
  auto asks = asks_for(p);
  // One ask per portion: the first wants the snapshot with nothing held, each later one carries
  // what was stored since.
  ASSERT_EQ(asks.size(), written);
  EXPECT_TRUE(asks.front().value("want_snapshot", false));
  for (std::size_t i = 1; i < asks.size(); ++i)
    EXPECT_NE(asks[i].value("have", json::Value()), asks[i - 1].value("have", json::Value())) << "ask " << i;
}

TEST_F(DrainsTest, ATruncatedPageIsCarriedOnByThePendingDrain) {
  const PageId p = page_id(0x61);
  a.write(p, "truncated once");
  b.script_pages({{"truncate", {hex(p)}}});
  onboard = {p};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(b.frames(p).empty());
  EXPECT_GE(asks_for(p).size(), 2u);
}

TEST_F(DrainsTest, EmptySetsSendNothing) {
  onboard = {PageId{}};
  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(asks_for(PageId{}).empty());
  ASSERT_TRUE(b.seen);
  EXPECT_FALSE(progress.empty());
}

TEST_F(DrainsTest, RunningOutOfBudgetAfterAPageKeepsWhatWasDrained) {
  const PageId p = page_id(0x71);
  const PageId q = page_id(0x72);
  a.write(p, "drained");
  a.write(q, "left for next round");
  onboard = {p, q};
  advance_before_drains = std::chrono::seconds(121);

  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("this sync round ran out of time"), std::string::npos);
  EXPECT_FALSE(b.frames(p).empty());
  EXPECT_TRUE(b.frames(q).empty());
}

TEST_F(DrainsTest, ARepairPageThatCannotLoadIsSkippedWithoutAFailureRow) {
  // A page whose stored frames the key cannot open: its resident state does not load.
  const PageId p = page_id(0x81);
  Envelope junk;
  junk.page = p;
  junk.actor = 9;
  junk.seq = 1;
  junk.ciphertext.assign(24, 0x5a);
  b.hold_frames(p, {junk});
  repair = {p};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(failed(p));
  EXPECT_TRUE(asks_for(p).empty());
}

// A relay misanswering the second exchange of a page served one frame at a time: the page left
// out, or answered twice.
TEST_F(DrainsTest, APageMisansweredInAPendingExchangeEndsTheDrain) {
  struct Case {
    std::uint8_t page;
    const char* script;
    std::string expected;  // after "sync error: relay ", with the page's name before it
  };
  const Case cases[] = {
      {0x91, "drop", "omitted requested page {} from a drain exchange"},
      {0xc4, "twice", "answered page {} twice in one drain exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const PageId p = page_id(c.page);
    a.write(p, "one");
    a.write(p, "one two");
    b.script_pages({{"caps", {{"frames_per_page", 1}}}});
    bool scripted = false;
    on_frame = [&](const Envelope&) -> Result<void> {
      if (!scripted) b.script_pages({{c.script, {hex(p)}}});
      scripted = true;
      return {};
    };
    onboard = {p};

    auto result = round();
    ASSERT_FALSE(result);
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, page_id_debug(p));
    EXPECT_EQ(result.error().message(), "sync error: relay " + expected);
  }
}

TEST_F(DrainsTest, APendingDrainStartingPastTheBudgetSendsNothing) {
  const PageId p = page_id(0x92);
  a.write(p, "one");
  a.write(p, "one two");
  b.script_pages({{"caps", {{"frames_per_page", 1}}}});
  on_frame = [&](const Envelope&) -> Result<void> {
    b.r.clock.advance(std::chrono::seconds(121));
    return {};
  };
  onboard = {p};
  testing::LogCapture capture;

  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("this sync round ran out of time"), std::string::npos);
  EXPECT_EQ(capture.count("drain exceeded the round's elapsed budget"), 1u);
  // Only the first ask went out.
  EXPECT_EQ(asks_for(p).size(), 1u);
}

TEST_F(DrainsTest, APageThatFailsItsIngestEntersTheFailuresSetAndTheNextPageDrains) {
  const PageId bad = page_id(0xa1);
  const PageId good = page_id(0xa2);
  a.write(bad, "refused");
  a.write(good, "taken");
  on_frame = [&](const Envelope& frame) -> Result<void> {
    if (frame.page == bad) return std::unexpected(AppError::sync("this frame is refused"));
    return {};
  };
  onboard = {bad, good};
  testing::LogCapture capture;

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(failed(bad));
  EXPECT_FALSE(failed(good));
  EXPECT_FALSE(b.frames(good).empty());
  auto lines = capture.matching("onboarding failed; the page enters the durable failures set");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("<no registered path>"), std::string::npos);
}

TEST_F(DrainsTest, ACaughtUpPageWhoseSummaryDivergesIsDescendedAndFailsWhenTheRelayContradictsIt) {
  const PageId p = page_id(0xb1);
  a.write(p, "held");
  const std::uint64_t written = a.db.page_frames("writer", p)->size();
  // The relay claims fifty frames of the writer more than it serves.
  b.script_pages({{"summary", {{hex(p), {{"actors", {{std::to_string(kWriterActor),
                                                         json::Value::array({0, written + 50, zero_hash()})}}}}}}}});
  onboard = {p};
  testing::LogCapture capture;

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(b.frames(p).size(), written);
  auto asks = asks_for(p);
  ASSERT_FALSE(asks.empty());
  EXPECT_FALSE(asks.back().at("descent").is_null());
  EXPECT_TRUE(failed(p));
  EXPECT_EQ(capture.count("onboarding failed; the page enters the durable failures set"), 1u);
}

TEST_F(DrainsTest, AnAskedPageKeptTruncatedEndsTheDrainForLackOfProgress) {
  // The drains ask one page per lane, so the waiting count is that page.
  const PageId p = page_id(0xc1);
  a.write(p, "waiting");
  b.script_pages({{"stall", {hex(p)}}});
  onboard = {p};

  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync error: the relay isn't making progress (1 notes still waiting)");
  EXPECT_TRUE(b.frames(p).empty());
}

TEST_F(DrainsTest, ARepairPageThatGoesThroughHasItsFailureRowDeleted) {
  const PageId p = page_id(0xc5);
  a.write(p, "repaired");
  ASSERT_TRUE(note_failure(b.r.sync, kLocal, p));
  repair = {p};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(asks_for(p).empty());
  EXPECT_EQ(b.frames(p).size(), a.db.page_frames("writer", p)->size());
  EXPECT_FALSE(failed(p));
}

TEST_F(DrainsTest, AnAnswerNamingAPageNotAskedEndsTheLane) {
  const PageId p = page_id(0xc6);
  const PageId stranger = page_id(0xc7);
  a.write(p, "asked");
  b.script_pages({{"stray", {{hex(p), hex(stranger)}}}});
  onboard = {p};

  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sync error: relay answered page " + page_id_debug(stranger) + ", which this lane never asked about");
}

// Pages of one group go to the relay in one exchange and are stored together; a page whose intake
// fails amid them is recorded failed with nothing of it kept, and the pages around it are stored.
TEST_F(DrainsTest, AGroupIsAskedInOneExchangeAndAFailingPageSpoilsNoneOfTheRest) {
  std::vector<PageId> pages;
  for (std::uint8_t i = 0; i < 5; ++i) {
    pages.push_back(page_id(static_cast<std::uint8_t>(0xe0 + i)));
    a.write(pages.back(), "note " + std::to_string(i));
  }
  const PageId bad = pages[2];
  ASSERT_TRUE(note_failure(b.r.sync, kLocal, pages[3]));
  on_frame = [&](const Envelope& frame) -> Result<void> {
    if (frame.page == bad) return std::unexpected(AppError::sync("this frame is refused"));
    return {};
  };
  onboard.insert(pages.begin(), pages.end());

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  std::size_t exchanges = 0;
  for (const auto& body : b.sync_requests()) {
    if (body.value("mode", std::string()) == "poll") continue;
    ++exchanges;
    EXPECT_EQ(body["pages"].size(), pages.size());
  }
  EXPECT_EQ(exchanges, 1u);
  for (const PageId& page : pages) {
    SCOPED_TRACE(page_id_debug(page));
    EXPECT_EQ(failed(page), page == bad);
    EXPECT_EQ(b.frames(page).size(), page == bad ? 0u : a.db.page_frames("writer", page)->size());
  }
}

// A window whose commit fails leaves the store as before it: no page's frames, its failure rows
// untouched, no progress; the next round takes every page afresh, from resident states that
// forgot what the failed window applied.
TEST_F(DrainsTest, AWindowWhoseCommitFailsStoresNoneOfItAndTheNextRoundTakesItWhole) {
  std::vector<PageId> pages;
  for (std::uint8_t i = 0; i < 3; ++i) {
    pages.push_back(page_id(static_cast<std::uint8_t>(0xf0 + i)));
    a.write(pages.back(), "note " + std::to_string(i));
  }
  ASSERT_TRUE(note_failure(b.r.sync, kLocal, pages[0]));
  // Ten registered paths, so that the figures would show a page counted.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ensure_page_id(b.r.sync, kLocal, "n" + std::to_string(i) + ".md", sync_protocol::os_random_bytes()));
  }
  onboard.insert(pages.begin(), pages.end());
  auto path = sync_db_path(b.r.d.data_root, kLocal);
  ASSERT_TRUE(path);
  // Once the last page is being applied, a reader holds the store so that the commit cannot take
  // it, and the window's connection gives up at once instead of waiting.
  std::optional<sqlite::Connection> reader;
  on_frame = [&](const Envelope& frame) -> Result<void> {
    if (frame.page != pages.back() || reader) return {};
    auto opened = sqlite::Connection::open(*path, SQLITE_OPEN_READONLY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    reader.emplace(std::move(*opened));
    if (auto r = reader->exec("BEGIN; SELECT count(*) FROM sync_frames"); !r) return r;
    return b.r.sync.write(kLocal, [](sqlite::Connection& conn) { return conn.set_busy_timeout(0); });
  };

  auto result = round();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("COMMIT"));
  reader.reset();
  ASSERT_TRUE(b.r.sync.write(kLocal, [](sqlite::Connection& conn) { return conn.set_busy_timeout(kStoreBusyTimeoutMs); }));
  ASSERT_FALSE(result);
  for (const PageId& page : pages) EXPECT_TRUE(b.frames(page).empty()) << page_id_debug(page);
  EXPECT_TRUE(failed(pages[0]));
  ASSERT_FALSE(progress.empty());
  for (const RoundProgress& figures : progress) EXPECT_EQ(figures.synced, 7u);

  on_frame = nullptr;
  result = round();
  ASSERT_TRUE(result) << result.error().message();
  for (const PageId& page : pages) {
    EXPECT_EQ(b.frames(page).size(), a.db.page_frames("writer", page)->size()) << page_id_debug(page);
    EXPECT_FALSE(failed(page));
  }
}

// Ten registered paths; the parameter is how many pages wait to be drained.
struct DrainProgressTest : DrainsTest, ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(DrainProgressTest, FiguresFollowEachDrainedPageUpToTheTotal) {
  const std::uint32_t waiting = GetParam();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ensure_page_id(b.r.sync, kLocal, "n" + std::to_string(i) + ".md", sync_protocol::os_random_bytes()));
  }
  for (std::uint32_t i = 0; i < waiting; ++i) {
    const PageId page = page_id(static_cast<std::uint8_t>(0xd0 + i));
    a.write(page, "waiting");
    onboard.insert(page);
  }

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(progress.size(), waiting + 1);
  for (std::uint32_t i = 0; i <= waiting; ++i) {
    EXPECT_EQ(progress[i].total, 10u);
    EXPECT_EQ(progress[i].synced, 10 - waiting + i) << "report " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RegisteredPaths, DrainProgressTest, ::testing::Values(3u, 10u));

TEST_F(DrainsTest, ADescentTheRelayKeepsTruncatedEndsForLackOfProgress) {
  const PageId p = page_id(0xb2);
  a.write(p, "held");
  const std::uint64_t written = a.db.page_frames("writer", p)->size();
  b.script_pages({{"summary", {{hex(p), {{"actors", {{std::to_string(kWriterActor),
                                                         json::Value::array({0, written + 50, zero_hash()})}}}}}}}});
  // Once the frames are in, every later answer lists the page as truncated.
  on_frame = [&](const Envelope&) -> Result<void> {
    b.script_pages({{"stall", {hex(p)}}});
    return {};
  };
  onboard = {p};

  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync error: the relay isn't making progress (1 notes waiting)");
  EXPECT_FALSE(asks_for(p).back().at("descent").is_null());
}

TEST(DrainHelpers, SmallFunctions) {
  const PageId a = test::page_id(1), b = test::page_id(2), c = test::page_id(3);
  std::vector<batch::PageResult> results(3);
  results[0].page = PageId{};
  results[1].page = a;
  results[2].page = b;
  EXPECT_EQ(first_answered_page_in(results, {b, PageId{}}), &results[2]);
  EXPECT_EQ(first_answered_page_in(results, {c}), nullptr);

  PageFailures failures;
  failures.emplace_back(b, AppError::sync("x"));
  failures.emplace_back(a, AppError::sync("y"));
  EXPECT_EQ(failed_page_set(failures), (std::set<PageId>{a, b}));

  const std::vector<PageId> pages{a, b, c};
  std::size_t at = 0;
  EXPECT_EQ(next_page_not_in(pages, at, {a}), b);
  EXPECT_EQ(next_page_not_in(pages, at, {c}), std::nullopt);

  EXPECT_FALSE(snapshot_ref_of_result(results[1]));
  results[1].snapshot_ref = BlobRef{};
  results[1].snapshot_ref->total_length = 9;
  auto ref = snapshot_ref_of_result(results[1]);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->page, a);
  EXPECT_EQ(ref->ref.total_length, 9u);
}

}  // namespace
}  // namespace tovel::sync
