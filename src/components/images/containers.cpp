/*
 * Reads the structure of PNG, JPEG, WebP and GIF files without decoding pixels, to find sizes and
 * orientation and to remove metadata. parse_png_chunks and parse_jpeg split a file into checked
 * pieces; the PNG and JPEG strip and orientation functions work on those pieces, while WebP is
 * walked in its own strip function. Stripping copies the wanted pieces into a new buffer and
 * leaves the compressed image data as it was. Lengths are compared with the bytes remaining before
 * anything is read or skipped.
 */
#include "components/images/containers.hpp"

#include <array>
#include <cstring>

namespace tovel::images {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Packs four letters in big-endian order to match be32 on the file's bytes: "IHDR" becomes
// 0x49484452. The array has 5 elements because of the literal's terminating zero.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t((p[1] << 8) | p[0]); }

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The table for the reflected CRC-32 that PNG uses, built on first use. Entry 128 shows the steps:
// seven shifts bring it to 1, and the eighth yields 0xEDB88320.
const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Only these types are dropped; others, such as the colour profile in iCCP, stay because they can
// change how the image looks.
bool png_metadata_chunk(std::uint32_t type) {
  return type == fourcc("eXIf") || type == fourcc("tEXt") || type == fourcc("zTXt") || type == fourcc("iTXt") ||
         type == fourcc("tIME");
}

bool exif_header(ByteView payload) {
  static constexpr std::array<std::uint8_t, 6> kExif = {'E', 'x', 'i', 'f', 0, 0};
  return payload.size() >= kExif.size() && std::memcmp(payload.data(), kExif.data(), kExif.size()) == 0;
}

// Markers without a length: TEM and the restart markers.
bool standalone_marker(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

}  // namespace

// Inverting on entry and exit lets calls be chained: passing the CRC of one part as crc continues
// it over the next.
std::uint32_t crc32(ByteView bytes, std::uint32_t crc) {
  const auto& table = crc_table();
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::optional<std::vector<PngChunk>> parse_png_chunks(ByteView bytes) {
  if (bytes.size() < kPngSignature.size() ||
      std::memcmp(bytes.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
    return std::nullopt;
  }
  std::vector<PngChunk> chunks;
  std::size_t pos = kPngSignature.size();
  while (pos < bytes.size()) {
    // 12 is the size of an empty chunk: length, type and CRC at 4 bytes each. Having checked it,
    // the subtraction in the next test cannot wrap.
    if (bytes.size() - pos < 12) return std::nullopt;
    const std::uint32_t length = be32(bytes.data() + pos);
    if (length > bytes.size() - pos - 12) return std::nullopt;
    // The CRC covers type and data but not the length field.
    const ByteView typed = bytes.subspan(pos + 4, 4 + std::size_t(length));
    if (crc32(typed) != be32(bytes.data() + pos + 8 + length)) return std::nullopt;
    const std::uint32_t type = be32(bytes.data() + pos + 4);
    chunks.push_back(PngChunk{type, bytes.subspan(pos + 8, length)});
    // An IHDR with 13 data bytes takes 25, so the chunk after it starts at 8 + 25 = 33.
    pos += 12 + std::size_t(length);
    // Bytes after IEND are ignored, and a file that ends cleanly on a chunk boundary without IEND
    // is accepted.
    if (type == fourcc("IEND")) break;
  }
  return chunks;
}

StripResult strip_png_metadata(ByteView bytes) {
  auto chunks = parse_png_chunks(bytes);
  if (!chunks) return {StripOutcome::Unreadable, {}};
  bool removed = false;
  Bytes out(kPngSignature.begin(), kPngSignature.end());
  out.reserve(bytes.size());
  for (const auto& chunk : *chunks) {
    if (png_metadata_chunk(chunk.type)) {
      removed = true;
      continue;
    }
    put_be32(out, std::uint32_t(chunk.data.size()));
    // Marks where the type begins, so the CRC can be taken over type and data straight from the
    // output.
    const std::size_t typed_start = out.size();
    put_be32(out, chunk.type);
    append(out, chunk.data);
    put_be32(out, crc32(ByteView(out).subspan(typed_start)));
  }
  // No bytes accompany Unchanged; the caller already has them in its input.
  if (!removed) return {StripOutcome::Unchanged, {}};
  return {StripOutcome::Removed, std::move(out)};
}

// Splits the file into its header segments and a tail that starts after the first scan header. The
// tail is never parsed, so later scans of a progressive file remain in it as they are.
std::optional<JpegLayout> parse_jpeg(ByteView bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  JpegLayout layout;
  std::size_t pos = 2;
  while (true) {
    if (pos >= bytes.size() || bytes[pos] != 0xFF) return std::nullopt;
    while (pos < bytes.size() && bytes[pos] == 0xFF) ++pos;  // fill bytes, dropped on a rewrite
    if (pos >= bytes.size()) return std::nullopt;
    // Keeps exactly one 0xFF in front of the marker, however many fill bytes came before.
    const std::size_t start = pos - 1;
    const std::uint8_t marker = bytes[pos++];
    // FF 00 is an escaped data byte that belongs in scan data, not a marker.
    if (marker == 0x00) return std::nullopt;
    if (marker == 0xD9) {  // end of image without a scan
      layout.tail = bytes.subspan(start);
      return layout;
    }
    if (standalone_marker(marker)) {
      layout.segments.push_back(JpegSegment{marker, bytes.subspan(start, pos - start)});
      continue;
    }
    if (bytes.size() - pos < 2) return std::nullopt;
    const std::uint16_t length = be16(bytes.data() + pos);
    // The length counts its own two bytes, hence the minimum of 2. For FF E0 00 10 at offset 2,
    // pos is 4, moves to 20, and the segment spans 18 bytes.
    if (length < 2 || length > bytes.size() - pos) return std::nullopt;
    pos += length;
    layout.segments.push_back(JpegSegment{marker, bytes.subspan(start, pos - start)});
    if (marker == 0xDA) {
      layout.tail = bytes.subspan(pos);
      return layout;
    }
  }
}

// Looks for the orientation tag, 0x0112, in the first directory of a TIFF block. The first such
// entry decides, and a value outside 1 to 8 counts as none.
std::optional<std::uint16_t> tiff_orientation(ByteView tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool big;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else if (tiff[0] == 'I' && tiff[1] == 'I') {
    big = false;
  } else {
    return std::nullopt;
  }
  // These readers follow the block's byte order but check no bounds, so each use needs a size test
  // before it.
  auto u16 = [&](std::size_t at) { return big ? be16(tiff.data() + at) : le16(tiff.data() + at); };
  auto u32 = [&](std::size_t at) { return big ? be32(tiff.data() + at) : le32(tiff.data() + at); };
  if (u16(2) != 42) return std::nullopt;
  const std::uint32_t ifd = u32(4);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return std::nullopt;
  const std::uint16_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes: tag, type, count, then the value at offset 8. With the directory at 8,
    // the first entry starts at 10 and its value at 18.
    const std::size_t entry = std::size_t(ifd) + 2 + std::size_t(i) * 12;
    if (entry + 12 > tiff.size()) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) < 1) return std::nullopt;  // SHORT, at least one value
    const std::uint16_t value = u16(entry + 8);
    if (value >= 1 && value <= 8) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> jpeg_orientation(const JpegLayout& layout) {
  for (const auto& segment : layout.segments) {
    // APP1 also carries XMP, so the marker alone does not identify EXIF.
    if (segment.marker != 0xE1 || !exif_header(segment.payload())) continue;
    return tiff_orientation(segment.payload().subspan(6));
  }
  return std::nullopt;
}

std::optional<std::uint16_t> png_orientation(ByteView bytes) {
  auto chunks = parse_png_chunks(bytes);
  if (!chunks) return std::nullopt;
  for (const auto& chunk : *chunks) {
    // An eXIf chunk holds the TIFF data directly, without the "Exif" prefix that JPEG uses.
    if (chunk.type == fourcc("eXIf")) return tiff_orientation(chunk.data);
  }
  return std::nullopt;
}

// Builds the smallest EXIF payload that tiff_orientation can read back: prefix, big-endian TIFF
// header and a single directory entry, 32 bytes in all.
Bytes orientation_only_exif(std::uint16_t orientation) {
  Bytes out = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A, 0, 0, 0, 8, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1};
  out.push_back(std::uint8_t(orientation >> 8));
  out.push_back(std::uint8_t(orientation));
  // Two zeros fill up the entry's four-byte value field; the other four say that no further
  // directory follows.
  out.insert(out.end(), {0, 0, 0, 0, 0, 0});
  return out;
}

StripResult strip_jpeg_metadata(ByteView bytes) {
  auto layout = parse_jpeg(bytes);
  if (!layout) return {StripOutcome::Unreadable, {}};
  // Read before the segments are dropped, since the EXIF segment holding it goes too.
  const auto orientation = jpeg_orientation(*layout);
  std::vector<JpegSegment> kept;
  for (const auto& segment : layout->segments) {
    // Drops APP1 (EXIF, XMP), APP13 and comments. APP2, which carries colour profiles, stays.
    if (segment.marker == 0xE1 || segment.marker == 0xED || segment.marker == 0xFE) continue;
    kept.push_back(segment);
  }
  if (kept.size() == layout->segments.size()) return {StripOutcome::Unchanged, {}};

  // JFIF wants its APP0 segment directly after the start marker, so the new EXIF goes behind any
  // leading APP0.
  std::size_t insert_at = 0;
  while (insert_at < kept.size() && kept[insert_at].marker == 0xE0) ++insert_at;
  Bytes out = {0xFF, 0xD8};
  out.reserve(bytes.size());
  // Runs one step past the last segment so the EXIF can still be inserted when insert_at equals
  // kept.size().
  for (std::size_t i = 0; i <= kept.size(); ++i) {
    // Orientation 1 means upright, the same as having no tag, so nothing is written for it.
    if (i == insert_at && orientation && *orientation != 1) {
      const Bytes exif = orientation_only_exif(*orientation);
      // The length includes its own two bytes: 32 + 2 = 34, which fits the low byte.
      out.insert(out.end(), {0xFF, 0xE1, 0x00, std::uint8_t(exif.size() + 2)});
      append(out, exif);
    }
    if (i < kept.size()) append(out, kept[i].whole);
  }
  append(out, layout->tail);
  return {StripOutcome::Removed, std::move(out)};
}

StripResult strip_webp_metadata(ByteView bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WEBP", 4) != 0) {
    return {StripOutcome::Unreadable, {}};
  }
  const std::uint32_t riff_size = le32(bytes.data() + 4);
  // The RIFF size counts from byte 8, so it covers at least the four letters "WEBP".
  if (riff_size < 4 || riff_size > bytes.size() - 8) return {StripOutcome::Unreadable, {}};
  const std::size_t end = 8 + std::size_t(riff_size);
  struct Chunk {
    std::uint32_t id;
    ByteView whole;  // header, data and padding
  };
  std::vector<Chunk> chunks;
  std::size_t pos = 12;
  while (pos < end) {
    if (end - pos < 8) return {StripOutcome::Unreadable, {}};
    const std::uint32_t size = le32(bytes.data() + pos + 4);
    // Odd-sized data is followed by a padding byte: size 5 makes padded 6 and the whole chunk 14
    // bytes.
    const std::size_t padded = std::size_t(size) + (size & 1);
    if (padded > end - pos - 8) {
      // The last chunk may omit its padding byte.
      if (std::size_t(size) != end - pos - 8) return {StripOutcome::Unreadable, {}};
    }
    const std::size_t take = std::min(8 + padded, end - pos);
    chunks.push_back(Chunk{be32(bytes.data() + pos), bytes.subspan(pos, take)});
    pos += take;
  }
  bool removed = false;
  Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  out.reserve(bytes.size());
  std::size_t vp8x_flags = 0;  // where the first VP8X chunk's flags byte lands, when it has data
  bool vp8x_seen = false;
  for (const auto& chunk : chunks) {
    if (chunk.id == fourcc("EXIF") || chunk.id == fourcc("XMP ")) {
      removed = true;
      continue;
    }
    if (chunk.id == fourcc("VP8X") && !vp8x_seen) {
      vp8x_seen = true;
      // The offset is taken in the output, because chunks dropped earlier shift it. It is at least
      // 20, which leaves 0 free to mean none.
      if (chunk.whole.size() > 8 && le32(chunk.whole.data() + 4) > 0) vp8x_flags = out.size() + 8;
    }
    append(out, chunk.whole);
    // Adds the padding that a last chunk may lack, keeping the rewritten file even.
    if (chunk.whole.size() % 2 != 0) out.push_back(0);
  }
  if (!removed) return {StripOutcome::Unchanged, {}};
  // Clears the EXIF (0x08) and XMP (0x04) flags, which would announce chunks that are gone; 0x1C
  // becomes 0x10, leaving alpha set.
  if (vp8x_flags != 0) out[vp8x_flags] &= 0xF3;
  // The RIFF size leaves out its own 8-byte header and is stored low byte first.
  const std::uint32_t size = std::uint32_t(out.size() - 8);
  out[4] = std::uint8_t(size);
  out[5] = std::uint8_t(size >> 8);
  out[6] = std::uint8_t(size >> 16);
  out[7] = std::uint8_t(size >> 24);
  return {StripOutcome::Removed, std::move(out)};
}

std::optional<ImageSize> png_size(ByteView bytes) {
  // IHDR comes first in a PNG: after the 8-byte signature and its length, the type sits at 12,
  // width at 16 and height at 20.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kPngSignature.data(), 8) != 0 ||
      be32(bytes.data() + 12) != fourcc("IHDR")) {
    return std::nullopt;
  }
  return ImageSize{be32(bytes.data() + 16), be32(bytes.data() + 20)};
}

std::optional<ImageSize> jpeg_size(ByteView bytes) {
  auto layout = parse_jpeg(bytes);
  if (!layout) return std::nullopt;
  for (const auto& segment : layout->segments) {
    const std::uint8_t m = segment.marker;
    // Frame headers use C0 to CF, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding).
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (!frame) continue;
    const ByteView p = segment.payload();
    if (p.size() < 5) return std::nullopt;
    // The payload starts with a precision byte, then height before width.
    return ImageSize{be16(p.data() + 3), be16(p.data() + 1)};
  }
  return std::nullopt;
}

// Reads the logical screen size behind the 6-byte signature, which the caller is expected to have
// matched.
std::optional<ImageSize> gif_size(ByteView bytes) {
  if (bytes.size() < 10) return std::nullopt;
  return ImageSize{le16(bytes.data() + 6), le16(bytes.data() + 8)};
}

}  // namespace tovel::images
