// The geometry of a rendition: the ceiling's clamp, the scaled height and the upright size the
// header and the recorded orientation give.
#include <gtest/gtest.h>

#include "components/images/codec.hpp"
#include "components/images/rendition.hpp"

namespace tovel::images {
namespace {

TEST(Rendition, CeilingClampAndScaledHeight) {
  // Ceilings are held between 64 and 4096, both included; 65 and 4096 pass through as they are.
  const std::pair<std::uint32_t, std::uint32_t> clamps[] = {{0, 64}, {10, 64}, {64, 64}, {65, 65}, {4096, 4096}, {5000, 4096}};
  for (const auto& [given, clamped] : clamps) EXPECT_EQ(clamp_rendition_ceiling(given), clamped) << given;
  struct Case {
    std::uint32_t width, height, ceiling, expected;
  };
  // The height is height * ceiling / width, rounded to nearest and never below 1. 300 x 200 at 100
  // gives 66.7, so 67; 2000 x 1 at 64 would round to 0 and is raised to 1.
  const Case heights[] = {
      {5000, 10, 1000, 2}, {3000, 4000, 1000, 1333}, {3, 2, 2, 1}, {2000, 1, 64, 1}, {1001, 1001, 1000, 1000},
      {300, 200, 100, 67}, {4, 2, 3, 2},  // 1.5 rounds up
  };
  for (const auto& c : heights) EXPECT_EQ(scaled_height(c.width, c.height, c.ceiling), c.expected) << c.width << "x" << c.height;
}

TEST(Rendition, TheSourceIsMeasuredUpright) {
  const Bitmap b{40, 30, 3, std::vector<std::uint8_t>(40 * 30 * 3, 128)};
  const auto jpeg = *encode_jpeg(b, 80);
  for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
    const Bytes exif = orientation_only_exif(orientation);
    // The segment length counts its own two bytes, hence the + 2. The high byte is fixed at 0, so
    // this works only while the EXIF data stays below 254 bytes.
    Bytes bytes = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, std::uint8_t(exif.size() + 2)};
    bytes.insert(bytes.end(), exif.begin(), exif.end());
    // The JPEG's own start marker is skipped, as the bytes above already begin with one.
    bytes.insert(bytes.end(), jpeg.begin() + 2, jpeg.end());
    const auto source = read_rendition_source(ByteView(bytes));
    ASSERT_TRUE(source) << orientation;
    EXPECT_EQ(source->format, RenditionFormat::Jpeg);
    EXPECT_EQ(source->stored, (ImageSize{40, 30}));
    // Orientations 5 to 8 include a quarter turn, so the stored 40 x 30 is shown as 30 x 40.
    EXPECT_EQ(source->upright, (orientation >= 5 ? ImageSize{30, 40} : ImageSize{40, 30})) << orientation;
    const auto rendered = render_rendition(ByteView(bytes), *source, 20);
    ASSERT_TRUE(rendered) << orientation;
    const auto decoded = decode_image(ByteView(*rendered));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 20u);
    // The ceiling applies to the upright width: 40 * 20 / 30 = 26.7 rounds to 27, and 30 * 20 / 40
    // is 15.
    EXPECT_EQ(decoded->height, orientation >= 5 ? 27u : 15u) << orientation;
  }
  const auto png = *encode_png(b);
  EXPECT_EQ(read_rendition_source(ByteView(png))->format, RenditionFormat::Png);
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 40, 0, 30, 0, 0, 0, 0, ';'};
  // The header gives a plausible 40 x 30, yet a GIF is no source for a rendition.
  EXPECT_FALSE(read_rendition_source(ByteView(gif)));
}

}  // namespace
}  // namespace tovel::images
