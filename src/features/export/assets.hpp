#pragma once
// Reading an embedded image or recording for an export: one file of the vault,
// under a byte ceiling, with its MIME type.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "features/export/snapshot.hpp"

namespace tovel::exports {

// Ceilings of the preflight: an image's base64 text of 39,321,600 bytes is exactly 52,428,800.
inline constexpr std::uint64_t kImageReadCeiling = 39'321'600;
inline constexpr std::uint64_t kAudioReadCeiling = 52'428'800;

// Never fails: a target outside the vault, a symbolic link on the way, anything but a regular
// file (a FIFO is never waited on) and every read error are Missing. A file above the ceiling
// is TooLarge without being read; one that grows while read costs at most ceiling + 1 bytes.
ExportAsset read_export_asset(const std::filesystem::path& vault_root, std::string_view target,
                              std::uint64_t ceiling);

// By the extension of the last path component ("/" or "\" separated), ASCII lower-cased;
// "application/octet-stream" for any other or none.
std::string_view export_mime_for_extension(std::string_view path);

}  // namespace tovel::exports
