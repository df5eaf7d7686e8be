// The incoming leg's poll, device A writing and device B's round reading, against the loopback
// relay: served frames applied and stored with the registry cursor, acknowledged reports, the
// verdicts, registry news and its cut-short stream, changed and truncated pages, and an answer
// that fails midway leaving neither the store nor the resident page state ahead.
#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "features/sync/drive/batch_round/poll/poll.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "incoming_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

struct PollTest : ::testing::Test {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};

  std::uint64_t relay_through() { return b.relay_through(); }
  void script(const json::Value& body) { b.script_pages(body); }
  // The poll bodies among the POST /sync requests since the last look.
  std::vector<json::Value> polls() {
    std::vector<json::Value> out;
    for (auto& body : b.sync_requests())
      if (body.value("mode", std::string()) == "poll") out.push_back(std::move(body));
    return out;
  }
  static bool names_page(const json::Value& body, const PageId& page) {
    for (const auto& leg : body["pages"])
      if (leg["page"] == numbers(page)) return true;
    return false;
  }
  std::shared_ptr<PageState> resident(const PageId& page) {
    std::shared_ptr<PageState> out;
    (void)b.r.state.with_resident_pages([&](ResidentVaults& vaults) {
      const auto it = vaults[std::string(kLocal)].find(page);
      if (it != vaults[std::string(kLocal)].end()) out = resident_state(it->second);
    });
    return out;
  }
  // A's page as B holds it after an earlier round, then A's next edit on the relay.
  void held_then_edited(const PageId& p) {
    auto first = a.edit(p, "one\n");
    a.upload(p, first);
    b.map_page(p);
    b.hold_frames(p, first);
    a.write(p, "one\ntwo\n");
    b.set_registry_cursor(1);
  }
};

TEST(ResumeAfterCursor, IdsAfterTheCursorComeFirst) {
  const std::vector<PageId> ids = {page_id(1), page_id(2), page_id(3)};
  EXPECT_EQ(resume_after_cursor(ids, page_id(2)), (std::vector<PageId>{page_id(3), page_id(1), page_id(2)}));
  EXPECT_EQ(resume_after_cursor(ids, std::nullopt), ids);
  EXPECT_EQ(resume_after_cursor(ids, page_id(9)), ids);
  EXPECT_EQ(resume_after_cursor(ids, page_id(0)), ids);
  EXPECT_EQ(drop_listed(ids, {page_id(2)}), (std::vector<PageId>{page_id(1), page_id(3)}));
}

TEST_F(PollTest, AnOrphanGoesOutAsAProbeAndTheRotationMovesPastIt) {
  const PageId p = page_id(0x40);
  a.write(p, "hello\n");
  b.map_page(p);
  b.set_registry_cursor(1);
  ASSERT_TRUE(b.round());
  EXPECT_EQ(b.scalar("SELECT lower(hex(probe_after)) FROM sync_cursor"), hex(p));
  auto sent = polls();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["pages"].size(), 1u);
  EXPECT_EQ(sent[0]["pages"][0]["page"], numbers(p));
  EXPECT_TRUE(sent[0]["pages"][0]["report"].is_null());
  // A probe downloads nothing; the relay's changed list sends the page to repair.
  EXPECT_TRUE(b.frames(p).empty());
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->repair_pages.contains(p));
}

TEST_F(PollTest, OnlyTheFirstBatchOfLegsGoesInThePollAndTheProbesRotatePastIt) {
  const std::size_t batch = kSharedBatchCaps.pages;
  a.write(page_id(0x8f), "x\n");  // the relay's change position reaches the cursor below
  std::vector<PageId> orphans;
  for (std::size_t i = 0; i < batch + 6; ++i) {
    PageId p = page_id(0x90);
    p[15] = static_cast<std::uint8_t>(i);
    b.map_page(p);
    orphans.push_back(p);
  }
  b.set_registry_cursor(1);
  ASSERT_TRUE(b.round());
  auto sent = polls();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["pages"].size(), batch);
  EXPECT_EQ(sent[0]["pages"][batch - 1]["page"], numbers(orphans[batch - 1]));

  // The probes left out go first next round.
  ASSERT_TRUE(b.round());
  sent = polls();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_FALSE(sent[0]["pages"].empty());
  EXPECT_EQ(sent[0]["pages"][0]["page"], numbers(orphans[batch]));
}

TEST_F(PollTest, ServedFramesOfAMappedPageAreAppliedAndStoredAndItsReportIsAcknowledgedOnce) {
  const PageId p = page_id(0x41);
  held_then_edited(p);
  const VersionVector sent_report = *b.frontier(p);
  const auto held = b.frames(p).size();

  ASSERT_TRUE(b.round());
  const auto stored = b.frames(p);
  ASSERT_GT(stored.size(), held);
  for (const auto& frame : stored) EXPECT_EQ(frame.actor, kWriterActor);
  ASSERT_TRUE(b.frontier(p));
  EXPECT_EQ(b.frontier(p)->get(kWriterActor), stored.back().seq);
  EXPECT_EQ(b.registry_cursor(), relay_through());
  auto acked = last_acked(b.r.sync, kLocal, p);
  ASSERT_TRUE(acked);
  EXPECT_EQ(*acked, std::optional<VersionVector>(sent_report));
  ASSERT_TRUE(b.seen);
  EXPECT_FALSE(b.seen->repair_pages.contains(p));
  auto first = polls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(names_page(first[0], p));

  // The new frontier is reported and acknowledged.
  ASSERT_TRUE(b.round());
  acked = last_acked(b.r.sync, kLocal, p);
  ASSERT_TRUE(acked);
  EXPECT_EQ(*acked, b.frontier(p));
  auto second = polls();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(names_page(second[0], p));

  // A report equal to the acknowledged one is left out.
  ASSERT_TRUE(b.round());
  auto third = polls();
  ASSERT_EQ(third.size(), 1u);
  for (const auto& leg : third[0]["pages"]) EXPECT_FALSE(leg["page"] == numbers(p) && !leg["report"].is_null());
}

TEST_F(PollTest, RegistryNewsIsAppliedAndTheCursorMovesToTheAnswersThrough) {
  const PageId p = page_id(0x42);
  a.write(p, "text\n");
  // Not a first sync: the cursor stands at a position the relay has seen.
  b.set_registry_cursor(1);
  a.upload_registry({a.register_frame(1, p, "from-a.md"), a.register_frame(2, page_id(0x43), "second.md")});

  ASSERT_TRUE(b.round());
  auto path = path_for_page(b.r.sync, kLocal, page_id(0x43));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::optional<std::string>("second.md"));
  EXPECT_EQ(b.registry_cursor(), relay_through());
  // A page the relay changed that this device does not map is to be onboarded.
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->onboarding_pages.contains(p));
}

TEST_F(PollTest, VerdictsThatEndTheLeg) {
  struct Case {
    std::string verdict;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"foreign_vault", "sync error: relay reports this vault is owned by another account"},
      {"push_withheld", "sync error: the relay gave an answer that doesn't fit the request (push_withheld on a poll)"},
      {"write_refused", AppError::write_refused().message()},
  };
  a.write(page_id(0x44), "x\n");
  b.set_registry_cursor(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200},
                         {"body", json::Value{{"verdict", c.verdict}}.dump()}});
    auto result = b.round();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(b.registry_cursor(), 1u);
  }
}

TEST_F(PollTest, CursorOverAdvancedResetsTheCursorAndWalksASweepInTheSameRound) {
  a.write(page_id(0x45), "x\n");
  b.set_registry_cursor(relay_through() + 50);
  (void)b.sync_requests();

  ASSERT_TRUE(b.round());
  std::vector<std::string> modes;
  for (const auto& body : b.sync_requests()) modes.push_back(body.value("mode", std::string()));
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes[0], "poll");
  EXPECT_EQ(modes[1], "sweep_start");
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->swept);
  // The sweep advanced the reset cursor to its capture.
  EXPECT_EQ(b.registry_cursor(), relay_through());
  EXPECT_TRUE(b.seen->onboarding_pages.contains(page_id(0x45)));
}

TEST_F(PollTest, AFrameThatDoesNotBelongToItsPageFailsTheLegAndNothingOfTheAnswerIsStored) {
  const PageId p = page_id(0x46);
  held_then_edited(p);
  const auto held = b.frames(p).size();
  const auto frontier = b.frontier(p);
  script({{"serve", {{hex(p), "other_page"}}}});

  auto result = b.round();
  ASSERT_FALSE(result);
  EXPECT_EQ(b.frames(p).size(), held);
  EXPECT_EQ(b.frontier(p), frontier);
  EXPECT_EQ(b.registry_cursor(), 1u);
  EXPECT_FALSE(last_acked(b.r.sync, kLocal, p).value());

  // The next round serves the page again and takes it whole.
  ASSERT_TRUE(b.round());
  EXPECT_GT(b.frames(p).size(), held);
}

TEST_F(PollTest, AStoreFailureAfterFramesWereAppliedLeavesNoPageStateAheadOfTheStore) {
  const PageId p = page_id(0x47);
  held_then_edited(p);
  ASSERT_TRUE(b.round());
  ASSERT_TRUE(resident(p));
  const auto held_before = b.frames(p).size();

  a.write(p, "one\ntwo\nthree\n");
  // The window's transaction fails: the frames were applied in memory only.
  ASSERT_TRUE(b.r.sync.write(kLocal, [](sqlite::Connection& conn) -> Result<void> {
    return conn.exec("CREATE TRIGGER refuse_reports BEFORE INSERT ON sync_frames BEGIN SELECT RAISE(ABORT, 'full'); END");
  }));
  ASSERT_FALSE(b.round());
  EXPECT_EQ(b.frames(p).size(), held_before);
  auto state = resident(p);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->stale);

  ASSERT_TRUE(b.r.sync.write(kLocal, [](sqlite::Connection& conn) -> Result<void> {
    return conn.exec("DROP TRIGGER refuse_reports");
  }));
  ASSERT_TRUE(b.round());
  EXPECT_GT(b.frames(p).size(), held_before);
  EXPECT_EQ(b.frontier(p)->get(kWriterActor), b.frames(p).back().seq);
}

TEST_F(PollTest, OnlyServedPagesAreRestoredAndAServedPageThatCannotBeRestoredFailsTheLeg) {
  const auto corrupt = [&](const PageId& p) {
    ASSERT_TRUE(b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      return conn.exec("UPDATE sync_frames SET frame = X'00' WHERE page = X'" + hex(p) + "'");
    }));
  };
  const auto held_whole = [&](const PageId& p, const std::string& text) {
    auto frames = a.edit(p, text);
    a.upload(p, frames);
    b.map_page(p);
    b.hold_frames(p, frames);
  };
  // Three reported pages; only the first has frames to serve. The third's stored frame cannot be
  // read, which matters only to a restore.
  const PageId served = page_id(0x60);
  const PageId quiet = page_id(0x61);
  const PageId unreadable = page_id(0x62);
  held_whole(quiet, "quiet\n");
  held_whole(unreadable, "unreadable\n");
  corrupt(unreadable);
  held_then_edited(served);

  ASSERT_TRUE(b.round());
  auto state = resident(served);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->stale);
  EXPECT_EQ(state->frontier, *b.frontier(served));
  EXPECT_EQ(state->forest.end_of(kWriterActor), b.frames(served).back().seq);
  EXPECT_FALSE(resident(quiet));
  EXPECT_FALSE(resident(unreadable));
  auto sent = polls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(names_page(sent[0], quiet));
  EXPECT_TRUE(names_page(sent[0], unreadable));

  // A served page whose stored frames cannot be read fails the leg and nothing is stored.
  const PageId broken = page_id(0x63);
  held_then_edited(broken);
  corrupt(broken);
  const auto held = b.frames(broken).size();
  auto failed = b.round();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("corrupt stored frame"), std::string::npos) << failed.error().message();
  EXPECT_EQ(b.frames(broken).size(), held);
  EXPECT_FALSE(resident(broken));
}

TEST_F(PollTest, TruncatedPagesAreNeverAppliedAndAreSortedByTheirMapping) {
  const PageId mapped = page_id(0x48);
  const PageId unmapped = page_id(0x49);
  a.write(unmapped, "u\n");
  // The mapped page reports what it holds, so the relay serves its new frames, cut short.
  held_then_edited(mapped);
  const auto held = b.frames(mapped).size();
  script({{"truncate", {hex(mapped), hex(unmapped)}}});

  ASSERT_TRUE(b.round());
  EXPECT_EQ(b.frames(mapped).size(), held);
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->repair_pages.contains(mapped));
  EXPECT_TRUE(b.seen->onboarding_pages.contains(unmapped));
}

TEST_F(PollTest, AServedWindowThatDoesNotCloseTheGapSendsThePageToRepair) {
  const PageId p = page_id(0x4a);
  held_then_edited(p);
  a.write(p, "one\ntwo\nthree\n");
  const auto held = b.frames(p).size();
  // Only the first frame past the report is served: the relay's vector stays ahead of it.
  script({{"caps", {{"frames_per_page", 1}}}});
  (void)b.sync_requests();

  ASSERT_TRUE(b.round());
  EXPECT_EQ(b.frames(p).size(), held);
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->repair_pages.contains(p));
  auto sent = polls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(names_page(sent[0], p));
  EXPECT_FALSE(sent[0]["pages"][0]["report"].is_null());
}

TEST_F(PollTest, ChangedPagesAreClassifiedUnlessTheSentReportCoversThem) {
  const PageId p = page_id(0x4b);
  held_then_edited(p);
  ASSERT_TRUE(b.round());  // takes the new frames
  ASSERT_TRUE(b.round());  // its report is acknowledged
  ASSERT_TRUE(b.seen);
  EXPECT_FALSE(b.seen->repair_pages.contains(p));

  // The stored cursor is older than the page's frames: the relay lists it as changed, and the
  // acknowledged report covers it.
  ASSERT_TRUE(reset_change_cursor(b.r.sync, kLocal));
  b.set_registry_cursor(1);
  ASSERT_TRUE(b.round());
  EXPECT_FALSE(b.seen->repair_pages.contains(p));

  // Without any report stored, the changed page is always classified.
  ASSERT_TRUE(b.r.sync.write(kLocal, [](sqlite::Connection& conn) -> Result<void> {
    return conn.exec("DELETE FROM sync_reports; DELETE FROM sync_frontier; DELETE FROM sync_frames");
  }));
  ASSERT_TRUE(reset_change_cursor(b.r.sync, kLocal));
  b.set_registry_cursor(1);
  ASSERT_TRUE(b.round());
  EXPECT_TRUE(b.seen->repair_pages.contains(p));
}

TEST_F(PollTest, EveryRegistryEntryUnreadableRaisesTheRefusalAndMovesNothing) {
  const auto other_key = key_of(9);
  a.write(page_id(0x4c), "x\n");
  b.set_registry_cursor(1);
  a.upload_registry({a.register_frame(1, page_id(0x4d), "hidden.md", &other_key)});
  testing::LogCapture logs;

  ASSERT_TRUE(b.round());
  EXPECT_EQ(b.registry_cursor(), 1u);
  EXPECT_TRUE(b.r.entry().write_refused);
  EXPECT_EQ(logs.count("relay vault unreadable under the current key"), 1u);
  auto path = path_for_page(b.r.sync, kLocal, page_id(0x4d));
  ASSERT_TRUE(path);
  EXPECT_FALSE(*path);
}

TEST_F(PollTest, ACutRegistryWindowIsFetchedWholeAndAFailedFetchStillStoresThePoll) {
  const PageId p = page_id(0x4e);
  // B holds A's first registry frame; the relay holds two more past it.
  const auto first = a.register_frame(1, page_id(0x4f), "zero.md");
  a.upload_registry({first});
  b.hold_frames(PageId{}, {first});
  held_then_edited(p);
  a.upload_registry({a.register_frame(2, page_id(0x50), "one.md"), a.register_frame(3, page_id(0x51), "two.md")});
  script({{"truncate", {hex(PageId{})}}});
  // The drain's ask for the rest gets an answer that cannot be read.
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "stall"}, {"stall_ms", 0}});
  b.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", "{}"}});
  testing::LogCapture logs;

  ASSERT_TRUE(b.round());
  EXPECT_TRUE(logs.count("the truncated registry window's drain failed; this poll commits what it read and the "
                            "remainder waits for the next registry change or the sweep"));
  EXPECT_GT(b.frames(p).size(), 2u);
  EXPECT_EQ(b.registry_cursor(), relay_through());
  for (const auto& [page, path] : std::vector<std::pair<std::uint8_t, std::string>>{{0x50, "one.md"}, {0x51, "two.md"}}) {
    auto found = path_for_page(b.r.sync, kLocal, page_id(page));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<std::string>(path));
  }
}

}  // namespace
}  // namespace tovel::sync

namespace tovel::sync {
namespace {

using namespace test;

TEST_F(PollTest, AnUnreadableRegistryWithASuccessorOffersTheRejoinWithoutTheWarning) {
  const auto other_key = key_of(9);
  a.write(page_id(0x52), "x\n");
  b.set_registry_cursor(1);
  a.upload_registry({a.register_frame(1, page_id(0x53), "hidden.md", &other_key)});
  // The relay's vault index names a successor generation for the vault.
  const auto write = sync_protocol::derive_write_capability(key_of(7).view());
  ASSERT_TRUE(bind_root(b.r.d.client(), b.r.vault, id_of(1), write.view(), key_of(1).view(), b.r.d.pacing));
  ASSERT_TRUE(supersede_vault(b.r.d.shared, key_of(5).view(), b.r.vault, id_of(101), std::vector<std::uint8_t>{4, 2},
                              b.r.d.pacing));
  testing::LogCapture logs;

  ASSERT_TRUE(b.round());
  EXPECT_EQ(b.registry_cursor(), 1u);
  EXPECT_TRUE(b.r.entry().write_refused);
  EXPECT_TRUE(b.r.entry().lineage_replaced);
  EXPECT_EQ(logs.count("the relay names a successor for this generation"), 1u);
  EXPECT_EQ(logs.count("relay vault unreadable under the current key"), 0u);
}

TEST_F(PollTest, ARelayVectorHoldingOwnFramesStoresTheirConfirmation) {
  const PageId p = page_id(0x3a);
  Writer self{b.relay(), b.r.d.account.id, b.r.vault, b.r.d.session.actor};
  auto own = self.edit(p, "mine\n");
  ASSERT_FALSE(own.empty());
  self.upload(p, own);  // the relay holds this device's frames, which this device has not seen confirmed
  b.map_page(p);
  b.hold_frames(p, own);
  a.write(p, "theirs\n");
  b.set_registry_cursor(1);
  // Actors are stored signed.
  const std::string confirmed = "SELECT through FROM sync_confirmed WHERE page = x'" + hex(p) +
                                "' AND actor = " + std::to_string(static_cast<std::int64_t>(b.r.d.session.actor));

  ASSERT_TRUE(b.round());  // the served frames bring the page in
  auto state = resident(p);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->outbox.size(), own.size());

  ASSERT_TRUE(b.round());  // its changed report is answered with the relay's vector
  EXPECT_EQ(b.scalar(confirmed), std::to_string(own.back().seq));
  state = resident(p);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->through, own.back().seq);
  EXPECT_TRUE(state->outbox.empty());
}

}  // namespace
}  // namespace tovel::sync
