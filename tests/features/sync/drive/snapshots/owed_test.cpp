// Owed snapshots against the loopback relay with a real sync store: what goes up and what the relay
// then holds, probes of pages this process already uploaded for, staged snapshots committed through
// the batch push, and the pages that are skipped or set aside.
#include <gtest/gtest.h>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/drive/batch_round/snapshots/commit_legs.hpp"
#include "features/sync/drive/batch_round/snapshots/owed.hpp"
#include "features/sync/drive/batch_round/snapshots/slot_probe.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/registry/registry_rig.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "../batch_round/relay_device.hpp"

namespace tovel::sync {
namespace {

using sync_testing::kOwnActor;
using sync_testing::kVault;
using sync_testing::page_of;
using test_relay::TestRelay;

constexpr std::string_view kRecordWarning =
    "the relay owes a snapshot for a page this process uploaded one for, but the slot holds a record — not "
    "re-uploading";

std::array<std::uint8_t, 32> capability() {
  std::array<std::uint8_t, 32> out;
  out.fill(0x5c);
  return out;
}

// Text that differs from page to page and from byte to byte.
std::string text_of(std::size_t size, std::uint8_t page) {
  std::string out(size, 'a');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + page) % 26);
  return out;
}

class OwedSnapshots : public ::testing::Test, public sync_testing::Rig {
 protected:
  TestRelay relay{data.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  sync_testing::RelayDevice device{relay, account, kOwnActor, clock, capability()};
  RegistryState registry = restore();
  LateEffects effects;
  SyncState state;

  OwedSnapshotScope scope() {
    return {device.context, db, state, kVault, vault_id, key(), random,
            page_batch_registry_push(device.context, db, kVault, vault_id, PushRegistry{registry, key(), random},
                                     effects),
            0};
  }
  Result<void> upload(std::vector<PageId> owed) { return upload_owed_snapshots(scope(), owed); }

  // A mapping seeded from one paragraph: the text the page's snapshot carries is `text` and a newline.
  void put_seeded(std::uint8_t page, std::string text) {
    sync_mappings::PageMapping mapping;
    mapping.heritage.push_back({sync_engine::BlockId{1}, "paragraph", text, std::nullopt, 0, "", "\n"});
    mapping.base.push_back({sync_engine::BlockId{1}, text + "\n", text, "paragraph", std::nullopt});
    ASSERT_TRUE(db.store_baseline(kVault, page_of(page), mapping));
  }
  std::set<PageId> uploaded() { return *state.uploaded_snapshots(kVault); }
  std::size_t requests(std::string_view method, std::string_view ending) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.method == method && e.target.ends_with(ending) ? 1 : 0;
    return n;
  }
  // The page's snapshot as the relay serves it, opened under the vault key; none when it holds none.
  std::optional<std::string> relay_snapshot_text(std::uint8_t page) {
    const json::Value listed = relay.control("GET", "/control/blobs");
    for (const auto& blob : listed["blobs"]) {
      if (blob["page"] != sync_protocol::encode_hex16(page_of(page)) || blob["kind"] != "snapshot") continue;
      const BlobReadRef ref{page_of(page), BlobKind::Snapshot,
                            *sync_protocol::decode_hex16(blob["seal"].get<std::string>())};
      sync_testing::RelayDevice reader(relay, account, 99, clock, capability());
      auto read = post_blob_reads(reader.context, vault_id, std::span(&ref, 1));
      EXPECT_TRUE(read && read->size() == 1 && (*read)[0].outcome.kind == BlobReadOutcome::Kind::Inline);
      if (!read || read->size() != 1) return std::nullopt;
      const BlobReadOutcome& got = (*read)[0].outcome;
      auto opened = sync_protocol::open_frame_payload(key(), got.nonce, sync_protocol::FrameAadKind::Snapshot, vault_id,
                                                      page_of(page), kSnapshotSealActor, kSnapshotSealSeq, got.bytes);
      EXPECT_TRUE(opened);
      if (!opened) return std::nullopt;
      return std::string(opened->begin(), opened->end());
    }
    return std::nullopt;
  }
};

TEST_F(OwedSnapshots, NothingOwedOrNothingMappedSendsNothing) {
  const std::vector<std::vector<PageId>> cases = {{}, {page_of(3), page_of(4)}};
  for (const auto& owed : cases) {
    SCOPED_TRACE(owed.size());
    auto done = upload(owed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(relay.log().empty());
    EXPECT_TRUE(uploaded().empty());
    EXPECT_EQ(device.round.relay_calls, 0u);
  }
}

TEST_F(OwedSnapshots, OwedPagesGoUpTogetherAsTheirSeedTextAndAreRemembered) {
  put_seeded(1, "first page");
  put_seeded(2, "second page");
  auto done = upload({page_of(1), page_of(2), page_of(7)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(requests("POST", "/blobs"), 1u);
  EXPECT_EQ(relay_snapshot_text(1), "first page\n");
  EXPECT_EQ(relay_snapshot_text(2), "second page\n");
  EXPECT_EQ(uploaded(), (std::set<PageId>{page_of(1), page_of(2)}));
  auto failed = failed_pages(db, kVault);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
}

TEST_F(OwedSnapshots, APageOwedAgainAfterThisProcessUploadedIsProbedFirst) {
  // Page 5's snapshot went up and the relay holds it; page 6's went up too as far as this process
  // knows, but the relay's slot is empty.
  put_seeded(5, "kept by the relay");
  put_seeded(6, "lost by the relay");
  ASSERT_TRUE(upload({page_of(5)}));
  ASSERT_TRUE(state.record_uploaded_snapshot(kVault, page_of(6)));
  relay.control("DELETE", "/control/log");

  testing::LogCapture log;
  auto again = upload({page_of(5), page_of(6)});
  ASSERT_TRUE(again) << again.error().message();
  const auto sent = relay.log();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].target.ends_with("/blobs/read"));
  auto probe = json::parse(sent[0].body);
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["refs"].size(), 2u);
  EXPECT_TRUE(sent[1].target.ends_with("/blobs"));
  EXPECT_EQ(log.count(kRecordWarning), 1u);
  EXPECT_EQ(log.count(sync_protocol::encode_hex16(page_of(5))), 1u);
  EXPECT_EQ(relay_snapshot_text(6), "lost by the relay\n");
}

TEST_F(OwedSnapshots, AProbeAnswerOneEntryShortEndsTheStep) {
  put_seeded(1, "one");
  put_seeded(2, "two");
  ASSERT_TRUE(state.record_uploaded_snapshot(kVault, page_of(1)));
  ASSERT_TRUE(state.record_uploaded_snapshot(kVault, page_of(2)));
  relay.control("POST", "/control/blobs", {{"read_short", 1}});
  auto done = upload({page_of(1), page_of(2)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), AppError::sync("relay answered 1 of 2 probed blob refs").message());
  EXPECT_EQ(requests("POST", "/blobs"), 0u);
}

TEST_F(OwedSnapshots, ASnapshotTooLargeToPackIsRememberedOnlyOnceItsCommitGoesThrough) {
  const std::string big = text_of(1'100'000, 4);
  put_seeded(4, big);
  relay.control("POST", "/control/blobs", {{"next_token", "snap-token"}});
  // The first round's commit push fails: the staged session stays and the page is not remembered.
  relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 400}, {"body", "{}"}});
  ASSERT_FALSE(upload({page_of(4)}));
  EXPECT_TRUE(uploaded().empty());
  auto session = part_session(db, kVault, page_of(4), BlobKind::Snapshot);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->token, "snap-token");
  EXPECT_EQ(relay_snapshot_text(4), std::nullopt);

  // With the session staged, a later step leaves the page alone; committing it is the staged path's.
  const std::size_t sent = relay.log().size();
  ASSERT_TRUE(upload({page_of(4)}));
  EXPECT_EQ(relay.log().size(), sent);
  EXPECT_TRUE(uploaded().empty());

  // Without the failure, the commit goes through and only then is the page remembered.
  ASSERT_TRUE(drop_part_session(db, kVault, page_of(4), BlobKind::Snapshot));
  relay.control("POST", "/control/blobs", {{"next_token", "snap-token-2"}});
  auto done = upload({page_of(4)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(uploaded(), std::set<PageId>{page_of(4)});
  EXPECT_EQ(relay_snapshot_text(4), big + "\n");
  session = part_session(db, kVault, page_of(4), BlobKind::Snapshot);
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);
}

TEST_F(OwedSnapshots, APageBornEmptyGoesUpAsTheEmptySeedBesideTheOthers) {
  // Seeded from an empty file, then typed in: no seeded blocks, a base of its own.
  sync_testing::Rig::put_mapping(3, "typed later");
  put_seeded(4, "seeded");
  auto done = upload({page_of(3), page_of(4)});
  ASSERT_TRUE(done) << done.error().message();
  auto failed = failed_pages(db, kVault);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(uploaded(), (std::set<PageId>{page_of(3), page_of(4)}));
  EXPECT_EQ(relay_snapshot_text(3), "");
  EXPECT_EQ(relay_snapshot_text(4), "seeded\n");
}

TEST_F(OwedSnapshots, TheQueueGoesUpOnceItsSealedBytesReachTheFlushMark) {
  // 1,000 + 600,000 + 600,000 sealed bytes pass the mark with the third page: those three go up as
  // two containers, and the last page in a flush of its own. One flush at the end would pack the
  // last page beside the third (two containers); a flush per page would send four.
  put_seeded(1, text_of(1'000, 1));
  put_seeded(2, text_of(599'983, 2));
  put_seeded(3, text_of(599'983, 3));
  put_seeded(4, text_of(1'000, 4));
  auto done = upload({page_of(1), page_of(2), page_of(3), page_of(4)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(requests("POST", "/blobs"), 3u);
  EXPECT_EQ(uploaded().size(), 4u);
}

TEST_F(OwedSnapshots, APoisonedUploadedSetEndsTheStepBeforeAnythingIsSent) {
  put_seeded(1, "never sent");
  state.poison_part_for_test("snapshots");
  auto done = upload({page_of(1)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), sync_state_poisoned_error().message());
  EXPECT_TRUE(relay.log().empty());
}

TEST_F(OwedSnapshots, EachStoreOutcomeIsSortedByItsOwnRule) {
  // Page 1 stored, 2 superseded (the relay holds a newer one), 3 refused: only the stored page is
  // remembered and only the refused one is set aside.
  for (std::uint8_t p = 1; p <= 3; ++p) put_seeded(p, "page " + std::to_string(p));
  relay.control("POST", "/control/blobs",
                {{"store_outcomes", {{sync_protocol::encode_hex16(page_of(2)), "superseded"},
                                     {sync_protocol::encode_hex16(page_of(3)), "refused"}}}});
  auto done = upload({page_of(1), page_of(2), page_of(3)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(uploaded(), std::set<PageId>{page_of(1)});
  auto failed = failed_pages(db, kVault);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::vector<PageId>{page_of(3)});
}

TEST_F(OwedSnapshots, ASlotProbeReadsEachAnswerAsARecordAnEmptySlotOrNoAnswerYet) {
  put_seeded(1, "held");
  ASSERT_TRUE(upload({page_of(1)}));
  const json::Value listed = relay.control("GET", "/control/blobs");
  ASSERT_EQ(listed["blobs"].size(), 1u);
  const Seal16 seal = *sync_protocol::decode_hex16(listed["blobs"][0]["seal"].get<std::string>());
  struct Case {
    const char* read_outcome;
    std::uint8_t page;
    bool own_seal;        // probed under the blob's own seal rather than none
    bool answered;        // the page is in the answer at all
    bool holds_record;
  };
  const Case cases[] = {
      {"inline", 1, true, true, true},      {"ranged", 1, true, true, true},
      {"cut_short", 1, true, false, false}, {"inline", 1, false, true, true},
      {"inline", 2, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read_outcome) + " page " + std::to_string(c.page) + (c.own_seal ? " own seal" : ""));
    relay.control("POST", "/control/blobs", {{"read_outcome", c.read_outcome}});
    const SlotProbeRef ref{page_of(c.page), c.own_seal ? seal : Seal16{}};
    auto slots = probe_snapshot_slots(device.context, vault_id, BlobKind::Snapshot, std::span(&ref, 1));
    ASSERT_TRUE(slots) << slots.error().message();
    const auto found = slots->find(page_of(c.page));
    ASSERT_EQ(found != slots->end(), c.answered);
    if (!c.answered) continue;
    ASSERT_EQ(found->second.has_value(), c.holds_record);
    if (c.holds_record) {
      EXPECT_EQ(found->second->blob, seal);
    }
  }
}

TEST_F(OwedSnapshots, AProbeAnswerNamingAnotherPageOrKindEndsTheProbe) {
  const std::string zero = sync_protocol::encode_hex16(Seal16{});
  const std::string asked = sync_protocol::encode_hex16(page_of(1));
  const std::string other = sync_protocol::encode_hex16(page_of(9));
  const struct {
    json::Value script;
    std::string expected;
  } cases[] = {
      {{{"page", other}}, "relay answered " + other + "/" + zero + " where " + asked + "/" + zero + " was probed"},
      {{{"other_kind", true}}, "relay answered compaction where a snapshot slot was probed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    relay.control("POST", "/control/blobs", {{"read_misname", c.script}});
    const SlotProbeRef ref{page_of(1), {}};
    auto slots = probe_snapshot_slots(device.context, vault_id, BlobKind::Snapshot, std::span(&ref, 1));
    ASSERT_FALSE(slots);
    EXPECT_EQ(slots.error().message(), AppError::sync(c.expected).message());
  }
}

TEST_F(OwedSnapshots, AProbeOfMoreThan512PagesGoesInRequestsOf512) {
  std::vector<SlotProbeRef> refs;
  for (std::size_t i = 0; i < 513; ++i) {
    SlotProbeRef ref;
    ref.page[0] = static_cast<std::uint8_t>(i & 0xff);
    ref.page[1] = static_cast<std::uint8_t>(i >> 8);
    refs.push_back(ref);
  }
  auto slots = probe_snapshot_slots(device.context, vault_id, BlobKind::Snapshot, refs);
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ(slots->size(), 513u);
  std::vector<std::size_t> asked;
  for (const auto& e : relay.log()) asked.push_back((*json::parse(e.body))["refs"].size());
  EXPECT_EQ(asked, (std::vector<std::size_t>{512, 1}));
}

TEST(OwedSnapshotParts, CommitLegsCarryOnlyThePageAndItsToken) {
  const auto legs = compaction_commit_legs({{page_of(1), "t1"}, {page_of(2), "t2"}});
  ASSERT_EQ(legs.size(), 2u);
  for (std::size_t i = 0; i < legs.size(); ++i) {
    PageLeg expected{.page = page_of(static_cast<std::uint8_t>(i + 1)),
                     .commit = batch::PartCommit{"t" + std::to_string(i + 1)}};
    EXPECT_EQ(legs[i].page, expected.page);
    ASSERT_TRUE(legs[i].commit);
    EXPECT_EQ(legs[i].commit->token, expected.commit->token);
    EXPECT_EQ(page_leg_cost(legs[i]), LegCost{});
    EXPECT_FALSE(legs[i].report || legs[i].have || legs[i].snapshot || legs[i].compaction || legs[i].want_snapshot);
  }
}

}  // namespace
}  // namespace tovel::sync
