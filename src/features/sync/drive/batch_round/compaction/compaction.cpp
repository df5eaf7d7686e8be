/*
 * Runs the compaction part of a round: it gathers candidate pages, gives each at most one upload,
 * and settles what the relay answers. A page resumes a stored session, reseals its checkpoint if a
 * republish is owed, or has a new state built when its advisory makes one due. The uploads, the
 * built states, the owed pages and the waiting commits share one CompactionQueue, which is flushed
 * by size during the walk and once after it. Uploads answered as staged are committed last, in
 * batches. Once a record has landed, the turnover stores the checkpoint first, then prunes frames
 * and rebases the resident forest.
 */
#include "features/sync/drive/batch_round/compaction/compaction.hpp"

#include <algorithm>
#include <utility>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_mappings/seed.hpp"
#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/republish.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/compaction/parked.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/batch_round/snapshots/commit_legs.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::compaction";

// Rounds down to a whole window: if the window were 64, 130 would give 128 and 63 would give 0.
std::uint64_t window_floor(std::uint64_t seq) { return seq - seq % kGcLeafWindow; }

// Null when the page is not resident; callers then leave the in-memory side alone.
std::shared_ptr<PageState> held_state(ResidentPages& pages, const PageId& page) {
  const auto held = pages.find(page);
  if (held == pages.end()) return nullptr;
  return resident_state(held->second);
}

// Parked republishes are left out, so a parked page is not resealed on account of its debt.
Result<std::set<PageId>> owed_pages(SyncDb& db, std::string_view local_id) {
  return db.read(local_id, [&](sqlite::Connection& conn) -> Result<std::set<PageId>> {
    auto stmt = detail::bound(conn, "SELECT page FROM sync_republish WHERE parked = 0 ORDER BY page", {});
    if (!stmt) return fail<std::set<PageId>>(std::move(stmt.error()));
    auto rows = page_id_rows(*stmt);
    if (!rows) return fail<std::set<PageId>>(std::move(rows.error()));
    return std::set<PageId>(rows->begin(), rows->end());
  });
}

// Each call draws a new nonce, and a failed draw ends the seal. The cut and state are copied out
// of `built`, not moved, because the caller still files it in the queue's staged map.
Result<CompactionUpload> seal_fresh(const CompactionScope& scope, const PageId& page, const StagedCompaction& built) {
  auto nonce = sync_protocol::fresh_nonce(scope.random);
  if (!nonce) return fail<CompactionUpload>(AppError::sync("no random bytes to seal a compaction: " + nonce.error().message()));
  CompactionUpload upload;
  upload.page = page;
  upload.nonce = *nonce;
  upload.sealed = sync_protocol::seal_compaction(scope.key, *nonce, scope.vault, page, built.cut, built.state);
  upload.cut = built.cut;
  upload.floor = built.floor;
  upload.state = built.state;
  return upload;
}

// Keeps the stored nonce and ciphertext instead of sealing again: a new nonce would give other
// bytes than those the session's token and covered mark were recorded for. Cut, floor and state
// come from the checkpoint stored with the session.
CompactionUpload resumed(StagedPartSession session, const GcState& checkpoint) {
  CompactionUpload upload;
  upload.page = session.page;
  upload.nonce = session.nonce;
  upload.sealed = std::move(session.ciphertext);
  upload.cut = checkpoint.cut;
  upload.floor = checkpoint.floor;
  upload.state = checkpoint.state;
  upload.staged_session = StagedSessionMark{std::move(session.token), session.covered};
  return upload;
}

// Drops `hashes` below each floor actor's new base from the forest. The forest keeps no frames, so
// the moved trees are refilled from the stored frames above the new base; a store that no longer
// holds every frame a tree held leaves the page stale, to be restored afresh on its next use.
Result<void> rebase_forest(PageState& page, SyncDb& db, std::string_view local_id, const VersionVector& floor) {
  std::map<ActorId, std::uint64_t> moved;
  for (const auto& [actor, seq] : floor.entries()) {
    const auto tree = page.forest.trees().find(actor);
    if (tree == page.forest.trees().end()) continue;
    // The new base passes neither the tree's end nor the floor. With a window of 64, an end of 200
    // and a floor of 150 the base becomes 128; with an end of 100 it becomes 64. A tree already at
    // that base or above is not moved.
    const std::uint64_t base = window_floor(std::min(tree->second.end(), seq));
    if (base > tree->second.base) moved.emplace(actor, base);
  }
  // With no base to raise, the forest stands as it is and the stored frames need not be read.
  if (moved.empty()) return {};
  auto frames = db.page_frames(local_id, page.page);
  if (!frames) return fail<void>(std::move(frames.error()));
  sync_protocol::MerkleForest rebuilt;
  std::map<ActorId, std::uint64_t> ends;
  for (const auto& [actor, tree] : page.forest.trees()) {
    const auto to = moved.find(actor);
    const std::uint64_t base = to == moved.end() ? tree.base : to->second;
    if (base > 0) rebuilt.set_base(actor, base);
    ends.emplace(actor, tree.end());
  }
  for (const StoredFrame& frame : *frames) {
    const auto end = ends.find(frame.actor);
    // Frames past the old end are skipped, so that the rebuilt trees cover no more than the old
    // ones did.
    if (end == ends.end() || frame.seq > end->second) continue;
    // The same test drops frames under the new base and stops a tree at its first gap.
    if (frame.seq != rebuilt.end_of(frame.actor) + 1) continue;
    rebuilt.append(frame.actor, frame.seq, frame.frame);
  }
  for (const auto& [actor, end] : ends) {
    // A tree based at 128 that ended at 200 but lacks frame 150 stops at 149, which would misstate
    // what the page holds. The old forest is then left in place under the stale mark, and the call
    // still succeeds, because the store itself has been turned over.
    if (rebuilt.end_of(actor) != end) {
      page.stale = true;
      return {};
    }
  }
  page.forest = std::move(rebuilt);
  return {};
}

// A landed compaction without a resident page: the checkpoint and the reclaimed frames only.
Result<void> store_turnover(SyncDb& db, std::string_view local_id, const PageId& page,
                            const StagedCompaction& compaction) {
  // If the pruning fails after this, surplus frames remain. In the opposite order a failure could
  // leave operations in neither the frames nor the checkpoint.
  auto stored = advance_gc_checkpoint(db, local_id, page, compaction.cut, compaction.floor, compaction.state);
  if (!stored) return fail<void>(std::move(stored.error()));
  return db.prune_frames_through(local_id, compaction.floor, page);
}

Result<void> turn_over(const CompactionScope& scope, ResidentPages& pages, const PageId& page,
                       const StagedCompaction& compaction) {
  // A resident page needs its forest moved along with the store; otherwise the store alone is
  // changed.
  if (auto held = held_state(pages, page)) return apply_compaction_turnover(*held, scope.db, scope.local_id, compaction);
  return store_turnover(scope.db, scope.local_id, page, compaction);
}

Result<std::optional<StagedPartSession>> session_of(const CompactionScope& scope, const PageId& page) {
  return part_session(scope.db, scope.local_id, page, BlobKind::Compaction);
}

// The commits of the staged uploads, batch by batch, each armed where the last one was accepted.
Result<void> commit_staged(const CompactionScope& scope, ResidentPages& pages, const CompactionQueue& queue) {
  auto source = split_page_legs(scope.db, scope.local_id, compaction_commit_legs(queue.commits));
  if (!source) return fail<void>(std::move(source.error()));
  std::uint64_t registry_at = scope.registry_at;
  while (auto batch = next_push_batch(*source)) {
    // Commits go out batch by batch, so an error here ends the leg while the outcomes of earlier
    // batches stay applied.
    auto accepted = scope.push(take_batch(*batch), registry_at);
    if (!accepted) return fail<void>(std::move(accepted.error()));
    registry_at = accepted->registry_at;
    for (const batch::PageResult& result : accepted->response.pages) {
      const PageId& page = result.page;
      // Read before the outcome touches the session. A session missing its cut, floor or state has
      // nothing to turn over; that is no error here.
      auto session = session_of(scope, page);
      if (!session) return fail<void>(std::move(session.error()));
      std::optional<StagedCompaction> staged;
      if (*session && (*session)->cut && (*session)->floor && (*session)->state) {
        staged = StagedCompaction{*(*session)->cut, *(*session)->floor, std::move(*(*session)->state)};
      }
      bool covering = false;
      if (staged) {
        // Asked again at commit time, since the checkpoint may have moved on after the session was
        // staged. A cut behind it must not replace it, even though the relay has accepted the
        // commit.
        auto covers = scope.db.cut_covers_checkpoint(scope.local_id, page, staged->cut);
        if (!covers) return fail<void>(std::move(covers.error()));
        covering = *covers;
      }
      auto committed = apply_part_commit_outcome(scope.db, scope.local_id, result, BlobKind::Compaction);
      if (!committed) return fail<void>(std::move(committed.error()));
      const bool owed = queue.finish.contains(page);
      if (*committed && staged) {
        if (covering) {
          if (auto r = turn_over(scope, pages, page, *staged); !r) return r;
          // The republish debt is closed after the turnover has succeeded, so a failed turnover
          // leaves the page owed.
          if (owed) {
            if (auto r = finish_compaction_republish(scope.db, scope.local_id, page, false); !r) return r;
          }
        } else {
          log::error(kTarget,
                     "a staged compaction committed at a cut that does not cover this device's checkpoint; the local "
                     "turnover is refused",
                     {{"page", page_id_debug(page)}});
          if (auto r = note_failure(scope.db, scope.local_id, page); !r) return r;
        }
      }
      // The relay kept another record, so an owed republish is parked at this device's checkpoint
      // cut instead of being tried again each round.
      if (result.part_commit == batch::PartCommitOutcome::Superseded && owed) {
        if (auto r = park_republish_against_checkpoint(scope.db, scope.local_id, page); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace

// The cut is the advisory limited to what the forest holds, and one actor gaining a whole window
// makes the page due. With a window of 64, A advised 300 with end 200 and base 128 enters at 200
// and is due, as 192 exceeds 128. B at 70 with base 64 is not due by itself but still joins the
// cut. Nothing is returned when no actor is due.
std::optional<VersionVector> due_compaction_cut(const PageState& page) {
  VersionVector::Map cut;
  bool due = false;
  for (const auto& [actor, advised] : page.advisory.entries()) {
    const std::uint64_t seq = std::min(advised, page.forest.end_of(actor));
    if (seq == 0) continue;
    cut.emplace(actor, seq);
    if (window_floor(seq) > page.forest.base_of(actor)) due = true;
  }
  if (!due) return std::nullopt;
  return VersionVector::from_map(std::move(cut));
}

// Builds the state at exactly `cut` from the store, on an engine of its own: the page's live
// engine may already hold operations above the cut, which the record must not contain. It starts
// from the stored checkpoint if there is one and then applies the frames between the two cuts.
Result<StagedCompaction> build_compaction(SyncDb& db, std::string_view local_id, const VaultId& vault,
                                          const PageId& page, ActorId actor, KeyView key, const VersionVector& cut) {
  auto gc = db.gc_state(local_id, page);
  if (!gc) return fail<StagedCompaction>(std::move(gc.error()));
  std::optional<sync_engine::Engine> engine;
  if (*gc) {
    auto snapshot = decode_gc_checkpoint((*gc)->state);
    if (!snapshot) return fail<StagedCompaction>(std::move(snapshot.error()));
    auto resumed = sync_engine::Engine::resume_from_snapshot(sync_engine::ActorId{actor}, std::move(*snapshot));
    if (!resumed) return fail<StagedCompaction>(engine_fault(resumed.error()));
    engine.emplace(std::move(*resumed));
  } else {
    auto created = sync_engine::Engine::create(sync_engine::ActorId{actor});
    if (!created) return fail<StagedCompaction>(engine_fault(created.error()));
    engine.emplace(std::move(*created));
    auto mapping = db.load_page_mapping(local_id, page);
    if (!mapping) return fail<StagedCompaction>(std::move(mapping.error()));
    // Without a checkpoint the page's starting text has to be seeded first, because the stored
    // operations are applied on top of it. A checkpoint's state needs no seeding.
    if (*mapping) {
      const std::string text = sync_mappings::render_projected_blocks((*mapping)->heritage);
      if (auto seeded = sync_mappings::seed_page(*engine, text); !seeded) {
        return fail<StagedCompaction>(engine_fault(seeded.error()));
      }
    }
  }
  // The checkpoint's state already holds every frame at or below its cut, and the engine skips an
  // op it has applied: those frames are not opened again.
  const VersionVector applied = *gc ? (*gc)->cut : VersionVector{};
  auto frames = db.page_frames(local_id, page);
  if (!frames) return fail<StagedCompaction>(std::move(frames.error()));
  // These ticks belong to the temporary engine, so the page's local_tick does not move. The first
  // applied frame gets 2.
  std::uint64_t tick = 1;
  for (const StoredFrame& frame : *frames) {
    const auto bound = cut.get(frame.actor);
    // Frames of an actor missing from the cut are skipped too. With the checkpoint at 128 and the
    // cut at 200, frames 129 to 200 are opened.
    if (!bound || frame.seq > *bound || frame.seq <= applied.get(frame.actor).value_or(0)) continue;
    auto envelope = Envelope::decode(frame.frame);
    if (!envelope) return fail<StagedCompaction>(detail::sync_error("corrupt stored frame", envelope.error().message()));
    auto op = open_op_frame(key, vault, page, *envelope);
    if (!op) return fail<StagedCompaction>(detail::sync_error("stored frame unreadable at seal", op.error()));
    tick += 1;
    if (auto applied = sync_protocol::apply_op(*engine, *op, tick); !applied) {
      return fail<StagedCompaction>(engine_fault(applied.error()));
    }
  }
  return StagedCompaction{cut, compaction_floor(cut), sync_protocol::encode_compaction_blob(engine->snapshot())};
}

// The store goes first, so an error there leaves the resident forest as it was. The confirmation
// is requested once both steps have succeeded.
Result<void> apply_compaction_turnover(PageState& page, SyncDb& db, std::string_view local_id,
                                       const StagedCompaction& compaction) {
  if (auto r = store_turnover(db, local_id, page.page, compaction); !r) return r;
  if (auto r = rebase_forest(page, db, local_id, compaction.floor); !r) return r;
  page.confirmation_pending = true;
  return {};
}

// With no checkpoint stored, the republish is parked at an empty cut.
Result<void> park_republish_against_checkpoint(SyncDb& db, std::string_view local_id, const PageId& page) {
  auto checkpoint = db.gc_checkpoint(local_id, page);
  if (!checkpoint) return fail<void>(std::move(checkpoint.error()));
  return park_republish(db, local_id, page, *checkpoint ? (*checkpoint)->cut : VersionVector{});
}

// Sends what is queued and settles each verdict. It runs from the walk whenever enough bytes have
// gathered and once more at its end, so it takes the uploads out and resets the byte count first,
// leaving the queue ready to fill again.
Result<void> upload_compaction_queue(const CompactionScope& scope, ResidentPages& pages, CompactionQueue& queue) {
  queue.queued_bytes = 0;
  std::vector<CompactionUpload> uploads = std::exchange(queue.uploads, {});
  // Unsent sessions stay stored for a later round.
  if (uploads.empty() || queue.error) return {};
  BlobUploadReport report =
      upload_page_blobs(scope.relay, scope.db, scope.local_id, scope.vault, BlobKind::Compaction, std::move(uploads));
  using Kind = BlobUploadVerdict::Kind;
  // The verdicts are settled even when the report also carries an error, as they tell what became
  // of those pages.
  for (auto& [page, verdict] : report.verdicts) {
    const bool owed = queue.finish.contains(page);
    switch (verdict.kind) {
      case Kind::Stored: {
        if (auto r = drop_part_session(scope.db, scope.local_id, page, BlobKind::Compaction); !r) return r;
        // Only a state built in this leg has an entry here. A page resealed from its checkpoint
        // has none: that state already is the local checkpoint, so finishing its republish is
        // enough.
        if (auto built = queue.staged.extract(page)) {
          if (auto held = held_state(pages, page)) {
            if (auto r = apply_compaction_turnover(*held, scope.db, scope.local_id, built.mapped()); !r) return r;
          }
        }
        if (owed) {
          if (auto r = finish_compaction_republish(scope.db, scope.local_id, page, false); !r) return r;
        }
        break;
      }
      // The session is of no more use. A page that owes nothing can be found due again by a later
      // leg, while an owed one has the refusal recorded and its republish parked.
      case Kind::Superseded:
        if (auto r = drop_part_session(scope.db, scope.local_id, page, BlobKind::Compaction); !r) return r;
        if (owed) {
          if (auto r = record_failure(scope.db, scope.local_id, page, FailureReason::CompactionRefused, std::nullopt);
              !r) {
            return r;
          }
          if (auto r = park_republish_against_checkpoint(scope.db, scope.local_id, page); !r) return r;
        }
        break;
      // The session and any republish debt are kept, so a later leg can try the page again.
      case Kind::Refused:
        if (auto r = note_failure(scope.db, scope.local_id, page); !r) return r;
        break;
      case Kind::Staged:
        // The turnover takes the cut, floor and state stored with the session.
        queue.staged.erase(page);
        // The token waits here until the walk is over; commit_staged then sends the commits
        // together.
        queue.commits.emplace_back(page, std::move(verdict.token));
        break;
    }
  }
  // The first error is kept, not returned, so that the walk goes on while further uploads are held
  // back; run_compaction_leg reports it at the end.
  if (report.error && !queue.error) queue.error = std::move(report.error);
  return {};
}

Result<void> run_compaction_leg(const CompactionScope& scope, ResidentPages& pages) {
  // The probe runs before the owed pages are read, so that the list reflects what the probe left
  // in the store.
  if (auto r = probe_parked_republishes(scope, pages); !r) return r;
  auto owed = owed_pages(scope.db, scope.local_id);
  if (!owed) return fail<void>(std::move(owed.error()));
  auto sessions = part_session_pages(scope.db, scope.local_id);
  if (!sessions) return fail<void>(std::move(sessions.error()));
  // A set, so a page that is owed, has a session and is resident is still visited once.
  std::set<PageId> candidates(owed->begin(), owed->end());
  for (const auto& [page, kind] : *sessions) {
    if (kind == BlobKind::Compaction) candidates.insert(page);
  }
  // A read-only walk: a writable one marks every page, and the next residency sum then sums and
  // ranks all of them again.
  for (const auto& [page, entry] : std::as_const(pages)) candidates.insert(page);

  CompactionQueue queue;
  const auto queued = [&](CompactionUpload upload) -> Result<void> {
    queue.queued_bytes += upload.sealed.size();
    queue.uploads.push_back(std::move(upload));
    // Bounds the sealed bytes held in memory. The check follows the push, so the last upload may
    // overshoot: were the limit 100, sizes 60 and 70 would be sent together at 130.
    if (queue.queued_bytes >= kCompactionFlushBytes) return upload_compaction_queue(scope, pages, queue);
    return {};
  };
  for (const PageId& page : candidates) {
    const bool is_owed = owed->contains(page);
    auto session = session_of(scope, page);
    if (!session) return fail<void>(std::move(session.error()));
    // A session stored without a cut counts as not covering. A session of a page that is not owed
    // skips this check; commit_staged makes it before any turnover.
    if (*session && is_owed) {
      bool covering = false;
      if ((*session)->cut) {
        auto covers = scope.db.cut_covers_checkpoint(scope.local_id, page, *(*session)->cut);
        if (!covers) return fail<void>(std::move(covers.error()));
        covering = *covers;
      }
      if (!covering) {
        log::warn(kTarget,
                  "an armed page's staged compaction cut does not cover its stored checkpoint; dropping the session "
                  "and republishing the checkpoint instead",
                  {{"page", page_id_debug(page)}});
        if (auto r = drop_part_session(scope.db, scope.local_id, page, BlobKind::Compaction); !r) return r;
        // Empties the optional inside the result, so the page falls through to the owed branch
        // below and its checkpoint is sealed afresh.
        session->reset();
      }
    }
    if (*session) {
      auto checkpoint = part_session_checkpoint(scope.db, scope.local_id, page);
      if (!checkpoint) return fail<void>(std::move(checkpoint.error()));
      if (!*checkpoint) {
        return fail<void>(AppError::sync("page " + page_id_debug(page) +
                                         " has a staged compaction session that vanished between reads"));
      }
      // Must come before the queueing, which may upload at once and then looks the page up in
      // `finish`.
      if (is_owed) queue.finish.insert(page);
      if (auto r = queued(resumed(std::move(**session), **checkpoint)); !r) return r;
      continue;
    }
    if (is_owed) {
      auto gc = scope.db.gc_state(scope.local_id, page);
      if (!gc) return fail<void>(std::move(gc.error()));
      // An owed page with no checkpoint has nothing to publish, so its debt is simply closed.
      if (!*gc) {
        if (auto r = finish_compaction_republish(scope.db, scope.local_id, page, false); !r) return r;
        continue;
      }
      // The stored state is sealed again under a new nonce and is not filed in `staged`, since
      // landing it changes nothing locally.
      auto sealed = seal_fresh(scope, page, StagedCompaction{(*gc)->cut, (*gc)->floor, std::move((*gc)->state)});
      if (!sealed) return fail<void>(std::move(sealed.error()));
      queue.finish.insert(page);
      if (auto r = queued(std::move(*sealed)); !r) return r;
      continue;
    }
    // A stale state says nothing true of the store; its next use restores it and the next leg decides.
    const std::shared_ptr<PageState> held = held_state(pages, page);
    if (!held || held->stale) continue;
    const std::optional<VersionVector> cut = due_compaction_cut(*held);
    if (!cut) continue;
    auto built = build_compaction(scope.db, scope.local_id, scope.vault, page, held->actor, scope.key, *cut);
    if (!built) return fail<void>(std::move(built.error()));
    // A state this device would refuse to load back must never become its checkpoint or the
    // relay's record: every later restore of the page would fail on it.
    if (auto valid = decode_compaction_blob(built->state); !valid) {
      log::warn(kTarget, "a due page's state at the cut does not load back; the page is not compacted",
                {{"page", page_id_debug(page)}, {"error", valid.error().message()}});
      continue;
    }
    auto sealed = seal_fresh(scope, page, *built);
    if (!sealed) return fail<void>(std::move(sealed.error()));
    // Filed before the queueing for the same reason as `finish`: a flush started there must find
    // the built state to turn the page over. The move comes after the sealing, which still reads
    // it.
    queue.staged.insert_or_assign(page, std::move(*built));
    if (auto r = queued(std::move(*sealed)); !r) return r;
  }
  if (auto r = upload_compaction_queue(scope, pages, queue); !r) return r;
  // An upload error ends the leg before any commit is sent; the staged sessions remain stored and
  // are picked up as candidates by a later leg.
  if (queue.error) return fail<void>(std::move(*queue.error));
  if (queue.commits.empty()) return {};
  return commit_staged(scope, pages, queue);
}

}  // namespace tovel::sync
