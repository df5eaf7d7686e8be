#pragma once
// How the doctor reaches a store file: only when it exists, read-only, and never creating or
// changing anything beside it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/doctor/store_checks/check.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::doctor {

inline constexpr int kDoctorStoreBusyTimeoutMs = 5000;

// Whether the path's metadata (links followed) can be read.
bool metadata_readable(const std::filesystem::path& path);

// An existing store file read-only, waiting up to 5 s for a writer's lock.
Result<sqlite::Connection> open_store_file_read_only(const std::filesystem::path& path);

// Files set aside beside a store: "<store name>.corrupt-…" in its folder, sorted by name.
struct QuarantinedSibling {
  std::string name;
  std::uint64_t size = 0;  // 0 when it cannot be read
  friend bool operator==(const QuarantinedSibling&, const QuarantinedSibling&) = default;
};
Result<std::vector<QuarantinedSibling>> quarantined_siblings(const std::filesystem::path& store_path);

// The summary finding (`summary` takes the number and the total size), then one finding per file;
// a folder that cannot be listed is a note, one that does not exist adds nothing.
void add_quarantine_lines(CheckLines& lines, const std::filesystem::path& store, std::string_view summary);

}  // namespace tovel::doctor
