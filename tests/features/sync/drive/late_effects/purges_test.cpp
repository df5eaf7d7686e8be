// Interrupted relay purges replayed against a real store and the loopback relay: the identity
// re-mint is finished first, the relay is asked to purge only once it holds every registry frame
// this device stored, and the marker is cleared only after both purges.
#include "features/sync/drive/late_effects/purges.hpp"

#include <gtest/gtest.h>

#include "features/sync/db/registers.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "support/log_capture.hpp"
#include "phase_rig.hpp"

namespace tovel::sync {
namespace {

using namespace late_testing;

constexpr std::uint8_t kP = 1, kQ = 2, kR = 3, kS = 4;
const std::string kDebugP = "PageId([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])";

class PurgeReplay : public PhaseRig {
 public:
  void mark(std::uint8_t page) { ASSERT_TRUE(queue_purge(a->db, kVault, page_of(page))); }
  std::vector<PageId> markers() {
    auto held = pending_purges(a->db, kVault, 1000);
    EXPECT_TRUE(held);
    return held ? *held : std::vector<PageId>{};
  }
  std::size_t frames_of(std::uint8_t page) {
    const std::string hex = sync_protocol::encode_hex16(page_of(page));
    return std::stoul(a->scalar("SELECT count(*) FROM sync_frames WHERE hex(page) = upper('" + hex + "')"));
  }
  std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.method == "DELETE" ? 1 : 0;
    return n;
  }
  void relay_accepts_purges(int count = 1) {
    for (int i = 0; i < count; ++i) relay.add_fault({{"method", "DELETE"}, {"path", "/vaults/*"}, {"status", 204}});
  }
  // An own registry frame stored and never shipped: a peer's entry moved a page that never synced
  // to a copy, which this device journaled.
  void own_frame_unshipped() {
    a->put_local(reg_of("b.md", kR, kEarly, kPeer));
    restore();
    LateEffects set;
    auto applied = apply_registry_entry(*state, a->db, kVault, a->key(), reg_of("b.md", kS, kMid, kPeer), set,
                                        a->random);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(set.journaled.size(), 1u);
  }
};

TEST_F(PurgeReplay, AMarkerIsPurgedOnTheRelayThenLocallyAndClearedLast) {
  a->put_page_frame(kP, 1);
  mark(kP);
  relay_accepts_purges();
  testing::LogCapture log;
  ASSERT_TRUE(run());
  EXPECT_TRUE(failures.empty()) << failures[0].detail;
  EXPECT_EQ(deletes(), 1u);
  EXPECT_TRUE(markers().empty());
  EXPECT_EQ(frames_of(kP), 0u);
  EXPECT_TRUE(device.round.follow_up);
  EXPECT_EQ(log.count("identity re-mint"), 0u);  // the page had no path left
}

TEST_F(PurgeReplay, AMarkerWhosePageStillHasAPathReMintsItsIdentityFirst) {
  a->put_local(reg_of("Keep.md", kP, kMid, kOwn));
  restore();
  mark(kP);
  relay_accepts_purges();
  testing::LogCapture log;
  ASSERT_TRUE(run());
  EXPECT_TRUE(failures.empty()) << failures[0].detail;
  EXPECT_EQ(log.count("replayed an interrupted supersede's identity re-mint"), 1u);
  auto now = page_id_for_path(a->db, kVault, "Keep.md");
  ASSERT_TRUE(now && *now);
  EXPECT_NE(**now, page_of(kP));
  EXPECT_TRUE(markers().empty());
  // The re-mint's registry frame reached the relay before the purge was asked for.
  const auto log_entries = relay.log();
  std::size_t last_post = 0, first_delete = 0;
  for (std::size_t i = 0; i < log_entries.size(); ++i) {
    if (log_entries[i].method == "POST" && log_entries[i].target == "/sync") last_post = i;
    if (log_entries[i].method == "DELETE" && first_delete == 0) first_delete = i;
  }
  EXPECT_GT(first_delete, last_post);
}

TEST_F(PurgeReplay, NoPurgeIsAskedWhileTheRelayLacksThisDevicesRegistryFrames) {
  own_frame_unshipped();
  mark(kP);
  // The ask goes through; the re-ship is swallowed, so the second ask still finds the frame missing.
  relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});
  relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "answer"}, {"status", 200}, {"body", R"({"verdict":"ok"})"},
                   {"headers", json::Value::object()}});
  testing::LogCapture log;
  auto ran = run();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(markers(), std::vector<PageId>{page_of(kP)});
  EXPECT_EQ(failures,
            (std::vector<PageFailure>{{"(purge " + kDebugP + ")",
                                       "interrupted relay purge did not complete: the relay has not acknowledged this "
                                       "device's registry frames; the purge they retire waits for a later round",
                                       std::nullopt, false}}));
  EXPECT_EQ(log.count("replaying an interrupted relay purge failed; retried next round"), 1u);
}

TEST_F(PurgeReplay, AFailureLeavesTheMarkerAndTheFollowUpSaysWhetherTheRelayPurged) {
  struct Case {
    const char* name;
    bool relay_accepts;
    bool follow_up;
  };
  for (const Case& c : {Case{"the relay purge fails", false, false}, Case{"the local purge fails after it", true, true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    a->put_page_frame(kP, 1);
    mark(kP);
    if (c.relay_accepts) {
      relay_accepts_purges();
      // The local wipe cannot finish: one of the tables it clears is gone.
      sql("DROP TABLE sync_adoptions", {});
    }
    ASSERT_TRUE(run());
    EXPECT_EQ(markers(), std::vector<PageId>{page_of(kP)});
    EXPECT_EQ(device.round.follow_up, c.follow_up);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, "(purge " + kDebugP + ")");
    EXPECT_TRUE(failures[0].detail.starts_with("interrupted relay purge did not complete: ")) << failures[0].detail;
    if (!c.relay_accepts) {
      EXPECT_EQ(frames_of(kP), 1u);  // the local rows stay with the marker
    }
  }
}

TEST_F(PurgeReplay, ARoundScopedFailureOnTheFirstMarkerLeavesTheOthersUntouched) {
  mark(kP);
  mark(kQ);
  relay.add_fault({{"method", "DELETE"}, {"path", "/vaults/*"}, {"status", 401}, {"body", "{\"error\":\"unauthorized\"}"}});
  testing::LogCapture log;
  auto ran = run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(log.count("round-scoped failure replaying a relay purge; aborting the round"), 1u);
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(markers(), (std::vector<PageId>{page_of(kP), page_of(kQ)}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(PurgeReplay, TheReplayTakesAtMostItsCapAndSaysSoOnce) {
  for (int i = 0; i < 257; ++i) {
    PageId page{};
    page[0] = static_cast<std::uint8_t>(i & 0xff);
    page[1] = static_cast<std::uint8_t>(i >> 8);
    page[2] = 0x55;
    ASSERT_TRUE(queue_purge(a->db, kVault, page));
  }
  // Every handled marker fails at the relay (it holds none of them), so each stays.
  ASSERT_TRUE(run());
  EXPECT_EQ(deletes(), 256u);
  const std::string message =
      "the pending-purge drain took its 256-effect cap; the rest stay owed and are retried next round";
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0], (PageFailure{"(registry)", message, std::nullopt, false}));
  EXPECT_EQ(failures.size(), 257u);
}

}  // namespace
}  // namespace tovel::sync
