#pragma once
// The account-wide sync view: whether an account is signed in, whether the relay can be reached,
// whether the recovery kit covers the account's vaults, and the warnings about the whole data root.
// Read directly from the stores, one lock at a time; never asks the relay, never writes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/sync/status/vault_status.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "features/sync/account/session.hpp"
#include "kernel/fs/foreign_fs.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::sync {

enum class AccountSession : std::uint8_t { NoAccount, SignedOut, SignedIn, SessionExpired };
enum class KitState : std::uint8_t { None, Pending, Ready, RotationIncomplete };
enum class ResetPath : std::uint8_t { Kit, NoKit, Unknown };

struct RecoveryKitStatus {
  KitState state = KitState::None;
  std::uint32_t roots_behind = 0;
  bool needs_unlock = false;
  ResetPath reset_path = ResetPath::Unknown;
  friend bool operator==(const RecoveryKitStatus&, const RecoveryKitStatus&) = default;
};

struct ReadStormNotice {
  std::string root;
  std::string label;
  friend bool operator==(const ReadStormNotice&, const ReadStormNotice&) = default;
};

struct AccountSyncStatus {
  AccountSession session = AccountSession::NoAccount;
  Reachability reachability = Reachability::Unknown;
  bool store_unavailable = false;
  std::optional<IntegrityReport> integrity_alert;
  bool storage_full = false;
  bool data_root_on_network = false;
  std::optional<ReadStormNotice> read_storm;
  RecoveryKitStatus recovery_kit;
  // Set: suspended, with the relay's reason when it gave one.
  std::optional<std::optional<std::string>> suspended;
  std::optional<std::string> relay_address_invalid;
  std::optional<KeyRefusal> key_refused;
};
Json account_sync_status_json(const AccountSyncStatus& status);

struct AccountStatusSources {
  std::shared_ptr<AccountStore> account;
  std::shared_ptr<SharedReachability> reachability;
  std::shared_ptr<SessionKeys> session_keys;
  std::shared_ptr<SyncState> state;
  std::shared_ptr<AppState> config;
  std::shared_ptr<ExhaustionState> exhaustion;
  bool data_root_on_network = false;                       // the start-up filesystem check
  std::filesystem::path data_root;                         // as resolved at start-up
  std::optional<std::filesystem::path> read_storm_root;    // the read-storm monitor's root
  std::uint64_t now_secs = 0;
};

// The vault ids the recovery kit covers: those whose sync state does not carry `write_refused`
// (a vault whose state cannot be read is kept).
std::vector<std::string> account_kit_vault_filter(SyncState& state, const std::vector<Vault>& vaults);

// The roots of the kit's vaults that the kit, at `rotation`, does not cover, counted in one
// statement under the account store lock.
Result<std::uint32_t> count_roots_behind_kit(AccountStore& store, const std::vector<std::string>& kit_vaults,
                                             std::uint64_t rotation);

Result<AccountSyncStatus> build_account_status(const AccountStatusSources& in);
// The status as JSON, or the command error form of the failure.
Result<Json> account_status_reply(Result<AccountSyncStatus> status);

// `sync_account_status`: fetches the states, builds the status, answers through the reply.
Result<Json> sync_account_status(AccountStore& account, SharedReachability& reachability, SessionKeys& keys,
                                 SyncState& state, AppState& config, ExhaustionState& exhaustion,
                                 DataRootMount& mount);

// `sync_status` and `sync_account_status`.
void register_sync_status_commands(CommandTable& table);

}  // namespace tovel::sync

// Table names of the states `sync_account_status` takes.
TOVEL_MANAGED_STATE(tovel::sync::AccountStore);
TOVEL_MANAGED_STATE(tovel::sync::SessionKeys);
TOVEL_MANAGED_STATE(tovel::sync::SyncState);
TOVEL_MANAGED_STATE(tovel::DataRootMount);
template <>
struct tovel::ManagedStateName<tovel::sync::SharedReachability> {
  static constexpr std::string_view value = "relay reachability";
};
