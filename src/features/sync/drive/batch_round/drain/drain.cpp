/*
 * Lists the pages whose own frames sit above their confirmed mark, pushes them chunk by chunk and
 * writes each answer back to the store, then sends owed snapshots, runs compaction and ships
 * registry frames. `drain_and_push_pages` builds one `LegRun`, whose `steps` do this in that order
 * with a boundary check after each, and hands their outcome to `close`. Two things travel between
 * the steps: the late effects gathered during pushes, which `close` drains, and the round's owed
 * set, which the push fills before the upload reads it. The registry position is read from the
 * store anew in each step and, within the push drain, carried from one answer to the next.
 */
#include "features/sync/drive/batch_round/drain/drain.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/relay_text.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/compaction/adopt.hpp"
#include "features/sync/drive/batch_round/compaction/compaction.hpp"
#include "features/sync/drive/batch_round/pending/pending.hpp"
#include "features/sync/drive/batch_round/snapshots/owed.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/batch_round/single_push/single_push.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/late_effects/round_files.hpp"
#include "features/sync/drive/page/confirm.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::drain";

// What the push drain works with, all held for the drain's length.
struct PushScope {
  const RoundContext& context;
  ResidentPages& pages;
  ResidencyBudget budget;
  RelayVaultContext& relay;
  PushRegistry registry;
  LateEffects& effects;
  const IntakeHooks& hooks;
  // The registry position the next push starts from. It begins at the stored cursor and is
  // replaced after each accepted batch, so batches have to go out one after another.
  std::uint64_t registry_at = 0;
  // Pages whose answer said the relay holds no snapshot. A page answered in several batches is
  // owed once, and the set reaches the round when the whole drain has succeeded.
  std::set<PageId> owed;

  SyncDb& db() const { return context.sync_db(); }
  const std::string& local() const { return context.local_id(); }
  PageRestore restore() const {
    return PageRestore{context.synced_vault, context.device_actor, context.generation_key.view()};
  }
};

using Vectors = std::pair<VersionVector, VersionVector>;  // (server_vv, prune_floor)

// The truncated pages of a push answer asked again alone: the relay's vectors for those it now
// answered in full. A page truncated again is left out.
Result<std::map<PageId, Vectors>> reask_truncated(PushScope& scope, const batch::BatchResponse& response,
                                                  const std::set<PageId>& truncated) {
  std::map<PageId, Vectors> out;
  std::vector<PageLeg> asks;
  for (const batch::PageResult& result : response.pages) {
    if (result.page == sync_protocol::kRegistryPageId || !truncated.contains(result.page)) continue;
    // The ask carries the page id alone: no frames are sent a second time, since what is wanted
    // back is the pair of vectors.
    asks.push_back(PageLeg{.page = result.page});
  }
  if (asks.empty()) return out;
  auto answers = send_targeted_batches(scope.relay, scope.db(), scope.local(), scope.context.synced_vault,
                                       std::move(asks));
  if (!answers) return fail<std::map<PageId, Vectors>>(std::move(answers.error()));
  for (const batch::PageResult& result : answers->results) {
    // A page missing from `out` is how `settle_result` learns that its vectors are still
    // incomplete, and it then confirms nothing for that page.
    if (answers->truncated.contains(result.page)) continue;
    out.insert_or_assign(result.page, Vectors{result.server_vv, result.prune_floor});
  }
  return out;
}

// A straggler's named compaction adopted, then the frames confirmed. A page-scoped failure leaves
// the page unconfirmed in the failures set; a round-scoped one is the leg's.
Result<void> adopt_straggler(PushScope& scope, PageState& page, const BlobRef& ref, const VersionVector& server_vv) {
  // The default is filled in on a copy, because the scope's hooks are const and belong to the
  // caller.
  IntakeHooks hooks = scope.hooks;
  if (!hooks.adopt_compaction) hooks.adopt_compaction = relay_adopt_compaction(scope.relay);
  PageDrainGuard guard;
  auto adopted = hooks.adopt_compaction(scope.db(), page, scope.context.generation_key.view(), scope.local(), guard,
                                        intake_compaction_ref(ref));
  // Confirmation comes after the adoption has succeeded. Confirming first would move the mark past
  // frames whose page still lacks the compaction, and the page would no longer be listed for
  // another try.
  if (adopted) return confirm_pushed_frames(page, scope.db(), scope.local(), server_vv);
  if (is_round_scoped_failure(adopted.error())) return fail<void>(std::move(adopted.error()));
  log::warn(kTarget, "a straggler's compaction record could not be fetched; the page isolates un-confirmed",
            {{"page", page_id_debug(page.page)}, {"error", adopted.error().message()}});
  // Success here means the failure was recorded, so settling goes on with the next page; an error
  // means the store could not take the row.
  return note_failure(scope.db(), scope.local(), page.page);
}

// Settles one page's answer, in an order that matters. What holds whatever became of the upload
// comes first: the acknowledged report, the missing snapshot, the advisory frontier, a refusal's
// reason. What rests on complete vectors comes after the truncation check: the compaction check
// and the confirmation. Returning success early leaves the frames unconfirmed, so
// `unconfirmed_pages` lists the page again.
Result<void> settle_result(PushScope& scope, const batch::PageResult& result,
                           const std::map<PageId, VersionVector>& reports, const std::set<PageId>& truncated,
                           const std::map<PageId, Vectors>& reasked) {
  SyncDb& db = scope.db();
  const std::string& local = scope.local();
  const PageId& id = result.page;
  if (id == sync_protocol::kRegistryPageId) return {};
  if (result.report_acked) {
    // The vector stored is the one that was sent, kept by `push_chunk`; the answer merely
    // acknowledges it.
    if (auto sent = reports.find(id); sent != reports.end()) {
      if (auto r = store_report(db, local, id, sent->second); !r) return r;
    }
  }
  // Noted before the residency check, so a page without resident state still gets its snapshot
  // uploaded.
  if (!result.has_snapshot) scope.owed.insert(id);
  const auto held = scope.pages.find(id);
  if (held == scope.pages.end()) return {};
  std::shared_ptr<PageState> page = resident_state(held->second);
  if (!page) return {};
  set_frontier_if_changed(*page, result.advisory);

  const std::optional<batch::UploadOutcome>& upload = result.upload;
  if (upload && upload->kind == batch::UploadOutcome::Kind::Refused) {
    std::optional<std::string> sentence;
    // The relay's own sentence is kept just for the reason `Other`; the remaining reasons are
    // stored without one.
    if (upload->reason == batch::RefusalReason::Other && result.sentence) {
      sentence = sync_protocol::truncate_utf8_256(*result.sentence);
    }
    if (auto r = record_failure(db, local, id, stored_refusal_reason(upload->reason), sentence); !r) return r;
  }

  // Pointers, so that a truncated page can switch both vectors to the re-asked pair without
  // copying. They point into `result` or `reasked`, which both outlive this call.
  const VersionVector* server_vv = &result.server_vv;
  const VersionVector* prune_floor = &result.prune_floor;
  if (truncated.contains(id)) {
    const auto again = reasked.find(id);
    // Truncated in the re-ask too, or not answered there. Its frames stay above the mark and go
    // out again in a later drain.
    if (again == reasked.end()) return {};
    server_vv = &again->second.first;
    prune_floor = &again->second.second;
  }
  // Runs even for a page that uploaded nothing, since the relay's vectors alone decide it.
  if (auto r = check_compaction_republish(db, local, id, *server_vv, *prune_floor); !r) return r;

  if (!upload) return {};
  switch (upload->kind) {
    case batch::UploadOutcome::Kind::Refused: return {};
    case batch::UploadOutcome::Kind::Ok:
      // The failure row is cleared after the confirmation, so a confirmation that fails leaves an
      // earlier failure on record.
      if (auto r = confirm_pushed_frames(*page, db, local, *server_vv); !r) return r;
      return clear_failure(db, local, id);
    case batch::UploadOutcome::Kind::Straggler: break;
  }
  if (!upload->compaction_ref) {
    log::debug(kTarget,
               "the relay withheld a straggler's compaction ref against its response coordinate cap; the page "
               "re-asks next round",
               {{"page", page_id_debug(id)}});
    return {};
  }
  return adopt_straggler(scope, *page, *upload->compaction_ref, *server_vv);
}

// Every answer of one push settled in one store transaction: a page writes several rows, and a
// commit each is where the time went. Each write still stands or falls alone (the batch rolls back
// only the failing one) and the first failure ends the settling with what came before it kept, as
// when every write committed on its own. Should the commit itself fail, the pages' states are ahead
// of the store and are restored before their next use.
Result<void> settle_results(PushScope& scope, const batch::BatchResponse& response,
                            const std::map<PageId, VersionVector>& reports, const std::set<PageId>& truncated,
                            const std::map<PageId, Vectors>& reasked) {
  // Kept outside the transaction's own result, so that a page's failure and a failed commit can be
  // told apart below.
  Result<void> settled;
  auto committed = scope.db().batch(scope.local(), [&]() -> Result<void> {
    for (const batch::PageResult& result : response.pages) {
      settled = settle_result(scope, result, reports, truncated, reasked);
      if (!settled) break;
    }
    // Success is returned even when a page failed, since an error would roll back the pages before
    // it. With five answers and a failure at the third, the first two are committed, the last two
    // are not looked at, and the failure leaves through `settled`.
    return {};
  });
  // A failed commit outranks a page's failure. Every resident page of the answer is marked stale,
  // as its state in memory may already count frames as confirmed that the store does not.
  if (!committed) {
    for (const batch::PageResult& result : response.pages) {
      const auto held = scope.pages.find(result.page);
      if (held == scope.pages.end()) continue;
      if (std::shared_ptr<PageState> page = resident_state(held->second)) page->stale = true;
    }
    return committed;
  }
  return settled;
}

// Pushes one chunk: each page is loaded and turned into a leg, the legs are split to fit the
// store's and relay's limits, and the batches go out in turn. A page with nothing to send gives no
// leg. Each batch is settled before the next is sent, so an error later in the chunk leaves the
// earlier batches' confirmations in the store.
Result<void> push_chunk(PushScope& scope, std::span<const PageId> chunk) {
  std::vector<PageLeg> legs;
  for (const PageId& id : chunk) {
    auto page = load_resident_page(scope.pages, scope.db(), scope.local(), id, scope.restore());
    if (!page) return fail<void>(std::move(page.error()));
    if (std::optional<PageLeg> leg = page_push_leg(**page)) legs.push_back(std::move(*leg));
  }
  if (legs.empty()) return {};
  auto source = split_page_legs(scope.db(), scope.local(), std::move(legs));
  if (!source) return fail<void>(std::move(source.error()));
  while (std::optional<std::span<PageLeg>> batch = next_push_batch(*source)) {
    // Copied out before the push, which is handed the legs as mutable. When a batch holds two legs
    // of one page, the later report is the one kept.
    std::map<PageId, VersionVector> reports;
    for (const PageLeg& leg : *batch) {
      if (leg.report) reports.insert_or_assign(leg.page, *leg.report);
    }
    auto accepted = push_page_batch(scope.relay, scope.db(), scope.local(), scope.context.synced_vault,
                                    scope.registry, *batch, scope.registry_at, scope.effects);
    if (!accepted) return fail<void>(std::move(accepted.error()));
    // Taken over before anything below can fail, so the next batch continues from the position
    // this answer reached.
    scope.registry_at = accepted->registry_at;
    const batch::BatchResponse& response = accepted->response;
    const std::set<PageId> truncated(response.truncated.begin(), response.truncated.end());
    // Asked before the settling opens its transaction, so this exchange does not hold the store's
    // transaction open.
    auto reasked = reask_truncated(scope, response, truncated);
    if (!reasked) return fail<void>(std::move(reasked.error()));
    if (auto r = settle_results(scope, response, reports, truncated, *reasked); !r) return r;
  }
  return {};
}

// Walks the list in steps of `kPushChunkPages`. With 150 pages and 64 to a chunk, `at` takes 0, 64
// and 128, and the last chunk is 150 - 128 = 22 pages. An empty list pushes nothing.
Result<void> push_drain(PushScope& scope, const std::vector<PageId>& listed) {
  for (std::size_t at = 0; at < listed.size(); at += kPushChunkPages) {
    const std::size_t take = std::min(kPushChunkPages, listed.size() - at);
    if (auto r = push_chunk(scope, std::span<const PageId>(listed).subspan(at, take)); !r) return r;
    // Trimmed between chunks and not inside one: `settle_result` confirms through the resident
    // state, and a page let go before its answer is settled would stay unconfirmed.
    if (auto r = trim_resident_pages(scope.budget, scope.db(), scope.local(), scope.pages, {}); !r) return r;
  }
  return {};
}

// The relay client held and the vault write capability derived for one step, both let go with it.
template <class Body>
Result<void> with_relay(const RoundContext& context, Body&& body) {
  // The guard moves into `RelayHold`, a local, so the client is released on every way out, an
  // error from `body` included. Two steps therefore never share a hold, and nothing from the
  // session may be kept past `body`.
  auto guard = lock_relay_client(*context.inputs.relay);
  if (!guard) return fail<void>(std::move(guard.error()));
  RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                  context.clock, context.root_id);
  return body(relay.session);
}

// With the resident pages (the sync-state lock) held, then the relay client: the lock order of
// every step that needs both.
template <class Body>
Result<void> with_pages_and_relay(const RoundContext& context, Body&& body) {
  // The callback under the lock returns nothing, so the body's result comes out through this
  // variable. It means something only if the lock was obtained, hence the check of `locked` first.
  Result<void> outcome;
  auto locked = context.state().with_resident_pages([&](ResidentVaults& vaults) {
    ResidentPages& pages = vaults[context.local_id()];
    outcome = with_relay(context, [&](RelayVaultContext& relay) { return body(pages, relay); });
  });
  if (!locked) return locked;
  return outcome;
}

// One run of the leg. It borrows the context, round, inputs and random source, so it must not
// outlive the call that made it. `steps` may end early at any point; `close` is then still owed,
// because the effects gathered so far live here.
struct LegRun {
  const RoundContext& context;
  RoundState& round;
  DrainPushInputs& inputs;
  RandomBytes& random;
  // Shared by the push, the snapshot upload, the compaction and the registry shipping, and drained
  // once, in `close`.
  LateEffects effects;
  std::uint64_t extra = 0;  // the registry's pending push size, counted toward residency

  PushRegistry registry() { return PushRegistry{inputs.registry, context.generation_key.view(), random}; }

  // Steps 1 to 4: the push drain under both locks; the owed pages join the round's set.
  Result<void> push_pages() {
    // Summed before the locks are taken and kept unchanged for the whole drain, so later growth of
    // other vaults does not show in it.
    auto budget = sum_other_vaults_residency(context.state(), context.local_id(), extra);
    if (!budget) return fail<void>(std::move(budget.error()));
    std::set<PageId> owed;
    auto pushed = with_pages_and_relay(context, [&](ResidentPages& pages, RelayVaultContext& relay) -> Result<void> {
      SyncDb& db = context.sync_db();
      auto at = registry_cursor(db, context.local_id());
      if (!at) return fail<void>(std::move(at.error()));
      auto listed = unconfirmed_pages(db, context.local_id(), context.device_actor);
      if (!listed) return fail<void>(std::move(listed.error()));
      PushScope scope{context, pages, *budget, relay, registry(), effects, inputs.hooks.intake, *at, {}};
      if (auto r = push_drain(scope, *listed); !r) return r;
      // Reached when the drain succeeded; after a failure the round's owed set stays as it was.
      owed = std::move(scope.owed);
      return {};
    });
    if (!pushed) return pushed;
    round.owed_snapshots.insert(owed.begin(), owed.end());
    return {};
  }

  // Step 6: the owed snapshots, with the relay client alone held.
  Result<void> upload_owed() {
    // A copy of the whole set, which also holds pages that earlier legs of the round put there.
    // The copy gives the upload a contiguous span and the progress loop below its count.
    const std::vector<PageId> owed(round.owed_snapshots.begin(), round.owed_snapshots.end());
    auto uploaded = with_relay(context, [&](RelayVaultContext& relay) -> Result<void> {
      auto at = registry_cursor(context.sync_db(), context.local_id());
      if (!at) return fail<void>(std::move(at.error()));
      if (inputs.hooks.upload_owed_snapshots) return inputs.hooks.upload_owed_snapshots(context, relay, *at, owed);
      SyncDb& db = context.sync_db();
      const OwedSnapshotScope scope{relay,
                                    db,
                                    context.state(),
                                    context.local_id(),
                                    context.synced_vault,
                                    context.generation_key.view(),
                                    random,
                                    page_batch_registry_push(relay, db, context.local_id(), context.synced_vault,
                                                             registry(), effects),
                                    *at};
      return upload_owed_snapshots(scope, owed);
    });
    if (!uploaded) return uploaded;
    // One step of progress per owed page, after the upload as a whole returned success. A failed
    // upload advances nothing.
    for (std::size_t i = 0; i < owed.size(); ++i) {
      context.state().advance_round_progress(context.local_id(), round.progress, context.inputs.hooks.progress);
    }
    return {};
  }

  // A hook replaces the whole compaction leg, so the default scope is not even built. `at` is the
  // registry position read just before, under the same locks.
  Result<void> run_compaction(ResidentPages& pages, RelayVaultContext& relay, std::uint64_t at) {
    if (inputs.hooks.run_compaction) return inputs.hooks.run_compaction(context, round, pages, relay, at);
    SyncDb& db = context.sync_db();
    const CompactionScope scope{relay,
                                db,
                                context.local_id(),
                                context.synced_vault,
                                context.device_actor,
                                context.generation_key.view(),
                                random,
                                page_batch_registry_push(relay, db, context.local_id(), context.synced_vault,
                                                         registry(), effects),
                                at};
    return run_compaction_leg(scope, pages);
  }

  // Step 8: the compaction leg, then the journaled registry frames, with the
  // backstop behind the journal so that a register the journal never named still ships.
  Result<void> ship_registry() {
    return with_pages_and_relay(context, [&](ResidentPages& pages, RelayVaultContext& relay) -> Result<void> {
      SyncDb& db = context.sync_db();
      const std::string& local = context.local_id();
      auto at = registry_cursor(db, local);
      if (!at) return fail<void>(std::move(at.error()));
      if (auto r = run_compaction(pages, relay, *at); !r) return r;
      // Compaction can push registry frames of its own, which may move the cursor. The pusher
      // below has to start from the position after it, not from the one compaction was given.
      auto after = registry_cursor(db, local);
      if (!after) return fail<void>(std::move(after.error()));
      at = after;
      // The round's list is emptied here and refilled from `journal` after the shipping. The
      // returns above come before the clearing, so a failed compaction leaves the list whole.
      std::deque<std::uint64_t> journal(round.journaled_registry_seqs.begin(), round.journaled_registry_seqs.end());
      round.journaled_registry_seqs.clear();
      BatchRegistryPusher pusher(page_batch_registry_push(relay, db, local, context.synced_vault, registry(), effects),
                                 *at);
      auto shipped = journaled_registry_frames(pusher, db, local, context.device_actor,
                                               context.generation_key.view(), journal, inputs.registry, random);
      // What did not go out stays named for the rest of the round.
      round.journaled_registry_seqs.assign(journal.begin(), journal.end());
      // Returned after the list is written back, so a shipping error still leaves the remaining
      // seqs named.
      return shipped;
    });
  }

  // Runs the steps until one fails or a boundary says `Stop`, and reports either as a plain value
  // for `close` to act on. The last boundary's answer is the leg's own, so a stop noticed after
  // the registry shipped still counts.
  Result<LegFlow> steps() {
    const auto boundary = [&] { return leg_boundary(context, extra); };
    if (auto r = push_pages(); !r) return fail<LegFlow>(std::move(r.error()));
    auto flow = boundary();
    if (!flow || *flow == LegFlow::Stop) return flow;
    if (auto r = upload_owed(); !r) return fail<LegFlow>(std::move(r.error()));
    flow = boundary();
    if (!flow || *flow == LegFlow::Stop) return flow;
    if (auto r = ship_registry(); !r) return fail<LegFlow>(std::move(r.error()));
    return boundary();
  }

  // Step 10: the late-effects drain, always; how its outcome and the leg's combine.
  Result<LegFlow> close(Result<LegFlow> outcome) {
    // Static so that the scope can be given an empty map by reference when the inputs have none; a
    // temporary could be gone before the drain reads it.
    static const PageMap kNoPages;
    // Carried apart from `held`: the callback returns success whatever the drain did, so `held`
    // tells just whether the locks and the relay client were obtained.
    Result<void> drained;
    auto held = with_pages_and_relay(context, [&](ResidentPages& pages, RelayVaultContext& relay) -> Result<void> {
      LateEffectsScope late{context.sync_db(),
                            context.state(),
                            context.local_id(),
                            context.synced_vault,
                            context.device_actor,
                            context.generation_key.view(),
                            inputs.registry,
                            pages,
                            inputs.page_map != nullptr ? *inputs.page_map : kNoPages,
                            round.page_failures,
                            relay,
                            context.clock,
                            random};
      // A local declared before the drain call, because `late.files` points into it.
      const std::optional<LateEffectFiles> files = late_effect_files(context.inputs);
      if (files) late.files = &*files;
      drained = drain_late_effects(late, effects, !inputs.first_sync);
      return {};
    });
    // Outcomes are weighed in this order: locks not obtained, the leg's own error, a stop, the
    // drain's error. A drain error behind a failed or stopped leg is logged, and does not hide why
    // the leg ended.
    if (!held) return fail<LegFlow>(std::move(held.error()));
    if (!outcome) {
      log_ending_drain_failure(drained);
      return outcome;
    }
    // A stopped leg is no error, so nothing further up would take the vault's progress down; it is
    // cleared here, best effort.
    if (*outcome == LegFlow::Stop) {
      log_ending_drain_failure(drained);
      (void)context.state().clear_vault_progress(context.local_id());
      return LegFlow::Stop;
    }
    if (!drained) return fail<LegFlow>(std::move(drained.error()));
    return LegFlow::GoOn;
  }
};

}  // namespace

// The mark is the lower of `through` and `reship_from`: with `through` 9 and `reship_from` 4,
// frames from 5 on count as unconfirmed again. A page without a confirmed row gets mark 0, so its
// frames from 1 up count.
Result<std::vector<PageId>> unconfirmed_pages(SyncDb& db, std::string_view local_id, ActorId actor) {
  using Answer = std::vector<PageId>;
  // Seqs and marks compare as unsigned values, as everywhere in the store. The mark is read once
  // per page and each page's frames are asked by key range, not compared frame by frame: the
  // actor's whole log grows by a frame per edit and the drain lists it every round. Unsigned
  // "seq above mark" splits into the signed range above the mark (only negative seqs when the
  // mark is negative) and, for a mark that is not, any negative seq.
  static const std::string mark =
      detail::unsigned_min("COALESCE(c.through, 0)", "COALESCE(c.reship_from, COALESCE(c.through, 0))");
  // Stored seqs are signed, so values from 2^63 up read as negative. With mark 5, the first EXISTS
  // finds seqs above 5 and the second finds negative ones, which are larger as unsigned. With mark
  // -3, just -2 and -1 lie above it: `f.seq < 0` keeps the small positive seqs out, and the second
  // EXISTS does not apply. The LEFT JOIN keeps pages that have no confirmed row.
  static const std::string sql =
      "SELECT m.page FROM (\n"
      "  SELECT p.page AS page, " + mark + " AS mark FROM (\n"
      "    SELECT DISTINCT page FROM sync_frames WHERE actor = ?1 AND page != ?2) p\n"
      "  LEFT JOIN sync_confirmed c ON c.page = p.page AND c.actor = ?1) m\n"
      "WHERE EXISTS (SELECT 1 FROM sync_frames f WHERE f.page = m.page AND f.actor = ?1 AND f.seq > m.mark\n"
      "              AND (m.mark >= 0 OR f.seq < 0))\n"
      "   OR (m.mark >= 0 AND EXISTS (SELECT 1 FROM sync_frames f WHERE f.page = m.page AND f.actor = ?1\n"
      "                               AND f.seq < 0))\n"
      "ORDER BY m.page";
  return db.read(local_id, [&](sqlite::Connection& conn) -> Result<Answer> {
    // Bound by position: the actor is ?1, in the signed form the store keeps, and the registry's
    // page id is ?2.
    auto stmt = detail::bound(conn, sql,
                              {sqlite::to_stored(actor), detail::blob(sync_protocol::kRegistryPageId)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    return page_id_rows(*stmt);
  });
}

Result<LegFlow> drain_and_push_pages(const RoundContext& context, RoundState& round, DrainPushInputs& inputs) {
  RandomBytes& random = inputs.hooks.random != nullptr ? *inputs.hooks.random : sync_protocol::os_random_bytes();
  // The registry's size is estimated once, before the first step, and the same figure serves the
  // residency sum and each boundary check.
  LegRun run{context, round, inputs, random, {}, estimate_page_push_bytes(inputs.registry)};
  // `steps` finishes before `close` starts, and its failure arrives as a value, so the late
  // effects are drained after an error as well.
  return run.close(run.steps());
}

// The hooks live in the closure and are copied into the inputs at each call, so one leg can run
// for many rounds.
Leg make_drain_and_push_leg(DrainPushHooks hooks) {
  return [hooks = std::move(hooks)](const RoundContext& context, RoundState& round, PassData& pass) -> Result<LegFlow> {
    // The pointer form of `any_cast` gives null for an empty or different value instead of
    // throwing. A missing registry state is an error here, while a missing page map is accepted
    // and read as empty in `close`.
    auto* registry = std::any_cast<RegistryState>(&pass.registry_state);
    if (registry == nullptr) {
      return fail<LegFlow>(AppError::sync("the drain and push leg runs after the registry restore"));
    }
    // The registry is bound by reference to the state inside `pass`, so the pass must outlive the
    // leg's run.
    DrainPushInputs inputs{*registry, std::any_cast<PageMap>(&pass.page_map), pass.first_sync, hooks};
    return drain_and_push_pages(context, round, inputs);
  };
}

// Overwrites whatever the slot held, so the last placement wins.
void place_drain_and_push_leg(RoundLegs& legs, DrainPushHooks hooks) {
  legs[static_cast<std::size_t>(LegSlot::DrainAndPush)] = make_drain_and_push_leg(std::move(hooks));
}

}  // namespace tovel::sync
