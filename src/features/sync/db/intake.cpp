/*
 * Takes one page result from the relay and brings the page's state in memory and in the store up
 * to it. A result with a compaction ref goes to take_compaction and its frames are not looked at;
 * otherwise the frames are applied through a hook, stored, and followed by the frontier.
 * PageDrainGuard carries the cursor, the target and the last adopted cut between calls, which is
 * how a drain that makes no headway is caught. Kind::Again asks for another round, and
 * Kind::Settled ends the drain with the prune floor.
 */
#include "features/sync/db/intake.hpp"

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using sqlite::to_stored;

constexpr std::string_view kInsertFrame =
    "INSERT OR IGNORE INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)";

// Whether `a` names some actor with a seq above `b`'s entry (absent counts 0).
bool names_beyond(const VersionVector& a, const VersionVector& b) {
  // Not the opposite of being behind: {1: 5} is beyond {1: 3, 2: 9} for actor 1, and the second is
  // beyond the first for actor 2.
  for (const auto& [actor, seq] : a.entries()) {
    if (seq > b.get(actor).value_or(0)) return true;
  }
  return false;
}

Result<PageIntake> take_compaction(const IntakeHooks& hooks, SyncDb& db, PageState& state, KeyView key,
                                   std::string_view vault, PageDrainGuard& guard, const CompactionRef& ref) {
  if (!ref.cut) {
    return fail<PageIntake>(
        AppError::sync("relay auto-attached page " + page_id_debug(state.page) + " a compaction ref with no cut"));
  }
  if (guard.adopted) {
    const auto& [adopted_cut, adopted_seal] = *guard.adopted;
    // After adopting {1: 128}, a ref at {1: 64} is refused because the cut went back, and so is
    // the same cut with the same seal.
    if (names_beyond(adopted_cut, *ref.cut) || (adopted_cut == *ref.cut && adopted_seal == ref.seal)) {
      return fail<PageIntake>(AppError::sync("page " + page_id_debug(state.page) +
                                             " re-reported a compaction cut this device has already adopted: the "
                                             "relay's prune floor is not advancing past our have"));
    }
    // Same cut but a new seal: the first repeat is let through, the second fails.
    if (adopted_cut == *ref.cut) {
      guard.repeats += 1;
      if (guard.repeats >= 2) {
        return fail<PageIntake>(AppError::sync("page " + page_id_debug(state.page) + " was auto-attached " +
                                               std::to_string(guard.repeats) +
                                               " compactions at a cut that never advanced: the relay is re-sealing "
                                               "the slot rather than pruning past our have"));
      }
    }
  }
  auto adopted = hooks.adopt_compaction(db, state, key, vault, guard, ref);
  if (!adopted) {
    // The adoption may have rebuilt part of the state before it failed.
    state.stale = true;
    return fail<PageIntake>(std::move(adopted.error()));
  }
  guard.adopted = std::move(*adopted);
  // Cursor and target belong to the paging before the adoption, so the next frame result sets them
  // afresh.
  guard.cursor.reset();
  guard.target.reset();
  return PageIntake{PageIntake::Kind::Again, {}};
}

}  // namespace

std::string PageCursor::debug() const {
  return "PageCursor { actor: " + std::to_string(actor) + ", seq: " + std::to_string(seq) + " }";
}

Result<PageIntake> store_frames(const IntakeHooks& hooks, SyncDb& db, PageState& state, KeyView key,
                                std::string_view vault, PageDrainGuard& guard, PageResult result,
                                std::string_view label) {
  if (auto fresh = refuse_stale(state); !fresh) return fail<PageIntake>(std::move(fresh.error()));
  if (!hooks.apply_page_frames || !hooks.adopt_compaction) {
    return fail<PageIntake>(AppError::sync("the page intake was called without its frame and compaction hooks"));
  }
  set_frontier_if_changed(state, result.advisory);
  if (result.compaction_ref) return take_compaction(hooks, db, state, key, vault, guard, *result.compaction_ref);

  // Frames applied in memory but not yet stored put the state ahead of the store.
  auto go_stale = [&](AppError e) -> Result<PageIntake> {
    state.stale = true;
    return fail<PageIntake>(std::move(e));
  };
  // The page's frames go to the store in one write once its envelopes are applied. An envelope
  // refused midway stores nothing of its own, and the frames applied before it are stored first,
  // as a write per envelope would have left them.
  std::vector<StoredFrame> applied;
  auto store_applied = [&]() -> Result<void> {
    if (applied.empty()) return {};
    return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
      // One statement for the page's frames: the page stays bound, each frame binds the rest.
      auto insert = conn.prepare_cached(kInsertFrame);
      if (!insert) return fail<void>(std::move(insert.error()));
      if (auto r = insert->bind_blob(1, std::span<const std::uint8_t>(state.page)); !r) return r;
      for (const StoredFrame& frame : applied) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so from
        // the second frame on the reset has to come before the binds.
        if (auto r = insert->reset(); !r) return r;
        if (auto r = insert->bind(2, to_stored(frame.actor)); !r) return r;
        if (auto r = insert->bind(3, to_stored(frame.seq)); !r) return r;
        if (auto r = insert->bind_blob(4, std::span<const std::uint8_t>(frame.frame)); !r) return r;
        if (auto r = insert->run(); !r) return r;
      }
      return {};
    });
  };
  for (const Envelope& envelope : result.download) {
    const std::size_t before = applied.size();
    if (auto r = hooks.apply_page_frames(state, key, envelope, applied); !r) {
      // If two envelopes gave four frames and the third added one before it was refused, this cuts
      // the list from five back to four.
      applied.resize(before);
      if (auto stored = store_applied(); !stored) return go_stale(std::move(stored.error()));
      return go_stale(std::move(r.error()));
    }
  }
  if (auto stored = store_applied(); !stored) return go_stale(std::move(stored.error()));
  if (auto stored = db.store_frontier(vault, state.page, state.frontier); !stored) {
    return go_stale(std::move(stored.error()));
  }

  // The target is fixed by the first frame result of a drain, or the first after an adoption, so a
  // server that keeps growing does not move the goal.
  if (!guard.target) guard.target = result.server_vv;
  if (result.page_cursor && guard.cursor && !(*result.page_cursor > *guard.cursor)) {
    return fail<PageIntake>(AppError::sync(std::string(label) + " did not advance: the relay returned " +
                                           result.page_cursor->debug() + " at or behind " + guard.cursor->debug()));
  }
  guard.cursor = result.page_cursor;

  VersionVector held = state.frontier;
  // next_seq is the next number to hand out, so 5 means this device's own frames reach 4; at 1
  // there are none to count.
  if (state.next_seq > 1) held.entries()[state.actor] = state.next_seq - 1;
  // Another round needs both a cursor to resume from and a target not yet reached.
  if (guard.cursor && names_beyond(*guard.target, held)) return PageIntake{PageIntake::Kind::Again, {}};
  return PageIntake{PageIntake::Kind::Settled, std::move(result.prune_floor)};
}

}  // namespace tovel::sync
