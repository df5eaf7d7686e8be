/*
 * Converts between the clipper's JSON and its types, and decides whether a capture has anything to
 * file. The host calls deserialize_clip_request first, uses render_capture_preview as a gate on
 * the record it built, and then has serialize_capture_record produce the text to stage. The
 * preview cleans its candidates with blank_control_characters, so text made up of blanks and
 * control characters counts as missing. read_data_root_pointer stands apart from these and only
 * reads a path from a file.
 */
#include "app/clipper_host_record.hpp"

#include <fstream>
#include <iterator>

#include "kernel/command/command.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::app {

namespace {

bool read_optional_text(const json::Value& v, std::optional<std::string>& out) {
  // Null leaves the target unset, just as a missing member does; false is kept for a value of the
  // wrong type.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Decodes UTF-8 one code point at a time; invalid bytes count as one non-control character.
std::size_t next_code_point(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four.
  // Any other byte from 0x80 up falls to 1 and is handled below.
  std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken one byte at a time, so the loop below never
  // reads past the end.
  if (len == 1 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the first byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  // C2 85 gives 2, then 2 * 64 + 5 = 0x85, which is_control reports as a control character.
  cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_web_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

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
  // The parser has already refused repeated keys, so each branch runs at most once per request.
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
      // Null keeps the default, Text, as a missing member does.
      if (value.is_null()) continue;
      if (!value.is_string()) return fail("bodyFormat is not a string");
      const auto format = value.get<std::string>();
      if (format == "text") {
        request.body_format = BodyFormat::Text;
      } else if (format == "markdown") {
        request.body_format = BodyFormat::Markdown;
      } else {
        return fail("unknown bodyFormat");
      }
    }
  }
  // The flag tells a missing kind from an empty one: an empty string is read successfully here and
  // left for the caller to judge.
  if (!has_kind) return fail("missing field `kind`");
  return request;
}

bool serialize_capture_record(const CaptureRecord& record, std::string& out) {
  Json object = Json::object();
  object["id"] = record.id;
  object["url"] = optional_json(record.url);
  object["title"] = optional_json(record.title);
  object["note"] = optional_json(record.note);
  object["body"] = optional_json(record.body);
  object["bodyFormat"] = record.body_format == BodyFormat::Markdown ? "markdown" : "text";
  object["capturedAt"] = optional_json(record.captured_at);
  try {
    // The dump finishes before anything is appended, so on failure the caller's text is unchanged.
    // On success the record is added after whatever it already held.
    out += object.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return false;  // text that is not valid UTF-8
  }
  return true;
}

std::string blank_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = next_code_point(text, i, cp);
    if (is_control(cp)) {
      // A control character becomes one space even when it took two bytes, so the result never
      // outgrows the reserved size.
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // Trimming comes after the replacement, so control characters at either end vanish too:
  // "\ta\tb\n" becomes "a b".
  const auto first = out.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\n\r\f\v");
  return out.substr(first, last - first + 1);
}

std::optional<std::string> render_capture_preview(const CaptureRecord& record) {
  if (record.url && is_web_url(*record.url)) {
    std::string text = record.title ? blank_control_characters(*record.title) : std::string();
    // A title that is blank once cleaned counts as none, and the address serves as the link text.
    if (text.empty()) text = blank_control_characters(*record.url);
    if (text.empty()) text = "Untitled link";
    return "[" + text + "](" + *record.url + ")";
  }
  if (record.body) {
    std::string_view rest = *record.body;
    // Blank lines are passed over, so "\n \nHello\nmore" gives "Hello". A last line without a line
    // feed is still tried before the loop ends.
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      auto line = blank_control_characters(rest.substr(0, nl));
      if (!line.empty()) return line;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // A note counts only beside an address, which at this point is not a web one.
  if (record.url && record.note) {
    auto line = blank_control_characters(*record.note);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> read_data_root_pointer(const std::filesystem::path& pointer_file) {
  std::ifstream in(pointer_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const auto nl = text.find('\n');
  std::string line = text.substr(0, nl);
  const auto first = line.find_first_not_of(" \t\r\f\v");
  // Only the first line is looked at: when it is blank the result is nothing, even if a later line
  // holds a path.
  if (first == std::string::npos) return std::nullopt;
  // The carriage return in the set lets a file with CRLF line ends work; spaces inside the path
  // are kept.
  const auto last = line.find_last_not_of(" \t\r\f\v");
  return std::filesystem::path(line.substr(first, last - first + 1));
}

}  // namespace tovel::app
