#pragma once
// The typed rows of the account store: the account row's e-mail and credential columns, each local
// vault's root, the refused lineage set, a password change's pending re-wraps, the recovery kit,
// the account key epoch, the history seq floor and the purge of an account.
//
// Rows of `vault_roots` belong to the account when their e-mail is NULL (unclaimed) or the
// account row's; a row of another account is invisible to reads and refused to writes. The kit,
// lineage and refused rows belong to it only when their e-mail equals the account row's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/sync/account/store.hpp"
#include "components/sync_protocol/key_source.hpp"

namespace tovel::sync {

using Id16 = std::array<std::uint8_t, 16>;
using Blob = std::vector<std::uint8_t>;

struct VaultRootRow {
  std::string local_vault_id;
  Id16 root{};
  Blob wrapped_root;
  Id16 generation{};
  KeySource key_source = KeySource::Derived;
  std::uint64_t epoch = 0;
  Blob kit_wrap;  // empty: no kit wrap (stored as NULL)
  std::optional<std::uint64_t> kit_rotation;  // stored as NULL whenever the kit wrap is empty
  friend bool operator==(const VaultRootRow&, const VaultRootRow&) = default;
};

struct PendingRewrap {
  std::string local_vault_id;
  Id16 vault_id{};
  Blob new_wrapped;
  bool put_done = false;
  std::optional<Id16> root;  // with the new wrapped root when the row names one
  std::optional<Blob> new_wrapped_root;
  friend bool operator==(const PendingRewrap&, const PendingRewrap&) = default;
};

struct RecoveryKitRow {
  std::string email;
  Blob wrapped_seed;
  std::uint64_t kit_generation = 0;
  std::uint64_t kit_rotation = 0;
  bool kit_pending = false;
  bool seed_published = false;
  std::optional<Blob> new_wrapped_seed;  // a password change's staged re-wrap, with its key epoch
  std::optional<std::uint64_t> key_epoch;
  friend bool operator==(const RecoveryKitRow&, const RecoveryKitRow&) = default;
};

// What a lineage race was lost to: a generation of a root at an epoch, or a whole root.
struct RefusedGeneration {
  std::uint64_t epoch = 0;
  Id16 generation{};
  friend bool operator==(const RefusedGeneration&, const RefusedGeneration&) = default;
};
struct RefusedRoot {
  Id16 root{};
  friend bool operator==(const RefusedRoot&, const RefusedRoot&) = default;
};
struct RefusedArtifact {
  std::variant<RefusedGeneration, RefusedRoot> value;
  friend bool operator==(const RefusedArtifact&, const RefusedArtifact&) = default;
};

// Tag 0, the epoch as a varint, the 16-byte generation; or tag 1 and the 16-byte root.
Blob encode_refused_artifact(const RefusedArtifact& artifact);
// None for bytes of another form (trailing bytes included).
std::optional<RefusedArtifact> decode_refused_artifact(std::span<const std::uint8_t> bytes);

// The account the account-scoped rows belong to; none without a row or an e-mail.
Result<std::optional<std::string>> account_email(AccountStore& store);
// The account key epoch this device believes in; 0 when never learned.
Result<std::uint64_t> account_key_epoch(AccountStore& store);
Result<void> set_kdf_version(AccountStore& store, std::uint8_t version);
// Does not create the account row: its one caller writes the KDF version first.
Result<void> set_bound_origin(AccountStore& store, std::string_view origin);

Result<std::optional<VaultRootRow>> vault_root(AccountStore& store, std::string_view local_vault_id);
// Upserts the row stamped with the account's e-mail, then drops the refused generations of the
// root at or below the row's epoch and, when the vault moved off another root, that root's refused
// set (unless another vault of the account still holds it). A row of another account is left
// alone: "this vault is synced by another account on this device. Sign in as that account to sync
// it (<local id>)".
Result<void> set_vault_root(AccountStore& store, const VaultRootRow& row);

// Statements for a caller that already holds the lock.
Result<std::optional<Blob>> vault_root_id(sqlite::Connection& conn, std::string_view local_vault_id);
Result<std::vector<Blob>> refused_lineage(sqlite::Connection& conn, const Id16& root);
Result<void> clear_refused_lineage(sqlite::Connection& conn, const Id16& root);

Result<std::vector<PendingRewrap>> pending_rewraps(AccountStore& store);
// The row's root is on the relay under the new password: a later attempt at this epoch skips it.
Result<void> mark_rewrap_put(AccountStore& store, std::string_view local_vault_id);

// An open master-password change: the KDF versions it changes from and to (equal for an ordinary
// change, different for a re-tune). Both columns are set together or not at all.
struct CredentialChange {
  std::uint8_t from_kdf = 1;
  std::uint8_t to_kdf = 1;
  friend bool operator==(const CredentialChange&, const CredentialChange&) = default;
};
// None when either column is NULL or there is no account row.
Result<std::optional<CredentialChange>> open_credential_change(AccountStore& store);
// The KDF version the relay last accepted; none when never recorded.
Result<std::optional<std::uint8_t>> kdf_version(AccountStore& store);
// Opens the change before it takes its key-epoch lease (the account row is created if missing).
Result<void> begin_credential_change(AccountStore& store, std::uint8_t from_kdf, std::uint8_t to_kdf);
// The account key epoch this device declares on its wrap writes.
Result<void> set_key_epoch(AccountStore& store, std::uint64_t key_epoch);
// The epoch the staged rows were begun at (the first row's); none without rows.
Result<std::optional<std::uint64_t>> pending_rewrap_epoch(AccountStore& store);
// Replaces the whole staged set in one transaction, every row under `key_epoch`.
Result<void> stage_pending_rewraps(AccountStore& store, const std::vector<PendingRewrap>& rows,
                                   std::uint64_t key_epoch);
// Every row back to not put, under the newly begun epoch.
Result<void> redeclare_pending_rewraps(AccountStore& store, std::uint64_t key_epoch);
Result<void> clear_pending_rewraps(AccountStore& store);
// A change let go: KDF version 1, no change open.
Result<void> settle_credential_change(AccountStore& store);
// A change finished: the to-version becomes the accepted one. No open change is not an error.
Result<void> finish_credential_change(AccountStore& store);

// The kit row, none when there is none or it belongs to another account.
Result<std::optional<RecoveryKitRow>> recovery_kit(AccountStore& store);
Result<std::uint64_t> kit_generation(AccountStore& store);
Result<std::uint64_t> kit_rotation(AccountStore& store);
// Claims the store for the kit's account and replaces the kit row, in one transaction.
Result<void> install_recovery_kit(AccountStore& store, const RecoveryKitRow& kit);

// Deletes every row of the account, unclaimed roots and every pending re-wrap and transition, and
// the key epoch, and clears the credential columns; keeps the actor id, label, e-mail, the session
// columns, `key_refused` and both counter floors. One transaction.
Result<void> purge_account(AccountStore& store, std::string_view email);

// The next history seq of an actor: the floor raised by one and returned, durably.
Result<std::int64_t> draw_history_seq_floor(AccountStore& store, std::uint64_t actor);
// `count` (at least 1) consecutive seqs in one durable upsert; the first of them.
Result<std::int64_t> draw_history_seq_range(AccountStore& store, std::uint64_t actor, std::int64_t count);

}  // namespace tovel::sync
