#pragma once
// Sync identifiers and their hexadecimal text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovel::sync_protocol {

using Id16 = std::array<std::uint8_t, 16>;
using VaultId = Id16;  // one generation of a synced vault
using RootId = Id16;   // a vault's permanent key root
using PageId = Id16;   // one page, minted at random when it first takes part in sync
using AssetId = Id16;
using Hash = std::array<std::uint8_t, 32>;   // SHA-256 values, roots, digests
using Nonce = std::array<std::uint8_t, 24>;  // seal nonces
using ActorId = std::uint64_t;

// The page id under which registry frames travel.
inline constexpr PageId kRegistryPageId{};

struct AssetRevision {
  std::uint64_t counter = 0;
  ActorId actor = 0;
  friend bool operator==(const AssetRevision&, const AssetRevision&) = default;
};

std::string encode_hex16(const Id16& bytes);
std::string encode_hex32(const Hash& bytes);
// The same text as encode_hex32, for 32-byte values sent as JSON text.
std::string encode_hex32_text(const Hash& bytes);
// Exactly 16 lower-case hexadecimal digits, else nothing.
std::optional<std::array<std::uint8_t, 8>> decode_hex8(std::string_view text);
// Exactly 32 lower-case hexadecimal digits, else nothing.
std::optional<Id16> decode_hex16(std::string_view text);
// True when one of the fields is the empty text.
bool any_field_empty(std::span<const std::string_view> fields);
// Exactly 2 lower-case hexadecimal digits, else nothing.
std::optional<std::uint8_t> decode_hex2(std::string_view text);
// A canonical decimal 32-bit number (no sign, no leading zero, no space), else nothing.
std::optional<std::uint32_t> parse_protocol_version(std::string_view text);

}  // namespace tovel::sync_protocol
