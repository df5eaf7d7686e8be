/*
 * Holds vault and root keys in two locked tables, and the account's keys in one locked entry
 * backed by a keyring record. Keys are moved in and handed out as clones, so no caller keeps a
 * reference into a table that another thread may change. Several vaults can share a root, so
 * releasing a history key first looks through the other vaults' stores. The account's keys are
 * encoded into a single record, and a lookup that misses in memory decodes it, checks its age and
 * refills the entry.
 */
#include "features/sync/account/unlocked_keys.hpp"

#include <array>
#include <system_error>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/password_kdf.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

AppError poisoned() { return AppError::sync("unlocked-keys lock poisoned"); }

bool is_utf8_name(const std::string& name) {
  return sync_protocol::is_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

// The root a local vault other than the one releasing holds, if its sync is on; errors read as none.
std::optional<RootId> enabled_vault_root(SyncDb& sync_db, AccountStore& account, const std::string& local_vault_id) {
  auto summary = sync_db.identity_summary(local_vault_id);
  if (!summary || !*summary || !(*summary)->enabled) return std::nullopt;
  // The account store's row wins. The root cached in the sync database is asked only when that row
  // is absent or its read fails.
  if (auto row = vault_root(account, local_vault_id); row && *row) return (*row)->root;
  auto cached = sync_db.read_vault_root(local_vault_id);
  if (!cached || !*cached) return std::nullopt;
  return (*cached)->root;
}

using KeyTable = PoisonMutex<std::map<Id16, Key32>>;

// The key takes its place; a replaced one wipes itself as it goes (so does `key` on a poisoned lock).
Result<void> put_key(KeyTable& table, const Id16& id, Key32 key) {
  auto held = table.lock();
  if (!held) return std::unexpected(poisoned());
  (*held)->insert_or_assign(id, std::move(key));
  return {};
}

Result<void> drop_key(KeyTable& table, const Id16& id) {
  auto held = table.lock();
  if (!held) return std::unexpected(poisoned());
  (*held)->erase(id);
  return {};
}

// A copy for the caller, who owns (and so wipes) it.
Result<std::optional<Key32>> copy_key(KeyTable& table, const Id16& id) {
  auto held = table.lock();
  if (!held) return std::unexpected(poisoned());
  auto it = (*held)->find(id);
  if (it == (*held)->end()) return std::optional<Key32>();
  return std::optional<Key32>(it->second.clone());
}

}  // namespace

Result<std::vector<std::string>> list_store_base_folders(const std::filesystem::path& base) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return std::unexpected(AppError::io(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so an entry whose type cannot be read is skipped without being taken
    // for a failed listing.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().native();
    if (is_utf8_name(name)) out.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop quietly.
  // Without this check a partial list would pass for a complete one.
  if (ec) return std::unexpected(AppError::io(ec));
  return out;
}

Result<void> UnlockedKeys::insert_generation_key(const VaultId& vault, Key32 key) {
  return put_key(generation_, vault, std::move(key));
}

Result<void> UnlockedKeys::remove_vault(const VaultId& vault) { return drop_key(generation_, vault); }

Result<bool> UnlockedKeys::lookup_vault(const VaultId& vault) {
  auto table = generation_.lock();
  if (!table) return std::unexpected(poisoned());
  // Answers from the table directly, so no copy of the key is made just to learn whether it
  // exists.
  return (*table)->contains(vault);
}

Result<std::optional<Key32>> UnlockedKeys::lookup_generation_key(const VaultId& vault) {
  return copy_key(generation_, vault);
}

Result<void> UnlockedKeys::insert_history_key(const RootId& root, Key32 key) {
  return put_key(history_, root, std::move(key));
}

Result<std::optional<Key32>> UnlockedKeys::history_key(const RootId& root) { return copy_key(history_, root); }

Result<void> UnlockedKeys::switch_history_key(SyncDb& sync_db, AccountStore& account, std::string_view local_vault_id,
                                              const std::optional<RootId>& previous, const RootId& current, Key32 key) {
  // The new key goes in first, so if that fails the previous root's key is still in place.
  if (auto r = insert_history_key(current, std::move(key)); !r) return r;
  // Releasing an unchanged root could drop the key just inserted, because the release does not
  // count this vault as a holder.
  if (!previous || *previous == current) return {};
  return release_history_key(sync_db, account, local_vault_id, *previous);
}

Result<void> UnlockedKeys::release_history_key(SyncDb& sync_db, AccountStore& account, std::string_view local_vault_id,
                                               const RootId& root) {
  // Decided from the stores without a key lock held; the lock is taken only to remove.
  auto folders = list_store_base_folders(sync_db.data_root());
  // When the folders cannot be listed, nobody knows who else holds the root, so the key stays and
  // the error is returned.
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const std::string& other : *folders) {
    // The releasing vault's own stores may still name this root, and counting them would keep the
    // key alive for nobody else.
    if (other == local_vault_id) continue;
    // A vault without a root yields none, which equals no root. If vaults A and B both sync on
    // root R, a release by A finds B and keeps the key. A later release by B, with A's sync off,
    // finds no holder and drops it.
    if (enabled_vault_root(sync_db, account, other) == root) return {};
  }
  return drop_key(history_, root);
}

Result<void> UnlockedKeys::clear() {
  {
    // The block ends this lock before the history lock is taken, so the two are not nested and
    // cannot deadlock against each other.
    auto table = generation_.lock();
    if (!table) return std::unexpected(poisoned());
    (*table)->clear();
  }
  auto table = history_.lock();
  if (!table) return std::unexpected(poisoned());
  (*table)->clear();
  return {};
}

CachedAccountKeys CachedAccountKeys::clone() const {
  CachedAccountKeys out{wrapping_key.clone(), std::nullopt};
  if (attestation_key) out.attestation_key = attestation_key->clone();
  return out;
}

// A varint byte carries seven bits, so a 64-bit stamp needs at most ten bytes and the 74-byte
// buffer fits any value. A shorter stamp leaves unused bytes at the end, which `n` keeps out of
// the record.
SecretBytes encode_cached_account_keys(const Key32& wrapping, std::uint64_t stored_at, const Key32& attestation) {
  // Built in one buffer of its final size, so no grown-out copy of the keys is left behind.
  std::array<std::uint8_t, 32 + 10 + 32> bytes{};
  std::size_t n = 0;
  for (std::uint8_t b : wrapping.view()) bytes[n++] = b;
  // Low seven bits go first, and the high bit marks that more follow: 300 becomes 0xac 0x02, for a
  // record of 32 + 2 + 32 = 66 bytes. The test sits at the end so that a stamp of 0 still writes
  // one byte.
  do {
    std::uint8_t b = stored_at & 0x7f;
    stored_at >>= 7;
    if (stored_at != 0) b |= 0x80;
    bytes[n++] = b;
  } while (stored_at != 0);
  for (std::uint8_t b : attestation.view()) bytes[n++] = b;
  SecretBytes out(std::span<const std::uint8_t>(bytes.data(), n));
  // A plain array does not clear itself, so the keys would otherwise stay behind on the stack.
  sync_protocol::wipe(bytes);
  return out;
}

std::optional<DecodedAccountKeys> decode_cached_account_keys(std::span<const std::uint8_t> bytes) {
  // The fields must be read in the order encode_cached_account_keys wrote them. The reader is
  // asked once, after the last field, whether all the reads succeeded, and the values are not used
  // before that.
  sync_protocol::Reader r(bytes);
  auto wrapping = r.fixed<32>();
  const std::uint64_t stored_at = r.varint();
  auto attestation = r.fixed<32>();
  std::optional<DecodedAccountKeys> out;
  if (r.ok()) {
    out = DecodedAccountKeys{CachedAccountKeys{Key32(wrapping), Key32(attestation)}, stored_at};
  }
  // Both raw buffers are wiped whether or not the record decoded, since a short record may already
  // have filled the first one.
  sync_protocol::wipe(wrapping);
  sync_protocol::wipe(attestation);
  return out;
}

Result<void> SessionKeys::cache_account_key(std::string_view email, Key32 wrapping, Key32 attestation,
                                            std::uint64_t stored_at) {
  // Encoded before the lock because both keys are moved into the memory entry below and cannot be
  // read afterwards.
  SecretBytes record = encode_cached_account_keys(wrapping, stored_at, attestation);
  {
    auto cached = cached_.lock();
    if (!cached) return std::unexpected(poisoned());
    **cached = CachedAccountKeys{std::move(wrapping), std::move(attestation)};
  }
  if (!keyring_) return {};
  // Writing, reading and removing all normalize the e-mail the same way, which is what makes them
  // reach the same keyring entry.
  return keyring_->write(sync_protocol::normalize_account_email(email), record.bytes());
}

Result<std::optional<CachedAccountKeys>> SessionKeys::cached_account_key(std::string_view email,
                                                                         std::uint64_t lifetime_secs,
                                                                         std::uint64_t now_secs) {
  using Out = std::optional<CachedAccountKeys>;
  {
    auto cached = cached_.lock();
    if (!cached) return std::unexpected(poisoned());
    if (**cached) return Out((**cached)->clone());
  }
  if (!keyring_) return Out();
  const std::string account = sync_protocol::normalize_account_email(email);
  auto secret = keyring_->read(account);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return Out();
  auto decoded = decode_cached_account_keys((*secret)->bytes());
  // The raw record is dropped once decoded, not held until the function returns.
  secret->reset();
  // A record that does not decode, or one past its lifetime (a future stamp never expires), goes.
  const bool expired = decoded && now_secs > decoded->stored_at && now_secs - decoded->stored_at > lifetime_secs;
  // The age must exceed the lifetime: with a stamp of 1000 and a lifetime of 3600, the record is
  // good at 4600 and expired at 4601. The comparison before the subtraction keeps a future stamp
  // from wrapping around to a huge unsigned age.
  if (!decoded || expired) {
    if (auto r = keyring_->remove(account); !r) return std::unexpected(std::move(r.error()));
    return Out();
  }
  auto cached = cached_.lock();
  if (!cached) return std::unexpected(poisoned());
  **cached = std::move(decoded->keys);
  // Cloned while the lock is still held, so another thread cannot reset the entry between the
  // refill and the copy.
  return Out((**cached)->clone());
}

Result<std::optional<Key32>> SessionKeys::account_key_if_cached(std::string_view email, std::uint64_t lifetime_secs,
                                                                std::uint64_t now_secs) {
  auto keys = cached_account_key(email, lifetime_secs, now_secs);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (!*keys) return std::optional<Key32>();
  // Only the wrapping key leaves; the cloned attestation key goes away with `keys`.
  return std::optional<Key32>(std::move((*keys)->wrapping_key));
}

Result<void> SessionKeys::forget_account_keys(std::string_view email) {
  // Memory comes first, so the keys are out of the running program even when the keyring's delete
  // then fails.
  if (auto r = forget_in_memory(); !r) return r;
  if (!keyring_) return {};
  return keyring_->remove(sync_protocol::normalize_account_email(email));
}

Result<void> SessionKeys::forget_in_memory() {
  auto cached = cached_.lock();
  if (!cached) return std::unexpected(poisoned());
  (*cached)->reset();
  return {};
}

Result<Key32> load_unlocked_account_key(SessionKeys& keys, const SyncConfig& config, std::uint64_t now_secs) {
  if (!config.email) return std::unexpected(AppError::sync("no account is signed in"));
  auto key = keys.account_key_if_cached(*config.email, key_lifetime_secs(config), now_secs);
  if (!key) return std::unexpected(std::move(key.error()));
  // Absent and expired keys both arrive here as none, and both ask for an unlock. A lock or
  // keyring failure has already been returned as its own error.
  if (!*key) return std::unexpected(AppError::account_write_needs_unlock());
  return std::move(**key);
}

}  // namespace tovel::sync
