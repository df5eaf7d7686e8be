// The image containers walked by hand: PNG chunks, JPEG marker segments and RIFF (WebP) chunks, with
// the metadata each carries and the EXIF orientation. Pure functions over bytes; nothing is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovel::images {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// What a metadata pass did: nothing to remove (bytes untouched), removed (the rewritten file in
// `bytes`), or the container could not be read (bytes untouched).
enum class StripOutcome : std::uint8_t { Unchanged, Removed, Unreadable };

struct StripResult {
  StripOutcome outcome = StripOutcome::Unchanged;
  Bytes bytes;  // only for Removed
};

// The CRC-32 of the PNG standard (and zlib).
std::uint32_t crc32(ByteView bytes, std::uint32_t crc = 0);

// One PNG chunk as found in the file.
struct PngChunk {
  std::uint32_t type = 0;  // four ASCII bytes, big-endian
  ByteView data;
};

// The signature, then chunks up to "IEND" (or the end of the bytes at a chunk boundary). Nothing
// when the signature is wrong, a chunk is cut short or a CRC does not match.
std::optional<std::vector<PngChunk>> parse_png_chunks(ByteView bytes);

// Removes "eXIf", "tEXt", "zTXt", "iTXt" and "tIME".
StripResult strip_png_metadata(ByteView bytes);

// One JPEG marker segment: the marker byte and the whole segment (0xFF, marker, length, payload).
struct JpegSegment {
  std::uint8_t marker = 0;
  ByteView whole;
  ByteView payload() const { return whole.size() > 4 ? whole.subspan(4) : ByteView{}; }
};

struct JpegLayout {
  std::vector<JpegSegment> segments;  // after start-of-image
  ByteView tail;                      // from the end of start-of-scan's header (or end-of-image) on, unchanged
};

// Nothing when the file does not start with start-of-image or a segment is malformed or cut short.
std::optional<JpegLayout> parse_jpeg(ByteView bytes);

// The Orientation (1 to 8) of an EXIF block that starts with the TIFF header; nothing otherwise.
std::optional<std::uint16_t> tiff_orientation(ByteView tiff);
// The orientation of the first APP1 "Exif\0\0" segment of a parsed JPEG.
std::optional<std::uint16_t> jpeg_orientation(const JpegLayout& layout);
// The orientation of a PNG's "eXIf" chunk, when the file is readable.
std::optional<std::uint16_t> png_orientation(ByteView bytes);

// The 32-byte EXIF payload that carries only the orientation (big-endian TIFF).
Bytes orientation_only_exif(std::uint16_t orientation);

// Removes every APP1, APP13 and COM segment; an orientation other than 1 comes back as one small
// APP1 after the leading APP0 segments.
StripResult strip_jpeg_metadata(ByteView bytes);

// Removes the top-level "EXIF" and "XMP " chunks and clears their VP8X flags.
StripResult strip_webp_metadata(ByteView bytes);

// Width and height from the header alone: the PNG IHDR, the JPEG frame header, the WebP canvas, the
// GIF logical screen.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
std::optional<ImageSize> png_size(ByteView bytes);
std::optional<ImageSize> jpeg_size(ByteView bytes);
std::optional<ImageSize> gif_size(ByteView bytes);

}  // namespace tovel::images
