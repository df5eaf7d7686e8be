// Orientation, the box shrink and the codecs' round trips and refusals.
#include <gtest/gtest.h>

#include "components/images/codec.hpp"

namespace tovel::images {
namespace {

// A 3 × 2 one-channel-per-value RGBA bitmap whose red channel numbers the pixels 1..6.
Bitmap numbered() {
  Bitmap b{3, 2, 4, {}};
  // Numbering starts at 1, so no pixel has the same red as a zero-filled one.
  for (std::uint8_t v = 1; v <= 6; ++v) b.pixels.insert(b.pixels.end(), {v, 0, 0, 255});
  return b;
}

// Steps by the channel count, so it reads bitmaps with three channels as well as four.
std::vector<std::uint8_t> reds(const Bitmap& b) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < b.pixels.size(); i += b.channels) out.push_back(b.pixels[i]);
  return out;
}

TEST(Orientation, EachValueTurnsThePixelsUpright) {
  // 1 2 3
  // 4 5 6
  struct Case {
    std::uint16_t orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> reds;
  } cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}}, {9, 3, {1, 2, 3, 4, 5, 6}},
  };
  // Expected reds run row by row. Value 6 is a quarter turn clockwise: the rows become 4 1, 5 2
  // and 6 3, and the width drops from 3 to 2. Values 5 to 8 swap the sides in this way; 9 is out
  // of range and leaves the bitmap as it was.
  for (const auto& c : cases) {
    const Bitmap out = apply_orientation(numbered(), c.orientation);
    EXPECT_EQ(out.width, c.width) << c.orientation;
    EXPECT_EQ(reds(out), c.reds) << c.orientation;
  }
}

TEST(BoxShrink, EverySourcePixelCountsOnce) {
  Bitmap b{4, 2, 3, {}};
  const std::uint8_t values[] = {0, 10, 20, 30, 40, 50, 60, 71};
  // The third channel is 255 throughout, so its average must stay 255; a sum kept in one byte or
  // mixed with another channel would show.
  for (std::uint8_t v : values) b.pixels.insert(b.pixels.end(), {v, v, 255});
  const Bitmap half = box_shrink(b, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{25, 25, 255, 45, 45, 255}));  // 100 / 4, 181 / 4 rounded
  const Bitmap one = box_shrink(b, 1, 1);
  EXPECT_EQ(one.pixels[0], 35);  // 281 / 8 rounded
  const Bitmap odd = box_shrink(Bitmap{3, 1, 3, {9, 0, 0, 3, 0, 0, 6, 0, 0}}, 2, 1);
  EXPECT_EQ(reds(odd), (std::vector<std::uint8_t>{9, 5}));  // columns {0} and {1, 2}: (3 + 6) / 2 rounds half up
}

TEST(Codecs, RoundTripAndRefuseBrokenFiles) {
  Bitmap rgba{5, 4, 4, {}};
  // One pixel with alpha 254 is enough to make the picture not fully opaque. The reds reach 19 *
  // 12 = 228 and so do not wrap.
  for (int i = 0; i < 20; ++i) rgba.pixels.insert(rgba.pixels.end(), {std::uint8_t(i * 12), 7, 99, std::uint8_t(i == 3 ? 254 : 255)});
  const auto png = encode_png(rgba);
  ASSERT_TRUE(png);
  auto back = decode_image(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rgba);
  EXPECT_FALSE(fully_opaque(*back));

  std::string reason;
  Bytes cut(png->begin(), png->begin() + std::ptrdiff_t(png->size() / 2));
  EXPECT_FALSE(decode_image(cut, &reason));
  // A refusal must also fill in the reason when the caller passes a string for it.
  EXPECT_FALSE(reason.empty());
  const auto jpeg = encode_jpeg(rgba, 85);
  ASSERT_TRUE(jpeg);
  Bytes jcut(jpeg->begin(), jpeg->begin() + 40);
  EXPECT_FALSE(decode_image(jcut));
  // The allocation limit refuses before decoding.
  EXPECT_FALSE(decode_image(*png, &reason, 5 * 4 * 4 - 1));
  // The limit is inclusive: 5 * 4 pixels of 4 bytes need 80, so 80 passes and 79 is refused.
  EXPECT_TRUE(decode_image(*png, nullptr, 5 * 4 * 4));
  // The size calls for 2 * 2 * 4 = 16 bytes but only 3 are there; the encoder must notice that
  // before it reads the rows.
  EXPECT_FALSE(encode_png(Bitmap{2, 2, 4, {1, 2, 3}}));
}

}  // namespace
}  // namespace tovel::images
