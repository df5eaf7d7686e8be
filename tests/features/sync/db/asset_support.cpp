/*
 * Builds asset rows and their parts from fixed values, so equal arguments give equal rows and
 * tests can compare them whole. full_asset_row extends bare_asset_row with a register half from
 * register_at and then fills the remaining groups.
 */
#include "asset_support.hpp"

namespace tovel::sync_testing {

sync::AssetId asset_id(std::uint8_t fill) {
  sync::AssetId id{};
  id.fill(fill);
  return id;
}

sync::Hash hash_of(std::uint8_t fill) {
  sync::Hash hash{};
  hash.fill(fill);
  return hash;
}

sync::RegisterHalf register_at(std::uint64_t counter, std::uint64_t actor, bool tombstone) {
  sync::RegisterHalf reg;
  reg.revision = {counter, actor};
  reg.reg_path = "assets/registered.png";
  reg.reg_hash = hash_of(0x5A);
  reg.reg_size = 4096;
  reg.tombstone = tombstone;
  return reg;
}

sync::AssetRow bare_asset_row(std::uint8_t fill, std::string path) {
  sync::AssetRow row;
  row.asset = asset_id(fill);
  row.path = std::move(path);
  return row;
}

sync::AssetRow full_asset_row(std::uint8_t fill, std::string path) {
  sync::AssetRow row = bare_asset_row(fill, std::move(path));
  // Every byte of this actor differs, so a truncated or reordered value would not compare equal.
  sync::RegisterHalf reg = register_at(12, 0x0102030405060708ULL);
  sync::Seal seal{};
  seal.fill(0x51);
  sync::Nonce nonce{};
  // Seals, nonces and hashes each get a fill byte of their own, so two swapped fields show up as a
  // mismatch.
  nonce.fill(0x4E);
  reg.blob = sync::AssetBlobRef{seal, 4112, nonce};
  sync::Seal kept_seal{};
  kept_seal.fill(0x61);
  sync::Nonce kept_nonce{};
  kept_nonce.fill(0x6E);
  reg.kept = sync::KeptSlot{{11, 9}, sync::AssetBlobRef{kept_seal, 2064, kept_nonce}};
  row.register_half = reg;
  row.local = sync::LocalHalf{4096, 1'700'000'000'123ULL, hash_of(0x1C)};
  row.materialised = sync::AssetRevision{10, 3};
  row.restore = true;
  row.cause = sync::AssetCause::TransferFailed;
  row.held_hash = hash_of(0x4D);
  return row;
}

}  // namespace tovel::sync_testing
