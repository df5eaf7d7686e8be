// How recording files are named: "voice-YYYYMMDD-HHMMSS" in UTC, a "-n" for a taken name, and the
// staging name ".tovel-" + the file name while the recording is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovel::voice {

inline constexpr std::string_view kStagingPrefix = ".tovel-";

// "voice-" and the UTC time in whole seconds (the epoch for an earlier time).
std::string recording_stem(std::chrono::system_clock::time_point now);

// The stem, and n for a name "<21-byte stem>-<n>.ogg"; (the name without ".ogg", 0) otherwise.
std::pair<std::string, std::uint32_t> parse_recording_file_name(std::string_view name);

// "YYYY-MM-DD" of `now` shifted by `offset_minutes` (UTC without an offset).
std::string day_at_offset(std::chrono::system_clock::time_point now, std::optional<std::int32_t> offset_minutes);

}  // namespace tovel::voice
