// The compaction leg against the loopback relay with a real sync store: when a resident page is
// due, what goes up and what this device then keeps, owed republishes, sessions resumed across a
// restart, parked republishes, and adopting the record the relay serves.
#include <gtest/gtest.h>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/op_payload.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/db/republish.hpp"
#include "features/sync/drive/batch_round/compaction/adopt.hpp"
#include "features/sync/drive/batch_round/compaction/compaction.hpp"
#include "features/sync/drive/batch_round/compaction/parked.hpp"
#include "features/sync/drive/batch_round/snapshots/commit_legs.hpp"
#include "features/sync/drive/batch_round/snapshots/slot_probe.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/registry/registry_rig.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "../batch_round/relay_device.hpp"

namespace tovel::sync {
namespace {

using sync_testing::kOwnActor;
using sync_testing::kPeer;
using sync_testing::kVault;
using sync_testing::page_of;
using test_relay::TestRelay;

std::array<std::uint8_t, 32> capability() {
  std::array<std::uint8_t, 32> out;
  out.fill(0x5c);
  return out;
}

VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> entries) {
  return VersionVector::from_map(VersionVector::Map(entries));
}

// A page state whose forest holds `actor`'s frames base + 1 .. end.
PageState forest_page(std::uint64_t actor, std::uint64_t base, std::uint64_t end, VersionVector advisory) {
  auto engine = sync_engine::Engine::create(sync_engine::ActorId{kOwnActor});
  PageState page(std::move(*engine));
  if (base > 0) page.forest.set_base(actor, base);
  const Bytes frame = {1, 2, 3};
  for (std::uint64_t seq = base + 1; seq <= end; ++seq) page.forest.append(actor, seq, frame);
  page.advisory = std::move(advisory);
  return page;
}

TEST(CompactionDue, AnActorsFloorMustMoveAWholeWindowPastItsBase) {
  struct Case {
    const char* name;
    std::uint64_t base, end;
    VersionVector advisory;
    std::optional<VersionVector> cut;
  };
  const Case cases[] = {
      {"advisory past a window above the base", 64, 200, vv({{kPeer, 130}}), vv({{kPeer, 130}})},
      {"advisory short of the next window", 64, 200, vv({{kPeer, 127}}), std::nullopt},
      {"empty advisory", 0, 200, VersionVector{}, std::nullopt},
      {"forest ending below the advisory gives its end", 0, 70, vv({{kPeer, 300}}), vv({{kPeer, 70}})},
      {"an actor without a tree contributes nothing", 0, 70, vv({{kPeer, 100}, {kOwnActor, 90}}), vv({{kPeer, 70}})},
      {"first window filled from base 0", 0, 64, vv({{kPeer, 64}}), vv({{kPeer, 64}})},
      {"63 frames are not a window", 0, 63, vv({{kPeer, 63}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due_compaction_cut(forest_page(kPeer, c.base, c.end, c.advisory)), c.cut);
  }
  EXPECT_EQ(compaction_floor(vv({{1, 63}, {2, 64}, {3, 130}})), vv({{2, 64}, {3, 128}}));
}

class CompactionLeg : public ::testing::Test, public sync_testing::Rig {
 protected:
  TestRelay relay{data.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  sync_testing::RelayDevice device{relay, account, kOwnActor, clock, capability()};
  RegistryState registry = restore();
  LateEffects effects;
  ResidentPages pages;
  std::map<PageId, std::string> texts;
  // Block ids and nonces are drawn from the system's source: a counting one repeats them.
  sync_protocol::RandomBytes& os_random = sync_protocol::os_random_bytes();

  CompactionScope scope(SyncDb& store, KeyView with) {
    return {device.context, store, kVault, vault_id, kOwnActor, with, os_random,
            page_batch_registry_push(device.context, store, kVault, vault_id, PushRegistry{registry, key(), os_random},
                                     effects),
            0};
  }
  Result<void> leg() { return run_compaction_leg(scope(db, key()), pages); }

  // A page whose note was edited `edits` times, a line added each time, held resident with the
  // relay's advisory at its last own frame.
  std::shared_ptr<PageState> edited(std::uint8_t fill, int edits, std::string text = "# Note\n") {
    auto restored = restore_page_state(db, kVault, vault_id, page_of(fill), kOwnActor, key());
    if (!restored) throw std::runtime_error(restored.error().message());
    auto state = std::make_shared<PageState>(std::move(*restored));
    commit(*state, text);
    for (int i = 1; i <= edits; ++i) commit(*state, text += "- line " + std::to_string(i) + "\n");
    texts[state->page] = text;
    state->advisory = vv({{kOwnActor, state->next_seq - 1}});
    pages.insert_or_assign(state->page, make_resident(state));
    return state;
  }
  void commit(PageState& state, const std::string& text) {
    if (auto r = commit_local_edit(db, kVault, state, key(), text, os_random); !r) throw std::runtime_error(r.error().message());
  }
  std::string projection(SyncDb& store, const PageState& state) {
    auto mapping = store.load_page_mapping(kVault, state.page);
    if (!mapping || !*mapping) throw std::runtime_error("no mapping");
    auto projected = sync_mappings::project_page(state.engine, (*mapping)->heritage);
    if (!projected) throw std::runtime_error("projection");
    return projected->text;
  }
  std::vector<std::uint64_t> frame_seqs(SyncDb& store, const PageId& page, std::uint64_t actor = kOwnActor) {
    auto frames = store.page_frames(kVault, page);
    if (!frames) throw std::runtime_error(frames.error().message());
    std::vector<std::uint64_t> out;
    for (const auto& f : *frames)
      if (f.actor == actor) out.push_back(f.seq);
    return out;
  }
  // The relay's compaction record for the page: its reference as a slot probe shows it.
  std::optional<batch::BlobRef> relay_record(const PageId& page) {
    const SlotProbeRef refs[] = {{page, {}}};
    auto slots = probe_snapshot_slots(device.context, vault_id, BlobKind::Compaction, refs);
    if (!slots) throw std::runtime_error(slots.error().message());
    const auto found = slots->find(page);
    return found == slots->end() ? std::nullopt : found->second;
  }
  std::optional<GcState> checkpoint(SyncDb& store, const PageId& page) {
    auto gc = store.gc_state(kVault, page);
    if (!gc) throw std::runtime_error(gc.error().message());
    return *gc;
  }
  // After a leg that compacted `page` at `cut`: the relay's record and this device's checkpoint
  // both stand at it; the checkpoint is returned.
  GcState compacted_at(const PageId& page, const VersionVector& cut) {
    const auto record = relay_record(page);
    if (!record || !record->cut) throw std::runtime_error("no compaction record on the relay");
    EXPECT_EQ(*record->cut, cut);
    auto gc = checkpoint(db, page);
    if (!gc) throw std::runtime_error("no checkpoint");
    EXPECT_EQ(gc->cut, cut);
    return std::move(*gc);
  }
  std::size_t sync_posts() {
    std::size_t n = 0;
    for (const auto& entry : relay.log()) n += entry.method == "POST" ? 1 : 0;
    return n;
  }
  // A note large enough that its compaction goes up in staged parts, uploaded at its last frame
  // and left staged as by a round that ended before the commit.
  struct Staged {
    std::shared_ptr<PageState> page;
    VersionVector cut;
    StagedPartSession session;
  };
  Staged stage_large(std::uint8_t fill) {
    std::string big;
    for (int i = 0; big.size() < 1'300'000; ++i) big += "word" + std::to_string(i * 7919 % 100'003) + " ";
    big += "\n";
    const auto page = edited(fill, 3, big);
    const VersionVector cut = vv({{kOwnActor, page->next_seq - 1}});
    auto built = build_compaction(db, kVault, vault_id, page->page, kOwnActor, key(), cut);
    if (!built || !decode_compaction_blob(built->state)) throw std::runtime_error("build");
    CompactionQueue queue;
    CompactionUpload upload;
    upload.page = page->page;
    upload.nonce[0] = fill;
    upload.sealed = sync_protocol::seal_compaction(key(), upload.nonce, vault_id, page->page, built->cut, built->state);
    upload.cut = built->cut;
    upload.floor = built->floor;
    upload.state = built->state;
    queue.uploads.push_back(std::move(upload));
    queue.staged.emplace(page->page, *built);
    if (!upload_compaction_queue(scope(db, key()), pages, queue)) throw std::runtime_error("upload");
    if (queue.commits.size() != 1 || queue.staged.contains(page->page)) throw std::runtime_error("not staged");
    auto session = part_session(db, kVault, page->page, BlobKind::Compaction);
    if (!session || !*session) throw std::runtime_error("no session");
    return {page, cut, std::move(**session)};
  }
  // `op` sealed as the page's next own frame, stored and taken into its forest.
  void plant_op(PageState& page, const sync_engine::Op& op) {
    const std::uint64_t seq = page.next_seq++;
    auto nonce = sync_protocol::fresh_nonce(os_random);
    if (!nonce) throw std::runtime_error("nonce");
    const Bytes payload = sync_protocol::encode_op_payload(op);
    Envelope envelope{vault_id, page.page, kOwnActor, seq, sync_protocol::FrameKind::Op, *nonce,
                      sync_protocol::seal_frame_payload(key(), *nonce, sync_protocol::FrameAadKind::Op, vault_id,
                                                        page.page, kOwnActor, seq, payload)};
    const Bytes bytes = envelope.encode();
    auto stored =
        db.write(kVault, [&](sqlite::Connection& conn) { return insert_frame(conn, page.page, kOwnActor, seq, bytes); });
    if (!stored) throw std::runtime_error(stored.error().message());
    page.forest.append(kOwnActor, seq, bytes);
  }
  // An op frame that decodes but does not open under the vault key.
  void plant_unopenable(const PageId& page, std::uint64_t actor, std::uint64_t seq) {
    Envelope envelope{vault_id, page, actor, seq, sync_protocol::FrameKind::Op, {}, Bytes(40, 0x11)};
    const Bytes bytes = envelope.encode();
    auto stored = db.write(kVault, [&](sqlite::Connection& conn) { return insert_frame(conn, page, actor, seq, bytes); });
    if (!stored) throw std::runtime_error(stored.error().message());
  }
};

TEST_F(CompactionLeg, ADueResidentPageIsCompactedTurnedOverAndNotCompactedAgain) {
  const auto page = edited(1, 150);
  const std::uint64_t last = page->next_seq - 1;
  ASSERT_GE(last, 128u) << "the edits make enough frames for two windows";
  const std::string before = projection(db, *page);

  ASSERT_TRUE(leg());

  const auto gc = compacted_at(page->page, vv({{kOwnActor, last}}));
  const std::uint64_t floor = last - last % 64;
  EXPECT_EQ(gc.floor, vv({{kOwnActor, floor}}));
  const auto seqs = frame_seqs(db, page->page);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), floor + 1) << "frames at or below the floor are reclaimed";
  EXPECT_EQ(page->forest.base_of(kOwnActor), floor);
  EXPECT_EQ(page->forest.end_of(kOwnActor), last);
  EXPECT_FALSE(page->stale);
  EXPECT_EQ(projection(db, *page), before);

  // Restored from the checkpoint and the frames left, the page has every edit.
  auto restored = restore_page_state(db, kVault, vault_id, page->page, kOwnActor, key());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(projection(db, *restored), texts[page->page]);
  EXPECT_EQ(restored->next_seq, last + 1);

  // Not due again: the floor cannot move another window.
  const auto posts = sync_posts();
  ASSERT_TRUE(leg());
  EXPECT_EQ(sync_posts(), posts);

  // Grown another window, it is compacted again over its checkpoint, and that state decodes.
  std::string text = texts[page->page];
  while (page->next_seq - 1 < floor + 2 * 64) commit(*page, text += "- more\n");
  page->advisory = vv({{kOwnActor, page->next_seq - 1}});
  ASSERT_TRUE(leg());
  const auto again = checkpoint(db, page->page);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cut, vv({{kOwnActor, page->next_seq - 1}}));
  EXPECT_TRUE(decode_gc_checkpoint(again->state));
  auto later = restore_page_state(db, kVault, vault_id, page->page, kOwnActor, key());
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(projection(db, *later), text);
}

TEST_F(CompactionLeg, SeededNotesOfSeveralBlocksAndRewrittenLinesCompactAndRestore) {
  // Each block's seed numbers its characters from 0, and a rewritten line replaces the characters
  // of a block that already has a seed: the sealed state must load back and give the text again.
  struct Case {
    const char* name;
    std::string first;
    std::vector<std::pair<std::string, std::string>> rewrites;
  };
  const Case cases[] = {
      {"a first sync of several blocks", "# Plan\n\nfirst paragraph\n\n- seeded item\n", {}},
      {"a line of one block rewritten", "# Note\n", {{"- line 7\n", "- the seventh line, rewritten\n"}}},
      {"seeded lines rewritten",
       "# Plan\n\nfirst paragraph\n\n- seeded item\n",
       {{"first paragraph", "a paragraph written again"}, {"- seeded item", "- item renamed"}, {"# Plan", "# Goals"}}},
  };
  std::uint8_t fill = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = edited(fill++, 80, c.first);
    std::string text = texts[page->page];
    for (const auto& [from, to] : c.rewrites) {
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
      commit(*page, text);
    }
    // Frames left between the floor and the cut, so the restore below applies them again over a
    // checkpoint that already holds them.
    if ((page->next_seq - 1) % 64 == 0) commit(*page, text += "- one more\n");
    texts[page->page] = text;
    const std::uint64_t last = page->next_seq - 1;
    page->advisory = vv({{kOwnActor, last}});
    ASSERT_TRUE(due_compaction_cut(*page));

    testing::LogCapture logs;
    ASSERT_TRUE(leg());
    EXPECT_TRUE(logs.matching("a due page's state at the cut does not load back; the page is not compacted").empty());
    const auto gc = compacted_at(page->page, vv({{kOwnActor, last}}));

    // The sealed state covers every frame: alone it projects the text.
    auto sealed = decode_gc_checkpoint(gc.state);
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto loaded = sync_engine::Engine::load_snapshot(*sealed);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto mapping = db.load_page_mapping(kVault, page->page);
    ASSERT_TRUE(mapping && *mapping);
    auto projected = sync_mappings::project_page(*loaded, (*mapping)->heritage);
    ASSERT_TRUE(projected);
    EXPECT_EQ(projected->text, text);

    ASSERT_EQ(frame_seqs(db, page->page).front(), last - last % 64 + 1);
    auto restored = restore_page_state(db, kVault, vault_id, page->page, kOwnActor, key());
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(projection(db, *restored), text);
    EXPECT_EQ(restored->next_seq, last + 1);
    EXPECT_EQ(restored->engine.snapshot(), *sealed) << "frames the checkpoint holds change nothing";
  }
}

TEST_F(CompactionLeg, AStateThatWouldNotLoadBackIsNeverSealed) {
  // A stored frame whose element counter is past the ceiling integrates, but the state at the cut
  // would then be refused on every later restore: the page stays uncompacted instead.
  const auto page = edited(8, 80);
  const sync_engine::BlockId block = page->engine.texts().begin()->first;
  const sync_engine::Op past_ceiling{
      {{page->engine.snapshot().clock.physical + 1, 0}, sync_engine::ActorId{kOwnActor}},
      sync_engine::TextInsert{block, {sync_engine::ActorId{kOwnActor}, std::uint64_t{1} << 61}, std::nullopt,
                              sync_engine::Side::Right, U'x'}};
  plant_op(*page, past_ceiling);
  page->advisory = vv({{kOwnActor, page->next_seq - 1}});
  ASSERT_TRUE(due_compaction_cut(*page));
  testing::LogCapture logs;
  ASSERT_TRUE(leg());
  EXPECT_EQ(logs.matching("a due page's state at the cut does not load back; the page is not compacted").size(), 1u);
  EXPECT_FALSE(checkpoint(db, page->page));
  EXPECT_FALSE(relay_record(page->page));
  EXPECT_EQ(frame_seqs(db, page->page).front(), 1u);
}

TEST_F(CompactionLeg, OwedRepublishes) {
  struct Case {
    const char* name;
    bool checkpoint;
    bool session_without_cut;
  };
  const Case cases[] = {{"no checkpoint: the row goes, nothing goes up", false, false},
                        {"resident owed page: its checkpoint goes up, no new compaction", true, false},
                        {"a staged session not covering the checkpoint is dropped", true, true}};
  std::uint8_t fill = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = edited(fill++, 130);
    VersionVector stored_cut = vv({{kOwnActor, 70}});
    if (c.checkpoint) {
      auto built = build_compaction(db, kVault, vault_id, page->page, kOwnActor, key(), stored_cut);
      ASSERT_TRUE(built) << built.error().message();
      ASSERT_TRUE(advance_gc_checkpoint(db, kVault, page->page, built->cut, built->floor, built->state));
    }
    if (c.session_without_cut) {
      ASSERT_TRUE(put_part_session(db, kVault, page->page, BlobKind::Compaction, "old-token", {}, {}, Bytes(32, 7),
                                   std::nullopt, std::nullopt, std::nullopt));
    }
    ASSERT_TRUE(queue_republish(db, kVault, page->page));
    testing::LogCapture logs;

    ASSERT_TRUE(leg());

    EXPECT_EQ(is_republish_pending(db, kVault, page->page), Result<bool>(false));
    auto session = part_session(db, kVault, page->page, BlobKind::Compaction);
    ASSERT_TRUE(session);
    EXPECT_FALSE(*session);
    EXPECT_EQ(logs.matching("an armed page's staged compaction cut does not cover its stored checkpoint").size(),
              c.session_without_cut ? 1u : 0u);
    const auto record = relay_record(page->page);
    if (!c.checkpoint) {
      EXPECT_FALSE(record);
      EXPECT_FALSE(checkpoint(db, page->page));
    } else {
      ASSERT_TRUE(record && record->cut);
      EXPECT_EQ(*record->cut, stored_cut) << "the stored checkpoint, not a new compaction";
      EXPECT_EQ(checkpoint(db, page->page)->cut, stored_cut);
    }
    pages.clear();
  }
}

TEST_F(CompactionLeg, ASessionLeftBetweenUploadAndCommitResumesWithTheSameTokenAndBytes) {
  const auto [page, cut, staged] = stage_large(3);
  EXPECT_FALSE(relay_record(page->page));

  // A restart: the store reopened, nothing resident.
  SyncDb reopened(data.path(), std::make_shared<ExhaustionState>(), false, clock);
  ResidentPages none;
  relay.control("DELETE", "/control/log");
  ASSERT_TRUE(run_compaction_leg(scope(reopened, key()), none));

  bool committed_token = false;
  for (const auto& entry : relay.log()) {
    if (entry.target.starts_with("/sync") && entry.body.find(staged.token) != std::string::npos) committed_token = true;
  }
  EXPECT_TRUE(committed_token) << "the commit names the staged token";
  const auto record = relay_record(page->page);
  ASSERT_TRUE(record && record->cut);
  EXPECT_EQ(*record->cut, cut);
  EXPECT_EQ(record->total_length, staged.ciphertext.size()) << "the very bytes staged before the restart";
  auto after = part_session(reopened, kVault, page->page, BlobKind::Compaction);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  const auto gc = checkpoint(reopened, page->page);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->cut, cut) << "a page no longer resident is turned over in the store";
  EXPECT_EQ(frame_seqs(reopened, page->page).front(), gc->floor.get(kOwnActor).value_or(0) + 1);
}

TEST_F(CompactionLeg, ACommitTheRelayHadAlreadyTakenIsTurnedOverAsReplayed) {
  const auto [page, cut, staged] = stage_large(32);
  // The relay took the commit, but its answer never came back.
  auto sent = scope(db, key()).push(compaction_commit_legs({{page->page, staged.token}}), 0);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(relay_record(page->page));
  ASSERT_FALSE(checkpoint(db, page->page));

  ASSERT_TRUE(leg());

  auto session = part_session(db, kVault, page->page, BlobKind::Compaction);
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);
  const auto gc = checkpoint(db, page->page);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->cut, cut);
  EXPECT_EQ(page->forest.base_of(kOwnActor), gc->floor.get(kOwnActor).value_or(0));
}

TEST_F(CompactionLeg, ACommitBelowTheCheckpointIsNotTurnedOver) {
  const auto [page, cut, staged] = stage_large(31);
  // Meanwhile this device's checkpoint moved past the staged cut.
  auto built = build_compaction(db, kVault, vault_id, page->page, kOwnActor, key(), cut);
  ASSERT_TRUE(built);
  const VersionVector higher = vv({{kOwnActor, cut.get(kOwnActor).value_or(0) + 1}});
  ASSERT_TRUE(advance_gc_checkpoint(db, kVault, page->page, higher, {}, built->state));
  const auto frames_before = frame_seqs(db, page->page);
  testing::LogCapture logs;

  ASSERT_TRUE(leg());

  EXPECT_EQ(logs.matching("a staged compaction committed at a cut that does not cover this device's checkpoint; the "
                          "local turnover is refused")
                .size(),
            1u);
  EXPECT_TRUE(relay_record(page->page)) << "the relay committed it";
  EXPECT_EQ(checkpoint(db, page->page)->cut, higher);
  EXPECT_EQ(frame_seqs(db, page->page), frames_before);
  auto failed = failed_pages(db, kVault);
  ASSERT_TRUE(failed);
  EXPECT_NE(std::find(failed->begin(), failed->end(), page->page), failed->end());
}

TEST_F(CompactionLeg, ParkedRepublishes) {
  // No parked row: nothing is asked.
  ASSERT_TRUE(probe_parked_republishes(scope(db, key()), pages));
  EXPECT_EQ(sync_posts(), 0u);

  // A parked page whose slot is empty is un-parked and republished in the same leg.
  const auto page = edited(4, 80);
  const VersionVector stored_cut = vv({{kOwnActor, 66}});
  auto built = build_compaction(db, kVault, vault_id, page->page, kOwnActor, key(), stored_cut);
  ASSERT_TRUE(built);
  ASSERT_TRUE(advance_gc_checkpoint(db, kVault, page->page, built->cut, built->floor, built->state));
  ASSERT_TRUE(queue_republish(db, kVault, page->page));
  ASSERT_TRUE(park_republish_against_checkpoint(db, kVault, page->page));
  pages.clear();
  ASSERT_TRUE(leg());
  EXPECT_EQ(is_republish_pending(db, kVault, page->page), Result<bool>(false));
  auto record = relay_record(page->page);
  ASSERT_TRUE(record && record->cut);
  EXPECT_EQ(*record->cut, stored_cut);

  // Parked against the cut the relay holds: it stays parked, and nothing is written or logged.
  ASSERT_TRUE(queue_republish(db, kVault, page->page));
  ASSERT_TRUE(park_republish(db, kVault, page->page, stored_cut));
  testing::LogCapture logs;
  const auto gc = checkpoint(db, page->page);
  ASSERT_TRUE(leg());
  EXPECT_EQ(is_republish_pending(db, kVault, page->page), Result<bool>(true));
  EXPECT_EQ(scalar("SELECT parked FROM sync_republish"), "1");
  EXPECT_EQ(checkpoint(db, page->page), gc);
  EXPECT_TRUE(logs.matching("parked").empty());
}

TEST_F(CompactionLeg, FoldingTheRelaysNewerRecordIntoAParkedPage) {
  struct Case {
    const char* name;
    bool same_history;  // the relay's record grew from this page's own history
  };
  std::uint8_t fill = 20;
  for (const Case c : {Case{"a record of the same history is folded in", true},
                       Case{"a record of another history is refused and re-parked", false}}) {
    SCOPED_TRACE(c.name);
    const auto page = edited(fill++, 70);
    const auto other = edited(fill++, 90, "# Other\n");
    const VersionVector stored_cut = vv({{kOwnActor, 66}});
    const VersionVector relay_cut = vv({{kOwnActor, 130}});
    auto built = build_compaction(db, kVault, vault_id, page->page, kOwnActor, key(), stored_cut);
    ASSERT_TRUE(built);
    ASSERT_TRUE(advance_gc_checkpoint(db, kVault, page->page, built->cut, built->floor, built->state));
    ASSERT_GE(page->next_seq - 1, 130u);
    // The relay's record: this page's own state further on, or another page's sealed as this one's.
    auto served = build_compaction(db, kVault, vault_id, c.same_history ? page->page : other->page, kOwnActor, key(),
                                   relay_cut);
    ASSERT_TRUE(served);
    PageBlob blob;
    blob.page = page->page;
    blob.nonce[0] = fill;
    blob.sealed = sync_protocol::seal_compaction(key(), blob.nonce, vault_id, page->page, relay_cut, served->state);
    blob.cut = relay_cut;
    std::vector<PageBlob> blobs;
    blobs.push_back(std::move(blob));
    const auto report = upload_page_blobs(device.context, db, kVault, vault_id, BlobKind::Compaction, std::move(blobs));
    ASSERT_FALSE(report.error);
    ASSERT_TRUE(queue_republish(db, kVault, page->page));
    ASSERT_TRUE(park_republish(db, kVault, page->page, stored_cut));
    const auto frames_before = frame_seqs(db, page->page);
    const auto gc_before = checkpoint(db, page->page);
    const auto frontier_before = db.frontier(kVault, page->page);
    testing::LogCapture logs;

    ASSERT_TRUE(probe_parked_republishes(scope(db, key()), pages));

    const auto parked = scalar("SELECT parked FROM sync_republish WHERE page = x'" +
                               sync_protocol::encode_hex16(page->page) + "'");
    if (c.same_history) {
      EXPECT_EQ(parked, "0") << "un-parked, to be republished later in the leg";
      EXPECT_FALSE(pages.contains(page->page)) << "the folded page leaves memory";
      const auto gc = checkpoint(db, page->page);
      ASSERT_TRUE(gc);
      EXPECT_EQ(gc->cut, relay_cut);
      EXPECT_EQ(gc->floor, vv({{kOwnActor, 128}}));
      EXPECT_EQ(frame_seqs(db, page->page).front(), 129u);
      auto restored = restore_page_state(db, kVault, vault_id, page->page, kOwnActor, key());
      ASSERT_TRUE(restored) << restored.error().message();
      EXPECT_EQ(projection(db, *restored), texts[page->page]);
    } else {
      EXPECT_EQ(parked, "1");
      const auto error = logs.matching("a parked republish could not fold in the relay's record");
      ASSERT_EQ(error.size(), 1u);
      EXPECT_NE(error[0].find("the relay's compaction record and this device's checkpoint are not two views of one "
                              "op history ("),
                std::string::npos);
      auto refused = db.read(kVault, [&](sqlite::Connection& conn) -> Result<Bytes> {
        auto stmt = conn.prepare("SELECT refused_against FROM sync_republish");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto row = stmt->step();
        if (!row || !*row) return std::unexpected(AppError::sync("no row"));
        return stmt->column_bytes(0);
      });
      ASSERT_TRUE(refused);
      EXPECT_EQ(sync_protocol::decode_version_vector(*refused), relay_cut) << "re-parked against the relay's cut";
      EXPECT_EQ(checkpoint(db, page->page), gc_before);
      EXPECT_EQ(frame_seqs(db, page->page), frames_before);
      EXPECT_EQ(db.frontier(kVault, page->page), frontier_before);
      EXPECT_TRUE(pages.contains(page->page));
    }
    ASSERT_TRUE(finish_compaction_republish(db, kVault, page->page, true));
  }
}

TEST_F(CompactionLeg, AnUploadErrorIsTheLegsAndLaterUploadsSendNothing) {
  const auto page = edited(30, 70);
  auto built = build_compaction(db, kVault, vault_id, page->page, kOwnActor, key(), vv({{kOwnActor, 66}}));
  ASSERT_TRUE(built);
  ASSERT_TRUE(advance_gc_checkpoint(db, kVault, page->page, built->cut, built->floor, built->state));
  ASSERT_TRUE(queue_republish(db, kVault, page->page));
  const std::string blobs = "/vaults/" + sync_protocol::encode_hex16(vault_id) + "/blobs";
  for (int i = 0; i < 8; ++i) relay.add_fault({{"method", "POST"}, {"path", blobs}, {"kind", "drop"}});

  EXPECT_FALSE(leg());
  relay.control("DELETE", "/control/faults");
  EXPECT_EQ(is_republish_pending(db, kVault, page->page), Result<bool>(true)) << "still owed";
  EXPECT_FALSE(relay_record(page->page));

  // Once an upload error is kept, a queue is emptied unsent.
  CompactionQueue queue;
  queue.error = AppError::sync("kept");
  CompactionUpload upload;
  upload.page = page->page;
  upload.sealed = Bytes(64, 1);
  queue.uploads.push_back(upload);
  queue.queued_bytes = 64;
  relay.control("DELETE", "/control/log");
  ASSERT_TRUE(upload_compaction_queue(scope(db, key()), pages, queue));
  EXPECT_TRUE(queue.uploads.empty());
  EXPECT_EQ(queue.queued_bytes, 0u);
  EXPECT_EQ(sync_posts(), 0u);
}

class Adoption : public CompactionLeg {
 protected:
  std::shared_ptr<PageState> page;
  std::uint64_t cut_seq = 0;
  CompactionRef ref;

  // A page compacted on the relay at its last frame, then edited three times more.
  void SetUp() override {
    page = edited(5, 140);
    cut_seq = page->next_seq - 1;
    ASSERT_TRUE(leg());
    const auto record = relay_record(page->page);
    ASSERT_TRUE(record);
    ref = intake_ref(*record);
    std::string text = texts[page->page];
    for (int i = 0; i < 3; ++i) commit(*page, text += "- after " + std::to_string(i) + "\n");
    texts[page->page] = text;
  }
  static CompactionRef intake_ref(const batch::BlobRef& record) {
    CompactionRef out;
    out.cut = record.cut;
    std::copy(record.blob.begin(), record.blob.end(), out.seal.begin());
    out.total_len = record.total_length;
    out.nonce = record.nonce;
    out.kind = static_cast<std::uint8_t>(BlobKind::Compaction);
    return out;
  }
  Result<std::pair<VersionVector, Seal>> adopt(PageState& state, KeyView with) {
    return adopt_compaction(device.context, db, state, with, kVault, ref);
  }
  std::shared_ptr<PageState> fresh() {
    auto restored = restore_page_state(db, kVault, vault_id, page->page, kOwnActor, key());
    if (!restored) throw std::runtime_error(restored.error().message());
    return std::make_shared<PageState>(std::move(*restored));
  }
};

TEST_F(Adoption, OwnFramesAreAppliedAgainAndAnotherActorsFrameBeyondTheFrontiersStaysStored) {
  plant_unopenable(page->page, kPeer, 5);  // applying it would fail the adoption
  auto state = fresh();
  state->next_seq = 1;
  auto adopted = adopt(*state, key());
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->first, vv({{kOwnActor, cut_seq}}));
  EXPECT_EQ(state->next_seq, cut_seq + 1) << "past the cut";
  EXPECT_EQ(projection(db, *state), texts[page->page]);
  EXPECT_EQ(state->forest.base_of(kOwnActor), cut_seq - cut_seq % 64);
  EXPECT_EQ(state->forest.end_of(kOwnActor), page->next_seq - 1);
  EXPECT_EQ(frame_seqs(db, page->page, kPeer), std::vector<std::uint64_t>{5});
  EXPECT_FALSE(state->stale);
}

TEST_F(Adoption, RefusalsChangeNothing) {
  std::array<std::uint8_t, 32> wrong{};
  wrong.fill(0x77);
  struct Case {
    const char* name;
    bool higher_checkpoint;
    bool wrong_key;
    std::string message;
  };
  const Case cases[] = {
      {"sealed under another key", false, true, "sync error: relay served an unreadable compaction"},
      {"a cut below the stored checkpoint", true, false,
       "sync error: page " + page_id_debug(page->page) +
           " was auto-attached a compaction whose cut does not cover this device's checkpoint: adopting it would "
           "replace the engine with a state below coordinates this device has already reclaimed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.higher_checkpoint) {
      const auto gc = checkpoint(db, page->page);
      ASSERT_TRUE(gc);
      ASSERT_TRUE(advance_gc_checkpoint(db, kVault, page->page, vv({{kOwnActor, cut_seq + 2}}), gc->floor, gc->state));
    }
    const auto gc_before = checkpoint(db, page->page);
    const auto frames_before = frame_seqs(db, page->page);
    auto state = fresh();
    const auto snapshot = state->engine.snapshot();
    auto adopted = adopt(*state, c.wrong_key ? KeyView(wrong) : key());
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), c.message);
    EXPECT_EQ(state->engine.snapshot(), snapshot);
    EXPECT_FALSE(state->stale);
    EXPECT_EQ(checkpoint(db, page->page), gc_before);
    EXPECT_EQ(frame_seqs(db, page->page), frames_before);
  }
}

TEST_F(Adoption, AFrameThatFailsToOpenLeavesThePageStaleAndTheStoreUntouched) {
  auto state = fresh();
  plant_unopenable(page->page, kOwnActor, page->next_seq);
  const auto gc_before = checkpoint(db, page->page);
  const auto frames_before = frame_seqs(db, page->page);
  auto adopted = adopt(*state, key());
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), "sync error: stored frame unreadable at adoption: AEAD open rejected");
  EXPECT_TRUE(state->stale) << "every later use restores the page from the store";
  EXPECT_FALSE(refuse_stale(*state));
  EXPECT_EQ(checkpoint(db, page->page), gc_before);
  EXPECT_EQ(frame_seqs(db, page->page), frames_before);
}

}  // namespace
}  // namespace tovel::sync
