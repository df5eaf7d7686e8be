/*
 * Seals the hand-over record of a generation and checks one that the relay returns. Sealing writes
 * the fields in a fixed order and encrypts them under a key derived from the root key, with the
 * root and epoch as associated data. Opening reverses this and then compares each field with the
 * root record. HandoverRecordCheck offers the same check as a plain pass or failure.
 */
#include "features/sync/transition/successor.hpp"

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/successors.hpp"

namespace tovel::sync {
namespace {

AppError history_unopened_error() {
  return AppError::sync("this vault's history doesn't open with its key. Nothing was changed");
}

// The fields must be read in the order seal_handover_record writes them: three ids of 16 bytes,
// then the epoch. Bytes left over after the epoch make the record undecodable.
std::optional<HandoverRecord> decode_record(sync_protocol::ByteView plain) {
  sync_protocol::Reader in(plain);
  HandoverRecord out;
  out.root = in.fixed<16>();
  out.generation = in.fixed<16>();
  out.stored_generation = in.fixed<16>();
  out.epoch = in.varint();
  if (!in.at_end()) return std::nullopt;
  return out;
}

}  // namespace

Result<Bytes> seal_handover_record(sync_protocol::KeyView root_key, const HandoverRecord& record,
                                   sync_protocol::RandomBytes& random) {
  // A new nonce is drawn for each seal, and a failing random source ends the call before anything
  // is encrypted.
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(random_source_error("seal hand-over record: ", nonce.error()));
  sync_protocol::Writer plain;
  plain.fixed(record.root);
  plain.fixed(record.generation);
  plain.fixed(record.stored_generation);
  plain.varint(record.epoch);
  const Key32 key = sync_protocol::derive_handover_key(root_key);
  sync_protocol::SealedItem item;
  item.nonce = *nonce;
  item.sealed = sync_protocol::seal(key, *nonce, sync_protocol::handover_aad(record.root, record.epoch), plain.data());
  return sync_protocol::encode_sealed_item(item);
}

Result<std::optional<HandoverRecord>> open_vault_history_under_root(sync_protocol::KeyView root_key,
                                                                    const RootRecord& target) {
  if (!target.generation) return std::unexpected(AppError::sync("this vault's root has no current generation on the relay"));
  const bool has_record = target.record.has_value();
  const bool has_epoch = target.epoch != 0;
  // An epoch of 0 counts as no epoch. Neither part present is a root without a hand-over, and both
  // go on to the check; an epoch of 3 without a record, or a record at epoch 0, is a
  // contradiction.
  if (!has_record && !has_epoch) return std::nullopt;
  if (has_record != has_epoch) return std::unexpected(contradicted_identity_error());

  // The sealed item's lead byte is the record's version byte.
  const auto item = sync_protocol::decode_sealed_item(*target.record, sync_protocol::kSealedItemLead);
  if (!item) return std::unexpected(history_unopened_error());
  const Key32 key = sync_protocol::derive_handover_key(root_key);
  // The associated data comes from the root record, so an item sealed for epoch 4 does not open
  // when the root names epoch 5.
  auto plain = sync_protocol::open_sealed(key, item->nonce, sync_protocol::handover_aad(target.root, target.epoch),
                                          item->sealed);
  if (!plain) return std::unexpected(history_unopened_error());
  auto record = decode_record(*plain);
  // Wiped before the result is looked at, so the plaintext is cleared on the failing path too. The
  // decoded record holds its own copies.
  sync_protocol::wipe(*plain);
  if (!record) return std::unexpected(history_unopened_error());
  // The stored generation is compared only when the root record names one; the other three fields
  // must always match.
  const bool checks = record->root == target.root && record->generation == *target.generation &&
                      record->epoch == target.epoch &&
                      (!target.stored_generation || record->stored_generation == *target.stored_generation);
  if (!checks) return std::unexpected(contradicted_identity_error());
  return record;
}

Result<void> HandoverRecordCheck::open_vault_history_under_root(const VaultId&, const RootId&,
                                                                const RootRecord& record,
                                                                sync_protocol::KeyView root_key) {
  // Only failure matters to the caller, so a root with no hand-over record passes as well.
  auto checked = sync::open_vault_history_under_root(root_key, record);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace tovel::sync
