// Storing a prepared image under the vault's "assets" folder: identical content is reused, otherwise
// the bytes go to an exclusive scratch file and move to the first free name without ever replacing
// a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/paste/prepare.hpp"
#include "kernel/error/error.hpp"

namespace tovel::paste {

struct WrittenAsset {
  std::string rel;  // "assets/<name>"
  std::vector<PasteNotice> notices;
  bool reused = false;
};

// Seams for what a test cannot make a disk do on demand.
struct AssetWriteHooks {
  // Stands in for renameat2(RENAME_NOREPLACE); answers 0 or -1 with errno set.
  std::function<int(const char* from, const char* to)> rename_noreplace;
  // Stands in for write(2) on the scratch file.
  std::function<long(int fd, const void* data, std::size_t size)> write;
};

// "pasted-YYYYMMDD-HHMMSS" of the UTC time `now` (the epoch for an earlier time).
std::string default_pasted_stem(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The user's base name made safe as a file stem, or the default stem when nothing usable is left.
std::string asset_stem_from_base(const std::optional<std::string>& base,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

Result<WrittenAsset> write_pasted_asset(const std::filesystem::path& root, PreparedImage image, std::string_view stem,
                                        const AssetWriteHooks& hooks = {});

// Moves the scratch file to "assets/<stem>.<ext>", "assets/<stem>-1.<ext>", … from `first` on; the
// vault-relative path taken.
Result<std::string> pick_free_asset_name(const std::filesystem::path& root, const std::filesystem::path& scratch,
                                         std::string_view stem, std::string_view ext, std::uint32_t first,
                                         const AssetWriteHooks& hooks = {});

}  // namespace tovel::paste
