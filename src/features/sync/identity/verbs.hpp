#pragma once
// The identity verbs that go through the lineage transitions' resolution: a new permanent identity
// (root) succeeding the one the vault holds, unless another device provably moved the vault on
// already; the held root bound again on a relay that lost it; and a fresh generation of the held
// root, announced by a sealed hand-over certificate.
#include "features/sync/identity/steps/verb.hpp"

namespace tovel::sync {

Result<void> start_new_vault_identity(const IdentityVerb& verb);
// Stages nothing: one fenced relay write, then the local bookkeeping.
Result<void> reestablish_vault_identity(const IdentityVerb& verb);
Result<void> hand_over_vault_generation(const IdentityVerb& verb);

}  // namespace tovel::sync
