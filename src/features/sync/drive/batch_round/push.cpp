/*
 * Sends page legs to the relay and turns its answers into local state. A push loops: a withheld
 * answer has its registry frames applied to the shared registry state, its late effects merged for
 * the caller, and the same legs sent again at the higher registry seq. Targeted legs are split
 * into batches and sent one after another, with all results gathered in one list. The part-commit
 * step runs on a single page result afterwards and moves that page's part session and failures row
 * together.
 */
#include "features/sync/drive/batch_round/push.hpp"

#include <chrono>
#include <utility>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round";

// T appears only in the return type, so each caller has to name it.
template <class T>
Result<T> sync_failure(std::string text) {
  return std::unexpected(AppError::sync(std::move(text)));
}

// A relay that keeps advancing its registry would otherwise hold the sync thread for good.
Result<void> check_resend_budget(const RoundClock& round) {
  // Reaching the limit already counts as spent: with a limit of 30 s, 29.9 s elapsed passes and 30
  // s fails.
  const auto elapsed = round.elapsed();
  if (elapsed < round.limit) return {};
  log::warn(kTarget, "sync round exceeded its elapsed budget while re-sending a withheld push",
            {{"elapsed_ms", static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
             {"relay_calls", round.relay_calls}});
  return sync_failure<void>("this sync round ran out of time and will resume on the next one");
}

// Logs counts only, no page ids. It runs before the caller has checked that the answer carries a
// registry seq, so a missing one must be accepted here and its field is left out.
void log_withheld(std::string_view local_id, const std::optional<std::uint64_t>& registry_seq,
                  const LateEffects& applied) {
  // Two of these are easily swapped: `refused_frames` counts the `refused` list, while `refused`
  // counts the notes.
  const std::uint64_t moves = applied.moves.size(), displacements = applied.displacements.size(),
                      refused_frames = applied.refused.size(), resurrections = applied.superseded_deletes.size(),
                      refused = applied.notes.size(), journaled = applied.journaled.size();
  static constexpr std::string_view kWithheld = "push withheld: registry news classified mid-push";
  if (registry_seq) {
    log::info(kTarget, kWithheld,
              {{"local_id", local_id}, {"registry_seq", *registry_seq}, {"moves", moves},
               {"displacements", displacements}, {"refused_frames", refused_frames},
               {"resurrections", resurrections}, {"refused", refused}, {"journaled", journaled}});
  } else {
    log::info(kTarget, kWithheld,
              {{"local_id", local_id}, {"moves", moves}, {"displacements", displacements},
               {"refused_frames", refused_frames}, {"resurrections", resurrections}, {"refused", refused},
               {"journaled", journaled}});
  }
}

}  // namespace

// Each turn of the loop is one send. PushWithheld is the one listed verdict that leaves the switch
// and goes on; the others return. An error can come after registry news was applied on this or an
// earlier turn, and `effects` then still holds what that news caused.
Result<AcceptedPush> push_page_batch(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                     const VaultId& vault, PushRegistry registry, std::span<const PageLeg> batch,
                                     std::uint64_t registry_at, LateEffects& effects) {
  for (;;) {
    batch::BatchRequest request;
    request.vault = vault;
    request.mode.value = batch::BatchMode::Push{registry_at};
    // Copied on each turn, since the same legs must be there for the next send if this one is
    // withheld.
    request.pages.assign(batch.begin(), batch.end());
    auto answer = post_sync_batch(relay, request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    switch (answer->verdict) {
      // The seq returned is that of the send that went through, not the one passed in: armed at 7
      // and withheld at 9, the push is accepted at 9 and the next batch starts from 9.
      case batch::BatchVerdict::Ok: return AcceptedPush{std::move(*answer), registry_at};
      case batch::BatchVerdict::CursorOverAdvanced:
        return sync_failure<AcceptedPush>(
            "the relay gave an answer that doesn't fit the request (cursor_over_advanced on a push)");
      case batch::BatchVerdict::ForeignVault:
        return sync_failure<AcceptedPush>("relay reports this vault is owned by another account");
      case batch::BatchVerdict::Refused: return std::unexpected(unrecognised_refusal_error(answer->sentence));
      case batch::BatchVerdict::WriteRefused: return std::unexpected(AppError::write_refused());
      case batch::BatchVerdict::PushWithheld: break;
    }
    const std::vector<batch::Envelope> served = registry_frames_in_answer(answer->pages);
    auto applied = apply_registry_frames(registry.state, db, local_id, registry.key, served, registry.random);
    if (!applied) return std::unexpected(std::move(applied.error()));
    log_withheld(local_id, answer->registry_seq, *applied);
    // Merged ahead of the checks below, because the frames have been applied by now and their
    // effects must reach the caller even if the push fails from here on.
    merge_late_effects(effects, *applied);
    if (applied->unreadable_under_key) {
      return sync_failure<AcceptedPush>(
          "the relay's list of notes can't be read with the current key, so the upload stopped. The next sync will "
          "show what to do");
    }
    if (!answer->registry_seq) return sync_failure<AcceptedPush>("relay withheld a push without a registry_seq");
    // An equal seq fails too: armed at 7 and withheld at 7, the next request would be the very
    // same one. Each further send is therefore armed strictly higher than the last.
    if (*answer->registry_seq <= registry_at) {
      return sync_failure<AcceptedPush>("relay withheld a push at registry seq " +
                                        std::to_string(*answer->registry_seq) + " after arming at " +
                                        std::to_string(registry_at) +
                                        ": the registry it refuses against is not advancing");
    }
    if (auto budget = check_resend_budget(relay.round); !budget) return std::unexpected(std::move(budget.error()));
    registry_at = *answer->registry_seq;
  }
}

// Batches go out in sequence, and an error in a later one discards the results gathered from those
// before it, although the relay has already answered them.
Result<TargetedAnswers> send_targeted_batches(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                              const VaultId& vault, std::vector<PageLeg> legs) {
  auto source = split_page_legs(db, local_id, std::move(legs));
  if (!source) return std::unexpected(std::move(source.error()));
  TargetedAnswers out;
  while (auto pages = next_push_batch(*source)) {
    batch::BatchRequest request;
    request.vault = vault;
    request.mode.value = batch::BatchMode::Targeted{};
    request.pages = take_batch(*pages);
    auto answer = post_sync_batch(relay, request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto verdict = check_batch_verdict(*answer); !verdict) return std::unexpected(std::move(verdict.error()));
    // The answer is local to this turn, so its results can be moved out. `truncated` is a set, so
    // a page named by several answers stands in it once.
    for (batch::PageResult& result : answer->pages) out.results.push_back(std::move(result));
    out.truncated.insert(answer->truncated.begin(), answer->truncated.end());
  }
  return out;
}

// False covers both a result without a part commit, where nothing is touched, and a commit that
// did not go through. An error means that the local store could not be updated.
Result<bool> apply_part_commit_outcome(SyncDb& db, std::string_view local_id, const batch::PageResult& result,
                                       sync_protocol::BlobKind kind) {
  if (!result.part_commit) return false;
  const PageId& page = result.page;
  // Runs the second write only if the first succeeded, so a part session that could not be dropped
  // leaves the failures row as it was.
  auto then = [](Result<void> first, auto&& next) -> Result<void> {
    if (!first) return first;
    return next();
  };
  Result<void> done;
  bool committed = false;
  switch (*result.part_commit) {
    case batch::PartCommitOutcome::Committed:
    // A replayed commit is settled just like a first one, so repeating a commit still ends with
    // the session gone and the failure cleared.
    case batch::PartCommitOutcome::Replayed:
      done = then(drop_part_session(db, local_id, page, kind), [&] { return clear_failure(db, local_id, page); });
      committed = true;
      break;
    // The session stays, marked as not covered, and no failure is counted against the page.
    case batch::PartCommitOutcome::MissingParts:
      done = set_part_session_covered(db, local_id, page, kind, false);
      break;
    // Here the session is dropped as well as the failure noted; a refusal below notes the failure
    // but keeps the session.
    case batch::PartCommitOutcome::HashMismatch:
      done = then(drop_part_session(db, local_id, page, kind), [&] { return note_failure(db, local_id, page); });
      break;
    case batch::PartCommitOutcome::Refused:
      done = then(set_part_session_covered(db, local_id, page, kind, false),
                  [&] { return note_failure(db, local_id, page); });
      break;
    // Records a reason of its own, where the two cases above only note a failure.
    case batch::PartCommitOutcome::Superseded:
      done = then(drop_part_session(db, local_id, page, kind), [&] {
        return record_failure(db, local_id, page, FailureReason::CompactionRefused, std::nullopt);
      });
      break;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return committed;
}

// The first entry for the registry page wins. An empty list can mean no such entry or an entry
// without frames; the push loop treats both alike.
std::vector<batch::Envelope> registry_frames_in_answer(std::span<const batch::PageResult> results) {
  for (const batch::PageResult& result : results) {
    if (result.page == sync_protocol::kRegistryPageId) return result.download;
  }
  return {};
}

}  // namespace tovel::sync
