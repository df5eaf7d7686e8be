/*
 * Recovers a vault's data key from the account password for the doctor's checks. The email comes
 * from the settings and the wrapped key from the sync store; a master key is then derived under
 * one KDF version after another until one unwraps it. A stored version only decides what is tried
 * first, so a missing or wrong one costs time but does not prevent the unlock.
 */
#include "features/sync/doctor/key_unlock.hpp"

#include <algorithm>

#include "components/sync_protocol/password_kdf.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/doctor/store_checks/stores.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/run.hpp"
#include "kernel/store/store.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

namespace {

// One integer column of the account row; none for anything but an integer.
std::optional<std::int64_t> account_integer(const fs::path& data_root, std::string_view sql) {
  // Every failure, from an unreadable file to a missing row or a NULL column, ends as none, so
  // callers cannot tell the causes apart.
  const fs::path store = data_root / kAccountStoreLabel;
  if (!metadata_readable(store)) return std::nullopt;
  auto conn = open_store_file_read_only(store);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || !stmt->column_is_integer(0)) return std::nullopt;
  return stmt->column_int(0);
}

}  // namespace

// The version chosen from the stored one goes first, then the others that have parameters, in
// ascending order and without repeats. If 2 came first and 1, 2 and 3 had parameters, the result
// would be 2, 1, 3.
std::vector<std::uint8_t> kdf_versions_to_try(std::optional<std::uint8_t> stored) {
  std::vector<std::uint8_t> versions{sync::known_kdf_version(stored)};
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
  // would never end.
  for (unsigned v = 0; v <= 255; ++v) {
    const auto version = static_cast<std::uint8_t>(v);
    if (!sync_protocol::kdf_params(version)) continue;
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) versions.push_back(version);
  }
  return versions;
}

std::optional<Key32> unlock_vault_data_key(std::string_view email, std::string_view password,
                                           std::span<const std::uint8_t> versions, const sync::VaultId& vault_id,
                                           const sync_protocol::WrappedKey& wrapped) {
  for (const std::uint8_t version : versions) {
    // The pair wipes itself when it goes out of scope, whatever the unwrap answered.
    auto pair = sync::derive_master_key(email, password, version);
    // A version whose derivation fails is passed over, so it does not stop later ones from being
    // tried.
    if (!pair) continue;
    if (auto key = sync_protocol::unwrap_dek(pair->wrapping_key.view(), vault_id, wrapped)) return key;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_device_actor(const fs::path& data_root) {
  auto value = account_integer(data_root, "SELECT device_actor_id FROM account WHERE id = 0");
  if (!value) return std::nullopt;
  // The column is signed while actors are unsigned, so ids in the upper half are stored as
  // negative numbers: -1 reads back as 18446744073709551615.
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::uint8_t> read_stored_kdf_version(const fs::path& data_root) {
  auto value = account_integer(data_root, "SELECT kdf_version FROM account WHERE id = 0");
  // The range is checked before narrowing; otherwise a stored 257 would turn into version 1.
  if (!value || *value < 0 || *value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Exactly one side of the result is filled: a key with an empty reason, or no key with the reason
// to print. The cheap refusals come before the key derivations. A wrapped key that is absent,
// unreadable or undecodable gives the same reason as a password that unwraps nothing.
KeyUnlock unlock_for_doctor(AppState& config, sync::SyncDb& db, std::string_view vault, const sync::VaultId& vault_id,
                            const std::optional<std::string>& password) {
  if (!password) return {std::nullopt, std::string(kLockedNoPassword)};
  auto settings = sync::sync_config(config);
  if (!settings || !settings->email) return {std::nullopt, std::string(kLockedNoEmail)};
  const auto stored_version = read_stored_kdf_version(db.data_root());
  auto stored = db.wrapped_dek(vault);
  if (!stored || !*stored) return {std::nullopt, std::string(kLockedWrongPassword)};
  auto wrapped = sync::decode_wrapped_dek(**stored);
  if (!wrapped) return {std::nullopt, std::string(kLockedWrongPassword)};
  const auto versions = kdf_versions_to_try(stored_version);
  auto key = unlock_vault_data_key(*settings->email, *password, versions, vault_id, *wrapped);
  if (!key) return {std::nullopt, std::string(kLockedWrongPassword)};
  return {std::move(key), {}};
}

}  // namespace tovel::doctor
