/*
 * Runs one poll exchange: it gathers pages whose report differs from what the relay last
 * acknowledged, adds probe legs for orphan baseline pages, posts the batch and takes in the
 * answer. Registry news is applied first, because an unreadable registry ends the poll before the
 * page side. Page frames then change resident states in memory and reach the store in one closing
 * write, together with the acknowledged reports and the new cursor. In between,
 * `IncomingScope::unstored` names the states ahead of the store, so that run_poll can mark them
 * stale on failure. Pages the answer doesn't settle go into the round's repair, onboarding and
 * owed-snapshot sets.
 */
#include "features/sync/drive/batch_round/poll/poll.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>

#include "features/sync/db/baselines.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/poll/registry_stream.hpp"
#include "features/sync/drive/batch_round/poll/served.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::poll";

// Every value bound: the device actor is ?1.
constexpr std::string_view kReportQuery = R"(WITH report_pages AS (
  SELECT page FROM sync_frontier
  UNION
  SELECT page FROM sync_frames WHERE actor = ?1
  UNION
  SELECT page FROM sync_gc
)
SELECT p.page, f.vv, r.last_acked,
  (SELECT MAX(seq) FROM sync_frames s
   WHERE s.page = p.page AND s.actor = ?1),
  g.cut
FROM report_pages p
LEFT JOIN sync_frontier f ON f.page = p.page
LEFT JOIN sync_reports r ON r.page = p.page
LEFT JOIN sync_gc g ON g.page = p.page
ORDER BY p.page)";

// A NULL column decodes to an empty vector, so a page without a frontier, report or cut row
// compares as having nothing. `what` only prefixes a decoding error.
Result<VersionVector> decode_column(const sqlite::Statement& row, int index, std::string_view what) {
  auto bytes = row.column_optional_blob(index);
  if (!bytes) return fail<VersionVector>(std::move(bytes.error()));
  if (!*bytes) return VersionVector{};
  auto vector = sync_protocol::decode_version_vector(**bytes);
  if (!vector) return fail<VersionVector>(AppError::sync(std::string(what) + ": " + vector.error().message()));
  return *vector;
}

// Whether every actor's seq in `relay` is at most its seq in `report`.
bool report_covers(const VersionVector& report, const VersionVector& relay) {
  // An actor missing from the report counts as 0: a report of {A:5} covers a relay vector of {A:4}
  // but not {A:4, B:1}. Actors known only to the report make no difference.
  return std::ranges::all_of(relay.entries(),
                             [&](const auto& entry) { return entry.second <= report.get(entry.first).value_or(0); });
}

bool contains(const std::vector<PageId>& list, const PageId& page) {
  return std::find(list.begin(), list.end(), page) != list.end();
}

// Page states restored while the poll's answer was on its way, not yet resident.
using EarlyStates = std::map<PageId, PageState>;

// Pages restored per read transaction while the answer is awaited, so that other threads'
// accesses to the vault wait at most that long.
constexpr std::size_t kEarlyRestoreChunk = 32;

// Posts the poll and, while its answer comes, restores the mapped pages it reports on that are not
// resident, in the request's order, within the residency budget's room and only until the answer
// is in. The exchange touches only the relay session, never the store or the resident pages. These
// states join the resident pages only when the answer serves their page frames, where a restore
// would have happened anyway; a page whose restore fails is left to that later restore, which
// meets the same failure.
std::expected<batch::BatchResponse, AppError> exchange_restoring(IncomingScope& scope,
                                                                 const batch::BatchRequest& request,
                                                                 EarlyStates& early) {
  // The task holds `scope` and `request` by reference. That works because this function can't be
  // left while the task runs: the normal path waits in get(), and the destructor of a future from
  // std::async waits too.
  auto pending = std::async(std::launch::async, [&] { return post_sync_batch(scope.relay, request); });
  const auto answered = [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  SyncDb& db = scope.db();
  const std::string& local = scope.local_id();
  const PageRestore restore = scope.restore();
  const std::uint64_t held = resident_vault_bytes(scope.pages);
  // Saturates instead of wrapping: testing against max - held means the sum is computed only when
  // it fits. A wrapped sum would look like low usage and open room that isn't there.
  const std::uint64_t used = scope.budget.others > std::numeric_limits<std::uint64_t>::max() - held
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : scope.budget.others + held;
  // Clamped to 0 once usage reaches the budget, as the unsigned subtraction would otherwise give a
  // huge number. With a budget of 100 and 70 used the room is 30; with 120 used it is 0 and
  // nothing is restored early.
  std::uint64_t room = scope.budget.budget > used ? scope.budget.budget - used : 0;
  std::size_t next = 0;
  bool stop = room == 0;
  while (!stop && next < request.pages.size() && !answered()) {
    // Each pass is one read transaction over at most 32 legs. Skipped legs count toward the 32 as
    // well, and `next` carries on from one pass to the following one.
    auto chunk = db.read_batch(local, [&]() -> Result<void> {
      for (std::size_t taken = 0; taken < kEarlyRestoreChunk && next < request.pages.size(); ++taken) {
        if (answered()) {
          stop = true;
          return {};
        }
        const batch::PageRequest& leg = request.pages[next++];
        // Probe legs carry no report, so this passes over them along with the registry page and
        // pages already held.
        if (!leg.report || leg.page == sync_protocol::kRegistryPageId || scope.pages.contains(leg.page) ||
            early.contains(leg.page)) {
          continue;
        }
        auto mapped = page_has_mapping(db, local, leg.page);
        if (!mapped || !*mapped) continue;
        auto state = restore_page_state(db, local, restore.vault, leg.page, restore.actor, restore.key);
        if (!state) continue;
        const std::uint64_t bytes = resident_page_bytes(*state);
        // The first state that doesn't fit ends the early work altogether, rather than trying
        // smaller pages behind it. That state is dropped and `room` stays unchanged.
        if (bytes > room) {
          stop = true;
          return {};
        }
        room -= bytes;
        early.emplace(leg.page, std::move(*state));
      }
      return {};
    });
    // A failed read only ends the early work: states already in `early` are kept, and the relay's
    // answer is still returned.
    if (!chunk) stop = true;
  }
  return pending.get();
}

// What the answer's page side gathers before it is stored.
struct PollGathered {
  // Acknowledged reports, applied pages and the new cursor, gathered here so they are stored
  // together.
  RegistryWindow window;
  // Mapped pages whose answer was cut short, left a gap, or only announced a change.
  std::set<PageId> repair;
  // Pages the relay holds that have no mapping here.
  std::set<PageId> onboarding;
  // Pages whose result carried no snapshot, or that the answer lists as snapshot gaps.
  std::set<PageId> owed;
};

// Steps on the answer after the registry news: page results, snapshot gaps, changed and cut-short
// pages, then the one store transaction.
Result<PollGathered> take_page_side(IncomingScope& scope, const batch::BatchResponse& answer,
                                    const std::map<PageId, VersionVector>& reports, std::uint64_t new_cursor,
                                    EarlyStates& early) {
  SyncDb& db = scope.db();
  const std::string& local = scope.local_id();
  PollGathered out;
  out.window.through = new_cursor;
  // Of a truncated page's result only the report acknowledgement is used. The page itself is
  // classified in the last loop below.
  const std::set<PageId> truncated(answer.truncated.begin(), answer.truncated.end());
  // Every mapped page served frames that is not resident is restored up front, all in one batch of
  // the store: one by one, a poll of a thousand pages opened some seven thousand read transactions.
  // Those pages are then taken as the loop below took them, as not resident when first met.
  std::set<PageId> mapped;
  std::set<PageId> restored_here;
  auto restored = db.batch(local, [&]() -> Result<void> {
    for (const batch::PageResult& result : answer.pages) {
      // These conditions have to agree with the skips in the main loop: a mapped page with frames
      // that was left out of `mapped` here would be sent to onboarding there.
      if (result.page == sync_protocol::kRegistryPageId || truncated.contains(result.page) ||
          result.download.empty() || mapped.contains(result.page)) {
        continue;
      }
      auto has = page_has_mapping(db, local, result.page);
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) continue;
      mapped.insert(result.page);
      if (scope.pages.contains(result.page)) continue;
      // The early state is put among the resident pages before the load below, so that the load
      // meets a page already held. Taking it out of `early` by extraction moves it rather than
      // copying it.
      if (auto ready = early.extract(result.page)) {
        scope.pages.insert_or_assign(result.page, make_resident(std::make_shared<PageState>(std::move(ready.mapped()))));
      }
      if (auto state = load_resident_page(scope.pages, db, local, result.page, scope.restore()); !state) {
        return std::unexpected(std::move(state.error()));
      }
      restored_here.insert(result.page);
    }
    return {};
  });
  if (!restored) return fail<PollGathered>(std::move(restored.error()));
  // The frames of every mapped page served whole are opened ahead, on a few threads; each is
  // still taken up, or left, exactly where the loop below would have opened it.
  const VaultId vault = scope.restore().vault;
  // One flag per result, in the order of `answer.pages`, so that the index used for the opener is
  // the same one the main loop uses.
  std::vector<bool> take(answer.pages.size(), false);
  for (std::size_t i = 0; i < answer.pages.size(); ++i) {
    const batch::PageResult& result = answer.pages[i];
    take[i] = result.page != sync_protocol::kRegistryPageId && !truncated.contains(result.page) &&
              !result.download.empty() && mapped.contains(result.page);
  }
  // Taken up page by page below, while later pages are still being opened.
  std::optional<ServedOpener> opened(std::in_place, scope.key(), vault, answer.pages, take);
  std::set<PageId> served;
  for (std::size_t index = 0; index < answer.pages.size(); ++index) {
    const batch::PageResult& result = answer.pages[index];
    const auto report = reports.find(result.page);
    // Stands before the registry and truncation skip so that acknowledgements for those pages are
    // recorded too. What gets recorded is the report read for this poll, not the relay's own
    // vector.
    if (result.report_acked && report != reports.end()) out.window.reports.emplace_back(result.page, report->second);
    if (result.page == sync_protocol::kRegistryPageId || truncated.contains(result.page)) continue;
    // Erasing makes this true only for the first result of a restored page. A second result for
    // the same page would be treated like any page already held.
    const bool just_restored = restored_here.erase(result.page) > 0;
    // A page held before this answer takes the relay's advisory and vector even when no frames
    // came with them. A page restored just above skips this block and gets its advisory further
    // down.
    if (const auto held = scope.pages.find(result.page); held != scope.pages.end() && !just_restored) {
      if (auto state = resident_state(held->second)) {
        set_frontier_if_changed(*state, result.advisory);
        if (scope.hooks.confirm_pushed_frames) {
          if (auto r = scope.hooks.confirm_pushed_frames(*state, result.server_vv); !r) return fail<PollGathered>(std::move(r.error()));
        }
      }
      if (auto r = check_compaction_republish(db, local, result.page, result.server_vv, result.prune_floor); !r) {
        return fail<PollGathered>(std::move(r.error()));
      }
    }
    // Comes before the skip for empty downloads, so a page with nothing to apply can still be
    // noted as owing a snapshot.
    if (!result.has_snapshot) out.owed.insert(result.page);
    if (result.download.empty()) continue;
    // Noted before the mapping and gap checks, so whatever they decide, the loops over changed and
    // truncated pages leave this page alone.
    served.insert(result.page);
    if (!mapped.contains(result.page)) {
      out.onboarding.insert(result.page);
      continue;
    }
    auto state = load_resident_page(scope.pages, db, local, result.page, scope.restore());
    if (!state) return fail<PollGathered>(std::move(state.error()));
    set_frontier_if_changed(**state, result.advisory);
    // When the check fails, none of the served frames are applied and the resident state is not
    // listed as unstored; the page is left to repair.
    if (!served_window_closes_gap(**state, result.server_vv, result.download)) {
      out.repair.insert(result.page);
      continue;
    }
    // Must come before the frames are applied: an error partway through may already have changed
    // the state in memory, and only pages in this set are marked stale.
    scope.unstored.insert(result.page);
    std::span<std::optional<FrameAhead>> ahead;
    // The frames were opened ahead under this vault and the result's page id. If the resident
    // state carries a different identity, the span stays empty and none of them are used.
    if ((*state)->vault == vault && (*state)->page == result.page) ahead = opened->frames(index);
    auto applied = apply_served_frames(**state, scope.key(), result.download, ahead);
    if (!applied) return fail<PollGathered>(std::move(applied.error()));
    out.window.pages.push_back(std::move(*applied));
  }
  // Ends the opener once the last result has been taken up, ahead of the store work below, instead
  // of keeping it until the return.
  opened.reset();
  for (const PageId& page : answer.snapshot_gaps.pages) {
    if (page != sync_protocol::kRegistryPageId) out.owed.insert(page);
  }
  // Reads the sets by reference, so a page classified by the first loop below already counts as
  // listed in the second, and a duplicate entry is classified once.
  auto listed = [&](const PageId& page) {
    return page == sync_protocol::kRegistryPageId || served.contains(page) || out.repair.contains(page) ||
           out.onboarding.contains(page);
  };
  for (const batch::ChangedPage& changed : answer.changed) {
    if (listed(changed.page)) continue;
    if (!truncated.contains(changed.page)) {
      // The report read for this poll is preferred. read_page_reports leaves out pages whose
      // report equals the acknowledged one, so for those the acknowledged vector is what the relay
      // was last told.
      std::optional<VersionVector> sent;
      if (const auto report = reports.find(changed.page); report != reports.end()) {
        sent = report->second;
      } else {
        auto acked = last_acked(db, local, changed.page);
        if (!acked) return fail<PollGathered>(std::move(acked.error()));
        sent = std::move(*acked);
      }
      // With {A:5} sent, a relay vector of {A:5} is no news and is skipped, while {A:6} gets the
      // page classified. A page with no known vector is classified regardless, and so is a
      // truncated one, which never reaches this comparison.
      if (sent && report_covers(*sent, changed.server_vv)) continue;
    }
    if (auto r = classify_page(db, local, changed.page, out.repair, out.onboarding); !r) return fail<PollGathered>(std::move(r.error()));
  }
  for (const PageId& page : answer.truncated) {
    if (listed(page)) continue;
    if (auto r = classify_page(db, local, page, out.repair, out.onboarding); !r) return fail<PollGathered>(std::move(r.error()));
  }
  if (auto stored = store_registry_window(db, local, out.window); !stored) return fail<PollGathered>(std::move(stored.error()));
  // Cleared only after the store has taken the window. On an earlier return after frames were
  // applied, the set still names the pages the caller has to mark stale.
  scope.unstored.clear();
  return out;
}

// run_poll deals with Ok and CursorOverAdvanced before calling this; here they share the general
// error at the end, which also covers a value outside the enum.
AppError verdict_error(const batch::BatchResponse& answer) {
  switch (answer.verdict) {
    case batch::BatchVerdict::ForeignVault:
      return AppError::sync("relay reports this vault is owned by another account");
    case batch::BatchVerdict::PushWithheld:
      return AppError::sync("the relay gave an answer that doesn't fit the request (push_withheld on a poll)");
    case batch::BatchVerdict::Refused: return unrecognised_refusal_error(answer.sentence);
    case batch::BatchVerdict::WriteRefused: return AppError::write_refused();
    case batch::BatchVerdict::Ok:
    case batch::BatchVerdict::CursorOverAdvanced: break;
  }
  return AppError::sync("the relay gave an answer that doesn't fit the request");
}

}  // namespace

// A report is the page's frontier with this device's own entry set from its stored frames and gc
// cut. With a frontier of {A:5, B:3}, own frames up to 7 and a cut of 4, actor A reports {A:7,
// B:3}; if that was already acknowledged, the page is left out.
Result<std::vector<PageReport>> read_page_reports(SyncDb& db, std::string_view local_id, std::uint64_t actor) {
  return db.read(local_id, [&](sqlite::Connection& conn) -> Result<std::vector<PageReport>> {
    auto stmt = conn.prepare(kReportQuery);
    if (!stmt) return fail<std::vector<PageReport>>(std::move(stmt.error()));
    if (auto r = stmt->bind_u64(1, actor); !r) return fail<std::vector<PageReport>>(std::move(r.error()));
    std::vector<PageReport> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail<std::vector<PageReport>>(std::move(row.error()));
      if (!*row) break;
      auto page = page_id_column(*stmt, 0);
      if (!page) return fail<std::vector<PageReport>>(std::move(page.error()));
      auto report = decode_column(*stmt, 1, "decode pending frontier");
      if (!report) return fail<std::vector<PageReport>>(std::move(report.error()));
      auto cut = decode_column(*stmt, 4, "decode gc cut");
      if (!cut) return fail<std::vector<PageReport>>(std::move(cut.error()));
      std::uint64_t own = 0;
      if (!stmt->column_is_null(3)) {
        auto max = stmt->column_u64(3);
        if (!max) return fail<std::vector<PageReport>>(std::move(max.error()));
        own = *max;
      }
      // The cut counts as well, so the own entry doesn't fall back when the highest own frame
      // still stored lies below it, or when none is stored.
      own = std::max(own, cut->get(actor).value_or(0));
      // At 0 there is neither an own frame nor a cut entry, and the frontier's entry stays as it
      // is instead of gaining a zero.
      if (own > 0) report->entries()[actor] = own;
      auto acked = decode_column(*stmt, 2, "decode last_acked");
      if (!acked) return fail<std::vector<PageReport>>(std::move(acked.error()));
      if (*report == *acked) continue;
      out.push_back({*page, std::move(*report)});
    }
    return out;
  });
}

// Rotates the ids so that probing goes on after the last one asked and then wraps: 1, 2, 3, 4 with
// cursor 2 becomes 3, 4, 1, 2. The input must be sorted for the binary search. The cursor itself
// needn't be in the list, and one at or past the last id leaves the order unchanged.
std::vector<PageId> resume_after_cursor(std::vector<PageId> ascending, const std::optional<PageId>& cursor) {
  if (!cursor) return ascending;
  const auto split = std::upper_bound(ascending.begin(), ascending.end(), *cursor);
  std::rotate(ascending.begin(), split, ascending.end());
  return ascending;
}

// Keeps the order of `ids`; run_poll depends on that to resume probing in rotation.
std::vector<PageId> drop_listed(std::span<const PageId> ids, const std::set<PageId>& listed) {
  std::vector<PageId> out;
  for (const PageId& id : ids)
    if (!listed.contains(id)) out.push_back(id);
  return out;
}

// A leg without a report is what marks a probe, both for the early restore and for the probe
// cursor in run_poll.
std::vector<batch::PageRequest> probe_legs(std::span<const PageId> ids) {
  std::vector<batch::PageRequest> out;
  out.reserve(ids.size());
  for (const PageId& id : ids) out.push_back(batch::PageRequest{.page = id});
  return out;
}

// `sweep` is set only when the relay calls the cursor over-advanced. An unreadable registry also
// ends the poll early, but as a plain outcome.
Result<PollOutcome> run_poll(IncomingScope& scope, std::optional<std::uint64_t> history_after) {
  SyncDb& db = scope.db();
  const std::string& local = scope.local_id();
  auto after = registry_cursor(db, local);
  if (!after) return fail<PollOutcome>(std::move(after.error()));

  auto reports = read_page_reports(db, local, scope.context.device_actor);
  if (!reports) return fail<PollOutcome>(std::move(reports.error()));
  std::vector<batch::PageRequest> legs;
  std::map<PageId, VersionVector> report_map;
  std::set<PageId> reported;
  for (const PageReport& r : *reports) {
    legs.push_back(batch::PageRequest{.page = r.page, .report = r.report});
    report_map.emplace(r.page, r.report);
    reported.insert(r.page);
  }
  auto orphans = orphan_baseline_pages(db, local);
  if (!orphans) return fail<PollOutcome>(std::move(orphans.error()));
  auto probe_cursor = probe_after(db, local);
  if (!probe_cursor) return fail<PollOutcome>(std::move(probe_cursor.error()));
  // Pages that already have a report leg are dropped, so no page is both reported and probed.
  const std::vector<PageId> probes =
      drop_listed(resume_after_cursor(std::move(*orphans), *probe_cursor), reported);
  const std::set<PageId> probe_set(probes.begin(), probes.end());
  for (auto& leg : probe_legs(probes)) legs.push_back(std::move(leg));

  std::vector<batch::PageRequest> first = std::move(legs);
  if (scope.hooks.first_batch) {
    auto batched = scope.hooks.first_batch(std::move(first));
    if (!batched) return fail<PollOutcome>(std::move(batched.error()));
    first = std::move(*batched);
  }
  // Searching backwards finds the last probe that is really going out, since the hook may have cut
  // the batch. If the probes were 3, 4, 1, 2 and only 3 and 4 remain, 4 is saved and the next poll
  // starts at 1. It is saved before the exchange, so a failed exchange doesn't put the same probes
  // first again.
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    if (!probe_set.contains(it->page) || it->report) continue;
    if (auto r = set_probe_after(db, local, it->page); !r) return fail<PollOutcome>(std::move(r.error()));
    break;
  }
  auto asset_after = asset_cursor_through(db, local);
  if (!asset_after) return fail<PollOutcome>(std::move(asset_after.error()));

  batch::BatchRequest request;
  request.vault = scope.context.synced_vault;
  request.mode.value = batch::BatchMode::Poll{*after};
  request.pages = std::move(first);
  // With no asset cursor stored yet, the request asks from 0.
  request.assets = batch::AssetPlaneRequest{.after = asset_after->value_or(0)};
  if (history_after) request.history = batch::HistoryPlaneRequest{.after = *history_after};
  // Checked right before posting, so that no exchange is started when the round has run out of
  // time.
  if (auto time = check_round_time(scope.relay.round); !time) return fail<PollOutcome>(std::move(time.error()));
  EarlyStates early;
  auto answer = exchange_restoring(scope, request, early);
  if (!answer) return fail<PollOutcome>(std::move(answer.error()));

  // Nothing else in such an answer is used: the stored change cursor is reset and the caller is
  // told to sweep.
  if (answer->verdict == batch::BatchVerdict::CursorOverAdvanced) {
    if (auto r = reset_change_cursor(db, local); !r) return fail<PollOutcome>(std::move(r.error()));
    return PollOutcome{.sweep = true};
  }
  if (answer->verdict != batch::BatchVerdict::Ok) return fail<PollOutcome>(verdict_error(*answer));

  // Registry news.
  const std::uint64_t new_cursor = answer->through.value_or(*after);
  const batch::PageResult* registry = nullptr;
  for (const batch::PageResult& result : answer->pages)
    if (result.page == sync_protocol::kRegistryPageId) registry = &result;
  std::vector<Envelope> registry_frames;
  // Without a registry result the list stays empty and the call below still runs, so `news` exists
  // on every path.
  if (registry) registry_frames = registry->download;
  auto news = apply_registry_frames(scope.registry, db, local, scope.key(), registry_frames, scope.random);
  if (!news) return fail<PollOutcome>(std::move(news.error()));
  // The page side is skipped, so the new cursor and the report acknowledgements are not stored by
  // this poll. Only the late effects are handed on.
  if (news->unreadable_under_key) {
    merge_late_effects(scope.effects, *news);
    return PollOutcome{};
  }
  // Either sign means the registry window was cut short: a continuation cursor on its result, or
  // the registry page listed as truncated. The remainder is fetched before any page is taken in.
  if ((registry && registry->page_cursor) || contains(answer->truncated, sync_protocol::kRegistryPageId)) {
    auto rest = fetch_registry_stream(scope.relay, scope.context.synced_vault, scope.registry, db, local, scope.key(),
                                      scope.random);
    if (!rest) {
      log::warn(kTarget,
                "the truncated registry window's drain failed; this poll commits what it read and the remainder "
                "waits for the next registry change or the sweep",
                {{"local_id", local}, {"error", rest.error().message()}});
    } else {
      merge_late_effects(*news, *rest);
      // Checked a second time because the remainder can bring up the unreadable case after the
      // first part was read without it.
      if (news->unreadable_under_key) {
        merge_late_effects(scope.effects, *news);
        return PollOutcome{};
      }
    }
  }

  auto gathered = take_page_side(scope, *answer, report_map, new_cursor, early);
  if (!gathered) {
    scope.mark_unstored_stale();
    return fail<PollOutcome>(std::move(gathered.error()));
  }
  // The round is touched only once the page side has been stored, so a failed poll adds nothing to
  // these sets. Inserting keeps the pages that the round had already gathered.
  scope.round.asset_answer = std::move(answer->assets);
  scope.round.history_answer = std::move(answer->history);
  scope.round.repair_pages.insert(gathered->repair.begin(), gathered->repair.end());
  scope.round.onboarding_pages.insert(gathered->onboarding.begin(), gathered->onboarding.end());
  scope.round.owed_snapshots.insert(gathered->owed.begin(), gathered->owed.end());
  merge_late_effects(scope.effects, *news);
  return PollOutcome{};
}

}  // namespace tovel::sync
