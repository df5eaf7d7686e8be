#pragma once
// Setting a store file aside under a new name instead of deleting it:
// "<path>.<reason>-<unix seconds>", then "-2" … "-1000" when taken. The rename
// never replaces an existing file, so two callers can never set two stores
// aside under one name.

#include <filesystem>
#include <functional>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

inline constexpr std::string_view kQuarantineCorrupt = "corrupt";
inline constexpr std::string_view kQuarantineClosed = "closed";
inline constexpr std::string_view kQuarantineStaging = "staging";

// renameat2(RENAME_NOREPLACE); where the filesystem answers EINVAL, link + unlink.
// Answers 0 or -1 with errno set (EEXIST when the target is taken).
int rename_no_replace(const char* from, const char* to);

// The name for attempt `attempt` (1 = no suffix).
std::filesystem::path quarantine_name(const std::filesystem::path& store_path, std::string_view reason,
                                      std::uint64_t unix_secs, unsigned attempt);

struct QuarantineHooks {
  // Stands in for rename_no_replace.
  std::function<int(const char* from, const char* to)> rename;
};

// Restricts the file to its owner, then renames it to the first free
// quarantine name and syncs the folder. The file stays where it was on any failure.
Result<std::filesystem::path> quarantine_store_file(std::string_view store_label, const std::filesystem::path& store_path,
                                                    std::string_view reason, const Clock& clock = system_clock(),
                                                    const QuarantineHooks& hooks = {});

}  // namespace tovel
