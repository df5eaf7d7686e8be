/*
 * Walks what the relay holds for a vault in one request loop that moves three planes side by side:
 * pages, asset registers and history keys. Page findings collect in a Walk and reach the round
 * only after the loop has finished and local pages the relay did not list are accounted for. A
 * diverged registry is then fetched and this device's frames for it are shipped again, after which
 * the merged registers are reconciled with the database. Marking the vault swept comes last, so an
 * error or an unreadable registry on the way leaves that mark unset by this run.
 */
#include "features/sync/drive/batch_round/sweep/sweep.hpp"

#include <map>

#include "features/history/db/reads.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/republish.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/batch_round/poll/registry_stream.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/page/confirm.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kOutTarget = "tovel::sync::drive::run::legs_out";

// The highest id there is. It becomes the page cursor once the page plane is finished, while
// requests go on for registers or history.
constexpr sync_protocol::Id16 kPastLastPage = [] {
  sync_protocol::Id16 id{};
  for (auto& b : id) b = 0xff;
  return id;
}();

sync_protocol::MerkleSummaries relay_summaries(const batch::Summary& summary) {
  sync_protocol::MerkleSummaries out;
  for (const auto& [actor, entry] : summary.actors) out[actor] = {entry.first, entry.second, entry.digest};
  return out;
}

bool summaries_differ(const sync_protocol::MerkleForest& forest, const batch::Summary& relay) {
  return !sync_protocol::merkle_diff_actors(forest.summaries(), relay_summaries(relay)).empty();
}

// A tree can be present and still hold no frames, so looking for a non-empty list of trees would
// not do.
bool forest_holds_frames(const sync_protocol::MerkleForest& forest) {
  for (const auto& [actor, tree] : forest.trees())
    if (tree.end() > 0) return true;
  return false;
}

// The capture and cursor mean something only once started is set; until then the request opens a
// new sweep and sends neither.
struct PageWalk {
  std::uint64_t capture = 0;
  sync_protocol::Id16 from{};
  bool started = false;
  bool done = false;
};
// Both optionals are empty in the first request; the capture is then taken from each answer, and
// the cursor from each answer that names a next one.
struct RegisterWalk {
  std::optional<std::uint64_t> capture;
  std::optional<AssetId> from;
  bool done = false;
};
// Done stops the requests, while incomplete says the keys are not the relay's full list and must
// not be handed on as one. The set merges a key that arrives twice.
struct HistoryWalk {
  std::optional<std::uint64_t> capture;
  std::optional<batch::HistoryCoordinate> from;
  std::set<std::pair<std::uint64_t, std::uint64_t>> keys;
  bool done = false;
  bool incomplete = false;
};

// An empty registry_vv after the walk means the relay did not list the registry page. The seen set
// holds the listed pages apart from the registry, and what is missing from it later counts as
// unknown to the relay.
struct Walk {
  PageWalk page;
  RegisterWalk registers;
  HistoryWalk history;
  std::set<PageId> seen;
  std::optional<VersionVector> registry_vv;
  bool registry_diverged = false;
  std::set<PageId> repair;
  std::set<PageId> onboarding;
  std::set<PageId> owed;
};

batch::BatchRequest step_request(const IncomingScope& scope, const Walk& walk) {
  batch::BatchRequest request;
  request.vault = scope.context.synced_vault;
  // The mode is set in any case, so the page plane stays in the request after it is done; finished
  // register and history planes are left out instead.
  if (walk.page.started) {
    request.mode.value = batch::BatchMode::SweepContinue{walk.page.capture, walk.page.from};
  } else {
    request.mode.value = batch::BatchMode::SweepStart{};
  }
  if (!walk.registers.done) {
    request.assets = batch::AssetPlaneRequest{.capture = walk.registers.capture, .from = walk.registers.from};
  }
  if (!walk.history.done) {
    request.history =
        batch::HistoryPlaneRequest{.capture = walk.history.capture, .from = walk.history.from, .keys_only = true};
  }
  return request;
}

Result<void> take_register_plane(IncomingScope& scope, Walk& walk, const batch::BatchResponse& answer) {
  if (!answer.assets) return fail<void>(AppError::sync("sweep response carries no register plane"));
  const batch::AssetResponse& assets = *answer.assets;
  if (!assets.capture) return fail<void>(AppError::sync("register sweep response carries no capture cursor"));
  // Registers are applied before the cursor moves, so a failing hook ends the sweep without the
  // position being stored.
  if (scope.hooks.apply_asset_registers) {
    if (auto r = scope.hooks.apply_asset_registers(assets); !r) return r;
  }
  walk.registers.capture = assets.capture;
  if (assets.next) {
    // Only a strictly greater cursor is accepted, as a repeated one would keep the loop going
    // forever. The first answer has no earlier cursor to be held against.
    if (walk.registers.from && !(*assets.next > *walk.registers.from)) {
      return fail<void>(cursor_not_advanced("the register sweep walk cursor", asset_id_debug(*assets.next),
                                            asset_id_debug(*walk.registers.from)));
    }
    walk.registers.from = assets.next;
    return {};
  }
  walk.registers.done = true;
  // The database cursor is written only with the last portion. Writing it earlier would claim
  // registers that a broken-off walk had not yet applied.
  return set_asset_cursor_through(scope.db(), scope.local_id(), *assets.capture);
}

Result<void> take_history_plane(Walk& walk, const batch::BatchResponse& answer) {
  if (!answer.history) return fail<void>(AppError::sync("sweep response carries no history plane"));
  const batch::HistoryResponse& history = *answer.history;
  // An answer without a capture ends this plane alone; pages and registers go on, and the keys
  // gathered so far are not published.
  if (!history.capture) {
    walk.history.done = true;
    walk.history.incomplete = true;
    return {};
  }
  walk.history.capture = history.capture;
  for (const auto& key : history.keys) walk.history.keys.emplace(key.actor, key.seq);
  if (!history.next) {
    walk.history.done = true;
    return {};
  }
  // Asking again from an unchanged coordinate would bring the same keys back without end.
  if (walk.history.from && *history.next == *walk.history.from) {
    return fail<void>(AppError::sync("the relay did not advance the history sweep walk cursor"));
  }
  walk.history.from = history.next;
  return {};
}

// Files one page's answer under repair, onboarding or owed, and settles its local state on the
// way. For a truncated page the steps that act on the relay's version vector, prune floor or
// advisory are skipped, while the summary and snapshot checks still run.
Result<void> take_page_result(IncomingScope& scope, Walk& walk, const batch::PageResult& result, bool truncated) {
  SyncDb& db = scope.db();
  const std::string& local = scope.local_id();
  // The registry is not a note: it only leaves its version vector and whether it differs, and it
  // skips the mapping, snapshot and resident page handling below.
  if (result.page == sync_protocol::kRegistryPageId) {
    walk.registry_vv = result.server_vv;
    if (summaries_differ(scope.registry.forest, result.summary)) walk.registry_diverged = true;
    return {};
  }
  walk.seen.insert(result.page);
  if (!truncated) {
    if (auto r = check_compaction_republish(db, local, result.page, result.server_vv, result.prune_floor); !r) return r;
  }
  auto mapped = page_has_mapping(db, local, result.page);
  if (!mapped) return fail<void>(std::move(mapped.error()));
  // Without a mapping there is no local state to compare, so the page is not loaded and goes to
  // onboarding only.
  if (!*mapped) {
    walk.onboarding.insert(result.page);
  } else {
    auto state = load_resident_page(scope.pages, db, local, result.page, scope.restore());
    if (!state) return fail<void>(std::move(state.error()));
    PageState& page = **state;
    if (!truncated) {
      set_frontier_if_changed(page, result.advisory);
      if (auto r = confirm_pushed_frames(page, db, local, result.server_vv); !r) return r;
    }
    if (summaries_differ(page.forest, result.summary)) {
      walk.repair.insert(result.page);
      const std::uint64_t relay_own = result.server_vv.get(scope.context.device_actor).value_or(0);
      // Asks whether the relay lacks frames this device wrote. With 7 held there and next_seq 10,
      // 8 < 10 holds and the frames after 7 are queued; with next_seq 8 nothing is missing. An
      // absent actor counts as 0, and the saturating add keeps the largest value from wrapping
      // round to 0.
      if (!truncated && sync_protocol::saturating_add(relay_own, 1) < page.next_seq) {
        if (auto r = queue_own_frames_for_reship(page, db, local, result.server_vv); !r) return r;
      }
    }
    // Inside the mapped branch because a snapshot is made from the mapping; a page can be owed and
    // under repair at once.
    if (!result.has_snapshot) walk.owed.insert(result.page);
  }
  // Trimming after each listed page keeps a long walk from holding all the pages it loads. The
  // page reference above must not be used past this point.
  return trim_resident_pages(scope.budget, db, local, scope.pages, {});
}

// Each answer carries the next portion of all planes still open, and the loop ends when the last
// one is done, so a short plane waits for a long one.
Result<void> walk_planes(IncomingScope& scope, Walk& walk) {
  while (true) {
    // Checked before each request, so a walk of many steps stops when the round's time is up.
    if (auto time = check_round_time(scope.relay.round); !time) return time;
    auto answer = post_sync_batch(scope.relay, step_request(scope, walk));
    if (!answer) return fail<void>(std::move(answer.error()));
    if (auto verdict = check_batch_verdict(*answer); !verdict) return fail<void>(std::move(verdict.error()));
    if (!answer->capture) return fail<void>(AppError::sync("sweep response carries no capture cursor"));
    // Taken from each answer; the last one is what the registry cursor advances to after the walk.
    walk.page.capture = *answer->capture;
    if (!walk.registers.done) {
      if (auto r = take_register_plane(scope, walk, *answer); !r) return r;
    }
    if (!walk.history.done) {
      if (auto r = take_history_plane(walk, *answer); !r) return r;
    }
    const std::set<PageId> truncated(answer->truncated.begin(), answer->truncated.end());
    for (const batch::PageResult& result : answer->pages) {
      if (auto r = take_page_result(scope, walk, result, truncated.contains(result.page)); !r) return r;
    }
    // Set even when the answer held no pages, so the next request continues this sweep and does
    // not open a second one.
    walk.page.started = true;
    if (!walk.page.done) {
      if (answer->next) {
        // The cursor starts at the all-zero id, so the first answer too has to name a greater one.
        if (!(*answer->next > walk.page.from)) {
          return fail<void>(cursor_not_advanced("the sweep walk cursor", page_id_debug(*answer->next),
                                                page_id_debug(walk.page.from)));
        }
        walk.page.from = *answer->next;
      } else {
        walk.page.done = true;
        // Further answers can no longer move this cursor, as the block is skipped once the plane
        // is done.
        walk.page.from = kPastLastPage;
      }
    }
    if (walk.page.done && walk.registers.done && walk.history.done) return {};
  }
}

// Local pages the relay never listed owe it a snapshot, a republish of their compaction and their
// own frames again.
Result<void> owe_unlisted_pages(IncomingScope& scope, Walk& walk) {
  SyncDb& db = scope.db();
  const std::string& local = scope.local_id();
  const std::uint64_t actor = scope.context.device_actor;
  auto paths = registered_paths(db, local);
  if (!paths) return fail<void>(std::move(paths.error()));
  for (const std::string& path : *paths) {
    auto id = page_id_for_path(db, local, path);
    if (!id) return fail<void>(std::move(id.error()));
    // This relies on a finished walk: with pages still to come, the seen set would make listed
    // ones look unknown.
    if (!*id || **id == sync_protocol::kRegistryPageId || walk.seen.contains(**id)) continue;
    const PageId page = **id;
    walk.owed.insert(page);
    auto checkpoint = db.gc_checkpoint(local, page);
    if (!checkpoint) return fail<void>(std::move(checkpoint.error()));
    if (*checkpoint) {
      if (auto r = queue_republish(db, local, page); !r) return r;
    }
    auto own = has_frames_after(db, local, page, actor, 0);
    if (!own) return fail<void>(std::move(own.error()));
    // The snapshot stays owed even when this device wrote no frames for the page.
    if (!*own) continue;
    std::shared_ptr<PageState> resident;
    if (const auto held = scope.pages.find(page); held != scope.pages.end()) resident = resident_state(held->second);
    // A page in memory is queued through its state, so that state and the database agree; the
    // empty version vector says the relay holds nothing. For any other page a note to ship from 0
    // is stored without loading it.
    if (resident) {
      if (auto r = queue_own_frames_for_reship(*resident, db, local, VersionVector{}); !r) return r;
    } else if (auto r = record_reship_from(db, local, page, actor, 0); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<SweepOutcome> run_sweep_walk(IncomingScope& scope) {
  const RoundContext& context = scope.context;
  const std::string& local = scope.local_id();
  Walk walk;
  // The history plane starts out closed and marked incomplete. It opens only when the key, the
  // database and the root id are present and the local list could be read; a failed read costs
  // this plane, not the sweep.
  walk.history.done = true;
  walk.history.incomplete = true;
  if (context.history_key && context.inputs.history && context.root_id) {
    auto shared = history::list_shared_history_seqs(*context.inputs.history, local, *context.root_id,
                                                    context.device_actor);
    if (shared) {
      // Read before the first request, so this list predates the relay's keys gathered by the
      // walk.
      scope.round.shared_history_snapshot = std::move(*shared);
      scope.round.history_snapshot_taken = true;
      walk.history.done = false;
      walk.history.incomplete = false;
    } else {
      log::warn(kOutTarget, "could not snapshot this device's shared history; the sweep skips the history plane",
                {{"local_id", local}, {"error", shared.error().message()}});
    }
  }
  if (auto walked = walk_planes(scope, walk); !walked) return fail<SweepOutcome>(std::move(walked.error()));
  // A registry the relay did not list counts as diverged only if frames exist here; with an empty
  // forest there is nothing to send.
  if (!walk.registry_vv && forest_holds_frames(scope.registry.forest)) walk.registry_diverged = true;
  if (auto owed = owe_unlisted_pages(scope, walk); !owed) return fail<SweepOutcome>(std::move(owed.error()));
  // The keys are published only after a full walk, because a partial set would make history the
  // relay holds look absent.
  if (walk.history.done && !walk.history.incomplete) {
    scope.round.history_sweep = RoundState::HistorySweep{walk.history.keys, walk.history.capture.value_or(0)};
    scope.round.history_capture_taken = true;
  }
  SyncDb& db = scope.db();
  // Moved only after the walk and the unlisted pages succeeded, so an error before this leaves the
  // stored position as it was.
  if (auto r = advance_registry_cursor(db, local, walk.page.capture); !r) return fail<SweepOutcome>(std::move(r.error()));
  scope.round.swept = true;
  scope.round.repair_pages.insert(walk.repair.begin(), walk.repair.end());
  scope.round.onboarding_pages.insert(walk.onboarding.begin(), walk.onboarding.end());
  scope.round.owed_snapshots.insert(walk.owed.begin(), walk.owed.end());
  if (walk.registry_diverged) {
    auto stream = fetch_registry_stream(scope.relay, context.synced_vault, scope.registry, db, local, scope.key(),
                                        scope.random);
    if (!stream) return fail<SweepOutcome>(std::move(stream.error()));
    merge_late_effects(scope.effects, *stream);
    // Leaves before anything is shipped or reconciled. The round already counts as swept here, but
    // the vault is not marked in the sync state.
    if (scope.effects.unreadable_under_key) return SweepOutcome{.unreadable = true};
    // Read back after the fetch, so the push is armed at the position stored by then and not at
    // the walk's capture.
    auto at = registry_cursor(db, local);
    if (!at) return fail<SweepOutcome>(std::move(at.error()));
    const PushRegistryBatch push = page_batch_registry_push(
        scope.relay, db, local, context.synced_vault, PushRegistry{scope.registry, scope.key(), scope.random},
        scope.effects);
    // With no registry listed, an empty version vector stands for a relay that holds none of this
    // device's frames.
    auto reshipped = reship_registry_frames(push, db, local, context.device_actor,
                                            walk.registry_vv.value_or(VersionVector{}), *at);
    if (!reshipped) return fail<SweepOutcome>(std::move(reshipped.error()));
  }
  // Runs whether or not the registry diverged, since the database can lag behind registers already
  // merged in memory.
  auto reconciled = reconcile_registry_registers(scope.registry, db, local, scope.key(), scope.random);
  if (!reconciled) return fail<SweepOutcome>(std::move(reconciled.error()));
  merge_late_effects(scope.effects, *reconciled);
  if (auto r = context.state().mark_vault_swept(local); !r) return fail<SweepOutcome>(std::move(r.error()));
  return SweepOutcome{};
}

// Works in two passes: the first collects the winners the database does not reflect, the second
// applies them. Applying is handed the same state whose entries the first loop walks, so the
// winners are copied out beforehand. An error part way returns no effects, though earlier entries
// have been applied.
Result<LateEffects> reconcile_registry_registers(RegistryState& state, SyncDb& db, std::string_view local_id,
                                                 KeyView key, RandomBytes& random) {
  std::vector<PageRegister> kept;
  for (const auto& [page, winner] : state.registers.entries()) {
    auto path = path_for_page(db, local_id, page);
    if (!path) return fail<LateEffects>(std::move(path.error()));
    if (*path) {
      auto stored = page_register(db, local_id, **path);
      if (!stored) return fail<LateEffects>(std::move(stored.error()));
      // A winner is skipped only if its page has a path and the register stored for that path
      // equals it. A missing path, a missing register or a different one all lead to applying it.
      if (*stored && **stored == winner) continue;
    }
    kept.push_back(winner);
  }
  LateEffects effects;
  for (const PageRegister& winner : kept) {
    if (auto r = apply_registry_entry(state, db, local_id, key, winner, effects, random); !r) {
      return fail<LateEffects>(std::move(r.error()));
    }
  }
  return effects;
}

}  // namespace tovel::sync
