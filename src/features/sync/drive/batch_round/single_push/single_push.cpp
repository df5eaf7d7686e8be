/*
 * Brings one page level with the relay in three steps: push its outbox, catch up on what the relay
 * holds, then compare the forests and repair a divergence. The push is settled before the catch-up
 * starts, so the have vector sent there reflects the outcome of the upload. The summary that ends
 * the catch-up decides whether a descent is asked for and is used again to judge its answer. An
 * error in one step keeps the later ones from running.
 */
#include "features/sync/drive/batch_round/single_push/single_push.hpp"

#include <span>
#include <utility>
#include <vector>

#include "features/sync/db/gc.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/descent/descent.hpp"
#include "features/sync/drive/batch_round/pending/pending.hpp"
#include "features/sync/drive/batch_round/repair/repair.hpp"
#include "features/sync/drive/page/confirm.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round_failure.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

// The page's result in a one-page answer, copied out of it.
Result<batch::PageResult> only_result(std::span<const batch::PageResult> results, const PageId& page) {
  auto found = find_page_result(results, page);
  if (!found) return fail<batch::PageResult>(std::move(found.error()));
  return found->get();
}

// The advisory and the acknowledged report are taken in whatever the upload's outcome, so a
// refused upload still leaves both behind.
Result<void> settle_pushed(const SinglePush& push, PageState& page, const PageLeg& leg,
                           const batch::PageResult& result) {
  set_frontier_if_changed(page, result.advisory);
  // Stores the report as it was sent, since polls leave out a report equal to the last
  // acknowledged one.
  if (result.report_acked && leg.report) {
    if (auto r = store_report(push.db, push.local_id, page.page, *leg.report); !r) return r;
  }
  if (!result.upload) return {};
  const batch::UploadOutcome& upload = *result.upload;
  switch (upload.kind) {
    case batch::UploadOutcome::Kind::Ok: return confirm_pushed_frames(page, push.db, push.local_id, result.server_vv);
    case batch::UploadOutcome::Kind::Refused:
      return fail<void>(AppError::sync("relay refused the resolution push for page: " +
                                       std::string(refusal_display_name(upload.reason))));
    // A straggler must adopt the relay's compaction before its frames can be confirmed, so it
    // leaves the switch for the steps below.
    case batch::UploadOutcome::Kind::Straggler: break;
  }
  if (!upload.compaction_ref) {
    return fail<void>(AppError::sync("relay withheld the compaction ref for page " + page_id_debug(page.page) +
                                     " on a single-page push"));
  }
  // The choice is for the whole set: without an adopt_compaction hook, the drain's hooks replace
  // all of the caller's. catch_up chooses the same way by apply_page_frames.
  const IntakeHooks hooks = push.hooks.adopt_compaction ? push.hooks : drain_intake_hooks();
  PageDrainGuard guard;
  auto adopted = hooks.adopt_compaction(push.db, page, push.key, push.local_id, guard,
                                        intake_compaction_ref(*upload.compaction_ref));
  if (!adopted) {
    // Only a failure of the page's own is noted against it; a round-scoped one says nothing about
    // this page. Both end the push with the original error.
    if (!is_round_scoped_failure(adopted.error())) {
      if (auto r = note_failure(push.db, push.local_id, page.page); !r) return r;
    }
    return fail<void>(std::move(adopted.error()));
  }
  return confirm_pushed_frames(page, push.db, push.local_id, result.server_vv);
}

// Targeted asks from the page's have vector, each continuing where the last one's cursor ended,
// until the intake settles the page; the relay's summary of the page then.
Result<batch::Summary> catch_up(const SinglePush& push, PageState& page) {
  const IntakeHooks hooks = push.hooks.apply_page_frames ? push.hooks : drain_intake_hooks();
  // Declared outside the loop because it carries the cursor from one intake to the next ask.
  PageDrainGuard guard;
  std::optional<PageCursor> cursor;
  for (;;) {
    PageLeg leg;
    leg.page = page.page;
    // Computed afresh on each turn, as the frames stored on the turn before may have moved it.
    leg.have = page_have_vector(page);
    leg.continue_at = cursor;
    std::vector<PageLeg> legs;
    legs.push_back(std::move(leg));
    auto answers = send_targeted_batches(push.relay, push.db, push.local_id, push.vault, std::move(legs));
    if (!answers) return fail<batch::Summary>(std::move(answers.error()));
    auto result = only_result(answers->results, page.page);
    if (!result) return fail<batch::Summary>(std::move(result.error()));
    // Belongs to this answer alone, so the summary returned is the one that came with the settling
    // answer, not an earlier one.
    batch::Summary summary = result->summary;
    auto stored = store_frames(hooks, push.db, page, push.key, push.local_id, guard, intake_page_result(*result),
                               kRepairCursorLabel);
    if (!stored) return fail<batch::Summary>(std::move(stored.error()));
    if (stored->kind == PageIntake::Kind::Settled) return summary;
    cursor = guard.cursor;
  }
}

}  // namespace

// None for an empty outbox, in which case push_single_page goes straight to the catch-up.
std::optional<PageLeg> page_push_leg(const PageState& page) {
  if (page.outbox.empty()) return std::nullopt;
  PageLeg leg;
  leg.page = page.page;
  leg.report = page_have_vector(page);
  set_leg_upload(leg, page.outbox);
  return leg;
}

// The switch has no default; the return after it catches a value outside the enumerators.
FailureReason stored_refusal_reason(batch::RefusalReason reason) {
  switch (reason) {
    case batch::RefusalReason::Equivocation: return FailureReason::Equivocation;
    case batch::RefusalReason::Gap: return FailureReason::Gap;
    case batch::RefusalReason::Quota: return FailureReason::Quota;
    case batch::RefusalReason::Mismatch: return FailureReason::Mismatch;
    case batch::RefusalReason::Other: return FailureReason::Other;
  }
  return FailureReason::Other;
}

std::string_view refusal_display_name(batch::RefusalReason reason) {
  switch (reason) {
    case batch::RefusalReason::Equivocation: return "Equivocation";
    case batch::RefusalReason::Gap: return "Gap";
    case batch::RefusalReason::Quota: return "Quota";
    case batch::RefusalReason::Mismatch: return "Mismatch";
    case batch::RefusalReason::Other: return "Other";
  }
  return "Other";
}

// The page must be resident and is changed in place. An empty outbox skips only the upload, so the
// page is still caught up and compared.
Result<void> push_single_page(const SinglePush& push, PageState& page, std::uint64_t registry_at,
                              LateEffects& effects) {
  // The leg outlives the send because settling needs the report it carried.
  if (std::optional<PageLeg> leg = page_push_leg(page)) {
    auto accepted = push_page_batch(push.relay, push.db, push.local_id, push.vault, push.registry,
                                    std::span<const PageLeg>(&*leg, 1), registry_at, effects);
    if (!accepted) return fail<void>(std::move(accepted.error()));
    auto result = only_result(accepted->response.pages, page.page);
    if (!result) return fail<void>(std::move(result.error()));
    if (auto r = settle_pushed(push, page, *leg, *result); !r) return r;
  }

  auto summary = catch_up(push, page);
  if (!summary) return fail<void>(std::move(summary.error()));
  // Without a descent leg there is nothing further to ask, and the page is done.
  std::optional<DescentLeg> descent = build_descent_leg(page.page, page.forest, *summary);
  if (!descent) return {};
  std::vector<PageLeg> legs;
  legs.push_back(descent->leg);
  auto answers = send_targeted_batches(push.relay, push.db, push.local_id, push.vault, std::move(legs));
  if (!answers) return fail<void>(std::move(answers.error()));
  auto result = only_result(answers->results, page.page);
  if (!result) return fail<void>(std::move(result.error()));
  // Judged with the same summary and starting point that the descent was asked from; a newer
  // summary would not match this answer.
  return repair_divergent_page(page.forest, *summary, descent->from, result->descent);
}

}  // namespace tovel::sync
