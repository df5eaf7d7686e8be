// The hand-made container walks: signatures, PNG chunks, JPEG segments, RIFF chunks and the EXIF
// orientation, with exiftool, pngcheck and webpmux as independent writers and readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "components/images/codec.hpp"
#include "components/images/containers.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::images {
namespace {

namespace fs = std::filesystem;
using tovel::testing::TempDir;

// The status stays -1 when the command could not be started or did not exit normally, so a check
// for 0 fails in those cases too.
struct CommandOutput {
  int status = -1;
  std::string output;
};

CommandOutput run(const std::string& command) {
  CommandOutput out;
  // Standard error is merged into the pipe, so a failed check can print what the tool complained
  // about.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
  // The pipe is read to its end before it is closed; pclose then waits for the command and returns
  // a wait status, which needs the macros below to yield the exit code.
  const int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

Bytes read_bytes(const fs::path& path) {
  const std::string s = tovel::testing::slurp(path);
  return Bytes(s.begin(), s.end());
}
void write_bytes(const fs::path& path, const Bytes& bytes) {
  // The view only borrows the bytes, which is enough as they outlive the call.
  tovel::testing::spit(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Each channel follows another slope, so swapped channels, rows or columns change the pixels.
// Values wrap at 256: at x = 63 red is 441 - 256 = 185. With four channels alpha is 255
// throughout.
Bitmap gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
  Bitmap b{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The row product is widened to size_t before it is scaled by the channel count, so the
      // offset is not computed in 32 bits.
      std::uint8_t* p = b.pixels.data() + (std::size_t(y) * w + x) * channels;
      p[0] = std::uint8_t(x * 7);
      p[1] = std::uint8_t(y * 5);
      p[2] = std::uint8_t((x + y) * 3);
      if (channels == 4) p[3] = 255;
    }
  }
  return b;
}

// A PNG chunk with its length and CRC.
Bytes chunk(const char (&type)[5], std::string_view data) {
  Bytes out;
  const auto len = std::uint32_t(data.size());
  // PNG numbers are big-endian, so the highest byte goes first. The shift must be signed, or the
  // test for s >= 0 would never end the loop.
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(len >> s));
  // The array parameter of 5 counts the literal's closing zero, which must not get into the chunk.
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and data but not the length, so the first 4 bytes are skipped. It has
  // to be computed before its own bytes are appended.
  const std::uint32_t crc = crc32(ByteView(out).subspan(4));
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(crc >> s));
  return out;
}

// The PNG with `extra` chunks inserted right after IHDR (signature 8 + IHDR 25 bytes).
Bytes with_chunks(const Bytes& png, const std::vector<Bytes>& extra) {
  // IHDR must stay the first chunk, so the insertion point is byte 33. Its 25 bytes are 4 of
  // length, 4 of type, 13 of data and 4 of CRC.
  Bytes out(png.begin(), png.begin() + 33);
  for (const auto& c : extra) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

std::vector<std::string> chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  auto chunks = parse_png_chunks(png);
  // A PNG that does not parse yields an empty list, so a comparison with expected types fails
  // instead of reading a missing value.
  if (!chunks) return types;
  for (const auto& c : *chunks) {
    // The type is packed with its first letter in the highest byte. The array has no closing zero,
    // hence the explicit length of 4 below.
    const char t[4] = {char(c.type >> 24), char(c.type >> 16), char(c.type >> 8), char(c.type)};
    types.emplace_back(t, 4);
  }
  return types;
}

TEST(ImageSignatures, MimeMatchesOnlyItsOwnSignature) {
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const Bytes jpeg = {0xFF, 0xD8, 0xFF};
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  const Bytes gif87 = {'G', 'I', 'F', '8', '7', 'a'};
  const Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  const Bytes riff_wave = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // The type name must match exactly: capitals, a parameter or the spelling image/jpg is refused
  // even when the bytes fit. RIFF alone is not enough for WebP; bytes 8 to 11 decide, which is why
  // the WAVE header fails.
  struct Case {
    std::string_view mime;
    Bytes bytes;
    bool matches;
  } cases[] = {
      {"image/png", png, true},   {"image/png", Bytes(png.begin(), png.begin() + 7), false},
      {"image/png", jpeg, false}, {"image/jpeg", jpeg, true},
      {"image/jpeg", Bytes{0xFF, 0xD8}, false}, {"image/jpg", jpeg, false},
      {"image/gif", gif, true},   {"image/gif", gif87, true},
      {"image/webp", webp, true}, {"image/webp", riff_wave, false},
      {"IMAGE/PNG", png, false},  {"image/png; x=1", png, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_matches_mime(c.mime, c.bytes), c.matches) << c.mime;
  }
  EXPECT_EQ(sniff_image_mime(webp), "image/webp");
  EXPECT_EQ(sniff_image_mime(riff_wave), std::nullopt);
  EXPECT_EQ(image_extension_for("image/jpeg"), "jpg");
  EXPECT_EQ(image_extension_for("image/webp"), "webp");
  EXPECT_EQ(image_extension_for("image/jpg"), std::nullopt);
}

TEST(PngMetadata, TextAndTimeGoAndTheRewriteIsAValidPng) {
  TempDir dir;
  const Bytes base = *encode_png(gradient(40, 30, 3));
  // Chunk data holds zero bytes, so each string is built with an explicit length; from the bare
  // literal it would stop at the first zero.
  const Bytes png = with_chunks(base, {chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)),
                                       chunk("tEXt", std::string("Author\0someone", 14)),
                                       chunk("tIME", std::string("\x07\xea\x0c\x11\x0a\x0b\x0c", 7))});
  auto result = strip_png_metadata(png);
  ASSERT_EQ(result.outcome, StripOutcome::Removed);
  // The exact list proves more than the two removals: pHYs survives, and the remaining chunks keep
  // their order.
  EXPECT_EQ(chunk_types(result.bytes), (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
  write_bytes(dir.path() / "out.png", result.bytes);
  // An independent reader judges the rewritten file, so an error shared by this project's writer
  // and parser cannot hide.
  const auto check = run("pngcheck " + (dir.path() / "out.png").string());
  EXPECT_EQ(check.status, 0) << check.output;
  // The pixels are untouched.
  EXPECT_EQ(*decode_image(result.bytes), *decode_image(png));
}

// Two outcomes are told apart here: Unchanged for a good file with nothing to remove, Unreadable
// for one that cannot be walked to the end.
TEST(PngMetadata, OnlyPhysOrABrokenFileIsLeftAlone) {
  const Bytes base = *encode_png(gradient(8, 8, 4));
  const Bytes phys = with_chunks(base, {chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9))});
  EXPECT_EQ(strip_png_metadata(phys).outcome, StripOutcome::Unchanged);
  Bytes bad_crc = with_chunks(base, {chunk("tEXt", std::string("k\0v", 3))});
  // The text chunk starts at 33, its length and type take 8 bytes and its data 3, so the CRC
  // begins at 44. The flip leaves the layout intact, so only a check of the CRC itself can find
  // it.
  bad_crc[33 + 8 + 3] ^= 0xFF;  // first byte of the text chunk's CRC
  EXPECT_EQ(strip_png_metadata(bad_crc).outcome, StripOutcome::Unreadable);
  // Twenty bytes end inside IHDR, after a complete signature.
  EXPECT_EQ(strip_png_metadata(Bytes(base.begin(), base.begin() + 20)).outcome, StripOutcome::Unreadable);
  EXPECT_EQ(strip_png_metadata(Bytes{0x89, 'P', 'N'}).outcome, StripOutcome::Unreadable);
}

// Gives each test its own temporary directory and a freshly encoded JPEG tagged by exiftool, so
// the metadata under test was not written by this project.
class JpegMetadata : public ::testing::Test {
 protected:
  fs::path photo(const std::string& tags) {
    const fs::path path = dir.path() / "photo.jpg";
    write_bytes(path, *encode_jpeg(gradient(64, 48, 3), 90));
    // The option makes exiftool replace the file instead of leaving a backup copy beside it; the
    // path returned then names the tagged photo.
    const auto tagged = run("exiftool -q -overwrite_original " + tags + " " + path.string());
    EXPECT_EQ(tagged.status, 0) << tagged.output;
    return path;
  }
  TempDir dir;
};

TEST_F(JpegMetadata, ExifAndXmpGoAndOnlyTheOrientationComesBack) {
  const fs::path path = photo("-Orientation#=6 -GPSLatitude=48.1 -GPSLatitudeRef=N -XMP-dc:Creator=someone");
  const Bytes input = read_bytes(path);
  auto layout = parse_jpeg(input);
  ASSERT_TRUE(layout);
  EXPECT_EQ(jpeg_orientation(*layout), 6);
  // EXIF and XMP each travel in an APP1 segment, marker 0xE1, so both must be there before the
  // strip for their removal to mean anything.
  ASSERT_EQ(std::count_if(layout->segments.begin(), layout->segments.end(), [](auto& s) { return s.marker == 0xE1; }), 2);

  auto result = strip_jpeg_metadata(input);
  ASSERT_EQ(result.outcome, StripOutcome::Removed);
  auto stripped = parse_jpeg(result.bytes);
  ASSERT_TRUE(stripped);
  ASSERT_GE(stripped->segments.size(), 2u);
  // APP0 stays in front, and the new orientation segment follows it as the second one.
  EXPECT_EQ(stripped->segments[0].marker, 0xE0);
  const Bytes expected_app1 = {0xFF, 0xE1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4D, 0x4D, 0x00, 0x2A,
                               0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                               0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The segment is compared whole, so any tag carried over from the input would fail here, not
  // just the location.
  EXPECT_EQ(Bytes(stripped->segments[1].whole.begin(), stripped->segments[1].whole.end()), expected_app1);
  EXPECT_EQ(std::count_if(stripped->segments.begin(), stripped->segments.end(), [](auto& s) { return s.marker == 0xE1; }), 1);

  write_bytes(dir.path() / "out.jpg", result.bytes);
  const auto read = run("exiftool -s -s -s -n -Orientation -GPSLatitude -XMP:all " + (dir.path() / "out.jpg").string());
  // The three -s options print bare values, one a line. A surviving location or XMP value would
  // add lines, so a lone 6 proves both are gone.
  EXPECT_EQ(read.output, "6\n");
  EXPECT_EQ(*decode_image(result.bytes), *decode_image(input));
}

TEST_F(JpegMetadata, UprightPhotosGetNoExifAndPlainFilesStayByteForByte) {
  auto upright = strip_jpeg_metadata(read_bytes(photo("-Orientation#=1 -Make=Maker")));
  ASSERT_EQ(upright.outcome, StripOutcome::Removed);
  auto layout = parse_jpeg(upright.bytes);
  ASSERT_TRUE(layout);
  // Orientation 1 already means upright, so no replacement segment is written and no APP1 may
  // remain.
  for (const auto& s : layout->segments) EXPECT_NE(s.marker, 0xE1);

  const Bytes plain = *encode_jpeg(gradient(16, 16, 3), 80);  // APP0 only
  EXPECT_EQ(strip_jpeg_metadata(plain).outcome, StripOutcome::Unchanged);
  EXPECT_EQ(strip_jpeg_metadata(Bytes(plain.begin(), plain.begin() + 30)).outcome, StripOutcome::Unreadable);
}

TEST(WebpMetadata, ExifChunkAndItsFlagGo) {
  TempDir dir;
  write_bytes(dir.path() / "in.png", *encode_png(gradient(32, 32, 3)));
  ASSERT_EQ(run("cwebp -quiet " + (dir.path() / "in.png").string() + " -o " + (dir.path() / "plain.webp").string()).status, 0);
  tovel::testing::spit(dir.path() / "exif.bin", std::string("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20));
  const auto muxed = run("webpmux -set exif " + (dir.path() / "exif.bin").string() + " " +
                         (dir.path() / "plain.webp").string() + " -o " + (dir.path() / "exif.webp").string());
  ASSERT_EQ(muxed.status, 0) << muxed.output;

  const Bytes plain = read_bytes(dir.path() / "plain.webp");
  EXPECT_EQ(strip_webp_metadata(plain).outcome, StripOutcome::Unchanged);
  const Bytes tagged = read_bytes(dir.path() / "exif.webp");
  auto result = strip_webp_metadata(tagged);
  ASSERT_EQ(result.outcome, StripOutcome::Removed);
  // The removed chunk was an 8-byte header and the 20-byte payload written above. The payload
  // length is even, so RIFF needs no padding byte.
  EXPECT_EQ(result.bytes.size(), tagged.size() - 8 - 20);
  // VP8X comes first; its flags byte follows the chunk header.
  ASSERT_EQ(std::memcmp(result.bytes.data() + 12, "VP8X", 4), 0);
  // The RIFF header takes 12 bytes and the chunk header 8, so the flags are byte 20. Bit 0x08
  // announces EXIF; the mask 0x0C also covers 0x04, the XMP flag. A flag left set would announce a
  // chunk that is no longer there.
  EXPECT_NE(tagged[20] & 0x08, 0);
  EXPECT_EQ(result.bytes[20] & 0x0C, 0);
  write_bytes(dir.path() / "out.webp", result.bytes);
  const auto info = run("webpmux -info " + (dir.path() / "out.webp").string());
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(info.output.find("EXIF"), std::string::npos) << info.output;
  // Twenty bytes hold just the two headers, so the first chunk's data is missing.
  EXPECT_EQ(strip_webp_metadata(Bytes(tagged.begin(), tagged.begin() + 20)).outcome, StripOutcome::Unreadable);
}

TEST(TiffOrientation, BothByteOrdersAndOutOfRangeValues) {
  // Builds the same one-entry TIFF in either byte order. The little-endian form is spelled out;
  // the big-endian one comes from orientation_only_exif, whose first 6 bytes are the EXIF prefix
  // and not part of the TIFF.
  auto tiff = [](bool big, std::uint16_t value) {
    Bytes le = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(value), 0, 0, 0, 0, 0, 0, 0};
    if (!big) return le;
    Bytes be = orientation_only_exif(value);
    return Bytes(be.begin() + 6, be.end());
  };
  struct Case {
    bool big;
    std::uint16_t value;
    std::optional<std::uint16_t> expected;
  } cases[] = {{true, 6, 6}, {false, 6, 6}, {false, 8, 8}, {true, 1, 1}, {false, 9, std::nullopt}, {true, 0, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tiff_orientation(tiff(c.big, c.value)), c.expected) << c.value;
  // The directory offset of 200 points past the 8 bytes present, so the reader must check it
  // before following it.
  EXPECT_EQ(tiff_orientation(Bytes{'I', 'I', 42, 0, 200, 0, 0, 0}), std::nullopt);
}

TEST(HeaderSizes, AreReadWithoutDecoding) {
  const Bytes png = *encode_png(gradient(31, 17, 4));
  const Bytes jpeg = *encode_jpeg(gradient(33, 19, 3), 75);
  EXPECT_EQ(read_image_size(png), (ImageSize{31, 17}));
  EXPECT_EQ(read_image_size(jpeg), (ImageSize{33, 19}));
  // Ten bytes end right after the canvas size, with no frame to decode. The sides are
  // little-endian: 0x10, 0x01 is 16 + 256 = 272.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x10, 0x01, 0x20, 0x00};
  EXPECT_EQ(read_image_size(gif), (ImageSize{272, 32}));
}

}  // namespace
}  // namespace tovel::images
