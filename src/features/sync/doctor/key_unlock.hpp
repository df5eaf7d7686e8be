#pragma once
// How the doctor gets a synced vault's data key without the running program: the account key pair
// derived from the piped password and the configured e-mail address, tried against the wrapped key
// sync.db stores, under each KDF version this build knows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/secret.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/config/config.hpp"

namespace tovel::doctor {

using sync_protocol::Key32;

inline constexpr std::string_view kLockedNoPassword =
    "locked: no password on stdin. Pipe one in to run the checks that need the key";
inline constexpr std::string_view kLockedNoEmail =
    "locked: no account email in config, and the vault key is derived from it with the password. Sign in once first";
inline constexpr std::string_view kLockedWrongPassword = "locked: the password given didn't unlock the vault key";

// The stored version first when this build knows it (else version 1), then every other version of
// the KDF table in table order.
std::vector<std::uint8_t> kdf_versions_to_try(std::optional<std::uint8_t> stored);

// The first version under which the derived wrapping key opens the wrapped data key; every
// intermediate key is wiped as it goes.
std::optional<Key32> unlock_vault_data_key(std::string_view email, std::string_view password,
                                           std::span<const std::uint8_t> versions, const sync::VaultId& vault_id,
                                           const sync_protocol::WrappedKey& wrapped);

// From account.db in the data root, read-only; none for a missing or unreadable file, no row, NULL
// or a value of another type.
std::optional<std::uint64_t> read_device_actor(const std::filesystem::path& data_root);
std::optional<std::uint8_t> read_stored_kdf_version(const std::filesystem::path& data_root);

// The vault data key, or the reason the checks that need it are skipped.
struct KeyUnlock {
  std::optional<Key32> key;
  std::string locked_reason;  // when there is no key
};
KeyUnlock unlock_for_doctor(AppState& config, sync::SyncDb& db, std::string_view vault, const sync::VaultId& vault_id,
                            const std::optional<std::string>& password);

}  // namespace tovel::doctor
