// Served op frames applied to a page state: coordinates, opening, validation, each actor's frames
// in seq order with a stash for those ahead of a gap, and the out-list of integrated frames.

#include <gtest/gtest.h>

#include "features/sync/drive/batch_round/poll/served.hpp"
#include "features/sync/drive/pages/frames.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "components/sync_protocol/errors.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

// Two different actors, because a peer's frames and a device's own frames follow different rules
// when they arrive ahead of their turn.
constexpr std::uint64_t kPeer = 1;
constexpr std::uint64_t kOwn = 2;

using Seqs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Seqs seqs_of(const std::vector<sync::StoredFrame>& frames) {
  Seqs out;
  for (const auto& f : frames) out.emplace_back(f.actor, f.seq);
  return out;
}

// A peer that wrote " abc" after the shared first version, and this device holding that version.
struct Pair {
  Device peer{kPeer, page_id(0x31)};
  Device own{kOwn, page_id(0x31)};
  std::vector<Envelope> served;
  std::vector<sync::StoredFrame> out;

  Pair() {
    // The first commit yields no op frame on either device: the peer's edit that follows starts at
    // seq 1, and the own device still expects its own seq 1.
    peer.commit("hello\n");
    own.commit("hello\n");
    served = edit_frames(peer, "hello abc\n");
  }
  // `out` is never cleared here, so it collects over several calls; a test that wants one call's
  // frames clears it first.
  Result<void> apply(const Envelope& e) { return sync::apply_page_frames(*own.state, own.key, e, out); }
};

TEST(ApplyPageFrames, RefusesFramesThatCannotBeApplied) {
  Pair t;
  ASSERT_GE(t.served.size(), 3u);
  const std::string foreign = "the relay sent a change that doesn't belong to this note, so it wasn't applied";
  struct Case {
    std::string name;
    // Takes the pair because some frames must be sealed anew with the peer's key, which exists
    // only once the pair is built.
    std::function<Envelope(Pair&)> frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"snapshot kind",
       [](Pair& p) {
         Envelope e = p.served[0];
         e.kind = sync_protocol::FrameKind::Snapshot;
         return e;
       },
       "sync error: " + foreign},
      {"another page",
       [](Pair& p) {
         Envelope e = p.served[0];
         // One changed bit makes it another page. The expected sentence is the one for a foreign
         // change, not the AEAD one.
         e.page[0] ^= 1;
         return e;
       },
       "sync error: " + foreign},
      {"altered after sealing",
       [](Pair& p) {
         Envelope e = p.served[0];
         // The coordinates still match, so only the authentication of the ciphertext can notice
         // the changed bit.
         e.ciphertext[0] ^= 1;
         return e;
       },
       "sync error: relay served an unreadable frame: AEAD open rejected"},
      {"op naming another actor",
       [](Pair& p) { return seal_op(p.peer, 9, 1, open_op(p.peer, p.served[0]).op); },
       "sync error: relay served an invalid op: payload disagrees with its envelope coordinates"},
      {"own frame above the next own seq",
       [](Pair& p) {
         // The peer's third frame relabelled as this device's own. The own device has written
         // nothing and expects seq 1, so seq 3 is refused for its order, not for its seal.
         Envelope e = p.served[2];
         e.actor = kOwn;
         return e;
       },
       "sync error: relay served own frame seq 3 out of order (expected 1)"},
  };
  // All cases share one pair. That works only because a refusal leaves the state usable and `out`
  // empty, which the end of each pass checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.apply(c.frame(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), "Sync");
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(t.out.empty());
    EXPECT_FALSE(t.own.state->stale);
  }
}

TEST(ApplyPageFrames, FramesOpenedAheadApplyExactlyAsFramesOpenedInPlace) {
  struct Case {
    std::string name;
    std::function<std::vector<Envelope>(const std::vector<Envelope>&)> served;
  };
  const std::vector<Case> cases = {
      {"in order", [](const std::vector<Envelope>& s) { return s; }},
      {"out of order with a repeat", [](const std::vector<Envelope>& s) { return std::vector<Envelope>{s[2], s[1], s[2], s[0]}; }},
      {"altered after sealing, after one integrated",
       [](const std::vector<Envelope>& s) {
         // Frame 1 integrates before the altered frame 2 fails, so this case also compares the
         // states that a partly applied list leaves behind.
         std::vector<Envelope> out = s;
         out[1].ciphertext[0] ^= 1;
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Applying changes a state, so each way of opening gets a pair of its own with the same edits.
    Pair in_place;
    Pair ahead;
    ASSERT_GE(in_place.served.size(), 3u);
    // Each pair's own peer sealed its frames: the same edits, under that pair's key and nonces.
    const std::vector<Envelope> served = c.served(ahead.served);
    const std::vector<Envelope> served_in_place = c.served(in_place.served);
    // The second result is another page's and not taken: nothing of it is opened.
    std::vector<sync::batch::PageResult> results(2);
    results[0].page = ahead.own.state->page;
    // Both results carry the same frames, so only the flag for taken pages can explain why the
    // second one stays unopened.
    results[0].download = served;
    results[1].page = page_id(0x33);
    results[1].download = served;
    // The flags line up with the results by index, and a floor of 0 opens ahead whatever the
    // number of frames.
    auto opened = sync::open_served_frames(ahead.own.key, ahead.own.state->vault, results, {true, false}, 0);
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0].size(), served.size());
    EXPECT_TRUE(opened[1].empty());
    for (std::size_t i = 0; i < served.size(); ++i) {
      // A slot is filled even for the altered frame: its `op` then holds the failure, equal to
      // what opening in place returns. The error comes up later, when the frames are applied.
      ASSERT_TRUE(opened[0][i]);
      EXPECT_EQ(opened[0][i]->op, sync::open_op_frame(ahead.own.key, ahead.own.state->vault, results[0].page, served[i]));
      EXPECT_EQ(opened[0][i]->bytes, served[i].encode());
    }
    // Taken page by page while the threads still open: the same opens, none for the page not taken.
    {
      sync::ServedOpener opener(ahead.own.key, ahead.own.state->vault, results, {true, false}, 0);
      // The page that wasn't taken is asked for first, so the answer for page 0 must not depend on
      // pages being collected by index.
      EXPECT_TRUE(opener.frames(1).empty());
      const auto first = opener.frames(0);
      ASSERT_EQ(first.size(), served.size());
      for (std::size_t i = 0; i < served.size(); ++i) {
        ASSERT_TRUE(first[i]);
        EXPECT_EQ(first[i]->op, opened[0][i]->op);
        EXPECT_EQ(first[i]->bytes, opened[0][i]->bytes);
      }
    }
    // Too few frames for the floor: nothing is opened ahead.
    auto below = sync::open_served_frames(ahead.own.key, ahead.own.state->vault, results, {true, false},
                                          served.size() + 1);
    // The outer list still has an entry for the page; only its frames are missing. Three served
    // frames against a floor of 4 give this result.
    EXPECT_TRUE(below[0].empty());

    auto plain = sync::apply_served_frames(*in_place.own.state, in_place.own.key, served_in_place);
    auto early = sync::apply_served_frames(*ahead.own.state, ahead.own.key, served, opened[0]);
    ASSERT_EQ(plain.has_value(), early.has_value());
    if (plain) {
      EXPECT_EQ(seqs_of(early->frames), seqs_of(plain->frames));
      for (std::size_t i = 0; i < early->frames.size(); ++i) {
        // Integrated frames come out in seq order, not in served order, so each is looked up by
        // its seq. Seqs start at 1, hence the subtraction.
        EXPECT_EQ(early->frames[i].frame, ahead.served[early->frames[i].seq - 1].encode());
      }
      EXPECT_EQ(early->frontier, plain->frontier);
    } else {
      EXPECT_EQ(early.error().message(), plain.error().message());
    }
    // These checks run after failures too: both ways must leave the same stale flag, frontier,
    // forest and stash.
    EXPECT_EQ(ahead.own.state->stale, in_place.own.state->stale);
    EXPECT_EQ(ahead.own.state->frontier, in_place.own.state->frontier);
    EXPECT_EQ(ahead.own.state->forest.end_of(kPeer), in_place.own.state->forest.end_of(kPeer));
    EXPECT_EQ(ahead.own.state->held_back.size(), in_place.own.state->held_back.size());
  }
}

TEST(ApplyPageFrames, PeerFramesAheadOfAGapWaitAndAreReleasedInOrder) {
  Pair t;
  ASSERT_GE(t.served.size(), 3u);
  // Seqs 3, 2 and 3 arrive while 1 is missing. All three calls succeed, but nothing integrates,
  // and the repeated 3 takes no second place in the stash.
  ASSERT_TRUE(t.apply(t.served[2]));
  ASSERT_TRUE(t.apply(t.served[1]));
  ASSERT_TRUE(t.apply(t.served[2]));  // served again before the gap closes
  EXPECT_TRUE(t.out.empty());
  EXPECT_EQ(t.own.state->held_back.size(), 2u);
  EXPECT_EQ(t.own.state->held_back_bytes.size(), 2u);

  // Frame 1 closes the gap, and this one call integrates 1, 2 and 3. Both stashes must empty
  // together, since the op and its bytes are kept in separate containers.
  ASSERT_TRUE(t.apply(t.served[0]));
  EXPECT_EQ(seqs_of(t.out), (Seqs{{kPeer, 1}, {kPeer, 2}, {kPeer, 3}}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(t.out[i].frame, t.served[i].encode());
  EXPECT_TRUE(t.own.state->held_back.empty());
  EXPECT_TRUE(t.own.state->held_back_bytes.empty());
  EXPECT_EQ(t.own.state->frontier.get(kPeer), 3u);
  EXPECT_EQ(t.own.state->forest.end_of(kPeer), 3u);
  EXPECT_EQ(t.own.state->authors, (std::set<sync::ActorId>{kPeer}));

  // Held already: nothing integrates twice.
  t.out.clear();
  ASSERT_TRUE(t.apply(t.served[1]));
  EXPECT_TRUE(t.out.empty());
}

TEST(ApplyPageFrames, OwnFramesIntegrateOnlyAtTheNextOwnSeq) {
  // This device's actor on a second install whose store lost the frames it wrote.
  Device author{kOwn, page_id(0x32)};
  // Both devices use the same actor, so the author's frames reach the second install as its own.
  Device fresh{kOwn, page_id(0x32)};
  author.commit("one\n");
  fresh.commit("one\n");
  auto frames = edit_frames(author, "one two\n");
  ASSERT_GE(frames.size(), 3u);
  std::vector<sync::StoredFrame> out;
  auto apply = [&](const Envelope& e) { return sync::apply_page_frames(*fresh.state, fresh.key, e, out); };

  ASSERT_TRUE(apply(frames[0]));
  EXPECT_EQ(fresh.state->next_seq, 2u);
  // A frame already held is accepted without effect: the call succeeds and `out` keeps its single
  // entry.
  ASSERT_TRUE(apply(frames[0]));  // below the next own seq
  EXPECT_EQ(seqs_of(out), (Seqs{{kOwn, 1}}));
  // Own frames are not stashed. Where a peer's frame 3 would wait for 2, an own frame 3 is an
  // error, and the next own seq stays at 2.
  auto ahead = apply(frames[2]);
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().message(), "sync error: relay served own frame seq 3 out of order (expected 2)");
  EXPECT_EQ(fresh.state->next_seq, 2u);
  // Integrating an own frame moves next_seq and the forest, but the frontier and the authors
  // record peers only.
  EXPECT_TRUE(fresh.state->frontier.empty());
  EXPECT_TRUE(fresh.state->authors.empty());
  EXPECT_EQ(fresh.state->forest.end_of(kOwn), 1u);
}

TEST(ApplyPageFrames, AChainFailingItsStateCheckLeavesTheStateStaleAndTheStoreUntouched) {
  Pair t;
  // Frame 2 inserts the element frame 1 inserted, under an op id of its own.
  sync_engine::Op twin = open_op(t.peer, t.served[0]).op;
  // The new clock value gives the op another id, so it doesn't pass for a repeat of frame 1 and
  // fails on the element it inserts twice.
  twin.id.clock.logical += 1000;
  const Envelope bad = seal_op(t.peer, kPeer, 2, twin);
  // The bad frame comes first and is merely stashed. Its conflict can show only once frame 1
  // arrives and releases it.
  ASSERT_TRUE(t.apply(bad));
  auto r = t.apply(t.served[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: relay served a state-invalid op: " +
                                     sync_protocol::message(sync_protocol::PayloadError::DuplicateElement));
  // The failed call still leaves frame 1 in `out`, so a caller can't take a non-empty list as a
  // sign of success.
  EXPECT_EQ(seqs_of(t.out), (Seqs{{kPeer, 1}}));
  EXPECT_TRUE(t.own.state->stale);

  // A stale state refuses local edits as well as further frames, which keeps a half-applied chain
  // from being built upon or written.
  auto commit = sync::commit_local_edit(t.own.db(), Device::kVault, *t.own.state, t.own.key, "hello there\n",
                                        t.own.random);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "sync error: " + std::string(sync::kStaleStateMessage));
  auto again = sync::apply_page_frames(*t.own.state, t.own.key, t.served[1], t.out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sync error: " + std::string(sync::kStaleStateMessage));

  // The next use restores the page from the store, which never got either op.
  sync::ResidentPages pages;
  // The stale state itself is moved into the resident map, so the load below finds an entry for
  // the page and must replace it instead of handing it out.
  pages.emplace(t.own.page, sync::make_resident(std::make_shared<sync::PageState>(std::move(*t.own.state))));
  auto loaded = sync::load_resident_page(pages, t.own.db(), Device::kVault, t.own.page,
                                         sync::PageRestore{sync_vault_id(), kOwn, t.own.key});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE((*loaded)->stale);
  EXPECT_EQ((*loaded)->forest.end_of(kPeer), 0u);
  EXPECT_EQ((*loaded)->frontier.get(kPeer), std::nullopt);
  EXPECT_EQ(projected(t.own, **loaded), "hello\n");
}

TEST(ApplyPageFrames, APeersFramesServedOutOfOrderProjectItsTextByteForByte) {
  Pair t;
  std::vector<Envelope> all = t.served;
  for (const auto& e : edit_frames(t.peer, "hello abc\n\n- second line\n")) all.push_back(e);
  // The relay serves each half reversed.
  std::vector<Envelope> order(all.rbegin(), all.rend());
  // Seq 1 comes last in this order, so the earlier calls only fill the stash and the final one
  // integrates the whole chain.
  for (const Envelope& e : order) ASSERT_TRUE(t.apply(e));
  EXPECT_EQ(t.out.size(), all.size());
  EXPECT_EQ(projected(t.own, *t.own.state), "hello abc\n\n- second line\n");
  EXPECT_EQ(projected(t.own, *t.own.state), projected(t.peer, *t.peer.state));
}

}  // namespace
}  // namespace tovel::sync_testing
