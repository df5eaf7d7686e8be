#pragma once
// The web clipper's request, the data-root pointer beside the host manifest,
// and the day a clip is reported for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/capture/record.hpp"

namespace tovel::clipper {

struct ClipRequest {
  std::string kind;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> body;
  capture::BodyFormat body_format = capture::BodyFormat::Text;
  std::optional<std::string> captured_at;
};

// Reads the request strictly: "kind" required, optional members may be null, unknown members are
// skipped, a repeated member, a wrong type, an unknown "bodyFormat" or trailing text refuse it.
std::optional<ClipRequest> deserialize_clip_request(std::string_view bytes, std::string* error = nullptr);

// The pointer file's first line, trimmed; nothing when the file cannot be read or the line is blank.
std::optional<std::filesystem::path> read_data_root_pointer(const std::filesystem::path& pointer_file);

// The day of a clip: the first ten bytes of `captured_at` when they are a whole date "YYYY-MM-DD"
// (not cutting a character in two), else `today`.
std::string capture_day_of(const std::optional<std::string>& captured_at, std::string_view today);

}  // namespace tovel::clipper
