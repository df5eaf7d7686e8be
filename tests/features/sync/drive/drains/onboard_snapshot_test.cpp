// Onboarding from a real snapshot: device A starts pages from text it found written, uploads their
// sealed snapshots through the page blob upload and its later edits as frames; device B's round
// onboards them from the relay's snapshot and A's frames.
#include <gtest/gtest.h>

#include "components/sync_mappings/project.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/drive/batch_round/onboard/drains.hpp"
#include "incoming_rig.hpp"
#include "page_snapshots.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

constexpr std::string_view kFound = "# Found\nwritten before this device synced\n";

struct OnboardSnapshotTest : ::testing::Test {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  std::set<PageId> onboard;

  OnboardSnapshotTest() {
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [this](const RoundContext&, RoundState& state,
                                                                         PassData&) -> Result<LegFlow> {
      state.onboarding_pages = onboard;
      state.repair_pages.clear();
      state.owed_snapshots.clear();
      (void)b.sync_requests();
      return LegFlow::GoOn;
    };
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DrainAndPush)] = [](const RoundContext&, RoundState&,
                                                                      PassData&) -> Result<LegFlow> {
      return LegFlow::Stop;
    };
  }
  Result<void> round() {
    place_drain_leg(b.r.in.legs);
    return b.round();
  }
  // The text B's stored state of the page projects to.
  std::string text_on_b(const PageId& page) {
    return test::text_on(b, page);
  }
  // The drains' asks for the page since the drains began.
  std::vector<json::Value> asks_for(const PageId& page) { return test::asks_for(b, page); }
  std::optional<StoredFailure> failure(const PageId& page) {
    auto f = stored_failure(b.r.sync, kLocal, page);
    if (!f) throw std::runtime_error(f.error().message());
    return *f;
  }
};

TEST_F(OnboardSnapshotTest, OnboardsAPageFromTheRelaysSnapshotAndTheWritersFrames) {
  const PageId p = page_id(0x31);
  start_page_from_snapshot(a, p, std::string(kFound));
  const std::string last = std::string(kFound) + "first edit\nsecond edit\n";
  a.write(p, std::string(kFound) + "first edit\n");
  a.write(p, last);
  onboard = {p};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(text_on_b(p), last);
  EXPECT_EQ(b.frames(p).size(), a.db.page_frames("writer", p)->size());
  EXPECT_FALSE(failure(p));
}

// The relay's snapshot slot changes between B's reads of it: three changes are followed, the
// fourth fails the page alone and the next page still onboards.
TEST_F(OnboardSnapshotTest, ASnapshotThatKeepsChangingWhileDownloadingFailsItsPageAlone) {
  struct Case {
    std::uint64_t changes;
    bool fails;
  };
  const Case cases[] = {{3, false}, {4, true}};
  std::uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    const PageId p = page_id(fill++);
    const PageId next = page_id(fill++);
    const std::string text = std::string(kFound) + "edited\n";
    for (const PageId& page : {p, next}) {
      start_page_from_snapshot(a, page, std::string(kFound));
      a.write(page, text);
    }
    b.relay().control("POST", "/control/blobs", {{"resnapshot", {{hex(p), c.changes}}}});
    onboard = {p, next};
    testing::LogCapture capture;

    auto result = round();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(text_on_b(next), text);
    if (!c.fails) {
      EXPECT_EQ(text_on_b(p), text);
      EXPECT_FALSE(failure(p));
      continue;
    }
    EXPECT_TRUE(failure(p));
    EXPECT_TRUE(b.frames(p).empty());
    const auto lines = capture.matching("onboarding failed; the page enters the durable failures set");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("note " + page_id_debug(p) +
                            " changed 3 times while it was downloading; Tovel will try again next sync"),
              std::string::npos)
        << lines[0];
  }
}

// Frames served one per answer: the first answer's summary claims frames the relay never serves;
// the later answers' true one is what the page is checked against, so no descent is asked.
TEST_F(OnboardSnapshotTest, ThePortionsLastSummaryIsTheOneKept) {
  const PageId p = page_id(0x51);
  start_page_from_snapshot(a, p, std::string(kFound));
  const std::string last = std::string(kFound) + "one\ntwo\nthree\n";
  a.write(p, std::string(kFound) + "one\n");
  a.write(p, std::string(kFound) + "one\ntwo\n");
  a.write(p, last);
  const std::size_t written = a.db.page_frames("writer", p)->size();
  ASSERT_GE(written, 3u);
  json::Value zero = json::Value::array();
  for (std::size_t i = 0; i < sync_protocol::Hash{}.size(); ++i) zero.push_back(0);
  b.script_pages({{"caps", {{"frames_per_page", 1}}},
                  {"summary", {{hex(p), {{"actors", {{std::to_string(kWriterActor),
                                                       json::Value::array({0, written + 50, zero})}}}}}}}});
  onboard = {p};

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(text_on_b(p), last);
  EXPECT_FALSE(failure(p));
  const auto asks = asks_for(p);
  ASSERT_EQ(asks.size(), written);
  for (const auto& ask : asks) EXPECT_TRUE(ask.at("descent").is_null());
}

}  // namespace
}  // namespace tovel::sync
