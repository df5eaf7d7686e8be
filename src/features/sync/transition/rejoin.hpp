#pragma once
// Following a vault's root to the generation the relay names for it now: after a lost race, a
// confirmed rejoin or a recovery. Nothing is adopted that this device lost a race to, that the
// account cannot prove it made, or that is older than what this device holds.
#include <optional>
#include <variant>

#include "features/sync/recovery/successors.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/outcome.hpp"

namespace tovel::sync {

struct GenerationJoined {};
// The vault was marked for what it was refused; the caller settles the transition.
struct GenerationRefused {
  AppError reason;
};
using GenerationRejoin = std::variant<GenerationJoined, GenerationRefused>;

// `current` is the generation the sync store names now, none when it names none.
Result<GenerationRejoin> rejoin_current_generation(TransitionContext& c, const RootFound& target,
                                                   const std::optional<VaultId>& current);

Result<TransitionOutcome> resolve_transition_by_rejoin(TransitionContext& c, const transition::Rejoin& rejoin,
                                                       const std::optional<VaultId>& expected);

// A rejoin that did not complete: kept open while the sync store and the root row disagree,
// otherwise cleared.
Result<TransitionOutcome> settle_lost_transition(AccountStore& store, SyncDb& sync, std::string_view local_vault_id);

}  // namespace tovel::sync
