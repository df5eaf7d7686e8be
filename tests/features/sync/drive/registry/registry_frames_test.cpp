/*
 * Checks both directions between the frame journal and the RegistryState. Restore reads stored
 * frames and rebuilds the register map, the forest and the next own seq, while
 * apply_registry_frames takes a batch of envelopes, validates and opens them, brings each stream
 * into sequence and commits frames, decisions and frontier together. The state outlives a batch,
 * because frames that arrive ahead of a gap wait in it. The last tests make writes fail inside a
 * batch to show what is kept and what is rolled back.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "features/sync/db/fault_vfs.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "registry_rig.hpp"

namespace tovel::sync_testing {
namespace {


class RegistryFrames : public ::testing::Test, public Rig {
 protected:
  // Writes a frame and its register straight to the store, bypassing the batch logic. Restore
  // counts a peer's rows only up to the stored frontier, so tests that store peer frames also call
  // store_frontier. A failed ASSERT leaves only this helper, not the test.
  void store(std::uint64_t actor, std::uint64_t seq, const PageRegister& reg) {
    const auto bytes = frame(actor, seq, reg).encode();
    ASSERT_TRUE(sync::store_registry_frames(db, kVault, actor, seq, bytes, reg));
  }
  void store_frontier(const sync::VersionVector& frontier) {
    ASSERT_TRUE(db.store_frontier(kVault, sync_protocol::kRegistryPageId, frontier));
  }
  // An empty optional means that no frontier was ever written, which differs from a stored
  // frontier without entries. Several tests depend on that difference.
  std::optional<sync::VersionVector> stored_frontier() {
    auto frontier = db.frontier(kVault, sync_protocol::kRegistryPageId);
    if (!frontier) throw std::runtime_error(frontier.error().message());
    return *frontier;
  }
  // Hands the Result back instead of unwrapping it, because many of the tests expect the batch to
  // fail.
  Result<LateEffects> apply(RegistryState& state, const std::vector<Envelope>& batch) {
    return sync::apply_registry_frames(state, db, kVault, key(), batch, random);
  }
  // One page of the peer's stream walking a.md, b.md, c.md.
  std::vector<Envelope> walk() {
    // The clocks rise with the seq, so in order each frame beats the one before and gives two
    // moves, a.md to b.md and b.md to c.md. Applied newest first, the older frames would lose and
    // no move would result.
    return {frame(kPeer, 1, reg_of("a.md", 5, {100, 0}, kPeer)), frame(kPeer, 2, reg_of("b.md", 5, {200, 0}, kPeer)),
            frame(kPeer, 3, reg_of("c.md", 5, {300, 0}, kPeer))};
  }
};

sync::VersionVector vv_of(std::uint64_t actor, std::uint64_t seq) {
  return sync::VersionVector::from_map({{actor, seq}});
}

TEST_F(RegistryFrames, RestoreRebuildsMapForestAndNextSeqAndSkipsPeerRowsPastTheFrontier) {
  store(kOwnActor, 1, reg_of("a.md", 1, {100, 0}, kOwnActor));
  store(kOwnActor, 2, reg_of("b.md", 1, {200, 0}, kOwnActor));
  const std::uint64_t bound = sync_protocol::kClockBound;
  // A clock at the bound is out of range. Its frame still counts for the forest and the next seq,
  // but its register goes to out_of_range and not into the map.
  store(kOwnActor, 3, reg_of("far.md", 3, {100, bound}, kOwnActor));
  store(kPeer, 1, reg_of("c.md", 2, {150, 0}, kPeer));
  store(kPeer, 2, reg_of("d.md", 2, {160, 0}, kPeer));
  store(kPeer, 3, reg_of("e.md", 2, {170, 0}, kPeer));
  // The frontier stops at 2, so the peer's third stored frame is ignored and page 2 stays at d.md.
  store_frontier(vv_of(kPeer, 2));

  const RegistryState state = restore();
  // The highest own seq stored is 3, so the next one is 4. The peer's seqs play no part in it.
  EXPECT_EQ(state.next_seq, 4u);
  EXPECT_EQ(state.forest.end_of(kOwnActor), 3u);
  EXPECT_EQ(state.forest.end_of(kPeer), 2u);
  EXPECT_EQ(state.frontier, vv_of(kPeer, 2));
  ASSERT_NE(state.registers.find(page_of(1)), nullptr);
  EXPECT_EQ(state.registers.find(page_of(1))->path, "b.md");
  ASSERT_NE(state.registers.find(page_of(2)), nullptr);
  EXPECT_EQ(state.registers.find(page_of(2))->path, "d.md");
  EXPECT_EQ(state.registers.find(page_of(3)), nullptr);
  EXPECT_EQ(state.out_of_range.count(page_of(3)), 1u);
  EXPECT_TRUE(state.stash.empty());
  EXPECT_TRUE(state.pending_bytes.empty());
}

TEST_F(RegistryFrames, RestoreKeepsEveryPageAndItsWinnerWhateverOrderTheFramesAreRead) {
  // Pages sharing their first eight bytes and pages apart in one byte of them only, read in an
  // order unlike the page order; three pages are written by both actors.
  const auto page = [](std::size_t at, std::uint8_t value, std::uint8_t last) {
    PageId id{};
    // Every byte starts as 0x42, so page(0, 0x42, n) leaves the first eight bytes equal and
    // differs in the last one only, while page(7, 0x01, 1) differs within the first eight in byte
    // 7 alone.
    id.fill(0x42);
    id[at] = value;
    id[15] = last;
    return id;
  };
  struct Row {
    std::uint64_t actor;
    PageId page;
    std::uint64_t physical;
    std::string path;
  };
  const Row rows[] = {
      {kOwnActor, page(0, 0x42, 3), 100, "own-3.md"},   {kOwnActor, page(7, 0x01, 1), 110, "own-b7.md"},
      {kOwnActor, page(0, 0x42, 1), 120, "own-1.md"},   {kOwnActor, page(0, 0x01, 0x42), 130, "own-b0.md"},
      {kOwnActor, page(0, 0x42, 2), 100, "own-2.md"},   {kPeer, page(0, 0x42, 3), 90, "peer-3.md"},
      {kPeer, page(0, 0x42, 1), 125, "peer-1.md"},      {kPeer, page(0, 0x42, 2), 100, "peer-2.md"},
      {kPeer, page(0, 0xff, 0), 100, "peer-top.md"},
  };
  std::map<std::uint64_t, std::uint64_t> seqs;
  for (const Row& row : rows) {
    PageRegister reg = reg_of(row.path, 0, {row.physical, 0}, row.actor);
    // The helper builds an id from one small number, so its page is replaced by the full id before
    // the register is stored.
    reg.page = row.page;
    // Each actor has its own sequence starting at 1, whatever order the rows are mixed in.
    store(row.actor, ++seqs[row.actor], reg);
  }
  // The peer wrote four rows and the frontier covers all four, so none is skipped on restore.
  store_frontier(vv_of(kPeer, seqs[kPeer]));

  const RegistryState state = restore();
  std::vector<std::pair<PageId, std::string>> got;
  // The entries are expected in byte order of the page id. Page 1 goes to the peer, whose 125
  // beats 120, and page 3 stays with this device, whose 100 beats 90.
  for (const auto& [id, reg] : state.registers.entries()) got.emplace_back(id, reg.path);
  // Equal clocks go to the greater actor.
  EXPECT_EQ(got, (std::vector<std::pair<PageId, std::string>>{{page(0, 0x01, 0x42), "own-b0.md"},
                                                              {page(7, 0x01, 1), "own-b7.md"},
                                                              {page(0, 0x42, 1), "peer-1.md"},
                                                              {page(0, 0x42, 2), "peer-2.md"},
                                                              {page(0, 0x42, 3), "own-3.md"},
                                                              {page(0, 0xff, 0), "peer-top.md"}}));
}

TEST_F(RegistryFrames, RestoreFailsOnAStoredFrameItCannotRead) {
  const PageRegister reg = reg_of("a.md", 1, {100, 0}, kOwnActor);
  {
    // The bytes form a well-built envelope sealed for another vault, so decoding succeeds and
    // opening it fails.
    const auto foreign = frame_for(vault_of(0x77), kOwnActor, 1, reg).encode();
    ASSERT_TRUE(sync::store_registry_frames(db, kVault, kOwnActor, 1, foreign, reg));
    auto state = sync::restore_registry_frames(db, kVault, vault_id, vault.path(), kOwnActor, key());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "sync error: stored registry frame unreadable on restore: AEAD open failed");
  }
  // Three bytes are too few for an envelope, so this row fails at decoding and gives a different
  // message from the one above.
  const sync::Bytes garbage = {1, 2, 3};
  ASSERT_TRUE(sync::store_registry_frames(db, kVault, kPeer, 1, garbage, reg));
  store_frontier(vv_of(kPeer, 1));
  // Restoring as kPeer makes the unreadable row from the first half a foreign one. The frontier
  // does not cover its actor, so it is skipped and only the garbage row can cause the error.
  auto state = sync::restore_registry_frames(db, kVault, vault_id, vault.path(), kPeer, key());
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().message().find("corrupt stored registry frame: "), std::string::npos)
      << state.error().message();
}

TEST_F(RegistryFrames, AMismatchedFrameFailsTheBatchBeforeAnythingIsApplied) {
  const PageRegister reg = reg_of("b.md", 6, {100, 0}, kPeer);
  Envelope other_vault = frame_for(vault_of(0x77), kPeer, 2, reg);
  Envelope other_page = frame(kPeer, 2, reg);
  // The envelope is changed after sealing, so it names a page other than the registry's. The vault
  // and the kind are varied in the same way in the other two.
  other_page.page[0] = 1;
  Envelope other_kind = frame(kPeer, 2, reg);
  other_kind.kind = sync_protocol::FrameKind::Op;
  for (const Envelope& bad : {other_vault, other_page, other_kind}) {
    RegistryState state = restore();
    // A good frame comes first on purpose. That it leaves no row and no register shows that the
    // whole batch is checked before any frame is applied.
    auto applied = apply(state, {frame(kPeer, 1, reg_of("a.md", 5, {100, 0}, kPeer)), bad});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "sync error: relay served a mismatched registry frame");
    EXPECT_EQ(frame_rows(), 0);
    EXPECT_EQ(register_at("a.md"), std::nullopt);
  }
}

TEST_F(RegistryFrames, UnreadableFramesGiveTheFlagWhenAllFailAndTheTamperingErrorWhenSomeDo) {
  std::vector<Envelope> unreadable;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    Envelope env = frame_for(vault_of(0x77), kPeer, seq, reg_of("a.md", 5, {100 * seq, 0}, kPeer));
    // The frame was sealed for another vault, but its envelope now names this one. It therefore
    // passes the mismatch check and fails only when it is opened.
    env.vault = vault_id;
    unreadable.push_back(env);
  }
  RegistryState state = restore();
  auto all = apply(state, unreadable);
  ASSERT_TRUE(all) << all.error().message();
  LateEffects only_flag;
  only_flag.unreadable_under_key = true;
  EXPECT_EQ(*all, only_flag);
  EXPECT_EQ(frame_rows(), 0);
  // Not even the frontier is written in this case, although an empty batch does write one.
  EXPECT_EQ(stored_frontier(), std::nullopt);

  std::vector<Envelope> mixed = walk();
  // The replacement has seq 2 like the frame it displaces, so the stream has no gap and the
  // unreadable entry is the only thing wrong with it.
  mixed[1] = unreadable[1];
  auto some = apply(state, mixed);
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().message(),
            "sync error: 1 of 3 entries in the relay's list of notes couldn't be read. Some, not all, failing means "
            "tampering rather than a wrong key");
  EXPECT_EQ(frame_rows(), 0);
}

TEST_F(RegistryFrames, PeerFramesServedBackwardsAreStoredAndAppliedInSequence) {
  RegistryState state = restore();
  const std::vector<Envelope> frames = walk();
  auto applied = apply(state, {frames[2], frames[1], frames[0]});
  ASSERT_TRUE(applied) << applied.error().message();
  // Two moves in this order show that the frames were sorted by seq before they were applied.
  EXPECT_EQ(applied->moves, (Moves{{"a.md", "b.md"}, {"b.md", "c.md"}}));
  EXPECT_EQ(path_of(5), "c.md");
  EXPECT_EQ(frame_rows(), 3);
  EXPECT_EQ(state.forest.end_of(kPeer), 3u);
  EXPECT_EQ(stored_frontier(), vv_of(kPeer, 3));
  EXPECT_TRUE(state.stash.empty());
  EXPECT_TRUE(state.pending_bytes.empty());

  // The whole stream served again changes nothing.
  auto again = apply(state, frames);
  ASSERT_TRUE(again) << again.error().message();
  // Frames at or below the frontier are passed over, so a repeated stream gives no effects and no
  // further rows.
  EXPECT_TRUE(sync::late_effects_is_empty(*again));
  EXPECT_EQ(frame_rows(), 3);
}

TEST_F(RegistryFrames, FramesAheadOfAGapWaitAcrossBatchesUntilItCloses) {
  RegistryState state = restore();
  const std::vector<Envelope> frames = walk();
  // Seq 3 and then seq 2 arrive while seq 1 is absent, so neither can be applied yet.
  for (const Envelope& waiting : {frames[2], frames[1]}) {
    auto applied = apply(state, {waiting});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_TRUE(sync::late_effects_is_empty(*applied));
    EXPECT_EQ(frame_rows(), 0);
    // Each batch commits a frontier even when all its frames wait. It has no entries, because the
    // peer's stream has not begun.
    EXPECT_EQ(stored_frontier(), sync::VersionVector{});
  }
  // Waiting frames live only in the state, as no row exists for them yet. The same state therefore
  // has to be passed to the later batches for the gap to close.
  EXPECT_EQ(state.stash.size(), 2u);
  EXPECT_EQ(state.pending_bytes.size(), 2u);

  auto released = apply(state, {frames[0]});
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(released->moves, (Moves{{"a.md", "b.md"}, {"b.md", "c.md"}}));
  EXPECT_EQ(frame_rows(), 3);
  EXPECT_EQ(stored_frontier(), vv_of(kPeer, 3));
}

TEST_F(RegistryFrames, AnEmptyBatchWritesTheFrontierUnchanged) {
  store(kPeer, 1, reg_of("a.md", 5, {100, 0}, kPeer));
  store_frontier(vv_of(kPeer, 1));
  RegistryState state = restore();
  auto applied = apply(state, {});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, LateEffects{});
  EXPECT_EQ(stored_frontier(), vv_of(kPeer, 1));

  Rig fresh;
  RegistryState empty = fresh.restore();
  ASSERT_TRUE(sync::apply_registry_frames(empty, fresh.db, kVault, fresh.key(), {}, fresh.random));
  // The fresh store had no frontier before, and the empty batch wrote one without entries. The
  // star opens the Result and leaves the optional to be compared.
  EXPECT_EQ(*fresh.db.frontier(kVault, sync_protocol::kRegistryPageId), sync::VersionVector{});
}

TEST_F(RegistryFrames, OwnFramesAreTakenOnlyInSequence) {
  RegistryState state = restore();
  // A gap in a peer's stream waits in the stash, but a gap in this device's own stream is an
  // error, since the next own seq is known.
  auto ahead = apply(state, {frame(kOwnActor, 3, reg_of("a.md", 1, {100, 0}, kOwnActor))});
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().message(), "sync error: relay served own registry frame seq 3 out of order (expected 1)");

  auto next = apply(state, {frame(kOwnActor, 1, reg_of("a.md", 1, {100, 0}, kOwnActor))});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(state.next_seq, 2u);
  EXPECT_EQ(path_of(1), "a.md");
  EXPECT_EQ(frame_rows(), 1);
  // Own frames advance next_seq and the forest. The frontier follows the peers only and so stays
  // empty.
  EXPECT_EQ(stored_frontier(), sync::VersionVector{});
}

TEST_F(RegistryFrames, AnUnsafePathIsRefusedWithANoteAndTheWalkGoesOn) {
  RegistryState state = restore();
  auto applied = apply(state, {frame(kPeer, 1, reg_of("../evil.md", 5, {100, 0}, kPeer)),
                               frame(kPeer, 2, reg_of("ok.md", 6, {100, 0}, kPeer))});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->notes, std::vector<std::string>{"the note path \"../evil.md\" was refused (it leaves the vault)"});
  EXPECT_EQ(path_of(5), std::nullopt);
  EXPECT_EQ(path_of(6), "ok.md");
  // The refused frame still counts as taken. If it held the frontier at 0, it would block every
  // later frame of that peer.
  EXPECT_EQ(stored_frontier(), vv_of(kPeer, 2));
}

// A batch's frames, decisions and frontier are committed together: a disk that fails at any write
// of it leaves a store whose restore works and whose next apply of the same batch completes it.
TEST(RegistryBatchFaults, AFailureAtAnyWriteOfTheBatchLeavesAStoreTheNextApplyCompletes) {
  testing::FaultVfs::install();
  for (const testing::FaultAction action : {testing::FaultAction::IoError, testing::FaultAction::DiskFull}) {
    bool fired = true;
    int faults = 0;
    // The failing write moves one further on each pass. The loop ends with the first pass in which
    // no fault fires, meaning that the batch has fewer writes than at.
    for (std::uint64_t at = 1; fired; ++at) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(action)) + " at write " + std::to_string(at));
      Rig rig;
      RegistryState state = rig.restore();
      const std::vector<Envelope> frames{rig.frame(kPeer, 1, reg_of("a.md", 5, {100, 0}, kPeer)),
                                         rig.frame(kPeer, 2, reg_of("b.md", 5, {200, 0}, kPeer)),
                                         rig.frame(kPeer, 3, reg_of("c.md", 6, {300, 0}, kPeer))};
      testing::FaultVfs::arm(action, at);
      auto first = sync::apply_registry_frames(state, rig.db, kVault, rig.key(), frames, rig.random);
      // The flag is read before the reset, since it decides both the check below and whether the
      // loop goes on.
      fired = testing::FaultVfs::fired();
      testing::FaultVfs::reset();
      if (fired) {
        ++faults;
        EXPECT_FALSE(first);
      }

      // Continues from what reached the disk, as a restart would, and not from the state the
      // failed batch had worked on. In the last pass the batch is already stored, so the second
      // apply is a plain repeat.
      RegistryState next = rig.restore();
      auto again = sync::apply_registry_frames(next, rig.db, kVault, rig.key(), frames, rig.random);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(rig.path_of(5), "b.md");
      EXPECT_EQ(rig.path_of(6), "c.md");
      EXPECT_EQ(rig.frame_rows(), 3);
      auto frontier = rig.db.frontier(kVault, sync_protocol::kRegistryPageId);
      // Two checks in one: the read succeeded, and a frontier is stored.
      ASSERT_TRUE(frontier && *frontier);
      EXPECT_EQ(**frontier, vv_of(kPeer, 3));
      EXPECT_EQ(rig.restore().forest.end_of(kPeer), 3u);
    }
    EXPECT_GT(faults, 1);  // the commit of the batch writes the journal and the store
  }
}

// Writes made inside a batch join its transaction: one that fails rolls back alone, the rest commit
// together, and a batch whose work fails commits nothing.
TEST(RegistryBatchFaults, AFailingWriteInsideABatchRollsBackAloneAndAFailingBatchKeepsNothing) {
  Rig rig;
  // Every call writes page 7 under a path and a clock taken from the seq, so 1 gives n1.md at 101.
  // Failures are returned so that the batch can see them.
  const auto put = [&](std::uint64_t seq) {
    const PageRegister reg = reg_of("n" + std::to_string(seq) + ".md", 7, {100 + seq, 0}, kPeer);
    return sync::store_registry_frames(rig.db, kVault, kPeer, seq, rig.frame(kPeer, seq, reg).encode(), reg);
  };
  auto kept = rig.db.batch(kVault, [&]() -> Result<void> {
    if (auto r = put(1); !r) return r;
    auto failed = rig.db.write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
      // The insert succeeds before the error is returned, so there is a row that the inner
      // rollback has to remove.
      if (auto r = sync::insert_frame(conn, sync_protocol::kRegistryPageId, kPeer, 2, sync::Bytes{1, 2, 3}); !r) return r;
      return std::unexpected(AppError::sync("refused"));
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(rig.frame_rows(), 1);  // a read inside the batch sees the batch's own writes
    // The inner failure is checked but not returned. Returning it would make the whole batch fail
    // and drop frames 1 and 3 as well.
    return put(3);
  });
  ASSERT_TRUE(kept) << kept.error().message();
  // The inner query sorts first, so the joined text has a fixed order.
  EXPECT_EQ(rig.scalar("SELECT group_concat(seq) FROM (SELECT seq FROM sync_frames ORDER BY seq)"), "1,3");

  auto dropped = rig.db.batch(kVault, [&]() -> Result<void> {
    if (auto r = put(4); !r) return r;
    return std::unexpected(AppError::sync("refused"));
  });
  EXPECT_FALSE(dropped);
  // Frame 4 was written without error, yet it goes with its batch and the two rows committed
  // earlier remain.
  EXPECT_EQ(rig.frame_rows(), 2);
}

}  // namespace
}  // namespace tovel::sync_testing
