#pragma once
// What the verbs that change a synced vault's permanent identity share: the vault's held root, the
// transition staged before the relay is asked (so an interruption is finished by the next
// resolution), the sealed lineage marker a new root needs, the proof that a successor another
// device made descends from the held root, and the vault's sealed label put again afterwards.
//
// The verbs run on the sync thread between rounds. Every relay call goes through the session retry
// with the relay client's lock held for that call only; key material is wiped when its step ends.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/lineage.hpp"
#include "features/sync/state/held_root.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/outcome.hpp"

namespace tovel::sync {

struct IdentityVerb {
  TransitionContext& context;
  // The vault's display name, sealed for the account's recovery lists; none sends no label.
  std::optional<std::string> label;
  // Test hook: true stops the verb right after its transition was staged, as a crash would.
  std::function<bool()> stop_after_staging;
};

// "vault is not enabled for sync"
AppError vault_not_synced_error();
// The generation the sync store names: its error, or the error above when it names none.
Result<VaultId> require_synced_vault(SyncDb& sync, std::string_view local_vault_id);

// The vault's root row, re-seeded from the sync store's cached root when only that holds one;
// nothing when neither holds one or the read fails.
std::optional<HeldRoot> held_vault_root(SyncDb& sync, AccountStore& store, std::string_view local_vault_id);
std::optional<RootId> held_root_id(SyncDb& sync, AccountStore& store, std::string_view local_vault_id);

// The marker a new root's lineage was sealed into, or "wrong password" when the root did not open.
Result<Bytes> require_lineage_marker(std::optional<Bytes> marker);

// The relay's record of a root under the session retry; none when the relay has none.
Result<std::optional<RootRecord>> fetch_root_record(TransitionContext& c, const RootId& root);

struct SuccessorProven {
  LineageChain chain;
};
struct SuccessorRefused {};
struct SuccessorUnproven {};
using LineageProof = std::variant<SuccessorProven, SuccessorRefused, SuccessorUnproven>;
// Whether `successor` provably descends from the held root: refused when this device lost a race
// to it; proven when `certificate` opens under the successor's lineage key for the held root and
// its chain lists the held root before its last entry.
Result<LineageProof> prove_successor_lineage(AccountStore& store, const HeldRoot& held, const RootId& successor,
                                             sync_protocol::KeyView successor_root_key,
                                             const std::optional<Bytes>& certificate);

// Writes the transition (relay step not taken), then honours the verb's stop hook: "the identity
// change was stopped after staging".
Result<void> stage_verb_transition(const IdentityVerb& verb, const PendingTransition& transition);

// Seals and puts the label for `vault` naming `root`; a failure is logged as `warning` and dropped.
void put_label_or_warn(TransitionContext& c, const VaultId& vault, const std::optional<RootId>& root,
                       std::string_view label, std::string_view warning);
// The label for the generation the sync store names now, naming the held root. Never fails.
void republish_vault_label(TransitionContext& c, std::string_view label);

}  // namespace tovel::sync
