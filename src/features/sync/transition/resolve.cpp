/*
 * Reads a vault's stored transition and runs the operation its kind calls for. The stored record
 * drives the control flow: a branch that wins its retire or loses a race has a successor record
 * put in place, then enters the dispatcher again, which reads that record back from the store. A
 * new root therefore goes on as a certified publish or as a rejoin, and a lost publish goes on as
 * a rejoin when both stores still hold something. A finished publish also has its keys seated for
 * the new generation.
 */
#include "features/sync/transition/resolve.hpp"

#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/identity/steps/supersede.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/recovery/successors.hpp"
#include "features/sync/transition/handover.hpp"
#include "features/sync/transition/rejoin.hpp"
#include "kernel/log/log.hpp"
#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::transition";

// A new identity retires the old root first; a won retire goes on as the certified publish.
Result<TransitionOutcome> resolve_new_root(TransitionContext& c, const transition::NewRoot& t) {
  auto answer = with_relay_session<RootTransitionAnswer>(
      c.relay, c.store, c.clock,
      [&] { return retire_root(c.relay, c.account_key, t.root, t.parent, t.certificate, c.pacing); }, c.pacing);
  if (!answer) return fail(answer);
  if (std::holds_alternative<TransitionApplied>(*answer)) {
    // The certified publish is staged before it is run, so a crash after the won retire resumes at
    // the publish and does not retire the root again.
    if (auto r = stage_pending_transition(c.store, c.local_vault_id, transition::EnableCertified{t.publish, t.certificate});
        !r) {
      return fail(r);
    }
    // The expected generation was already compared with this record on entry, so the follow-up
    // runs without one.
    return resolve_lineage_transition(c, std::nullopt);
  }
  const auto& lost = std::get<TransitionLost>(*answer).conflict;
  log::info(kTarget, "a new vault identity lost its retire; rejoining what the root names now",
            {{"local_id", c.local_vault_id}});
  // The parent stands in when the conflict does not say what the root names now.
  const transition::Rejoin successor{t.root, lost.current.value_or(t.parent)};
  // The refusal and the successor go to the store in one call. The re-entry below takes its work
  // from the store, so it depends on the successor being there by then.
  if (auto r = refuse_lineage(c.store, c.local_vault_id, t.root, LineageArtifact{Founded{t.publish.root}},
                              PendingTransition(successor));
      !r) {
    return fail(r);
  }
  return resolve_lineage_transition(c, std::nullopt);
}

// Another identity won the predecessor link: what the stores still hold is rejoined when both
// hold it, otherwise the record goes (refused when the publish named a predecessor).
Result<TransitionOutcome> settle_lost_publish(TransitionContext& c, const RootPublish& publish) {
  auto synced = read_sync_vault_id(c.sync, c.local_vault_id);
  if (!synced) return fail(synced);
  auto row = vault_root(c.store, c.local_vault_id);
  const bool has_row = row && *row;
  if (*synced && has_row) {
    // The root comes from the account store and the generation from the sync store, which is why
    // both have to be present for a rejoin.
    const PendingTransition successor = transition::Rejoin{(*row)->root, **synced};
    // A lineage can be refused only against a predecessor root. A first publish has none, so its
    // successor is simply staged.
    if (publish.predecessor) {
      if (auto r = refuse_lineage(c.store, c.local_vault_id, *publish.predecessor,
                                  LineageArtifact{Founded{publish.root}}, successor);
          !r) {
        return fail(r);
      }
    } else if (auto r = stage_pending_transition(c.store, c.local_vault_id, successor); !r) {
      return fail(r);
    }
    return resolve_lineage_transition(c, std::nullopt);
  }
  // Nothing is left to rejoin here, so no successor is passed and no further transition is run.
  if (publish.predecessor) {
    if (auto r = refuse_lineage(c.store, c.local_vault_id, *publish.predecessor, LineageArtifact{Founded{publish.root}},
                                std::nullopt);
        !r) {
      return fail(r);
    }
  } else if (auto r = clear_pending_transition(c.store, c.local_vault_id); !r) {
    return fail(r);
  }
  return TransitionOutcome::Handled;
}

// A root publish that may be unfinished, with or without the certificate of a won retire.
Result<TransitionOutcome> resolve_enable(TransitionContext& c, const RootPublish& publish) {
  // Taken before the resume, which may change what the sync store names; seating the keys needs
  // the earlier value.
  auto before = read_sync_vault_id(c.sync, c.local_vault_id);
  if (!before) return fail(before);
  auto resumed = with_locked_session<RootPublishResume>(
      c.relay, c.store, c.clock,
      [&](RelayClient& client) {
        return resume_unfinished_root_publish(client, c.sync, c.store, c.local_vault_id, c.account_key, c.random,
                                              c.pacing);
      },
      c.pacing);
  if (!resumed) return fail(resumed);
  // The refusal is flagged on the vault and reported as handled, since it is a state to show and
  // not a failed call.
  if (std::holds_alternative<CapabilityRefused>(*resumed)) {
    if (auto r = c.state.flag_write_refused(c.local_vault_id, AppError::write_refused()); !r) return fail(r);
    return TransitionOutcome::Handled;
  }
  if (std::holds_alternative<PredecessorLinkLost>(*resumed)) return settle_lost_publish(c, publish);

  // The resume clears the record itself once the stores took the root, so the keys are seated by
  // what the sync store names, not by whether a record is left.
  auto after = read_sync_vault_id(c.sync, c.local_vault_id);
  if (!after) return fail(after);
  // If the store named generation 1 before and names the published generation 2 now, the keys are
  // seated. If it still names 1, the step is skipped. A resume that finds 2 both before and after
  // seats them as well, which covers a crash between the store write and the seating.
  if (*after == publish.generation) {
    if (auto r = seat_generation_keys(c, publish.root, publish.generation, *before); !r) return fail(r);
  }
  return TransitionOutcome::Handled;
}

}  // namespace

Result<void> stop_point(const TransitionContext& c, TransitionStep step) {
  // Indexed by the numeric value of the step, so the names must keep the order of TransitionStep
  // and grow with it.
  static constexpr std::string_view kNames[] = {"the relay step", "rewriting the sync store", "writing the root row"};
  if (c.stop && c.stop(step)) {
    return std::unexpected(AppError::sync("the lineage transition was stopped after " +
                                          std::string(kNames[static_cast<std::size_t>(step)])));
  }
  return {};
}

Result<TransitionOutcome> resolve_lineage_transition(TransitionContext& c, const std::optional<VaultId>& expected) {
  auto stored = read_pending_transition(c.store, c.local_vault_id);
  if (!stored) return fail(stored);
  if (!*stored) return TransitionOutcome::NothingPending;
  // Refers into the record read above, which stays alive until the chosen branch returns, even
  // when that branch enters this function again.
  const PendingTransition& open = (*stored)->transition;
  // A rejoin is dispatched before the comparison below because its target is known only once the
  // relay has been asked; it compares the expected generation itself.
  if (const auto* rejoin = std::get_if<transition::Rejoin>(&open)) {
    return resolve_transition_by_rejoin(c, *rejoin, expected);
  }
  // For the other kinds the record already tells the target, so a mismatch ends the call before
  // any relay step.
  if (expected && *expected != transition_target_generation(open)) return std::unexpected(rejoin_target_moved_error());
  // The numbers follow the order of the alternatives in PendingTransition, and std::get throws if
  // the two drift apart. Rejoin has no case because it has returned above. Handover and Supersede
  // also receive the relay mark, so a resume can tell whether the relay step was confirmed.
  switch (open.index()) {
    case 0: return hand_over_vault_root(c, std::get<transition::Handover>(open), (*stored)->relay_committed);
    case 1: return resolve_enable(c, std::get<transition::Enable>(open).publish);
    case 3: return resolve_new_root(c, std::get<transition::NewRoot>(open));
    case 4: return resume_relay_vault_supersede(c, std::get<transition::Supersede>(open), (*stored)->relay_committed);
    case 5: return resolve_enable(c, std::get<transition::EnableCertified>(open).publish);
  }
  return std::unexpected(AppError::sync("a stored lineage transition does not decode: unknown kind"));
}

}  // namespace tovel::sync
