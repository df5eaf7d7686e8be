/*
 * Catches pages up with the relay by asking for them in batches, storing what comes back and
 * asking again until each page has settled or failed, then repairs pages whose forest differs from
 * the relay's summary. The pending drain returns a summary for each page that caught up, in the
 * map form the descent drain takes as input. Both work through one DrainScope, loading pages into
 * its resident set and trimming that set as they go. Errors are split in two throughout: a
 * round-scoped one ends the drain, while one that concerns a single page is usually recorded
 * against it and the other pages go on.
 */
#include "features/sync/drive/batch_round/pending/pending.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "features/sync/db/gc.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/descent/descent.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/pages/frames.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::pending";

// Brings the resident pages back within the scope's budget, with `keep`, the page just worked on,
// named as the one to hold on to.
Result<void> trim(DrainScope& scope, const PageId& keep) {
  return trim_resident_pages(scope.budget, scope.db, scope.local_id, scope.pages, {keep}, scope.let_go);
}

// A load that failed for the page alone settles it; any other ends the drain.
Result<std::optional<AppError>> settle_load_failure(AppError error) {
  // A success from here always holds an error, so callers dereference the optional without testing
  // it. An empty optional would break them.
  if (is_round_scoped_failure(error)) return fail<std::optional<AppError>>(std::move(error));
  return std::optional<AppError>(std::move(error));
}

}  // namespace

// Asking for a page twice queues it once, and its existing entry keeps its cursor and
// continuation. Entries outlive the page's turn in `pending`, so a page that has already caught up
// isn't queued again either.
void PendingLegs::ask(const PageId& page) {
  if (entries.try_emplace(page).second) pending.push_back(page);
}

IntakeHooks drain_intake_hooks() {
  IntakeHooks hooks;
  hooks.apply_page_frames = apply_page_frames;
  // A page served a compaction fails here with its id in the message, before anything is adopted.
  // The failure comes back to the ingest through store_frames like any other store error.
  hooks.adopt_compaction = [](SyncDb&, PageState& state, KeyView, std::string_view, PageDrainGuard&,
                              const CompactionRef&) -> Result<std::pair<VersionVector, Seal>> {
    return fail<std::pair<VersionVector, Seal>>(AppError::sync(
        "page " + page_id_debug(state.page) + " was served a compaction, which this drain cannot adopt yet"));
  };
  return hooks;
}

// Repacks a served blob reference into the form the page intake reads. The whole blob id is copied
// into the seal with no length check, so the seal must be at least as long as the id.
CompactionRef intake_compaction_ref(const BlobRef& ref) {
  CompactionRef compaction;
  compaction.cut = ref.cut;
  std::copy(ref.blob.begin(), ref.blob.end(), compaction.seal.begin());
  compaction.total_len = ref.total_length;
  compaction.nonce = ref.nonce;
  compaction.kind = static_cast<std::uint8_t>(ref.kind);
  return compaction;
}

// Carries over only what the intake needs to store frames. The summary stays behind on the batch
// result, where drain_pending_legs reads it once the page has caught up.
PageResult intake_page_result(const batch::PageResult& result) {
  PageResult out;
  out.page = result.page;
  out.advisory = result.advisory;
  out.download = result.download;
  out.page_cursor = result.page_cursor;
  if (result.compaction_ref) out.compaction_ref = intake_compaction_ref(*result.compaction_ref);
  out.server_vv = result.server_vv;
  out.prune_floor = result.prune_floor;
  return out;
}

// Stores one page's served result and says what happens to the page next: caught up, ask again, or
// failed. `opened` holds frames opened ahead, one slot per served frame in the same order; an
// empty span means none were.
Result<DrainIngest> ingest_drained_result(DrainScope& scope, PendingLegEntry& entry, const batch::PageResult& result,
                                          std::string_view label, std::span<std::optional<FrameAhead>> opened) {
  // Checked before the page is loaded or any frame stored. An error here ends the drain whatever
  // its scope, since it doesn't pass through settle_load_failure.
  if (auto r = check_compaction_republish(scope.db, scope.local_id, result.page, result.server_vv, result.prune_floor);
      !r) {
    return fail<DrainIngest>(std::move(r.error()));
  }
  auto state = load_resident_page(scope.pages, scope.db, scope.local_id, result.page, scope.restore);
  if (!state) {
    auto settled = settle_load_failure(std::move(state.error()));
    if (!settled) return fail<DrainIngest>(std::move(settled.error()));
    return DrainIngest{DrainIngest::Kind::Failed, std::move(*settled)};
  }
  // The scope's hooks are taken whole or not at all: without an apply hook, any other hook set
  // there is ignored in favour of the defaults.
  IntakeHooks hooks = scope.hooks.apply_page_frames ? scope.hooks : drain_intake_hooks();
  // Slots are matched to frames by position, so a span of another length is of no use and the
  // default hook stays. Caller-supplied hooks also never see the opened frames.
  if (!scope.hooks.apply_page_frames && !opened.empty() && opened.size() == result.download.size()) {
    // The intake applies the served frames once each, in served order; a frame that is not the
    // one opened in its place (or whose open was not done) is opened as usual.
    hooks.apply_page_frames = [&, next = std::size_t{0}](PageState& page, KeyView key, const Envelope& envelope,
                                                          std::vector<StoredFrame>& applied) mutable {
      FrameAhead* done = nullptr;
      if (next < opened.size()) {
        const Envelope& served = result.download[next];
        // The position alone isn't trusted; actor and sequence must match too. With three frames
        // and an empty second slot, the second call passes null and is opened in its turn, while
        // `next` still moves on so the third call finds its own slot.
        if (opened[next] && served.actor == envelope.actor && served.seq == envelope.seq) done = &*opened[next];
        ++next;
      }
      return apply_opened_page_frames(page, key, envelope, done ? &done->op : nullptr, applied,
                                      done ? &done->bytes : nullptr);
    };
  }
  auto stored = store_frames(hooks, scope.db, **state, scope.restore.key, scope.local_id, entry.cursor,
                             intake_page_result(result), label);
  // Trimmed before the store's outcome is looked at, so a page that failed to store doesn't leave
  // the resident set over budget. If both went wrong, the trim error is the one returned.
  if (auto r = trim(scope, result.page); !r) return fail<DrainIngest>(std::move(r.error()));
  if (!stored) {
    auto settled = settle_load_failure(std::move(stored.error()));
    if (!settled) return fail<DrainIngest>(std::move(settled.error()));
    return DrainIngest{DrainIngest::Kind::Failed, std::move(*settled)};
  }
  if (stored->kind == PageIntake::Kind::Settled) return DrainIngest{DrainIngest::Kind::CaughtUp, {}};
  // The entry's cursor, as it stands after the store, becomes the point from which the next
  // exchange asks for this page.
  entry.continue_at = entry.cursor.cursor;
  return DrainIngest{DrainIngest::Kind::Again, {}};
}

// Each pass asks for all pending pages, takes in the answers and builds the next pending list from
// pages that were truncated or need more. With nothing pending it returns at once, without a clock
// check. An error return drops the failures and summaries collected so far.
Result<PendingOutcome> drain_pending_legs(DrainScope& scope, PendingLegs legs, std::string_view label) {
  while (!legs.pending.empty()) {
    const RoundClock& clock = scope.relay.round;
    const auto elapsed = clock.elapsed();
    // Checked once per pass, before any page is loaded or asked for, so an exchange already under
    // way is finished first. Reaching the limit exactly counts as over.
    if (elapsed >= clock.limit) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      log::warn(kTarget, "drain exceeded the round's elapsed budget",
                {{"what", label},
                 {"elapsed_ms", static_cast<std::uint64_t>(ms)},
                 {"relay_calls", clock.relay_calls},
                 {"draining", static_cast<std::uint64_t>(legs.pending.size())}});
      return fail<PendingOutcome>(AppError::sync("this sync round ran out of time and will resume on the next one"));
    }

    std::vector<PageLeg> asks;
    std::vector<PageId> asked;
    for (const PageId& page : legs.pending) {
      auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page, scope.restore);
      if (!state) {
        auto settled = settle_load_failure(std::move(state.error()));
        if (!settled) return fail<PendingOutcome>(std::move(settled.error()));
        // The page is left out of `asked`, so the check for omitted pages below doesn't expect an
        // answer for it.
        legs.failures.emplace_back(page, std::move(**settled));
        continue;
      }
      PageLeg leg;
      leg.page = page;
      leg.have = page_have_vector(**state);
      leg.continue_at = legs.entries[page].continue_at;
      asks.push_back(std::move(leg));
      asked.push_back(page);
      // Trimming inside the loop keeps a long pending list from holding every page resident at
      // once.
      if (auto r = trim(scope, page); !r) return fail<PendingOutcome>(std::move(r.error()));
    }

    auto answers = send_targeted_batches(scope.relay, scope.db, scope.local_id, scope.vault, std::move(asks));
    if (!answers) return fail<PendingOutcome>(std::move(answers.error()));
    std::vector<PageId> next;
    std::set<PageId> answered;
    bool progress = false;
    for (const batch::PageResult& result : answers->results) {
      if (!answered.insert(result.page).second) {
        return fail<PendingOutcome>(AppError::sync("relay answered page " + page_id_debug(result.page) +
                                                   " twice in one drain exchange"));
      }
      auto entry = legs.entries.find(result.page);
      if (entry == legs.entries.end()) {
        return fail<PendingOutcome>(AppError::sync("relay answered page " + page_id_debug(result.page) +
                                                   ", which this drain never asked about"));
      }
      // A truncated result isn't stored and doesn't count as progress; the page is asked for again
      // with its continuation unchanged.
      if (answers->truncated.contains(result.page)) {
        next.push_back(result.page);
        continue;
      }
      auto taken = ingest_drained_result(scope, entry->second, result, label);
      if (!taken) return fail<PendingOutcome>(std::move(taken.error()));
      // A failed page counts as progress too, because it leaves the pending list and the drain
      // still shrinks.
      progress = true;
      switch (taken->kind) {
        case DrainIngest::Kind::CaughtUp: legs.summaries.insert_or_assign(result.page, result.summary); break;
        case DrainIngest::Kind::Again: next.push_back(result.page); break;
        case DrainIngest::Kind::Failed: legs.failures.emplace_back(result.page, std::move(*taken->error)); break;
      }
    }
    // A truncated page the answer carries no result for is still the relay's to serve.
    for (const PageId& page : answers->truncated) {
      // Inserting into `answered` does two jobs: it stops a page already queued from its truncated
      // result being queued again, and it satisfies the omission check that follows.
      if (legs.entries.contains(page) && answered.insert(page).second) next.push_back(page);
    }
    for (const PageId& page : asked) {
      if (!answered.contains(page)) {
        return fail<PendingOutcome>(
            AppError::sync("relay omitted requested page " + page_id_debug(page) + " from a drain exchange"));
      }
    }
    // Without this, a relay that truncates everything would keep the loop going until the time
    // limit. If five pages are asked and all five come back truncated, the drain stops here; if
    // one of them was ingested, it goes on with the other four.
    if (!next.empty() && !progress) {
      return fail<PendingOutcome>(AppError::sync("the relay isn't making progress (" + std::to_string(next.size()) +
                                                 " notes still waiting)"));
    }
    legs.pending = std::move(next);
  }
  return PendingOutcome{std::move(legs.failures), std::move(legs.summaries)};
}

// Walks each page's differences with the relay's summary and repairs them. `from` holds the base
// vector of each page still awaiting an answer, and its keys decide which answers are required.
Result<PageFailures> drain_descent_legs(DrainScope& scope, const std::map<PageId, batch::Summary>& summaries) {
  std::vector<PageLeg> queued;
  std::map<PageId, VersionVector> from;
  // Keeps `from` and `queued` in step: a page gets both a base vector and a leg, or neither. One
  // that can't be loaded, or has no leg to build, is dropped from `from`, so no answer is expected
  // for it.
  auto queue = [&](const PageId& page, const batch::Summary& summary) -> Result<void> {
    auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page, scope.restore);
    if (!state) {
      from.erase(page);
      return {};
    }
    auto leg = build_descent_leg(page, (*state)->forest, summary);
    if (auto r = trim(scope, page); !r) return r;
    if (!leg) {
      from.erase(page);
      return {};
    }
    from.insert_or_assign(page, std::move(leg->from));
    queued.push_back(std::move(leg->leg));
    return {};
  };
  for (const auto& [page, summary] : summaries) {
    if (auto r = queue(page, summary); !r) return fail<PageFailures>(std::move(r.error()));
  }

  PageFailures failures;
  while (!queued.empty()) {
    auto answers = send_targeted_batches(scope.relay, scope.db, scope.local_id, scope.vault, std::move(queued));
    // The vector was moved from, which leaves its contents unspecified. It must be empty before
    // truncated pages are queued into it below.
    queued.clear();
    if (!answers) return fail<PageFailures>(std::move(answers.error()));
    std::map<PageId, const batch::PageResult*> by_page;
    for (const batch::PageResult& result : answers->results) {
      if (!by_page.emplace(result.page, &result).second) {
        return fail<PageFailures>(AppError::sync("relay answered page " + page_id_debug(result.page) +
                                                 " twice in one descent exchange"));
      }
    }
    bool progress = false;
    // A copy of the keys, because the loop erases from `from` and would otherwise invalidate its
    // own iteration.
    const std::vector<PageId> waiting = [&] {
      std::vector<PageId> pages;
      for (const auto& [page, _] : from) pages.push_back(page);
      return pages;
    }();
    for (const PageId& page : waiting) {
      auto found = by_page.find(page);
      if (found == by_page.end()) {
        return fail<PageFailures>(
            AppError::sync("relay omitted requested page " + page_id_debug(page) + " from a descent exchange"));
      }
      const auto summary = summaries.find(page);
      if (answers->truncated.contains(page)) {
        if (summary == summaries.end()) {
          from.erase(page);
          continue;
        }
        // The leg is rebuilt from the page's current forest, and its base vector replaced to
        // match.
        if (auto r = queue(page, summary->second); !r) return fail<PageFailures>(std::move(r.error()));
        continue;
      }
      progress = true;
      // The bases sent with the leg are needed for the repair, so they are moved out before the
      // entry is erased.
      VersionVector bases = std::move(from.at(page));
      from.erase(page);
      auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page, scope.restore);
      if (!state) continue;
      auto repaired = repair_divergent_page((*state)->forest, summary->second, bases, found->second->descent);
      if (auto r = trim(scope, page); !r) return fail<PageFailures>(std::move(r.error()));
      if (!repaired) {
        if (is_round_scoped_failure(repaired.error())) return fail<PageFailures>(std::move(repaired.error()));
        failures.emplace_back(page, std::move(repaired.error()));
      }
    }
    if (!queued.empty() && !progress) {
      return fail<PageFailures>(AppError::sync("the relay isn't making progress (" + std::to_string(queued.size()) +
                                               " notes waiting)"));
    }
  }
  return failures;
}

const batch::PageResult* first_answered_page_in(std::span<const batch::PageResult> results,
                                                const std::set<PageId>& pages) {
  for (const batch::PageResult& result : results) {
    // A result with a default page id is passed over even if the set contains that id. The pointer
    // returned refers into `results` and is valid only as long as they are.
    if (result.page != PageId{} && pages.contains(result.page)) return &result;
  }
  return nullptr;
}

Result<void> record_vault_after_drains(SyncState& state, std::string_view local_id) {
  return state.record_vault_after_drains(local_id);
}

std::optional<SnapshotRefOfResult> snapshot_ref_of_result(const batch::PageResult& result) {
  if (!result.snapshot_ref) return std::nullopt;
  return SnapshotRefOfResult{result.page, *result.snapshot_ref};
}

// A page that failed more than once appears once in the set.
std::set<PageId> failed_page_set(const PageFailures& failures) {
  std::set<PageId> out;
  for (const auto& [page, _] : failures) out.insert(page);
  return out;
}

// `at` moves past skipped pages as well as the one returned, so repeated calls walk the list once.
// With pages A, B, C, `at` 1 and B skipped, this returns C and leaves `at` at 3; the next call
// returns nothing.
std::optional<PageId> next_page_not_in(std::span<const PageId> pages, std::size_t& at, const std::set<PageId>& skip) {
  while (at < pages.size()) {
    const PageId& page = pages[at++];
    if (!skip.contains(page)) return page;
  }
  return std::nullopt;
}

}  // namespace tovel::sync
