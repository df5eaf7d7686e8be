// The record of the update checks, "update-check-day" in the state folder: "<day> <failures>\n", the
// Unix day the checks started failing (or last succeeded) and how many failed checks were counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::updates {

struct CheckRecord {
  std::uint64_t day = 0;
  std::uint32_t failures = 0;
  friend bool operator==(const CheckRecord&, const CheckRecord&) = default;
};

// Exactly two white-space separated decimal numbers; every other text (and a missing or unreadable
// file) is no record.
std::optional<CheckRecord> parse_check_record(std::string_view text);
std::optional<CheckRecord> read_check_record(const std::filesystem::path& path);
Result<void> write_check_record(const std::filesystem::path& path, const CheckRecord& record);

// The path of the record: "update-check-day" in the folder that holds "session.json".
std::filesystem::path check_record_path(const std::filesystem::path& session_file);

}  // namespace tovel::updates
