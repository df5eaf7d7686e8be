/*
 * Opens and seals the keys a vault keeps in storage, and brings the sync store's cached copy of a
 * root in line with the account store. Opening runs in a fixed order: read the byte layout, check
 * the kind, then unwrap, so each failure gets its own message. Sealing runs the other way, drawing
 * a fresh nonce, wrapping under the caller's wrapping key and encoding the result. Apart from the
 * cache functions nothing here is persisted, so callers must store the bytes they get back.
 */
#include "features/sync/keys/wrapped.hpp"

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::wrapped";
constexpr std::string_view kFormatError =
    "this vault's saved key is in a format this version can't read. A newer Tovel wrote it, or it's damaged";

// `what` names the key in the layout error only, and `data_key` decides whether the format error
// ends in "; update the app". For example, an intact root key (kind 1) handed to
// decode_wrapped_dek reads completely, fails the comparison with kind 2 and gets the format error
// with that ending.
Result<WrappedKey> decode_kind(ByteView stored, std::uint8_t kind, std::string_view what, bool data_key) {
  auto layout = read_wrapped_layout(stored);
  if (!layout) return std::unexpected(AppError::sync("decode " + std::string(what) + ": " + layout.error()));
  // The kind is compared only once the whole layout read, so damage is never taken for a newer kind.
  if (layout->kind != kind) {
    return std::unexpected(AppError::sync(std::string(kFormatError) + (data_key ? "; update the app" : "")));
  }
  return std::move(*layout);
}

// A cached root without a kit wrap is compared as empty bytes, because identity_root_of leaves the
// field unset when the row's wrap is empty. Without that step a vault with no kit would look
// different every time and be rewritten on each reseed.
bool same_root_facts(const IdentityRoot& cached, const VaultRootRow& row) {
  const sync_protocol::Bytes cached_kit = cached.kit_wrap.value_or(sync_protocol::Bytes{});
  return cached.root == row.root && cached.wrapped_root == row.wrapped_root && cached_kit == row.kit_wrap &&
         epoch_from_store(cached.epoch) == row.epoch;
}

}  // namespace

// The prefix is joined on as it stands, so it must bring its own separator: "encode rewrapped DEK:
// " gives "encode rewrapped DEK: the system's random source failed: " and then the reason.
AppError random_source_error(std::string_view prefix, const sync_protocol::RandomError& error) {
  return AppError::sync(std::string(prefix) + "the system's random source failed: " + error.message());
}

std::expected<WrappedKey, std::string> read_wrapped_layout(ByteView stored) {
  if (stored.empty()) return std::unexpected(std::string("unexpected end of input"));
  sync_protocol::Reader r(stored);
  WrappedKey out;
  out.kind = r.u8();
  out.nonce = r.fixed<std::tuple_size_v<sync_protocol::Nonce>>();
  out.ciphertext = r.bytes();
  // One check covers all three reads above, so the fields of `out` mean nothing until it passes.
  // It also has to come before the end test, which would otherwise describe a short read as
  // leftover bytes.
  if (!r.ok()) return std::unexpected(std::string("unexpected end of input"));
  // A valid key followed by anything else is refused as well: 77 stored bytes holding a 74-byte
  // key fail with "3 bytes left after the wrapped key".
  if (!r.at_end()) {
    return std::unexpected(std::to_string(r.remaining()) + " bytes left after the wrapped key");
  }
  return out;
}

Result<WrappedKey> decode_wrapped_dek(ByteView stored) {
  return decode_kind(stored, sync_protocol::kWrappedDataKind, "wrapped DEK", true);
}

Result<WrappedKey> decode_wrapped_root(ByteView stored) {
  return decode_kind(stored, sync_protocol::kWrappedRootKind, "wrapped root", false);
}

// Despite the name this is also the success path: a key that is present is moved out to the
// caller, and only an empty optional becomes the error.
Result<Key32> wrong_password_error(std::optional<Key32> unwrapped) {
  if (!unwrapped) return std::unexpected(AppError::sync("wrong password"));
  return std::move(*unwrapped);
}

// Decode errors return before the unwrap is tried, so damaged bytes are never reported as a wrong
// password. `root` must be the id the key was sealed with, since mint_vault_root and rewrap_root
// pass it into the wrap too.
Result<Key32> open_wrapped_root(KeyView wrapping_key, const RootId& root, ByteView stored) {
  auto wrapped = decode_wrapped_root(stored);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return wrong_password_error(sync_protocol::unwrap_root(wrapping_key, root, *wrapped));
}

// Follows the same steps as open_wrapped_root, but the data key is tied to the vault id that
// seal_wrapped_dek was given, not to a root id.
Result<Key32> open_wrapped_dek(KeyView wrapping_key, const VaultId& vault, ByteView stored) {
  auto wrapped = decode_wrapped_dek(stored);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return wrong_password_error(sync_protocol::unwrap_dek(wrapping_key, vault, *wrapped));
}

Result<Key32> open_wrapped_kit_seed(KeyView wrapping_key, std::uint64_t kit_generation, ByteView stored) {
  // The layout is read only to tell damage from a refusal and is then dropped; open_kit_seed gets
  // the raw bytes again and does its own decoding.
  auto layout = read_wrapped_layout(stored);
  if (!layout) return std::unexpected(AppError::sync("decode wrapped kit seed: " + layout.error()));
  auto seed = open_kit_seed(wrapping_key, kit_generation, stored);
  if (!seed) return std::unexpected(AppError::sync("this device's recovery kit will not open under its password"));
  return std::move(*seed);
}

// The generation key is derived from the root key and the vault id, the history key from the root
// key alone. Two vaults under one root therefore share a history key but not a generation key,
// which is why cache_vault_keys files one by vault and the other by root.
Result<OpenedVaultKeys> open_vault_root(const VaultRootRow& held, const VaultId& vault, KeyView wrapping_key) {
  auto root_key = open_wrapped_root(wrapping_key, held.root, held.wrapped_root);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  // The root key is a Key32 and wipes itself when this frame ends.
  return OpenedVaultKeys{sync_protocol::derive_generation_key(*root_key, vault),
                         sync_protocol::derive_history_key(*root_key)};
}

Result<void> cache_vault_keys(UnlockedKeys& keys, const RootId& root, const VaultId& vault, OpenedVaultKeys opened) {
  // If this insert fails the history key is not cached either, and the caller gets the first
  // error.
  if (auto r = keys.insert_generation_key(vault, std::move(opened.generation_key)); !r) return r;
  return keys.insert_history_key(root, std::move(opened.history_key));
}

AppError missing_record_refusal(std::optional<AppError> earlier) {
  if (earlier) return std::move(*earlier);
  // The refusal is built as a relay fault and sent through relay_fault_to_error, so it is mapped
  // by the same function as a fault made from a real response.
  RelayFaultKind kind;
  kind.kind = RelayFaultKind::Kind::Rejected;
  kind.status = 404;
  kind.reason = "rejected";
  return relay_fault_to_error(kind, "");
}

IdentityRoot identity_root_of(const VaultRootRow& row) {
  IdentityRoot root;
  root.root = row.root;
  root.wrapped_root = row.wrapped_root;
  root.key_source = row.key_source;
  if (!row.kit_wrap.empty()) root.kit_wrap = row.kit_wrap;  // the store keeps no empty kit wrap
  // The cast keeps all 64 bits, so an epoch of 2^63 is stored as a negative number and
  // same_root_facts gets 2^63 back through epoch_from_store.
  root.epoch = epoch_to_store(row.epoch);
  return root;
}

void reseed_cached_root(SyncDb& sync, std::string_view local_vault_id, const VaultRootRow& row) {
  // An unreadable cache counts as a difference: the write below is what repairs it.
  auto cached = sync.read_vault_root(local_vault_id);
  // Skips the write only when the read worked, a root was cached and its facts agree; a vault with
  // no cached root falls through and gets one.
  if (cached && *cached && same_root_facts(**cached, row)) return;
  if (auto r = sync.write_identity_root(local_vault_id, identity_root_of(row)); !r) {
    log::warn(kTarget,
              "could not re-seed the sync store's cached root from the account store; the cache keeps its older "
              "reading until the next unlock",
              {{"local_vault_id", local_vault_id}, {"error", r.error().message()}});
  }
}

// Any failed draw returns an error and no partly filled root. All four draws share one prefix, so
// the message does not tell which of them failed.
Result<MintedRoot> mint_vault_root(KeyView wrapping_key, sync_protocol::RandomBytes& random) {
  MintedRoot out;
  if (auto r = random.fill(out.root); !r) return std::unexpected(random_source_error("encode wrapped root: ", r.error()));
  if (auto r = random.fill(out.vault); !r) return std::unexpected(random_source_error("encode wrapped root: ", r.error()));
  auto root_key = sync_protocol::fresh_key(random);
  if (!root_key) return std::unexpected(random_source_error("encode wrapped root: ", root_key.error()));
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(random_source_error("encode wrapped root: ", nonce.error()));
  // The root id must be filled by now, because it goes into the wrap and open_wrapped_root has to
  // present the same id later.
  out.wrapped_root = sync_protocol::encode_wrapped_key(sync_protocol::wrap_root(wrapping_key, *nonce, out.root, *root_key));
  return out;
}

// Root id and root key stay as they are, so the generation and history keys derived from them do
// not change. `wrapping_key` is the key the result will open under.
Result<sync_protocol::Bytes> rewrap_root(KeyView wrapping_key, const RootId& root, KeyView root_key,
                                         sync_protocol::RandomBytes& random) {
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(random_source_error("encode rewrapped root: ", nonce.error()));
  return sync_protocol::encode_wrapped_key(sync_protocol::wrap_root(wrapping_key, *nonce, root, root_key));
}

Result<sync_protocol::Bytes> seal_wrapped_dek(KeyView wrapping_key, const VaultId& vault, KeyView data_key,
                                              sync_protocol::RandomBytes& random, std::string_view error_prefix) {
  // Each sealing draws a new nonce, because repeating one under the same wrapping key would
  // undermine the cipher.
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(random_source_error(error_prefix, nonce.error()));
  return sync_protocol::encode_wrapped_key(sync_protocol::wrap_dek(wrapping_key, *nonce, vault, data_key));
}

Result<sync_protocol::Bytes> rewrap_dek(KeyView wrapping_key, const VaultId& vault, KeyView data_key,
                                        sync_protocol::RandomBytes& random) {
  return seal_wrapped_dek(wrapping_key, vault, data_key, random, "encode rewrapped DEK: ");
}

}  // namespace tovel::sync
