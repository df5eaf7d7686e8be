// A window's snapshots seeded ahead on worker threads against the same window taken page by page:
// device A starts pages from snapshots (good ones, one sealed under another key, one whose text is
// not UTF-8, one whose later frame was damaged on the way), B already holds frames of one page and a
// baseline of another, and one page is under repair. Both ways must leave B's store, its failures and their order exactly alike.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/drive/batch_round/onboard/drains.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "incoming_rig.hpp"
#include "page_snapshots.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

constexpr std::string_view kFound = "# Found\nwritten before this device synced\n\n- a list\n- of things\n";
constexpr std::string_view kFailed = "onboarding failed; the page enters the durable failures set";

// Uploads a snapshot of the page sealed as given, with no frames and no seed on the writer.
void upload_raw_snapshot(Writer& a, const PageId& page, KeyView key, std::string_view text) {
  auto nonce = sync_protocol::fresh_nonce(a.random);
  ASSERT_TRUE(nonce);
  PageBlob blob;
  blob.page = page;
  blob.nonce = *nonce;
  blob.sealed = seal_page_snapshot(key, *nonce, a.vault, page, text);
  std::vector<PageBlob> blobs;
  blobs.push_back(std::move(blob));
  const BlobUploadReport report =
      upload_page_blobs(a.context(), a.db, "writer", a.vault, BlobKind::Snapshot, std::move(blobs));
  ASSERT_FALSE(report.error) << report.error->message();
}

struct Outcome {
  std::string result;
  std::string frames, frontiers, baselines, failures;
  std::vector<std::string> failed_lines;  // in the order they were logged
  std::map<PageId, std::string> texts;     // what B's stored state of each page projects to
  // The engines B keeps resident after the round, as snapshots, and the page states' counters.
  std::map<PageId, sync_engine::EngineSnapshot> engines;
  std::map<PageId, std::string> states;
};

bool operator==(const Outcome& x, const Outcome& y) {
  return x.result == y.result && x.frames == y.frames && x.frontiers == y.frontiers && x.baselines == y.baselines &&
         x.failures == y.failures && x.failed_lines == y.failed_lines && x.texts == y.texts &&
         x.engines == y.engines && x.states == y.states;
}

struct Scene {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  std::vector<PageId> good;
  std::map<PageId, std::string> last;
  PageId sealed_elsewhere = page_id(0x70);
  PageId not_text = page_id(0x71);
  PageId held = page_id(0x72);     // B holds the first edit's frames already
  PageId mapped = page_id(0x73);   // B holds an empty baseline already
  PageId repaired = page_id(0x74);  // under repair, not onboarding
  PageId damaged = page_id(0x75);   // its second frame does not open

  // `more` good pages besides the twelve, ahead of them in page order.
  explicit Scene(std::size_t more = 0) {
    std::vector<SnapshotText> found;
    for (std::size_t i = 0; i < more; ++i) {
      PageId page{};
      page[0] = 0x10;
      page[1] = static_cast<std::uint8_t>(i);
      good.push_back(page);
      found.push_back({page, std::string(kFound) + "more " + std::to_string(i) + "\n"});
    }
    for (std::uint8_t i = 0; i < 12; ++i) {
      good.push_back(page_id(static_cast<std::uint8_t>(0x60 + i)));
      found.push_back({good.back(), std::string(kFound) + "note " + std::to_string(i) + "\n"});
    }
    found.push_back({held, std::string(kFound)});
    found.push_back({mapped, std::string(kFound)});
    found.push_back({damaged, std::string(kFound)});
    start_pages_from_snapshots(a, found);
    for (std::size_t i = 0; i < good.size(); ++i) {
      std::string text = found[i].text;
      for (int edit = 0; edit < 1 + static_cast<int>(i % 3); ++edit) {
        text += "edit " + std::to_string(edit) + "\n";
        a.write(good[i], text);
      }
      last[good[i]] = text;
    }
    const std::vector<Envelope> first = a.edit(held, std::string(kFound) + "held here\n");
    a.upload(held, first);
    a.write(held, std::string(kFound) + "held here\nand more\n");
    b.hold_frames(held, first);
    a.write(mapped, std::string(kFound) + "mapped\n");
    b.map_page(mapped);
    std::vector<Envelope> frames = a.edit(damaged, std::string(kFound) + "one\n");
    for (Envelope& frame : a.edit(damaged, std::string(kFound) + "one\ntwo\n")) frames.push_back(std::move(frame));
    if (frames.size() < 2) throw std::runtime_error("the damaged page needs two frames");
    frames[1].ciphertext.back() ^= 0x01;
    a.upload(damaged, std::move(frames));
    const sync_protocol::Key32 other = key_of(9);
    upload_raw_snapshot(a, sealed_elsewhere, other.view(), kFound);
    upload_raw_snapshot(a, not_text, a.key.view(), "# Plan\n\xc3(\n");
    a.write(repaired, "repaired");
    if (!note_failure(b.r.sync, kLocal, repaired)) throw std::runtime_error("failure row");
  }

  std::string dump(std::string_view sql) { return b.scalar(sql); }

  Outcome run(bool seed_ahead, std::optional<std::uint64_t> budget = std::nullopt) {
    if (budget && !b.r.state.set_residency_budget(*budget)) throw std::runtime_error("residency budget");
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [this](const RoundContext&, RoundState& state,
                                                                         PassData&) -> Result<LegFlow> {
      state.onboarding_pages = {good.begin(), good.end()};
      state.onboarding_pages.insert({sealed_elsewhere, not_text, held, mapped, damaged});
      state.repair_pages = {repaired};
      state.owed_snapshots.clear();
      return LegFlow::GoOn;
    };
    DrainOverrides overrides;
    overrides.seed_ahead = seed_ahead;
    place_drain_leg(b.r.in.legs, overrides);
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DrainAndPush)] = [](const RoundContext&, RoundState&,
                                                                      PassData&) -> Result<LegFlow> {
      return LegFlow::Stop;
    };
    testing::LogCapture capture;
    auto result = b.round();
    Outcome out;
    out.result = result ? "ok" : result.error().message();
    out.frames = dump(
        "SELECT group_concat(x, ',') FROM (SELECT hex(page) || ':' || actor || ':' || seq || ':' || hex(frame) AS x "
        "FROM sync_frames ORDER BY page, actor, seq)");
    out.frontiers = dump(
        "SELECT group_concat(x, ',') FROM (SELECT hex(page) || ':' || hex(vv) AS x FROM sync_frontier ORDER BY page)");
    out.baselines = dump(
        "SELECT group_concat(x, ',') FROM (SELECT hex(page) || ':' || hex(blob) AS x FROM sync_baselines "
        "ORDER BY page)");
    out.failures = dump("SELECT group_concat(x, ',') FROM (SELECT hex(page) AS x FROM sync_failures ORDER BY page)");
    // The lines without their time stamps.
    for (const std::string& line : capture.matching(kFailed)) out.failed_lines.push_back(line.substr(line.find(" WARN ")));
    for (const PageId& page : good) out.texts[page] = text_on_b(page);
    for (const PageId& page : {sealed_elsewhere, not_text, held, mapped, repaired, damaged}) {
      out.texts[page] = text_on_b(page);
    }
    (void)b.r.state.with_resident_pages([&](ResidentVaults& vaults) {
      for (auto& [page, entry] : vaults[std::string(kLocal)]) {
        const std::shared_ptr<PageState> state = resident_state(entry);
        if (!state) continue;
        // Each scene's device has its own actor: compared as the device's own, not by value.
        sync_engine::EngineSnapshot snapshot = state->engine.snapshot();
        const bool own = snapshot.actor.value == b.r.d.session.actor;
        snapshot.actor = sync_engine::ActorId{1};
        out.engines.emplace(page, std::move(snapshot));
        out.states.emplace(page, std::to_string(own) + "/" + std::to_string(state->local_tick) + "/" + std::to_string(state->next_seq) + "/" +
                                     std::to_string(state->stale) + "/" + std::to_string(state->held_back.size()));
      }
    });
    return out;
  }

  std::string text_on_b(const PageId& page) {
    return test::text_on(b, page);
  }
};

TEST(SeedAheadTest, AWindowSeededAheadStoresAndFailsExactlyAsPageByPage) {
  Scene serial_scene;
  const Outcome serial = serial_scene.run(false);
  Scene ahead_scene;
  const Outcome ahead = ahead_scene.run(true);

  EXPECT_EQ(ahead.result, serial.result);
  EXPECT_EQ(ahead.frames, serial.frames);
  EXPECT_EQ(ahead.frontiers, serial.frontiers);
  EXPECT_EQ(ahead.baselines, serial.baselines);
  EXPECT_EQ(ahead.failures, serial.failures);
  EXPECT_EQ(ahead.failed_lines, serial.failed_lines);
  EXPECT_EQ(ahead.texts, serial.texts);
  EXPECT_EQ(ahead.states, serial.states);
  EXPECT_TRUE(ahead.engines == serial.engines);
  // The pages stay resident, so their engines were compared, the one B held frames of among them.
  EXPECT_TRUE(ahead.engines.contains(ahead_scene.held));
  EXPECT_GE(ahead.engines.size(), ahead_scene.good.size());
  EXPECT_TRUE(ahead == serial);

  // And what both give is the onboarding itself: every good page's text, the two bad snapshots
  // failed with their own sentences in page order, then the damaged frame's, the repaired page
  // cleared.
  ASSERT_TRUE(ahead.result == "ok") << ahead.result;
  for (const PageId& page : ahead_scene.good) EXPECT_EQ(ahead.texts.at(page), ahead_scene.last.at(page));
  ASSERT_GE(ahead.failed_lines.size(), 3u);
  std::vector<std::string> bad;
  for (const std::string& line : ahead.failed_lines) {
    if (line.find("relay served an unreadable page snapshot") != std::string::npos) bad.push_back("unreadable");
    if (line.find("page snapshot is not utf-8: invalid utf-8 sequence at byte 7") != std::string::npos) {
      bad.push_back("not utf-8");
    }
    if (line.find("relay served an unreadable frame") != std::string::npos) bad.push_back("frame");
  }
  EXPECT_EQ(bad, (std::vector<std::string>{"unreadable", "not utf-8", "frame"}));
  auto repaired = stored_failure(ahead_scene.b.r.sync, kLocal, ahead_scene.repaired);
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(*repaired);
}

// A window of several runs of seeds, each run worked out while the pages of the one before take
// their turns, under the default budget and under one that holds no page, where every trim lets
// pages go while the window runs (destroyed on the helpers between runs): B ends as page by page.
TEST(SeedAheadTest, RunsSeededWhileThePagesBeforeThemSettleStoreExactlyAsPageByPage) {
  // A first group of two full runs, then a second one.
  static_assert(kDrainGroupPages >= 2 * kSeedAheadPages);
  constexpr std::size_t kMore = kDrainGroupPages + 10;
  for (const std::optional<std::uint64_t> budget : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    SCOPED_TRACE(budget ? "no page fits" : "the default budget");
    Scene serial_scene(kMore);
    const Outcome serial = serial_scene.run(false, budget);
    Scene ahead_scene(kMore);
    const Outcome ahead = ahead_scene.run(true, budget);
    ASSERT_TRUE(ahead.result == "ok") << ahead.result;
    EXPECT_TRUE(ahead == serial);
    for (const PageId& page : ahead_scene.good) EXPECT_EQ(ahead.texts.at(page), ahead_scene.last.at(page));
    if (budget) EXPECT_LE(ahead.engines.size(), 1u);
  }
}

}  // namespace
}  // namespace tovel::sync
