// Checks minisign signatures with libsodium: Ed25519 over the file (legacy "Ed") or over its 64-byte
// BLAKE2b hash (prehashed "ED"), plus the global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tovel::updates {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The text of a public-key file: an untrusted comment line, then base64 of "Ed", the key id and the
// Ed25519 key.
std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view text);
// The key as the updater's configuration carries it: base64 of the whole public-key file.
std::expected<MinisignKey, std::string> parse_minisign_key_config(std::string_view base64_file);

// The failure every refused signature answers; which part failed goes to the log only.
inline constexpr std::string_view kSignatureRefused = "the signature does not verify";

// Verifies `data` against a signature file's text (untrusted comment, signature line, trusted
// comment, global signature). Every part is checked: line shapes, algorithm, key id, both signatures.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::span<const std::uint8_t> data,
                                                 std::string_view signature_file);
// The same for a file on disk: a prehashed signature is checked while the file is read in pieces.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const std::filesystem::path& path,
                                                      std::string_view signature_file);
// The same with the signature file given as base64 of its text, as an update manifest carries it.
std::expected<void, std::string> verify_minisign_base64(const MinisignKey& key, std::span<const std::uint8_t> data,
                                                        std::string_view signature_base64);

// Standard base64 with padding, nothing ignored; nothing when the text is not exactly that.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace tovel::updates
