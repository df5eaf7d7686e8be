#pragma once
// What a vault transfer checks and prepares before it writes, and how it publishes what it wrote:
// the destination checks, the hidden staging folder beside the destination with its marker, the
// sweep of staging folders a dead transfer left behind, and the final move, a rename that never
// replaces anything. A destination thus receives a whole package or stays as it was.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel::sync {

inline constexpr std::string_view kExportStagingPrefix = ".tovel-export-";
inline constexpr std::string_view kImportStagingPrefix = ".tovel-import-";
inline constexpr std::string_view kStagingMarkerName = ".tovel-staging";
// Exactly these 33 bytes mark a folder as ours to remove once its transfer is gone.
inline constexpr std::string_view kStagingMarkerText = "tovel transfer staging (ADR-278)\n";

// Names a transfer destination in messages.
enum class TransferPurpose : std::uint8_t { Export, Import, Recovery };
std::string_view transfer_purpose_name(TransferPurpose purpose);

// Whether the destination exists as an empty folder (false: it is absent). A folder with entries
// is `DestinationNotEmpty`, anything else that exists `DestinationIsFile`.
Result<bool> check_transfer_destination(const std::filesystem::path& path, TransferPurpose purpose);

// `DestinationInsideVault` when the canonical destination is a registered vault's folder or lies
// below one (component-wise); a vault folder that cannot be resolved fails the check.
Result<void> refuse_destination_inside_vault(const std::filesystem::path& destination, AppState& config);

// A fresh staging folder "<prefix><6 alphanumerics>" beside the destination holding the marker,
// after the dead staging in that folder is swept. The parent is created when missing.
Result<std::filesystem::path> stage_transfer_folder(const std::filesystem::path& destination, std::string_view prefix,
                                                    RandomSource& random = system_random());

// Removes the staging folders of dead transfers (and, when asked, plain files of a staging name)
// directly inside `folder`. Anything without the exact marker is left alone; failures are logged.
void remove_dead_transfer_staging(const std::filesystem::path& folder, bool also_plain_files);

// "<prefix><6 alphanumerics>" drawn from `random`.
Result<std::string> staging_name(std::string_view prefix, RandomSource& random);

// Deletes the marker and renames the staging folder onto the destination; an empty folder that
// stood there is replaced (and made again if the move fails). The parent is synced afterwards.
Result<void> finish_transfer_move(bool destination_was_empty_folder, const std::filesystem::path& staging,
                                  const std::filesystem::path& destination);

// A file that must not exist yet, written whole (0666 before the umask) and closed, not synced:
// what a staging folder holds is made durable once, before its move.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// renameat2 with RENAME_NOREPLACE and nothing else: a folder cannot take the link-and-unlink road
// that files can, so a filesystem without the flag fails without moving anything.
Result<void> move_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `inner` is `outer` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tovel::sync
