// Committing a local edit, restoring a page from its store and opening op frames.

#include <gtest/gtest.h>

#include <set>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/page_state.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

// Restore tests rely on this value outside C++: the hand-written sync_confirmed row names actor 2,
// and the expected gap message says "actor 2". Change all three together.
constexpr std::uint64_t kOwn = 2;
constexpr std::uint64_t kPeer = 1;
const std::string_view kVault = Device::kVault;

std::vector<std::uint64_t> seqs_of(const std::vector<Envelope>& envelopes) {
  std::vector<std::uint64_t> out;
  for (const Envelope& e : envelopes) out.push_back(e.seq);
  return out;
}

// Filtering keeps the order in which page_frames lists the rows, so comparing the result with an
// ascending list checks the order as well as the seqs.
std::vector<std::uint64_t> stored_seqs(Device& d, std::uint64_t actor) {
  auto frames = d.db().page_frames(kVault, d.page);
  EXPECT_TRUE(frames);
  std::vector<std::uint64_t> out;
  for (const auto& f : *frames) {
    if (f.actor == actor) out.push_back(f.seq);
  }
  return out;
}

// The text comes from the engine of the state passed in, while the heritage is read from the
// device's store. A commit that updated only one of the two would therefore show up as wrong text.
std::string projected_text(const PageState& state, Device& d) {
  auto mapping = d.db().load_page_mapping(kVault, d.page);
  EXPECT_TRUE(mapping && *mapping);
  auto projected = sync_mappings::project_page(state.engine, (*mapping)->heritage);
  EXPECT_TRUE(projected);
  return projected->text;
}

TEST(SyncCommit, TheFirstCommitSeedsAndStoresTheBaselineWithoutFrames) {
  Device d(kOwn, page_id(0x11));
  d.commit("- one\n- two\n");
  // Seeding uses up no seq. The next edit is the first to produce an op, and that op gets seq 1.
  EXPECT_EQ(d.state->next_seq, 1u);
  EXPECT_TRUE(d.state->outbox.empty());
  EXPECT_TRUE(stored_seqs(d, kOwn).empty());
  auto mapping = d.db().load_page_mapping(kVault, d.page);
  ASSERT_TRUE(mapping && *mapping);
  EXPECT_EQ(sync_mappings::render_projected_blocks((*mapping)->heritage), "- one\n- two\n");
  EXPECT_EQ(projected_text(*d.state, d), "- one\n- two\n");
}

TEST(SyncCommit, BytesEqualToTheProjectionStoreTheMappingAlone) {
  Device d(kOwn, page_id(0x11));
  d.commit("hello\n");
  // A baseline that differs from the projection's shows that the commit replaced it.
  auto mapping = d.db().load_page_mapping(kVault, d.page);
  ASSERT_TRUE(mapping && *mapping);
  sync_mappings::PageMapping altered = **mapping;
  altered.base.clear();
  ASSERT_TRUE(d.db().store_baseline(kVault, d.page, altered));
  d.commit("hello\n");
  EXPECT_TRUE(stored_seqs(d, kOwn).empty());
  EXPECT_EQ(d.state->next_seq, 1u);
  // Only the base was cleared, so altered.heritage is still what the first commit stored and can
  // serve to compute the mapping the second commit should have written.
  auto projected = sync_mappings::project_page(d.state->engine, altered.heritage);
  ASSERT_TRUE(projected);
  auto after = d.db().load_page_mapping(kVault, d.page);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, projected->mapping);
}

// Each inserted character becomes one op with its own frame. The "!" takes seq 1, leaving next_seq
// at 2; "xyz" then takes 2, 3 and 4, leaving it at 5.
TEST(SyncCommit, AnEditOfThreeOpsStoresThreeFramesInOrderWithFreshNonces) {
  Device d(kOwn, page_id(0x11));
  d.commit("hello\n");
  d.commit("hello!\n");
  ASSERT_EQ(d.state->next_seq, 2u);
  d.commit("hello!xyz\n");
  EXPECT_EQ(d.state->next_seq, 5u);
  EXPECT_EQ(seqs_of(d.state->outbox), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(stored_seqs(d, kOwn), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  std::set<sync_protocol::Nonce> nonces;
  for (const Envelope& e : d.state->outbox) nonces.insert(e.nonce);
  // A set drops duplicates, so four entries for four envelopes mean that no nonce was drawn twice.
  EXPECT_EQ(nonces.size(), 4u);
  // The stored frames are the outbox's envelopes and open as ops of this page.
  auto frames = d.db().page_frames(kVault, d.page);
  ASSERT_TRUE(frames);
  // Rows and envelopes can be paired by index because the seeding commit left no frame: both lists
  // start at seq 1, and this device has stored no other actor's frames.
  for (std::size_t i = 0; i < frames->size(); ++i) {
    EXPECT_EQ((*frames)[i].frame, d.state->outbox[i].encode());
    auto op = sync::open_op_frame(d.key, sync_vault_id(), d.page, d.state->outbox[i]);
    ASSERT_TRUE(op) << op.error();
    EXPECT_TRUE(op->from_v2);
  }
  EXPECT_EQ(d.state->forest.end_of(kOwn), 4u);
  EXPECT_EQ(projected_text(*d.state, d), "hello!xyz\n");
  // A restored state holds the same text and counters.
  PageState& restored = d.restore();
  EXPECT_EQ(restored.next_seq, 5u);
  EXPECT_EQ(projected_text(restored, d), "hello!xyz\n");
  EXPECT_EQ(restored.forest.summaries(), d.state->forest.summaries());
}

TEST(SyncCommit, AFailingRandomSourceLeavesTheStateStaleAndTheStoreUntouched) {
  Device d(kOwn, page_id(0x11));
  d.commit("hello\n");
  d.random.failing = true;
  // Called directly because Device::commit turns a failure into an exception, and this test needs
  // the returned error and the state left behind.
  auto r = sync::commit_local_edit(d.db(), kVault, *d.state, d.key, "hello world\n", d.random);
  ASSERT_FALSE(r);
  EXPECT_TRUE(d.state->stale);
  EXPECT_TRUE(stored_seqs(d, kOwn).empty());
  d.random.failing = false;
  // The random source works again here, so this refusal comes from the stale flag alone. A failed
  // commit blocks the state until it is rebuilt from the store.
  auto again = sync::commit_local_edit(d.db(), kVault, *d.state, d.key, "hello world\n", d.random);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sync error: this note's sync state must be reloaded after a failed write");
  // The failed attempts stored nothing, so the restored page still reads "hello". The six
  // characters of " world" then take seqs 1 to 6, with no number lost to the failures.
  d.restore();
  d.commit("hello world\n");
  EXPECT_EQ(stored_seqs(d, kOwn), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(SyncRestore, OwnFramesAboveTheRequeueFloorGoBackIntoTheOutbox) {
  struct Case {
    std::uint64_t through;
    std::optional<std::uint64_t> reship_from;
    std::vector<std::uint64_t> outbox;
  };
  // Frames above the lower of through and reship_from are queued again. With through 5 and
  // reship_from 3 the floor is 3, giving 4 to 7; with reship_from 9 the floor stays 5, giving 6
  // and 7. Without a reship_from, through alone decides, and 7 of 7 confirmed leaves the outbox
  // empty.
  const Case cases[] = {
      {5, 3, {4, 5, 6, 7}},
      {5, std::nullopt, {6, 7}},
      {0, std::nullopt, {1, 2, 3, 4, 5, 6, 7}},
      {5, 9, {6, 7}},
      {7, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Device d(kOwn, page_id(0x11));
    d.commit("hello\n");
    // Seven added characters make seven frames, the number the expected outboxes and the next_seq
    // of 8 are built on.
    d.commit("hello1234567\n");
    ASSERT_EQ(stored_seqs(d, kOwn).size(), 7u);
    ASSERT_TRUE(sync::record_confirmed(d.db(), kVault, d.page, kOwn, c.through, vv({{kPeer, 3}})));
    ASSERT_TRUE(sync::record_reship_from(d.db(), kVault, d.page, kOwn, c.reship_from));
    PageState& s = d.restore();
    EXPECT_EQ(seqs_of(s.outbox), c.outbox) << c.through;
    EXPECT_EQ(s.through, c.through);
    EXPECT_EQ(s.reship_from, c.reship_from);
    EXPECT_EQ(s.advisory, vv({{kPeer, 3}}));
    // Numbering continues after the highest stored own frame, however many frames were queued
    // again, so a seq already used is not handed out twice.
    EXPECT_EQ(s.next_seq, 8u);
    EXPECT_FALSE(s.confirmation_pending);
    EXPECT_FALSE(s.from_checkpoint);
  }
}

// A peer's page and this device's copy of it, both seeded from the same bytes.
struct TwoDevices {
  Device peer{kPeer, page_id(0x22)};
  Device own{kOwn, page_id(0x22)};
  // Both devices share the page id and the default key, so one can open what the other sealed. The
  // birth bytes are committed on each side because a first commit yields no frames: ops taken in
  // later need an equal baseline to apply to.
  explicit TwoDevices(std::string_view birth) {
    peer.commit(birth);
    own.commit(birth);
  }
  // Takes the given peer envelopes in as one served result.
  void take_in(std::vector<Envelope> frames) {
    // The hooks hold a pointer to this adopter, so it has to live until store_frames returns.
    RecordingAdopter adopter;
    sync::PageDrainGuard guard;
    sync::PageResult result;
    result.page = own.page;
    result.download = std::move(frames);
    auto r = sync::store_frames(adopter.hooks(), own.db(), *own.state, own.key, kVault, guard, std::move(result),
                                "download cursor");
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST(SyncRestore, ARemoteFrameAboveTheFrontierIsSkippedAndKept) {
  TwoDevices t("hello\n");
  t.peer.commit("hello123456789\n");
  const auto& out = t.peer.state->outbox;
  ASSERT_EQ(out.size(), 9u);
  t.take_in(std::vector<Envelope>(out.begin(), out.begin() + 8));
  // The ninth frame goes straight into the table, which leaves the frontier at 8. Restore has to
  // stop there: the text ends in 8, not 9, yet the row for seq 9 stays stored.
  put_frame(t.own.db(), kVault, t.own.page, kPeer, 9, out[8].encode());
  PageState& s = t.own.restore();
  EXPECT_EQ(s.frontier, vv({{kPeer, 8}}));
  EXPECT_EQ(s.forest.end_of(kPeer), 8u);
  EXPECT_EQ(projected_text(s, t.own), "hello12345678\n");
  EXPECT_EQ(stored_seqs(t.own, kPeer).size(), 9u);
}

TEST(SyncRestore, ACheckpointSetsTheForestBasesAndTheNextOwnSeq) {
  TwoDevices t("hello\n");
  const std::string added(70, 'q');
  // Seventy ops, so that pruning through 64 still leaves frames 65 to 70 to be loaded on top of
  // the checkpoint.
  t.peer.commit("hello" + added + "\n");
  ASSERT_EQ(t.peer.state->outbox.size(), 70u);
  t.take_in(t.peer.state->outbox);
  // The snapshot is taken after all 70 ops were applied, so it already contains those of the six
  // frames that stay stored. The final text has exactly 70 added characters, which shows that
  // loading these frames does not insert them a second time.
  const Bytes state = sync_protocol::encode_compaction_blob(t.own.state->engine.snapshot());
  ASSERT_TRUE(put_gc_row(t.own.db(), kVault, t.own.page, vv({{kPeer, 70}, {kOwn, 12}}), vv({{kPeer, 64}}),
                                             state));
  ASSERT_TRUE(t.own.db().prune_frames_through(kVault, vv({{kPeer, 64}}), t.own.page));
  PageState& s = t.own.restore();
  EXPECT_TRUE(s.from_checkpoint);
  // This device has no stored frames of its own, so 13 can only come from the 12 recorded for it
  // in the checkpoint row. Without that, it would start numbering at 1 again.
  EXPECT_EQ(s.next_seq, 13u);
  EXPECT_EQ(s.forest.base_of(kPeer), 64u);
  EXPECT_EQ(s.forest.end_of(kPeer), 70u);
  EXPECT_EQ(projected_text(s, t.own), "hello" + added + "\n");
}

TEST(SyncRestore, UnreadableStoredFramesEndTheRestoreWithTheirSentence) {
  Device d(kOwn, page_id(0x33));
  d.commit("hello\n");
  d.commit("hello!\n");
  // This envelope carries seq 1 and was sealed for page 0x11. Stored unchanged under q, it fails
  // authentication, because the page is part of what the seal binds.
  const Envelope sealed_for_p = d.state->outbox[0];
  const PageId q = page_id(0x44);

  // To get past authentication and fail at the blob version, the payload is sealed anew for q with
  // the actor and seq of its row. The first payload byte is the version, here 3; the empty payload
  // below has none, hence "None" in its message.
  Envelope version3 = sealed_for_p;
  version3.page = q;
  version3.ciphertext = sync_protocol::seal_frame_payload(d.key, version3.nonce, sync_protocol::FrameAadKind::Op,
                                                          sync_vault_id(), q, kOwn, 1, Bytes{3, 0, 0});
  Envelope empty = version3;
  empty.ciphertext = sync_protocol::seal_frame_payload(d.key, empty.nonce, sync_protocol::FrameAadKind::Op,
                                                       sync_vault_id(), q, kOwn, 1, Bytes{});
  Bytes truncated = sealed_for_p.encode();
  truncated.pop_back();
  struct Case {
    Bytes frame;
    std::string error;
  };
  const Case cases[] = {
      {sealed_for_p.encode(), "sync error: stored frame unreadable on restore: AEAD open rejected"},
      {version3.encode(),
       "sync error: stored frame unreadable on restore: op blob undecodable: unsupported blob version Some(3)"},
      {empty.encode(), "sync error: stored frame unreadable on restore: op blob undecodable: unsupported blob version None"},
  };
  for (const Case& c : cases) {
    Device other(kOwn, q);
    put_frame(other.db(), kVault, q, kOwn, 1, c.frame);
    auto r = sync::restore_page_state(other.db(), kVault, sync_vault_id(), q, kOwn, other.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An envelope that does not decode is a corrupt frame.
  Device other(kOwn, q);
  // These bytes fail while the envelope is being parsed, before any decryption, which is why the
  // message has a different prefix. Only the prefix is compared, since the rest is the decoder's
  // own text.
  put_frame(other.db(), kVault, q, kOwn, 1, Bytes{9, 9});
  auto r = sync::restore_page_state(other.db(), kVault, sync_vault_id(), q, kOwn, other.key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: corrupt stored frame: ")) << r.error().message();
}

TEST(SyncRestore, AGapInAnActorsFramesEndsTheRestoreWithAnError) {
  Device d(kOwn, page_id(0x11));
  d.commit("hello\n");
  d.commit("hello123\n");
  // Seqs start at 1, so pruning through 0 removes none of the three frames. Deleting seq 2 then
  // leaves 1 and 3, and the check that each actor's frames follow on from one another stops at 3.
  ASSERT_TRUE(d.db().prune_frames_through(kVault, vv({{kOwn, 0}}), d.page));
  exec_on(d.db(), kVault, "DELETE FROM sync_frames WHERE seq = 2");
  auto r = sync::restore_page_state(d.db(), kVault, sync_vault_id(), d.page, kOwn, d.key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: stored frames of actor 2 have a gap: expected seq 2, found 3");
}

TEST(SyncRestore, ACorruptAdvisoryEndsTheRestore) {
  Device d(kOwn, page_id(0x11));
  d.commit("hello\n");
  // The page literal equals page_id(0x11) and the actor equals kOwn; with other values restore
  // would not be reading this row. A zero-length advisory is not a valid encoding, so it counts as
  // corrupt rather than as an empty vector.
  exec_on(d.db(), kVault,
          "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES "
          "(X'11111111111111111111111111111111', 2, 0, X'')");
  auto r = sync::restore_page_state(d.db(), kVault, sync_vault_id(), d.page, kOwn, d.key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: corrupt relay advisory: ")) << r.error().message();
}

TEST(SyncRestore, UseStampsRiseWithEveryRestore) {
  Device d(kOwn, page_id(0x11));
  d.commit("hello\n");
  // The stamp is copied out as a number because restore returns a reference to the device's one
  // state, which the next restore replaces.
  const std::uint64_t first = d.restore().use_stamp;
  const std::uint64_t second = d.restore().use_stamp;
  EXPECT_GT(second, first);
}

}  // namespace
}  // namespace tovel::sync_testing
