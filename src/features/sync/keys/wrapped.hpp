#pragma once
// A vault's keys in their stored form: sealed under the account's wrapping key, laid out as a kind
// byte, the 24-byte nonce and the length-prefixed sealed key (74 bytes for a 32-byte key). A stored
// key that does not decode is damage and says so; a key that does not open is "wrong password".

#include <cstdint>
#include <optional>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

using sync_protocol::ByteView;
using sync_protocol::KeyView;
using sync_protocol::WrappedKey;

inline constexpr std::size_t kWrappedKeySize = 74;

// The lead byte, nonce and sealed bytes of a stored key of any kind; the decoder's reason when the
// bytes are short, malformed or run on. The kind is not checked here.
std::expected<WrappedKey, std::string> read_wrapped_layout(ByteView stored);

// Kind 2 / kind 1; a decode failure or the format error for another kind.
Result<WrappedKey> decode_wrapped_dek(ByteView stored);
Result<WrappedKey> decode_wrapped_root(ByteView stored);

// The key, or "wrong password" when the unwrap refused.
Result<Key32> wrong_password_error(std::optional<Key32> unwrapped);

Result<Key32> open_wrapped_root(KeyView wrapping_key, const RootId& root, ByteView stored);
Result<Key32> open_wrapped_dek(KeyView wrapping_key, const VaultId& vault, ByteView stored);
// The wrapped recovery-kit seed sealed for `kit_generation`: "decode wrapped kit seed: …" for
// bytes that do not decode, "this device's recovery kit will not open under its password" for any
// other refusal (another lead byte included).
Result<Key32> open_wrapped_kit_seed(KeyView wrapping_key, std::uint64_t kit_generation, ByteView stored);

// A held root opened into the vault's keys; the root key itself never leaves.
struct OpenedVaultKeys {
  Key32 generation_key;
  Key32 history_key;
};
Result<OpenedVaultKeys> open_vault_root(const VaultRootRow& held, const VaultId& vault, KeyView wrapping_key);
// The generation key under the vault id, then the history key under the root id.
Result<void> cache_vault_keys(UnlockedKeys& keys, const RootId& root, const VaultId& vault, OpenedVaultKeys opened);

// The earlier error, or the refusal that stands for a missing relay record (404 "rejected").
AppError missing_record_refusal(std::optional<AppError> earlier);

// The root facts of an account store's row as the sync store caches them.
IdentityRoot identity_root_of(const VaultRootRow& row);

// Brings the root cached in the vault's sync store to the account store's row; writes nothing when
// they already agree. Never fails its caller: a failed write is logged.
void reseed_cached_root(SyncDb& sync, std::string_view local_vault_id, const VaultRootRow& row);

// The sync store keeps a root's epoch as a signed integer with the same 64 bits as the relay's
// unsigned one; epochs are only ever compared as unsigned values.
inline std::int64_t epoch_to_store(std::uint64_t epoch) { return static_cast<std::int64_t>(epoch); }
inline std::uint64_t epoch_from_store(std::int64_t stored) { return static_cast<std::uint64_t>(stored); }

// A fresh root for a vault that gets its first identity: a random root id and root key, the key
// sealed under the wrapping key and encoded, and a random id for its first relay vault; the root
// key is wiped before returning.
struct MintedRoot {
  RootId root{};
  VaultId vault{};
  sync_protocol::Bytes wrapped_root;
};
Result<MintedRoot> mint_vault_root(KeyView wrapping_key, sync_protocol::RandomBytes& random);
// The root key sealed again with a fresh nonce ("encode rewrapped root: …" should that fail).
Result<sync_protocol::Bytes> rewrap_root(KeyView wrapping_key, const RootId& root, KeyView root_key,
                          sync_protocol::RandomBytes& random);
// A data key sealed with a fresh nonce under the vault id, `error_prefix` before the reason should
// that fail.
Result<sync_protocol::Bytes> seal_wrapped_dek(KeyView wrapping_key, const VaultId& vault, KeyView data_key,
                                              sync_protocol::RandomBytes& random, std::string_view error_prefix);
// The same with "encode rewrapped DEK: ".
Result<sync_protocol::Bytes> rewrap_dek(KeyView wrapping_key, const VaultId& vault, KeyView data_key,
                         sync_protocol::RandomBytes& random);

// `prefix` then "the system's random source failed: …": the one way sealing a key can fail.
AppError random_source_error(std::string_view prefix, const sync_protocol::RandomError& error);

}  // namespace tovel::sync
