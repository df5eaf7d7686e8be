#pragma once
// Joining a vault to the synced copy that replaced it. Every refusal and check happens before the
// rejoin stages its lineage transition; from there the old sync store is discarded, the new
// identity and root row written and the transition cleared, so a stop in between is finished by
// the next rejoin of the vault before anything else.
#include <functional>
#include <optional>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/keys/bound.hpp"
#include "features/sync/recovery/successors.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"

namespace tovel::sync {

// "Rejoined", "Waiting", "NeedsAction".
std::string_view rejoin_outcome_label(RejoinOutcome outcome);

// What the lineage transitions and the label lane own and a rejoin reaches through: finishing a
// staged transition of the vault (refused when `expected`, the copy the user confirmed, is not
// the transition's target), joining the current generation a root record names, and a
// synced copy's label.
class RecoveryServices : public VaultHistoryUnderRoot {
 public:
  virtual Result<void> resolve_lineage_transition(std::string_view local_vault_id,
                                                  const std::optional<VaultId>& expected) = 0;
  virtual Result<RejoinOutcome> rejoin_current_generation(std::string_view local_vault_id, const RootFound& found) = 0;
  // None when the copy has no label.
  virtual Result<std::optional<std::string>> fetch_vault_label(const VaultIndexEntry& entry,
                                                               sync_protocol::KeyView wrapping_key) = 0;
};

struct RejoinContext {
  RelayReads reads;
  SyncDb& sync;
  UnlockedKeys& keys;
  SyncState& state;
  AppState& config;
  RecoveryServices& transitions;
  sync_protocol::RandomBytes& random;
  // Test hook: true stops the rejoin right after it staged its transition (failing it).
  std::function<bool()> stop_after_staging;
};

// No other local store may already hold the target vault or root: `VaultAlreadySyncedHere`
// (`closed` when none of those stores is registered); a problem of another registered vault's
// store is the answer first.
Result<void> prepare_fresh_copy(SyncDb& sync, AccountStore& store, AppState& config, std::string_view local_vault_id,
                                const VaultId& target_vault, const RootId& target_root);

// The durable points of a switch onto a successor generation, in order; a test may stop after each.
enum class SwitchStep : std::uint8_t { Staged, StoreRewritten, AccountRowWritten };

// The local switch onto a successor generation: a `Rejoin` staged first (so a stop resumes as a
// rejoin), the sync store rewritten unless it already names the generation, the root row, the
// transition cleared, and only then the keys and the vault's sync state. The keys passed in wipe
// themselves on every path.
Result<void> apply_successor_generation(SyncDb& sync, UnlockedKeys& keys, AccountStore& store, SyncState& state,
                                        std::string_view local_vault_id, const std::optional<VaultId>& old_generation,
                                        DerivedVaultKeys derived, const std::function<bool(SwitchStep)>& stop = {});

// Joins the vault successor's copy; a refusal the user must act on marks NeedsAction.
Result<RejoinOutcome> rejoin_vault(RejoinContext& context, sync_protocol::KeyView wrapping_key,
                                   std::string_view local_vault_id, const VaultId& old_vault,
                                   const VaultSuccessor& successor);

// The rejoin request of one vault: `expected` is the copy the user confirmed, when given.
Result<RejoinOutcome> serve_rejoin_request(RejoinContext& context, SessionKeys& session_keys,
                                           const SyncConfig& sync_config, std::string_view local_vault_id,
                                           const std::optional<VaultId>& expected);

}  // namespace tovel::sync
