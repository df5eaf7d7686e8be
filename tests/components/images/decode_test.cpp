// Decoding the four formats, and broken files refused as values.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "components/images/codec.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::images {
namespace {

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Decode, GifFirstFrameOnItsCanvas) {
  // 2 × 1 canvas, palette {red, blue}, colour 1 transparent, one frame of both pixels: red, blue.
  const std::string gif = std::string("GIF89a\x02\x00\x01\x00\x80\x00\x00", 13) + std::string("\xff\x00\x00\x00\x00\xff", 6) +
                          std::string("\x21\xf9\x04\x01\x00\x00\x01\x00", 8) +
                          std::string("\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00", 10) +
                          std::string("\x02\x02\x44\x0a\x00\x3b", 6);
  auto decoded = decode_image(as_bytes(gif));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 1u);
  // The second pixel has the transparent colour and comes out as four zeros: its blue is dropped
  // along with its alpha.
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 0, 0}));
  EXPECT_EQ(read_image_size(as_bytes(gif)), (ImageSize{2, 1}));
  // The header and palette take 13 + 6 = 19 bytes, so the cut falls one byte into the next block,
  // before the frame.
  EXPECT_FALSE(decode_image(as_bytes(gif.substr(0, 20))));
}

TEST(Decode, LosslessWebpGivesBackItsPixels) {
  tovel::testing::TempDir dir;
  Bitmap picture{7, 5, 4, {}};
  // Red and green change from pixel to pixel without wrapping: red ends at 34 * 7 = 238 and green
  // at 221.
  for (int i = 0; i < 35; ++i) picture.pixels.insert(picture.pixels.end(), {std::uint8_t(i * 7), std::uint8_t(255 - i), 9, 255});
  const auto png = encode_png(picture);
  ASSERT_TRUE(png);
  tovel::testing::spit(dir.path() / "in.png", std::string(png->begin(), png->end()));
  // The lossless option is what allows the exact comparison below; a lossy file would give back
  // only similar pixels.
  const std::string command = "cwebp -quiet -lossless -exact " + (dir.path() / "in.png").string() + " -o " +
                              (dir.path() / "out.webp").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes webp = as_bytes(tovel::testing::slurp(dir.path() / "out.webp"));
  EXPECT_EQ(read_image_size(webp), (ImageSize{7, 5}));
  auto decoded = decode_image(webp);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, picture);
  EXPECT_FALSE(decode_image(Bytes(webp.begin(), webp.begin() + 16)));
}

TEST(Decode, EveryCutShortPngIsRefused) {
  Bitmap picture{9, 9, 3, std::vector<std::uint8_t>(9 * 9 * 3, 77)};
  const auto png = encode_png(picture);
  ASSERT_TRUE(png);
  // Runs from the empty input up to one byte short of the whole file, so even a PNG with all its
  // pixel data but an incomplete end chunk must be refused.
  for (std::size_t len = 0; len < png->size(); ++len) {
    EXPECT_FALSE(decode_image(Bytes(png->begin(), png->begin() + std::ptrdiff_t(len)))) << len;
  }
  // A damaged pixel-data CRC is refused too.
  Bytes damaged = *png;
  // IEND has no data and takes 12 bytes: length, type and CRC. The 13th byte from the end is
  // therefore the last one before it.
  damaged[damaged.size() - 13] ^= 0x55;  // the last byte of IDAT's CRC
  EXPECT_FALSE(decode_image(damaged));
}

}  // namespace
}  // namespace tovel::images
