#pragma once
// The file explorer's commands: the folder list of the file tree and the
// folder pickers, opening an attachment in its default application, and
// revealing a vault item or one of the program's own places in the file manager.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/vaults/folders.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::vaults {

struct FolderListItem {
  std::string rel_path;
  bool fixed = false;
  bool deletable = true;
  friend bool operator==(const FolderListItem&, const FolderListItem&) = default;
};

enum class AppLocation : std::uint8_t { ClipperManifest, ClipperDataRoot, VoiceModels };
inline constexpr std::array<std::string_view, 3> kAppLocationNames = {"clipperManifest", "clipperDataRoot",
                                                                      "voiceModels"};

// Firefox's native-messaging folder: ".mozilla/native-messaging-hosts" in the home folder, or nothing
// without a home folder. The folder need not exist.
std::optional<std::filesystem::path> firefox_native_messaging_dir(const Env& env);

Result<std::vector<FolderListItem>> list_folders(const FolderContext& ctx, std::string_view vault_id, bool tree_only);
Result<void> open_in_default_app(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path);
Result<void> reveal_in_file_manager(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path);
Result<void> reveal_app_location(const FolderContext& ctx, AppLocation location);

}  // namespace tovel::vaults
