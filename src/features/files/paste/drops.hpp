// What the window system dropped on a window: each item classified (an image file, another file, or
// a link), remembered under a token and announced to the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::paste {

struct DroppedFile {
  enum class Kind : std::uint8_t { Image, Link, Other };
  Kind kind = Kind::Other;
  std::string mime;  // Image
  std::uint64_t size = 0;  // Image
  std::string url;  // Link
  friend bool operator==(const DroppedFile&, const DroppedFile&) = default;
};

// An absolute path is an image when it names a readable regular file (links followed) that starts
// with one of the four image signatures, else other; any other text is a link.
DroppedFile classify_dropped_item(std::string_view item);

// White space, control characters and `"<>\^`{|}` as %XX of their UTF-8 bytes; everything else as is.
std::string percent_encode_link(std::string_view text);

}  // namespace tovel::paste
