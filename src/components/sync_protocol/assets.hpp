#pragma once
// The asset register entry: the last-writer-wins register of one attachment.

#include <expected>
#include <optional>
#include <string>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kAssetEntryVersion = 2;
inline constexpr std::size_t kAssetEntryMaxBytes = 1024;

struct AssetEntry {
  std::string path;  // vault-relative
  Hash hash{};       // content hash of the asset's bytes
  std::optional<Hash> second_hash;
  std::uint64_t size = 0;
  bool tombstone = false;
  friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
};

Bytes encode_asset_entry(const AssetEntry& entry);
// Bytes left over after the entry are refused.
std::expected<AssetEntry, AssetEntryError> decode_asset_entry(ByteView bytes);
// Whether a path may enter the register: the entry built from it, with both hashes
// and the asset's size, must encode to at most 1024 bytes.
bool asset_path_fits(std::string_view path, std::uint64_t size);

}  // namespace tovel::sync_protocol
