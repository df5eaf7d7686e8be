#pragma once
// The master-password change on this device: every key it holds is re-wrapped under the new
// password and staged in account.db, the staged roots are put on the relay under a begun key
// epoch, and the relay's credential flips last. A stop at any step leaves each vault openable under
// exactly one of the two passwords; the staged state lets a repeated request (or the next sign-in)
// finish it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// The durable steps of a change, in the order they are reached.
enum class ChangeStep : std::uint8_t { ChangeBegun, EpochStored, RowsStaged, KitStaged, RowPut, FlipAnswered };

struct PasswordChange {
  SharedRelayClient& shared;
  SyncDb& sync;
  SessionKeys& session_keys;
  AccountStore& store;
  AppState& config;
  // As entered; the caller holds them in buffers it wipes.
  std::string_view old_password;
  std::string_view new_password;
  std::uint8_t from_kdf = 1;
  std::uint8_t to_kdf = 1;
  bool retune = false;   // the same password moved to another KDF version
  bool refused = false;  // the relay refused the old password's version-1 hash
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
  // Called after each durable step; an error stops the change there, as a crash would.
  std::function<Result<void>(ChangeStep)> after_step{};
};

Result<void> run_password_change(const PasswordChange& change);

enum class PasswordCheck : std::uint8_t { Accepted, Refused };
// Signs in with the password's version-1 credential and ends that session at once, on a client of
// its own (`fresh_agent`) so the installed session is left alone.
Result<PasswordCheck> check_password_on_relay(SharedRelayClient& shared, std::string_view email,
                                              std::string_view password,
                                              const std::function<RelayAgentParts()>& fresh_agent,
                                              const RelayPacing& pacing = {});

// The device's kit row against the relay's record.
enum class KitComparison : std::uint8_t { ThisChange, Current, Other };
KitComparison compare_kit_with_relay(const RecoveryKitRow& row, const std::optional<KitSeedRecord>& record);

// True when the relay already holds this change's re-wrapped seed: the flip happened. On a client
// the caller holds; the old wrapping key opens the device's kit, `account_write` authorises a publish.
Result<bool> settle_kit_for_password_change(RelayClient& client, const AccountCredential& old_credential,
                                            AccountStore& store, sync_protocol::KeyView account_write,
                                            const RelayPacing& pacing = {});

// None recorded, or one this build does not know, is version 1.
std::uint8_t known_kdf_version(std::optional<std::uint8_t> stored);
// With `refused`, a kit that does not open under the old password means the old password is wrong.
AppError kit_will_not_open_error(AppError error, bool refused);

struct FinishInput {
  SyncDb& sync;
  SessionKeys& session_keys;
  AccountStore& store;
  std::string_view email;
  const AccountCredential& new_credential;
  const std::vector<PendingRewrap>& rows;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();  // the cached key's stored-at time
};
// Writes the change's results back (kit, data keys, roots, the cached account key) and closes it.
Result<void> finish_password_change(const FinishInput& input);

}  // namespace tovel::sync
