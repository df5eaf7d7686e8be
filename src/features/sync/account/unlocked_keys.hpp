#pragma once
// Keys held in memory while the program runs, so the master password is asked for once.
//
// `UnlockedKeys`: each unlocked vault's generation key by its 16-byte vault id, and each root's
// history key by its 16-byte root id (vaults on one root share it). `SessionKeys`: the signed-in
// account's wrapping and attestation keys, in memory and in the desktop keyring (service
// "tovel-sync", account = the e-mail) for the configured key lifetime.
//
// Every key wipes itself when replaced, removed or dropped. Three locks (generation keys, history
// keys, the cached entry), one held at a time, never across the keyring or a store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/keyring_store.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/config/sync_config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

class SyncDb;

using sync_protocol::Key32;
using sync_protocol::RootId;
using sync_protocol::VaultId;

inline constexpr std::string_view kSessionKeysService = "tovel-sync";
inline constexpr std::string_view kSessionKeyringService = "tovel-sync-session";

// The names of the store base's sub-folders that are valid text (one per local vault id), in the
// listing's order; a missing base lists as empty.
Result<std::vector<std::string>> list_store_base_folders(const std::filesystem::path& base);

class UnlockedKeys {
 public:
  // Takes the key over; a replaced key is wiped.
  Result<void> insert_generation_key(const VaultId& vault, Key32 key);
  Result<void> remove_vault(const VaultId& vault);
  Result<bool> lookup_vault(const VaultId& vault);
  // A copy the caller owns (it wipes itself); none for a vault with no key.
  Result<std::optional<Key32>> lookup_generation_key(const VaultId& vault);

  Result<void> insert_history_key(const RootId& root, Key32 key);
  Result<std::optional<Key32>> history_key(const RootId& root);
  // Inserts the current root's key, then releases the previous root when there was one and it differs.
  Result<void> switch_history_key(SyncDb& sync_db, AccountStore& account, std::string_view local_vault_id,
                                  const std::optional<RootId>& previous, const RootId& current, Key32 key);
  // Drops the root's history key unless another local vault with sync on still holds that root.
  Result<void> release_history_key(SyncDb& sync_db, AccountStore& account, std::string_view local_vault_id,
                                   const RootId& root);
  // Wipes and empties the generation table, then the history table.
  Result<void> clear();

 private:
  PoisonMutex<std::map<VaultId, Key32>> generation_;
  PoisonMutex<std::map<RootId, Key32>> history_;
};

struct CachedAccountKeys {
  Key32 wrapping_key;
  std::optional<Key32> attestation_key;
  CachedAccountKeys clone() const;
};

// The keyring record: the wrapping key, the stored-at seconds as a varint, the attestation key.
SecretBytes encode_cached_account_keys(const Key32& wrapping, std::uint64_t stored_at, const Key32& attestation);
struct DecodedAccountKeys {
  CachedAccountKeys keys;
  std::uint64_t stored_at = 0;
};
// None for a record that runs out of bytes or whose varint overflows; bytes after it are ignored.
std::optional<DecodedAccountKeys> decode_cached_account_keys(std::span<const std::uint8_t> bytes);

class SessionKeys {
 public:
  explicit SessionKeys(std::shared_ptr<KeyringStore> keyring) : keyring_(std::move(keyring)) {}

  // Replaces the memory entry, then writes the keyring entry; a keyring failure is returned with
  // the memory entry in place (the keys work for this run).
  Result<void> cache_account_key(std::string_view email, Key32 wrapping, Key32 attestation, std::uint64_t stored_at);
  // Memory first (no lifetime check there), then the keyring: an entry that does not decode, or is
  // older than the lifetime, is deleted and reads as none.
  Result<std::optional<CachedAccountKeys>> cached_account_key(std::string_view email, std::uint64_t lifetime_secs,
                                                              std::uint64_t now_secs);
  Result<std::optional<Key32>> account_key_if_cached(std::string_view email, std::uint64_t lifetime_secs,
                                                     std::uint64_t now_secs);
  // Wipes the memory entry, then deletes the e-mail's keyring entry.
  Result<void> forget_account_keys(std::string_view email);
  // Wipes the memory entry only.
  Result<void> forget_in_memory();

 private:
  std::shared_ptr<KeyringStore> keyring_;
  PoisonMutex<std::optional<CachedAccountKeys>> cached_;
};

// The signed-in account's wrapping key for a request that needs it: "no account is signed in"
// without an e-mail, `AccountWriteNeedsUnlock` when no fresh cached key exists.
Result<Key32> load_unlocked_account_key(SessionKeys& keys, const SyncConfig& config, std::uint64_t now_secs);

}  // namespace tovel::sync
