#pragma once
// Starting a vault over on a fresh lineage beside its old relay vault: a new root with its first
// generation is minted and staged, its keys are published, the old relay vault is retired in its
// favour, and the new identity replaces the old one in every local store. The supersede is also
// what a resolution runs to finish a staged one after an interruption; once the relay took it, a
// resume goes straight to the local install.
#include <optional>
#include <string>

#include "features/sync/identity/steps/verb.hpp"
#include "features/sync/keys/publish.hpp"

namespace tovel::sync {

// The new generation's root published and the generation bound to it, under the session retry.
Result<NewVaultKeys> publish_successor_keys(TransitionContext& c, const RootPublish& publish);

// The relay refused the supersede as a foreign vault's (403) or answered that the old vault is
// already gone (410), looking through trace wrappers: the old vault is left orphaned.
bool leaves_old_vault_orphaned(const AppError& error);

Result<void> supersede_relay_vault(TransitionContext& c, const transition::Supersede& supersede, bool relay_committed,
                                   const std::optional<std::string>& label);
// The resolution's resume of a staged supersede (no label: the next round puts it).
Result<TransitionOutcome> resume_relay_vault_supersede(TransitionContext& c, const transition::Supersede& supersede,
                                                       bool relay_committed);

Result<void> reset_vault_onto_fresh_lineage(const IdentityVerb& verb);

}  // namespace tovel::sync
