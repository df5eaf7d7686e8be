// Taking in a served page result: frames applied and stored, the frontier stored, the drain's
// cursor and target, and the guard against compactions served without progress.

#include <gtest/gtest.h>

#include "features/sync/db/intake.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::PageCursor;
using sync::PageIntake;
constexpr std::uint64_t kOwn = 2;
constexpr std::uint64_t kPeer = 1;
const std::string_view kVault = Device::kVault;

// Two devices on the same page id, started from the same text. That first commit puts nothing in
// the outbox; later ones add one frame per inserted character, so "hello!?" gives peer frames 1
// and 2. The guard lives as long as the struct, which makes successive take calls behave as one
// drain.
struct Intake {
  Device peer{kPeer, page_id(0x22)};
  Device own{kOwn, page_id(0x22)};
  RecordingAdopter adopter;
  sync::IntakeHooks hooks = adopter.hooks();
  sync::PageDrainGuard guard;

  Intake() {
    peer.commit("hello\n");
    own.commit("hello\n");
  }
  // Stamps the result with this device's page, so tests can leave that field out. The last
  // argument is the name that a refused cursor's error message starts with.
  Result<PageIntake> take(sync::PageResult result) {
    result.page = own.page;
    return sync::store_frames(hooks, own.db(), *own.state, own.key, kVault, guard, std::move(result),
                              "download cursor");
  }
  // Lists what is in the database, not what the state holds in memory, as (actor, seq) pairs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stored() {
    auto frames = own.db().page_frames(kVault, own.page);
    EXPECT_TRUE(frames);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& f : *frames) out.emplace_back(f.actor, f.seq);
    return out;
  }
};

// The seal is one repeated byte, so two refs can share a cut and still count as different
// compactions.
sync::CompactionRef compaction(VersionVector cut, std::uint8_t seal) {
  sync::CompactionRef ref;
  ref.cut = std::move(cut);
  ref.seal.fill(seal);
  return ref;
}

TEST(SyncIntake, AnEmptyResultStoresTheFrontierAndSettles) {
  Intake t;
  sync::PageResult result;
  result.advisory = vv({{kPeer, 4}});
  // The floor is handed back to the caller in the PageIntake, while the advisory vector is kept in
  // the state.
  result.prune_floor = vv({{kPeer, 64}});
  auto r = t.take(result);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (PageIntake{PageIntake::Kind::Settled, vv({{kPeer, 64}})}));
  // The stored frontier is an empty vector, not a missing one: the intake writes it even when no
  // frame arrived.
  auto frontier = t.own.db().frontier(kVault, t.own.page);
  ASSERT_TRUE(frontier && *frontier);
  EXPECT_EQ(**frontier, vv({}));
  EXPECT_EQ(t.own.state->advisory, vv({{kPeer, 4}}));
  EXPECT_TRUE(t.own.state->confirmation_pending);
}

TEST(SyncIntake, FramesAheadOfAGapWaitAndAreStoredOnceItCloses) {
  Intake t;
  t.peer.commit("hello!?\n");
  const auto out = t.peer.state->outbox;
  ASSERT_EQ(out.size(), 2u);
  sync::PageResult first;
  // Only seq 2 is served. The intake succeeds, yet nothing is stored and the frontier stays empty,
  // because seq 1 has not been seen.
  first.download = {out[1]};
  ASSERT_TRUE(t.take(first));
  EXPECT_TRUE(t.stored().empty());
  EXPECT_EQ(t.own.state->frontier, vv({}));
  sync::PageResult second;
  // Both frames come in the wrong order, and seq 2 for the second time. They must still end up
  // stored once each, with the frontier at 2.
  second.download = {out[1], out[0]};
  ASSERT_TRUE(t.take(second));
  EXPECT_EQ(t.stored(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kPeer, 1}, {kPeer, 2}}));
  auto frontier = t.own.db().frontier(kVault, t.own.page);
  ASSERT_TRUE(frontier && *frontier);
  EXPECT_EQ(**frontier, vv({{kPeer, 2}}));
  EXPECT_EQ(t.own.state->authors, (std::set<std::uint64_t>{kPeer}));
}

TEST(SyncIntake, ACursorAsksAgainUntilTheHeldVectorCoversTheFirstTarget) {
  Intake t;
  t.peer.commit("hello!?\n");
  const auto out = t.peer.state->outbox;
  // Without it the first target, which names seq 1 of this device, would never be covered and the
  // last step could not settle.
  t.own.commit("hello#\n");  // an own frame: the held vector records seq 1 for this device
  struct Step {
    std::vector<Envelope> frames;
    std::optional<PageCursor> cursor;
    VersionVector server_vv;
    PageIntake::Kind kind;
  };
  // The held vector starts with only this device's seq 1. Step two adds peer 1, which still falls
  // short of the target's peer 2 although that result's own vector asks for no more. Step three
  // adds peer 2 and settles, despite its cursor and a server vector that now says 9.
  const Step steps[] = {
      {{}, PageCursor{kPeer, 0}, vv({{kPeer, 2}, {kOwn, 1}}), PageIntake::Kind::Again},
      // The target stays the first result's vector, whatever later results say.
      {{out[0]}, PageCursor{kPeer, 1}, vv({{kPeer, 1}}), PageIntake::Kind::Again},
      {{out[1]}, PageCursor{kPeer, 2}, vv({{kPeer, 9}}), PageIntake::Kind::Settled},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    sync::PageResult result;
    result.download = steps[i].frames;
    result.page_cursor = steps[i].cursor;
    result.server_vv = steps[i].server_vv;
    auto r = t.take(result);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->kind, steps[i].kind) << i;
  }
  EXPECT_EQ(t.guard.target, vv({{kPeer, 2}, {kOwn, 1}}));
  // Without a cursor the page is settled at once.
  Intake u;
  sync::PageResult result;
  result.server_vv = vv({{kPeer, 5}});
  auto r = u.take(result);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, PageIntake::Kind::Settled);
}

TEST(SyncIntake, ACursorThatDoesNotAdvanceIsRefused) {
  // Cursors are ordered by actor first and seq second. An equal cursor is refused as well as a
  // smaller one, and {4, 99} lies behind {5, 10} although its seq is higher.
  const std::pair<PageCursor, PageCursor> cases[] = {
      {{5, 10}, {5, 10}},
      {{5, 10}, {5, 9}},
      {{5, 10}, {4, 99}},
  };
  for (const auto& [first, second] : cases) {
    Intake t;
    sync::PageResult a;
    a.page_cursor = first;
    ASSERT_TRUE(t.take(a));
    sync::PageResult b;
    b.page_cursor = second;
    auto r = t.take(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: download cursor did not advance: the relay returned " + second.debug() +
                                       " at or behind " + first.debug());
    // The refusal does not mark the state stale, unlike a failed application.
    EXPECT_FALSE(t.own.state->stale);
  }
  EXPECT_EQ((PageCursor{5, 10}).debug(), "PageCursor { actor: 5, seq: 10 }");
  Intake t;
  sync::PageResult a;
  a.page_cursor = PageCursor{5, 10};
  ASSERT_TRUE(t.take(a));
  sync::PageResult b;
  // A higher actor is progress even though its seq starts again at 0.
  b.page_cursor = PageCursor{6, 0};
  EXPECT_TRUE(t.take(b));
}

TEST(SyncIntake, CompactionsServedWithoutProgressAreRefused) {
  Intake t;
  // The page id is filled with 0x22, which prints as 34 in decimal.
  const std::string page = "PageId([34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34])";
  // Every result carries the same cursor {1, 1}, so these calls also show that a compaction is
  // dealt with before a standing cursor could be refused.
  auto serve = [&](std::optional<sync::CompactionRef> ref) {
    sync::PageResult result;
    result.compaction_ref = std::move(ref);
    result.page_cursor = PageCursor{1, 1};
    return t.take(std::move(result));
  };
  sync::CompactionRef no_cut;
  // A ref without a cut is turned down before the adopter is called.
  auto refused = serve(no_cut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: relay auto-attached page " + page + " a compaction ref with no cut");
  EXPECT_TRUE(t.adopter.calls.empty());

  // Seeds the guard as if a drain were under way. Adopting a compaction has to drop both values,
  // since they belong to the walk before the cut, and the drain then asks again from the start.
  t.guard.cursor = PageCursor{1, 1};
  t.guard.target = vv({{kPeer, 1}});
  auto adopted = serve(compaction(vv({{kPeer, 70}}), 1));
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->kind, PageIntake::Kind::Again);
  EXPECT_FALSE(t.guard.cursor);
  EXPECT_FALSE(t.guard.target);
  ASSERT_EQ(t.adopter.calls.size(), 1u);

  const std::string already = "sync error: page " + page +
                              " re-reported a compaction cut this device has already adopted: the relay's prune "
                              "floor is not advancing past our have";
  // The first ref is the adopted one unchanged. The second has a new seal, but its cut of 69 is
  // already covered by the adopted 70, so it gets the same refusal.
  for (const auto& ref : {compaction(vv({{kPeer, 70}}), 1), compaction(vv({{kPeer, 69}}), 7)}) {
    auto again = serve(ref);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), already);
  }
  EXPECT_EQ(t.adopter.calls.size(), 1u);

  // The same cut under a new seal is let through once and counted in repeats. The next one, with
  // seal 3, is the second repeat and is refused without reaching the adopter.
  auto resealed = serve(compaction(vv({{kPeer, 70}}), 2));
  ASSERT_TRUE(resealed) << resealed.error().message();
  EXPECT_EQ(t.guard.repeats, 1u);
  EXPECT_EQ(t.adopter.calls.size(), 2u);
  auto twice = serve(compaction(vv({{kPeer, 70}}), 3));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "sync error: page " + page +
                                         " was auto-attached 2 compactions at a cut that never advanced: the relay "
                                         "is re-sealing the slot rather than pruning past our have");
  EXPECT_EQ(t.adopter.calls.size(), 2u);

  // A cut that advanced is adopted.
  auto advanced = serve(compaction(vv({{kPeer, 140}}), 4));
  ASSERT_TRUE(advanced) << advanced.error().message();
  EXPECT_EQ(t.guard.adopted->first, vv({{kPeer, 140}}));
}

TEST(SyncIntake, AFailedApplicationOrAdoptionLeavesTheStateStale) {
  {
    Intake t;
    t.peer.commit("hello!\n");
    Envelope foreign = t.peer.state->outbox[0];
    // The envelope now names another page than the result that carries it, so applying it fails.
    foreign.page = page_id(0x77);
    sync::PageResult result;
    result.download = {foreign};
    auto r = t.take(result);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "sync error: the relay sent a change that doesn't belong to this note, so it wasn't applied");
    EXPECT_TRUE(t.own.state->stale);
    // Even an empty result is turned away once the state is stale.
    auto refused = t.take(sync::PageResult{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "sync error: this note's sync state must be reloaded after a failed write");
  }
  {
    Intake t;
    // Stands in for an adoption that fails. The state goes stale and the guard records no adopted
    // cut, so the same compaction is not mistaken for a repeat later.
    t.hooks.adopt_compaction = [](sync::SyncDb&, PageState&, sync_protocol::KeyView, std::string_view,
                                  sync::PageDrainGuard&,
                                  const sync::CompactionRef&) -> Result<std::pair<VersionVector, sync::Seal>> {
      return std::unexpected(AppError::sync("relay served a malformed compaction: x"));
    };
    sync::PageResult result;
    result.compaction_ref = compaction(vv({{kPeer, 70}}), 1);
    auto r = t.take(result);
    ASSERT_FALSE(r);
    EXPECT_TRUE(t.own.state->stale);
    EXPECT_FALSE(t.guard.adopted);
    // A restored state takes results in again.
    t.own.restore();
    EXPECT_TRUE(t.take(sync::PageResult{}));
  }
}

// The frames of the envelopes applied before a refused one are stored; nothing the refused one
// applied before it failed is, and the state goes stale.
TEST(SyncIntake, AnEnvelopeRefusedMidwayKeepsTheFramesAppliedBeforeIt) {
  using Seqs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // With envelope 2 refused, envelope 1 is stored as (1, 1), envelope 2 has been applied in memory
  // but is not stored, and envelope 3 is never tried, so calls stops at 2.
  const struct {
    std::size_t refused;  // 1-based envelope the hook refuses after applying it
    Seqs stored;
  } cases[] = {{1, {}}, {2, {{kPeer, 1}}}, {3, {{kPeer, 1}, {kPeer, 2}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("refused envelope " + std::to_string(c.refused));
    Intake t;
    t.peer.commit("hello!\n");
    t.peer.commit("hello!?\n");
    t.peer.commit("hello!?!\n");
    ASSERT_EQ(t.peer.state->outbox.size(), 3u);
    std::size_t calls = 0;
    // Keeps a copy of the real hook, because the next statement replaces the member that the
    // wrapper would otherwise call.
    const auto apply = t.hooks.apply_page_frames;
    t.hooks.apply_page_frames = [&](PageState& state, sync_protocol::KeyView key, const Envelope& envelope,
                                    std::vector<sync::StoredFrame>& applied) -> Result<void> {
      // The real application runs first, so the refused envelope's frames are already in applied
      // when the error is returned. The intake has to leave them out itself.
      if (auto r = apply(state, key, envelope, applied); !r) return r;
      if (++calls == c.refused) return std::unexpected(AppError::sync("this envelope is refused"));
      return {};
    };
    sync::PageResult result;
    result.download = t.peer.state->outbox;
    auto r = t.take(result);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: this envelope is refused");
    EXPECT_EQ(calls, c.refused);
    EXPECT_TRUE(t.own.state->stale);
    EXPECT_EQ(t.stored(), c.stored);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
