#pragma once
// Smaller copies of wide PNG and JPEG pictures for the editor, kept per vault in the folder
// "renditions" of the vault's state folder, named by the source's bytes and the ceiling, and trimmed
// to a size budget after each new one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "components/images/rendition.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
}

namespace tovel::assets {

inline constexpr std::uint64_t kRenditionSourceMaxBytes = 134'217'728;
inline constexpr std::uint64_t kRenditionCacheBudget = 67'108'864;
inline constexpr std::string_view kRenditionFolder = "renditions";

// "<SHA-256 of the bytes, URL-safe base64 without padding>-<ceiling>.<png|jpg>".
std::string rendition_file_name(std::string_view source_bytes, std::uint32_t ceiling, images::RenditionFormat format);
// "data:image/png;base64,…" or "data:image/jpeg;base64,…" (standard padded base64).
std::string rendition_data_url(images::RenditionFormat format, std::string_view bytes);
// Whether a file name has the rendition form: [A-Za-z0-9_-]+, "-", digits, ".png" or ".jpg".
bool is_rendition_file_name(std::string_view name);

// Deletes stray files (not ".tovel-write-" scratch files, not non-UTF-8 names) and, past the budget,
// the oldest renditions, never `keep`. Never fails.
void trim_rendition_cache(const std::filesystem::path& folder, const std::filesystem::path& keep,
                          std::uint64_t budget = kRenditionCacheBudget);

// The data URL of a copy no wider than the (clamped) ceiling, or nothing when the file is narrow
// enough, not a PNG or JPEG, too large, missing or unreadable. Fails only for an unknown vault, a
// refused path and a failed write of a new copy.
Result<std::optional<std::string>> image_rendition_blocking(AppState& state, const std::filesystem::path& data_root,
                                                            std::string_view vault_id, std::string_view rel_path,
                                                            std::uint32_t ceiling);

}  // namespace tovel::assets
