// The four preparation stages: ceilings, the optimize stage's shrink and conversion, and the
// metadata stage's notices.
#include <gtest/gtest.h>

#include "features/files/paste/prepare.hpp"
#include "support.hpp"

namespace tovel::paste::testing {
namespace {

// The input ceiling is 64 MiB when optimizing and 25 MiB otherwise; the remaining limits keep the
// defaults of ImageLimits.
ImageLimits limits(bool optimize, bool strip) {
  ImageLimits l;
  l.optimize = optimize;
  l.strip = strip;
  l.input_ceiling = optimize ? 67'108'864 : 26'214'400;
  return l;
}

// The buffer isn't a readable PNG, yet it comes back unchanged and without a notice, because with
// optimize and strip both off only its size matters. 26,214,400 bytes pass and 26,214,401 fail.
TEST(PrepareCeilings, ExactlyTheCeilingPassesOneMoreByteFails) {
  Bytes bytes(26'214'400, 0);
  bytes[0] = 0x89;
  auto exact = strip_image_metadata(bytes, "png", limits(false, false));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->bytes, bytes);
  EXPECT_TRUE(exact->notices.empty());
  bytes.push_back(0);
  auto over = strip_image_metadata(bytes, "png", limits(false, false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the image is over the 26214400-byte limit");
}

// 100 bytes are far below the input ceiling, so only the output ceiling of 99 can refuse them.
TEST(PrepareCeilings, TheOutputCeilingAppliesAfterOptimizing) {
  ImageLimits l = limits(false, false);
  l.output_ceiling = 99;
  auto out = strip_image_metadata(Bytes(100, 1), "gif", l);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the image is over the 99-byte limit");
}

TEST(PrepareOptimize, LargePhotosShrinkIntoTheTargetBox) {
  // The scale is the square root of 8,294,400 / 12,000,000, about 0.8314, which gives 3325.5 by
  // 2494.2. Both sides are rounded down: 3325 x 2494 is 8,292,550 and fits, while 3326 x 2494
  // would be 8,295,044 and exceed the target.
  EXPECT_EQ(shrink_box(4000, 3000, 8'294'400).width, 3325u);
  EXPECT_EQ(shrink_box(4000, 3000, 8'294'400).height, 2494u);
  const Bytes jpeg = *images::encode_jpeg(photo_like(4000, 3000, 3), 90);
  // Orientation 6 stands for a quarter turn, so the second case expects the sizes as the photo is
  // seen: 3000 x 4000 becomes 2494 x 3325.
  struct Case {
    Bytes input;
    paste_notice::Resized expected;
  } cases[] = {
      {jpeg, {4000, 3000, 3325, 2494, std::nullopt}},
      {with_orientation(jpeg, 6), {3000, 4000, 2494, 3325, std::nullopt}},
  };
  for (auto& c : cases) {
    const std::size_t old_len = c.input.size();
    auto out = strip_image_metadata(c.input, "jpg", limits(true, false));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->notices.size(), 1u);
    auto resized = std::get<paste_notice::Resized>(out->notices[0]);
    // The saving depends on the encoder, so it is worked out from the actual output; it is absent
    // when the result is no smaller than the input.
    c.expected.saved_bytes = out->bytes.size() < old_len ? std::optional<std::uint64_t>(old_len - out->bytes.size()) : std::nullopt;
    EXPECT_EQ(resized, c.expected);
    EXPECT_EQ(out->ext, "jpg");
    // The size read back from the file must agree with the notice, so the turned photo is stored
    // taller than wide.
    EXPECT_EQ(images::read_image_size(out->bytes), (images::ImageSize{c.expected.to_width, c.expected.to_height}));
  }
}

TEST(PrepareOptimize, OpaquePngsBecomeJpegOnlyWhenTheSavingIsLarge) {
  const images::Bitmap big = photo_like(700, 500, 4);
  const Bytes png = *images::encode_png(big);
  const std::size_t jpeg_len = images::encode_jpeg(images::drop_alpha(big), 85)->size();
  // These two checks are about the fixture: it has to clear both thresholds, 76,800 bytes and 70%
  // of the PNG, or the conversion below would prove nothing.
  ASSERT_GE(png.size() - jpeg_len, 76'800u);
  ASSERT_GE(double(png.size() - jpeg_len), 0.7 * double(png.size()));
  auto converted = strip_image_metadata(png, "png", limits(true, false));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->ext, "jpg");
  EXPECT_TRUE(images::image_matches_mime("image/jpeg", converted->bytes));
  ASSERT_EQ(converted->notices.size(), 1u);
  EXPECT_EQ(std::get<paste_notice::Converted>(converted->notices[0]).saved_bytes, png.size() - converted->bytes.size());

  // One pixel of alpha 254 keeps the PNG.
  images::Bitmap translucent = big;
  // Byte 4939 is the alpha of pixel 1234, which lies in row 1, column 534 of the 700-pixel-wide
  // picture.
  translucent.pixels[4 * 1234 + 3] = 254;
  const Bytes alpha_png = *images::encode_png(translucent);
  auto kept = strip_image_metadata(alpha_png, "png", limits(true, false));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ext, "png");
  EXPECT_EQ(kept->bytes, alpha_png);
  EXPECT_TRUE(kept->notices.empty());

  // A small PNG saving 70% but under 76,800 bytes stays.
  const images::Bitmap small = photo_like(180, 150, 3);
  const Bytes small_png = *images::encode_png(small);
  const std::size_t small_jpeg = images::encode_jpeg(small, 85)->size();
  // The fixture reaches the 70% share but misses the byte minimum, so only that minimum can be
  // what keeps the PNG.
  ASSERT_GE(double(small_png.size() - small_jpeg), 0.7 * double(small_png.size()));
  ASSERT_LT(small_png.size() - small_jpeg, 76'800u);
  auto small_kept = strip_image_metadata(small_png, "png", limits(true, false));
  ASSERT_TRUE(small_kept);
  EXPECT_EQ(small_kept->bytes, small_png);
}

TEST(PrepareMetadata, NoticesFollowTheFormat) {
  using Cause = paste_notice::MetadataKeptCause;
  const Bytes png = *images::encode_png(photo_like(20, 20, 3));
  Bytes bad_png = png;
  // The CRC takes bytes 29 to 32: 8 of signature, 4 of length, 4 of chunk type and 13 of header
  // data come before it.
  bad_png[30] ^= 0xFF;  // inside IHDR's CRC
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  // The extension selects the format, not the content: the same GIF bytes give the Gif cause as
  // "gif" and UnsupportedType as "bmp".
  struct Case {
    Bytes bytes;
    std::string_view ext;
    std::vector<PasteNotice> notices;
  } cases[] = {
      {png, "png", {}},
      {bad_png, "png", {paste_notice::MetadataKept{Cause::UnreadablePng}}},
      {Bytes{0xFF, 0xD8, 0xFF, 0x00}, "jpg", {paste_notice::MetadataKept{Cause::UnreadableJpeg}}},
      {Bytes{'R', 'I', 'F', 'F'}, "webp", {paste_notice::MetadataKept{Cause::UnreadableWebp}}},
      {gif, "gif", {paste_notice::MetadataKept{Cause::Gif}}},
      {gif, "bmp", {paste_notice::MetadataKept{Cause::UnsupportedType}}},
  };
  for (const auto& c : cases) {
    // An image whose metadata can't be read is no error: the call succeeds, hands the bytes back
    // untouched and explains itself in a notice.
    auto out = strip_image_metadata(c.bytes, c.ext, limits(false, true));
    ASSERT_TRUE(out) << c.ext;
    EXPECT_EQ(out->notices, c.notices) << c.ext;
    EXPECT_EQ(out->bytes, c.bytes) << c.ext;
  }
  // With strip off nothing is said, not even about a GIF.
  EXPECT_TRUE(strip_image_metadata(gif, "gif", limits(false, false))->notices.empty());
}

}  // namespace
}  // namespace tovel::paste::testing
