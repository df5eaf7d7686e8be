#pragma once
// The front end's commands on one file of a vault: deleting an asset that no note uses (with the
// transcript of a recording) to the desktop trash, copying an image to the clipboard as pixels,
// saving a vault file elsewhere, and sharing, which this platform has no sheet for.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
class CacheDb;
class CommandTable;
namespace clipboard {
class SystemClipboard;
}
}  // namespace tovel

namespace tovel::assets {

// Whether some note uses an asset name (the vault root and the name); `asset_is_referenced` or the
// sync layer's own test.
using ReferenceTest = std::function<Result<bool>(const std::filesystem::path& root, std::string_view name)>;

// Moves an unused asset to the trash, then its transcript when that exists and no note uses it.
// Only regular files under "assets/" are taken: anything else there (a folder, a link, a device) is
// refused before any test or move, so a folder of used pictures never goes. Answers the
// vault-relative path of the transcript that went too, or nothing.
Result<std::optional<std::string>> delete_unreferenced_asset(const std::filesystem::path& root,
                                                             std::string_view rel_path, const ReferenceTest& test);

// The absolute path of an existing regular file of a writable vault (anywhere in the vault);
// InvalidPath "<relPath> is not a file on this device" otherwise.
Result<std::filesystem::path> locate_asset_file(AppState& state, const std::filesystem::path& data_root,
                                                std::string_view vault_id, std::string_view rel_path);

inline constexpr std::uint64_t kCopyImageMaxBytes = 26'214'400;

// The command bodies.
Result<void> delete_asset_blocking(AppState& state, CacheDb& cache, std::string_view vault_id,
                                   std::string_view rel_path);
Result<void> copy_asset_image_blocking(AppState& state, clipboard::SystemClipboard& clipboard,
                                       std::string_view vault_id, std::string_view rel_path);
// `destination` is the parsed dialog answer; `log_dir` the program's log folder.
Result<void> save_asset_as_blocking(AppState& state, const std::filesystem::path& data_root, std::string_view vault_id,
                                    std::string_view rel_path, const std::filesystem::path& destination,
                                    const std::filesystem::path& log_dir);
Result<void> share_asset_blocking(AppState& state, const std::filesystem::path& data_root, std::string_view vault_id,
                                  std::string_view rel_path);

// delete_asset, copy_asset_image, save_asset_as, share_asset and image_rendition.
void register_asset_commands(CommandTable& table);

}  // namespace tovel::assets
