// Capture routes and the last clip, through the commands the front end sends.
#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "features/capture/drain/routes.hpp"
#include "fixture.hpp"
#include "support/file_bytes.hpp"

namespace tovel::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DrainFixture;

class Routes : public DrainFixture {
 protected:
  PendingRoute& routes() { return *h.app().states().get<PendingRoute>(); }
  // Goes through the command, so a test sees the JSON the front end would get; null means there is
  // nothing to open.
  Json take() {
    auto reply = h.invoke("capture_take_pending");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  // The day is that of the fixture's now_ms, so the tests using it must not move the clock past
  // midnight.
  static Json today_append() { return Json::parse(R"({"kind":"journal","day":"2025-05-20","target":{"kind":"append"}})"); }
};

// Without a vault, taking answers null but keeps the route; asking twice proves that the first
// call did not use it up. Once a vault is active the route is delivered a single time, and today's
// page is created.
TEST_F(Routes, ARouteWaitsForAVault) {
  activate(std::nullopt);
  routes().record(PendingRoute::Journal{});
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(take(), nullptr);
  EXPECT_TRUE(routes().holds_route());
  activate(id);
  EXPECT_EQ(take(), today_append());
  EXPECT_TRUE(fs::exists(root / "journal/2025-05-20.md"));
  EXPECT_EQ(take(), nullptr);
}

// The limit is inclusive: 60,000 ms still records and 60,001 ms does not. An expired route that
// asked to confirm yields nothing, while one that did not falls back to today's page.
TEST_F(Routes, ARecordRouteWaitsAtMostAMinute) {
  struct Case {
    std::chrono::milliseconds waited;
    bool confirm;
    Json expected;
  };
  const Case cases[] = {
      {60s, true, Json::parse(R"({"kind":"record","confirm":true})")},
      {60s, false, Json::parse(R"({"kind":"record","confirm":false})")},
      {61s, true, nullptr},
      {61s, false, today_append()},
      {60'001ms, true, nullptr},
  };
  for (const auto& c : cases) {
    // Each route is stamped with the current steady time, so the waits of earlier cases, which add
    // up in steady, do not age it.
    routes().record(PendingRoute::Record{c.confirm, steady});
    steady += c.waited;
    EXPECT_EQ(take(), c.expected) << c.waited.count() << " ms, confirm " << c.confirm;
    EXPECT_FALSE(routes().holds_route());
  }
}

// The test never drains by itself: the capture is only staged, and it is on its page by the time
// the command answers.
TEST_F(Routes, ACaptureRouteOpensTheFiledBlockOrTodayOnceItIsGone) {
  stage(worked_example());
  routes().record(PendingRoute::Capture{"k3v9q0m2x7ab"});
  const Json landed = take();
  EXPECT_EQ(landed["kind"], "journal");
  EXPECT_EQ(landed["day"], "2025-05-14");
  ASSERT_EQ(landed["target"]["kind"], "seq");
  // The block the route names is the capture's own.
  const auto doc = markdown::parse_document(page("2025-05-14"));
  // The target is an index into the page's parsed blocks, so it is checked by parsing the page
  // again and looking for the capture's anchor there.
  const auto seq = landed["target"]["seq"].get<std::size_t>();
  ASSERT_LT(seq, doc.blocks.size());
  const auto anchor = markdown::find_block_anchor(doc.blocks[seq].block.text);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->id, "k3v9q0m2x7ab");

  // Filed earlier: the witness and the page answer.
  routes().record(PendingRoute::Capture{"k3v9q0m2x7ab"});
  EXPECT_EQ(take(), landed);

  // The user deleted the block.
  tovel::testing::spit(root / "journal/2025-05-14.md", "- something else\n");
  // The earlier filing is still witnessed, but with no block carrying the anchor the route falls
  // back to today. An id that was never staged ends the same way.
  routes().record(PendingRoute::Capture{"k3v9q0m2x7ab"});
  EXPECT_EQ(take(), today_append());
  routes().record(PendingRoute::Capture{"nevernever00"});
  EXPECT_EQ(take(), today_append());
}

TEST_F(Routes, TheLastClipIsTheLatestWitness) {
  EXPECT_EQ(h.invoke("clipper_last_clip", {{"vaultId", id}}).value, Json::parse(R"({"receivedMs":null})"));
  stage(worked_example());
  ASSERT_EQ(drain(DrainMode::Full).filed, 1u);
  now_ms += 5'000;
  stage(worked_example("aaaaaaaaaaaa"));
  ASSERT_EQ(drain(DrainMode::Full).filed, 1u);
  const auto reply = h.invoke("clipper_last_clip", {{"vaultId", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Both clips carry the same captured_at, so the time reported is that of the second drain, 5,000
  // ms after the first, and not the time of clipping.
  EXPECT_EQ(reply.value, (Json{{"receivedMs", now_ms}}));
  for (std::string_view bad : {"..", "", "00000000000000ee"}) {
    const auto refused = h.invoke("clipper_last_clip", {{"vaultId", bad}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], "vault error: unknown vault: " + std::string(bad));
  }
}

}  // namespace
}  // namespace tovel::capture
