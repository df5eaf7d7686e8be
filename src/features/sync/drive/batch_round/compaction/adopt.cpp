/*
 * Moves a page onto a served record in two phases, split where the page's engine is assigned. The
 * first phase downloads, checks and opens the record and builds the new engine, frontier and floor
 * in locals. The second swaps them into the page, replays stored frames, and then writes the
 * checkpoint, the pruning and the frontier to the store. The replay has to come before the
 * pruning, because it reads the same stored frames.
 */
#include "features/sync/drive/batch_round/compaction/adopt.hpp"

#include <algorithm>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/compaction/leg_scope.hpp"
#include "features/sync/drive/blobs/fetch_blobs.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using Adopted = std::pair<VersionVector, Seal>;

// The seal's bytes serve as the blob's id in the request, so the record fetched is the one the ref
// names.
batch::BlobRef blob_ref(const CompactionRef& ref) {
  batch::BlobRef out;
  out.kind = BlobKind::Compaction;
  std::copy(ref.seal.begin(), ref.seal.end(), out.blob.begin());
  out.total_length = ref.total_len;
  out.cut = ref.cut;
  out.nonce = ref.nonce;
  return out;
}

// Step 9 onwards of an adoption whose engine, frontier and forest were already replaced: the
// stored frames applied again on the new state.
Result<void> reapply_frames(SyncDb& db, PageState& page, KeyView key, std::string_view local_id,
                            const VersionVector& old_frontier, const VersionVector& floor) {
  auto frames = db.page_frames(local_id, page.page);
  if (!frames) return fail<void>(std::move(frames.error()));
  for (const StoredFrame& frame : *frames) {
    // The page's own frames are replayed whatever their number. Another actor's are replayed up to
    // the old or the raised frontier: with 5 before and 8 now, frames through 8 are applied and a
    // stored frame 9 is left out, since the frontier does not claim it.
    const bool taken = frame.actor == page.actor || frame.seq <= old_frontier.get(frame.actor).value_or(0) ||
                       frame.seq <= page.frontier.get(frame.actor).value_or(0);
    if (!taken) continue;
    auto envelope = Envelope::decode(frame.frame);
    if (!envelope) return fail<void>(detail::sync_error("corrupt stored frame", envelope.error().message()));
    auto op = open_op_frame(key, page.vault, page.page, *envelope);
    if (!op) return fail<void>(detail::sync_error("stored frame unreadable at adoption", op.error()));
    page.local_tick += 1;
    if (auto applied = sync_protocol::apply_op(page.engine, *op, page.local_tick); !applied) {
      return fail<void>(engine_fault(applied.error()));
    }
    // The forest takes a frame just when it directly follows the actor's end. With the end at 8,
    // frame 9 is appended; frame 11 would still reach the engine but stay out of the forest.
    if (frame.seq > floor.get(frame.actor).value_or(0) && frame.seq == page.forest.end_of(frame.actor) + 1) {
      page.forest.append(frame.actor, frame.seq, frame.frame);
    }
  }
  return {};
}

}  // namespace

Result<Adopted> adopt_compaction(RelayVaultContext& relay, SyncDb& db, PageState& page, KeyView key,
                                 std::string_view local_id, const CompactionRef& ref) {
  auto fetched = fetch_page_blobs(relay, page.vault, page.page, blob_ref(ref));
  if (!fetched) return fail<Adopted>(std::move(fetched.error()));
  if (!*fetched) {
    return fail<Adopted>(AppError::sync("relay auto-attached page " + page_id_debug(page.page) +
                                        " a compaction ref whose slot no longer holds a record"));
  }
  const FetchedPageBlob& blob = (*fetched)->blob;
  auto served = check_compaction_cut(ServedCompaction{blob.cut, blob.nonce, blob.bytes}, page.page);
  if (!served) return fail<Adopted>(std::move(served.error()));
  // Replay could not repair a cut that falls short, because the frames under the checkpoint's
  // floor have been pruned here.
  auto covers = db.cut_covers_checkpoint(local_id, page.page, served->cut);
  if (!covers) return fail<Adopted>(std::move(covers.error()));
  if (!*covers) {
    return fail<Adopted>(AppError::sync(
        "page " + page_id_debug(page.page) +
        " was auto-attached a compaction whose cut does not cover this device's checkpoint: adopting it would replace "
        "the engine with a state below coordinates this device has already reclaimed"));
  }
  auto opened = sync_protocol::open_compaction(key, served->nonce, page.vault, page.page, served->cut, served->sealed);
  if (!opened) return fail<Adopted>(AppError::sync("relay served an unreadable compaction"));
  auto snapshot = decode_compaction_blob(*opened);
  if (!snapshot) return fail<Adopted>(std::move(snapshot.error()));
  const VersionVector& cut = served->cut;
  const VersionVector floor = compaction_floor(cut);
  VersionVector frontier = page.frontier;
  for (const auto& [actor, seq] : floor.entries()) {
    // Other actors are raised to the floor and never lowered: B at 5 with a floor of 8 becomes 8,
    // B at 12 stays, and an actor not yet listed starts from 0. This device's own entry is left
    // alone; its progress is settled through next_seq below.
    if (actor == page.actor) continue;
    auto& at = frontier.entries()[actor];
    at = std::max(at, seq);
  }
  auto engine = sync_engine::Engine::resume_from_snapshot(sync_engine::ActorId{page.actor}, std::move(*snapshot));
  if (!engine) return fail<Adopted>(engine_fault(engine.error()));

  // From here the page holds what the store does not: any failure leaves it stale, so that no later
  // projection writes a text from a half-replaced state and no ingest commits its losses.
  const auto go_stale = [&](AppError error) {
    page.stale = true;
    return fail<Adopted>(std::move(error));
  };
  page.engine = std::move(*engine);
  // The old frontier is kept because the replay compares frames with both the old and the new one.
  const VersionVector old_frontier = std::exchange(page.frontier, frontier);
  page.held_back.clear();
  page.held_back_bytes.clear();
  page.forest = sync_protocol::MerkleForest{};
  // The bases must be set before the replay, which appends only frames that continue from them.
  for (const auto& [actor, seq] : floor.entries()) page.forest.set_base(actor, seq);
  if (auto r = reapply_frames(db, page, key, local_id, old_frontier, floor); !r) return go_stale(std::move(r.error()));
  const std::uint64_t own = cut.get(page.actor).value_or(0);
  // The record may hold own operations up to the cut, so the next number must lie above them: an
  // own cut of 12 gives at least 13. The maximum keeps a counter that is already further on, and
  // the saturating add keeps the largest value from wrapping to 0.
  page.next_seq = std::max(page.next_seq, sync_protocol::saturating_add(own, 1));
  // The checkpoint is stored before the pruning, since afterwards it is what stands for the
  // removed frames.
  auto stored = advance_gc_checkpoint(db, local_id, page.page, cut, floor, *opened);
  if (!stored) return go_stale(std::move(stored.error()));
  if (auto r = db.prune_frames_through(local_id, floor, page.page); !r) return go_stale(std::move(r.error()));
  if (auto r = db.store_frontier(local_id, page.page, page.frontier); !r) return go_stale(std::move(r.error()));
  page.confirmation_pending = true;
  return Adopted{cut, blob.seal};
}

std::function<Result<Adopted>(SyncDb&, PageState&, KeyView, std::string_view, PageDrainGuard&, const CompactionRef&)>
relay_adopt_compaction(RelayVaultContext& relay) {
  return [&relay](SyncDb& db, PageState& page, KeyView key, std::string_view local_id, PageDrainGuard&,
                  const CompactionRef& ref) { return adopt_compaction(relay, db, page, key, local_id, ref); };
}

}  // namespace tovel::sync
