/*
 * Asks the relay what it now holds for parked pages and settles each answer against the cut stored
 * in sync_republish. The probe first gathers the answers in one map, from the batch reply or from
 * a slot probe where the reply named no reference, and only then settles them page by page.
 * Settling unparks the page, leaves it alone, or folds the relay's record into the stored
 * checkpoint and drops the resident copy. A database or exchange error ends the stage, while a bad
 * reference or a failed fold is noted against its own page and the rest go on.
 */
#include "features/sync/drive/batch_round/compaction/parked.hpp"

#include <map>
#include <variant>

#include "components/sync_engine/join.hpp"
#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/republish.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/batch_round/snapshots/slot_probe.hpp"
#include "features/sync/drive/blobs/fetch_blobs.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::compaction";

struct NoRecord {};
// Per page: an empty slot, or the record's reference with its cut.
using Answer = std::variant<NoRecord, std::pair<batch::BlobRef, VersionVector>>;

// Maps each parked page to the cut it was refused against. One undecodable page id or cut fails
// the whole read, so no page is probed on a partial list.
Result<std::map<PageId, VersionVector>> parked_rows(SyncDb& db, std::string_view local_id) {
  using Rows = std::map<PageId, VersionVector>;
  return db.read(local_id, [&](sqlite::Connection& conn) -> Result<Rows> {
    auto stmt =
        detail::bound(conn, "SELECT page, refused_against FROM sync_republish WHERE parked = 1 ORDER BY page", {});
    if (!stmt) return fail<Rows>(std::move(stmt.error()));
    Rows rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Rows>(std::move(row.error()));
      if (!*row) return rows;
      auto page = page_id_from_registry_blob(stmt->column_bytes(0));
      if (!page) return fail<Rows>(std::move(page.error()));
      auto cut = sync_protocol::decode_version_vector(stmt->column_bytes(1));
      if (!cut) return fail<Rows>(AppError::sync("decode refused-against cut: " + cut.error().message()));
      rows.insert_or_assign(*page, std::move(*cut));
    }
  });
}

// Clears the cut together with the flag; the row itself stays, so the page still owes its
// republish and is merely no longer skipped.
Result<void> unpark(SyncDb& db, std::string_view local_id, const PageId& page) {
  return db.write(local_id, [&](sqlite::Connection& conn) -> Result<void> {
    return detail::execute(conn, "UPDATE sync_republish SET parked = 0, refused_against = NULL WHERE page = ?1",
                           {detail::blob(page)});
  });
}

// Logged and entered in the failures set; the page stays parked.
Result<void> reject_ref(const CompactionScope& scope, const PageId& page, const AppError& error) {
  log::error(kTarget, "un-park probe rejected the relay's compaction ref",
             {{"page", page_id_debug(page)}, {"error", error.message()}});
  return note_failure(scope.db, scope.local_id, page);
}

// A reference without a cut adds no answer, so settling never sees that page and it stays parked.
// The call still succeeds unless noting the failure fails.
Result<void> take_ref(const CompactionScope& scope, std::map<PageId, Answer>& answers, const PageId& page,
                      const batch::BlobRef& ref) {
  auto cut = compaction_ref_cut(ref);
  if (!cut) return reject_ref(scope, page, cut.error());
  answers.insert_or_assign(page, std::pair{ref, std::move(*cut)});
  return {};
}

// Settles one page. The page is unparked only once its slot is known empty or the fold has
// returned without error; an early return leaves the row parked.
Result<void> settle_answer(const CompactionScope& scope, ResidentPages& pages, const PageId& page,
                           const VersionVector& refused_against, const Answer& answer) {
  if (std::holds_alternative<NoRecord>(answer)) return unpark(scope.db, scope.local_id, page);
  const auto& [ref, cut] = std::get<1>(answer);
  // A record that has not moved past the refused cut changes nothing, and its blob is not even
  // fetched.
  if (!cut_exceeds(cut, refused_against)) return {};
  auto folded = fold_relay_compaction(scope, page, ref);
  if (!folded) {
    log::error(kTarget,
               "a parked republish could not fold in the relay's record; the page stays parked with its data intact "
               "and re-probes when the relay moves again",
               {{"page", page_id_debug(page)}, {"error", folded.error().message()}});
    if (auto r = note_failure(scope.db, scope.local_id, page); !r) return r;
    // Parking again against the newer cut stops the same record from being fetched every round. If
    // the page was refused at seq 64 and the record at 128 fails to fold, the row now holds 128
    // and only a record beyond that is tried.
    return park_republish(scope.db, scope.local_id, page, cut);
  }
  if (*folded == FoldOutcome::Folded) {
    // What the resident state holds predates the fold; the next use restores it from the store.
    if (const auto held = pages.find(page); held != pages.end()) {
      // The confirmation is flushed before the entry is erased, since erasing would lose whatever
      // had not been stored. A failed flush returns with the page still resident and still parked.
      if (auto state = resident_state(held->second)) {
        if (auto r = flush_page_confirmation(*state, scope.db, scope.local_id); !r) return r;
      }
      pages.erase(held);
    }
  }
  // Reached after a fold and also when there was no checkpoint to fold into; in the second case
  // the resident page is kept.
  return unpark(scope.db, scope.local_id, page);
}

}  // namespace

Result<VersionVector> compaction_ref_cut(const batch::BlobRef& ref) {
  if (!ref.cut) return fail<VersionVector>(AppError::sync("the relay's compaction ref names no cut"));
  return *ref.cut;
}

// One greater seq is enough, so this is not an ordering: {1: 128, 2: 0} and {1: 64, 2: 64} each
// exceed the other. Equal vectors do not exceed.
bool cut_exceeds(const VersionVector& a, const VersionVector& b) {
  for (const auto& [actor, seq] : a.entries()) {
    if (seq > b.get(actor).value_or(0)) return true;
  }
  return false;
}

Result<FoldOutcome> fold_relay_compaction(const CompactionScope& scope, const PageId& page, const batch::BlobRef& ref) {
  auto fetched = fetch_page_blobs(scope.relay, scope.vault, page, ref);
  if (!fetched) return fail<FoldOutcome>(std::move(fetched.error()));
  if (!*fetched) {
    return fail<FoldOutcome>(
        AppError::sync("page " + page_id_debug(page) + "'s compaction ref names a slot that no longer holds a record"));
  }
  const FetchedPageBlob& blob = (*fetched)->blob;
  // From here on the cut checked with the blob is used, not the one the reference named.
  auto served = check_compaction_cut(ServedCompaction{blob.cut, blob.nonce, blob.bytes}, page);
  if (!served) return fail<FoldOutcome>(std::move(served.error()));
  auto gc = scope.db.gc_state(scope.local_id, page);
  if (!gc) return fail<FoldOutcome>(std::move(gc.error()));
  // The blob is fetched and checked before this point, so a bad record is an error even for a page
  // without a checkpoint.
  if (!*gc) return FoldOutcome::NothingToFold;
  auto stored = decode_gc_checkpoint((*gc)->state);
  if (!stored) return fail<FoldOutcome>(std::move(stored.error()));
  auto opened = sync_protocol::open_compaction(scope.key, served->nonce, scope.vault, page, served->cut, served->sealed);
  if (!opened) return fail<FoldOutcome>(AppError::sync("relay served an unreadable compaction"));
  auto relay_state = decode_compaction_blob(*opened);
  if (!relay_state) return fail<FoldOutcome>(std::move(relay_state.error()));
  // The join fails when the two states cannot belong to one op history. Nothing has been written
  // yet, so the stored checkpoint and frames are untouched.
  auto joined = sync_engine::join_snapshots(*stored, *relay_state);
  if (!joined) {
    return fail<FoldOutcome>(AppError::sync("page " + page_id_debug(page) +
                                            ": the relay's compaction record and this device's checkpoint are not two "
                                            "views of one op history (" +
                                            joined.error().message + ")"));
  }
  const Bytes state = sync_protocol::encode_compaction_blob(*joined);
  VersionVector cut = (*gc)->cut;
  // The joined cut takes the higher seq per actor, matching the joined state. Stored {1: 130, 2:
  // 40} with served {1: 100, 2: 200} gives {1: 130, 2: 200}, and the floor becomes {1: 128, 2:
  // 192}.
  sync_protocol::join_version_vectors(cut, served->cut);
  const VersionVector floor = compaction_floor(cut);
  auto frontier = scope.db.frontier(scope.local_id, page);
  if (!frontier) return fail<FoldOutcome>(std::move(frontier.error()));
  VersionVector raised = frontier->value_or(VersionVector{});
  for (const auto& [actor, seq] : floor.entries()) {
    // This device's own entry is left as stored; only other actors are raised. The maximum keeps
    // the frontier from moving back: with a floor of 192, an entry of 150 becomes 192 and one of
    // 210 stays.
    if (actor == scope.actor) continue;
    auto& at = raised.entries()[actor];
    at = std::max(at, seq);
  }
  // The checkpoint must be stored before the prune, because it stands in for the frames the prune
  // removes. If this write fails, no frame has been dropped.
  if (auto r = advance_gc_checkpoint(scope.db, scope.local_id, page, cut, floor, state); !r) {
    return fail<FoldOutcome>(std::move(r.error()));
  }
  if (auto r = scope.db.prune_frames_through(scope.local_id, floor, page); !r) return fail<FoldOutcome>(std::move(r.error()));
  if (auto r = scope.db.store_frontier(scope.local_id, page, raised); !r) return fail<FoldOutcome>(std::move(r.error()));
  return FoldOutcome::Folded;
}

Result<void> probe_parked_republishes(const CompactionScope& scope, ResidentPages& pages) {
  auto parked = parked_rows(scope.db, scope.local_id);
  if (!parked) return fail<void>(std::move(parked.error()));
  if (parked->empty()) return {};
  std::vector<PageLeg> legs;
  for (const auto& [page, cut] : *parked) legs.push_back(PageLeg{.page = page, .want_compaction = true});
  auto answered = send_targeted_batches(scope.relay, scope.db, scope.local_id, scope.vault, std::move(legs));
  if (!answered) return fail<void>(std::move(answered.error()));

  std::map<PageId, Answer> answers;
  std::vector<SlotProbeRef> probes;
  for (const batch::PageResult& result : answered->results) {
    // A truncated page gets no answer this time and stays parked, to be asked about again by a
    // later probe.
    if (!parked->contains(result.page) || answered->truncated.contains(result.page)) continue;
    if (!result.compaction_ref) {
      // A missing reference is not taken as proof of an empty slot; the slot probe below decides,
      // since an empty slot unparks the page.
      probes.push_back({result.page, {}});
      continue;
    }
    if (auto r = take_ref(scope, answers, result.page, *result.compaction_ref); !r) return r;
  }
  if (!probes.empty()) {
    auto slots = probe_snapshot_slots(scope.relay, scope.vault, BlobKind::Compaction, probes);
    if (!slots) return fail<void>(std::move(slots.error()));
    for (const auto& [page, record] : *slots) {
      if (!record) {
        answers.insert_or_assign(page, NoRecord{});
      } else if (auto r = take_ref(scope, answers, page, *record); !r) {
        return r;
      }
    }
  }
  // Pages settle one after another, so an error here keeps what earlier pages already stored and
  // leaves later ones parked.
  for (const auto& [page, answer] : answers) {
    const auto refused = parked->find(page);
    if (refused == parked->end()) {
      log::error(kTarget, "the relay answered about a page no parked republish asked for; skipping it",
                 {{"page", page_id_debug(page)}});
      continue;
    }
    if (auto r = settle_answer(scope, pages, page, refused->second, answer); !r) return r;
  }
  return {};
}

}  // namespace tovel::sync
