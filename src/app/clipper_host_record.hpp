// The web clipper's request and the capture record the host stages for it.
//
// The capture inbox (its drain and the full entry renderer) belongs to the capture feature; until it
// lands, the host carries the request reader, the record writer and the lead-text preview it needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::app {

enum class BodyFormat { Text, Markdown };

struct ClipRequest {
  std::string kind;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> body;
  BodyFormat body_format = BodyFormat::Text;
  std::optional<std::string> captured_at;
};

// Reads the request strictly: "kind" required, optional members may be null, unknown members are
// skipped, a repeated member, a wrong type, an unknown "bodyFormat" or trailing text refuse it.
std::optional<ClipRequest> deserialize_clip_request(std::string_view bytes, std::string* error = nullptr);

// A staged capture as the host makes it: no note, no attachments, no placement, no decode failures.
struct CaptureRecord {
  std::string id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> body;
  BodyFormat body_format = BodyFormat::Text;
  std::optional<std::string> captured_at;
};

// Compact JSON, members in record order, unset optionals as null; the empty collections are left out.
bool serialize_capture_record(const CaptureRecord& record, std::string& out);

// The lead text the record would be filed with, or nothing when it would file nothing: the link for a
// web address, else the first non-blank body line. Follows the entry renderer's lead choice for a
// capture without attachments; the line-safety rewrite is the renderer's and not needed to decide.
std::optional<std::string> render_capture_preview(const CaptureRecord& record);

// Control characters (C0, DEL, C1) become spaces; the result is trimmed.
std::string blank_control_characters(std::string_view text);

// The host's native-messaging name and the browser extension's id.
inline constexpr std::string_view kClipperHostName = "app.tovel.clipper";
inline constexpr std::string_view kClipperExtensionId = "clipper@tovel.app";

// The data root named by the pointer file beside the host manifest, or nothing.
std::optional<std::filesystem::path> read_data_root_pointer(const std::filesystem::path& pointer_file);

}  // namespace tovel::app
