#pragma once
// The stored form of a page mapping (the page's baseline blob). Version 2 is written; version
// 1, which has no floors, is still read. Bytes after the last member are ignored.

#include <cstdint>
#include <expected>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"

namespace tovel::sync_mappings {

inline constexpr std::uint8_t kMappingBaselineVersion = 2;
inline constexpr std::uint8_t kMappingBaselineLegacyVersion = 1;

sync_protocol::Bytes encode_mapping_baseline(const PageMapping& mapping);

// An empty blob or an unknown first byte is an unsupported version; any other failure is
// undecodable.
std::expected<PageMapping, sync_protocol::BlobError> decode_mapping_baseline(sync_protocol::ByteView blob);

}  // namespace tovel::sync_mappings
