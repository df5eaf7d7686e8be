/*
 * Turns the untyped input of the clipper host into checked values: the request's JSON, the
 * data-root pointer file and the capture date. A bad request yields nothing plus an optional
 * reason, a missing or blank pointer yields nothing, and an unusable date falls back to the given
 * day.
 */
#include "features/clipper/host/request.hpp"

#include <fstream>
#include <iterator>

#include "components/dates/civil_date.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::clipper {

namespace {

bool read_optional_text(const json::Value& v, std::optional<std::string>& out) {
  // Null leaves `out` empty, the same result as a missing key.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::optional<ClipRequest> deserialize_clip_request(std::string_view bytes, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<ClipRequest> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_object()) return fail("the request is not an object");
  ClipRequest request;
  bool has_kind = false;
  // Keys not named here are ignored. The value of `kind` is not judged either;
  // `serve_clip_request` does that.
  for (const auto& [key, value] : parsed->items()) {
    if (key == "kind") {
      if (!value.is_string()) return fail("kind is not a string");
      request.kind = value.get<std::string>();
      has_kind = true;
    } else if (key == "url") {
      if (!read_optional_text(value, request.url)) return fail("url is not a string");
    } else if (key == "title") {
      if (!read_optional_text(value, request.title)) return fail("title is not a string");
    } else if (key == "body") {
      if (!read_optional_text(value, request.body)) return fail("body is not a string");
    } else if (key == "capturedAt") {
      if (!read_optional_text(value, request.captured_at)) return fail("capturedAt is not a string");
    } else if (key == "bodyFormat") {
      // Null keeps the format that ClipRequest starts with.
      if (value.is_null()) continue;
      if (!value.is_string()) return fail("bodyFormat is not a string");
      const auto format = value.get<std::string>();
      if (format == "text") {
        request.body_format = capture::BodyFormat::Text;
      } else if (format == "markdown") {
        request.body_format = capture::BodyFormat::Markdown;
      } else {
        return fail("unknown bodyFormat");
      }
    }
  }
  // A flag is needed because an empty `kind` is accepted as present.
  if (!has_kind) return fail("missing field `kind`");
  return request;
}

std::optional<std::filesystem::path> read_data_root_pointer(const std::filesystem::path& pointer_file) {
  std::ifstream in(pointer_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const auto nl = text.find('\n');
  // Without a newline `nl` is npos, and substr then takes the whole text. A file holding " /data
  // \r\nmore" yields "/data" after trimming.
  std::string line = text.substr(0, nl);
  const auto first = line.find_first_not_of(" \t\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(" \t\r\f\v");
  return std::filesystem::path(line.substr(first, last - first + 1));
}

std::string capture_day_of(const std::optional<std::string>& captured_at, std::string_view today) {
  if (captured_at && captured_at->size() >= 10) {
    const std::string_view head = std::string_view(*captured_at).substr(0, 10);
    // A prefix that cuts a character in two is no date.
    const bool whole = captured_at->size() == 10 || (static_cast<unsigned char>((*captured_at)[10]) & 0xC0) != 0x80;
    // "2024-05-01T23:30:00Z" gives "2024-05-01", taken as written with no time-zone shift. A head
    // that is no real date, such as "2024-13-40", falls through to `today`.
    if (whole && dates::parse_iso_date(head)) return std::string(head);
  }
  return std::string(today);
}

}  // namespace tovel::clipper
