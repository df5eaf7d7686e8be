/*
 * Writes and reads the asset register entry in one fixed field order, and tests beforehand whether
 * a path leaves the entry within its size limit.
 */
#include "components/sync_protocol/assets.hpp"

namespace tovel::sync_protocol {

Bytes encode_asset_entry(const AssetEntry& e) {
  Writer w;
  w.u8(kAssetEntryVersion);
  w.text(e.path);
  w.fixed(e.hash);
  w.tag(e.second_hash.has_value());
  if (e.second_hash) w.fixed(*e.second_hash);
  w.varint(e.size);
  w.flag(e.tombstone);
  return std::move(w).take();
}

std::expected<AssetEntry, AssetEntryError> decode_asset_entry(ByteView bytes) {
  using Kind = AssetEntryError::Kind;
  if (auto bad = check_version(bytes, kAssetEntryVersion)) {
    return std::unexpected(AssetEntryError{Kind::UnsupportedVersion, bad->found, kAssetEntryVersion});
  }
  Reader r(bytes.subspan(1));
  AssetEntry e;
  e.path = r.text();
  e.hash = r.fixed<32>();
  if (r.tag()) e.second_hash = r.fixed<32>();
  e.size = r.varint();
  e.tombstone = r.flag();
  // A failed read is sticky and makes at_end false, so this one test covers all the reads above.
  if (!r.at_end()) return std::unexpected(AssetEntryError{Kind::Undecodable, std::nullopt, kAssetEntryVersion});
  return e;
}

bool asset_path_fits(std::string_view path, std::uint64_t size) {
  // version, path, hash, tag + second hash, size, tombstone
  Writer w;
  w.varint(path.size());
  w.varint(size);
  const std::size_t fixed_part = 1 + 32 + 1 + 32 + 1;
  const std::size_t varints = w.data().size();
  // The first test bounds path.size(), so the sum cannot wrap. A 900-byte path with size 1000
  // needs 67 + 4 + 900 = 971 bytes and fits.
  return path.size() <= kAssetEntryMaxBytes && fixed_part + varints + path.size() <= kAssetEntryMaxBytes;
}

}  // namespace tovel::sync_protocol
