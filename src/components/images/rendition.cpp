/*
 * Makes the smaller copy in two separate steps. read_rendition_source works from the header and
 * the recorded orientation, so a caller can learn the size first; render_rendition then does the
 * full decode, turn, shrink and encode, using the orientation and format found by the first step.
 */
#include "components/images/rendition.hpp"

#include <algorithm>

#include "components/images/codec.hpp"

namespace tovel::images {

namespace {

// libjpeg's own default quality.
constexpr int kJpegQuality = 75;

}  // namespace

std::uint32_t clamp_rendition_ceiling(std::uint32_t ceiling) {
  return std::clamp(ceiling, kRenditionCeilingMin, kRenditionCeilingMax);
}

std::optional<RenditionFormat> rendition_format(ByteView bytes) {
  const auto mime = sniff_image_mime(bytes);
  if (mime == "image/png") return RenditionFormat::Png;
  if (mime == "image/jpeg") return RenditionFormat::Jpeg;
  return std::nullopt;
}

std::optional<RenditionSource> read_rendition_source(ByteView bytes) {
  const auto format = rendition_format(bytes);
  if (!format) return std::nullopt;
  const auto size = format == RenditionFormat::Png ? png_size(bytes) : jpeg_size(bytes);
  // The product is taken in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the cap.
  if (!size || std::uint64_t(size->width) * size->height > kRenditionPixelCap) return std::nullopt;
  RenditionSource source{*format, *size, *size, 1};
  // Measured upright, as the picture is shown: a portrait photo stored sideways is as wide as it is tall.
  if (const auto orientation = recorded_orientation(bytes); orientation && *orientation >= 1 && *orientation <= 8) {
    source.orientation = *orientation;
    if (*orientation >= 5) source.upright = ImageSize{size->height, size->width};
  }
  return source;
}

std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height, std::uint32_t ceiling) {
  if (width == 0) return 1;
  // Adding half the divisor rounds to nearest: 3000 × 2000 at 1000 gives 4,003,000 / 6000 = 667.
  const std::uint64_t h = (std::uint64_t(height) * ceiling * 2 + width) / (std::uint64_t(width) * 2);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1));
}

std::optional<Bytes> render_rendition(ByteView bytes, const RenditionSource& source, std::uint32_t ceiling) {
  auto decoded = decode_image(bytes, nullptr, kDefaultDecodeLimit);
  if (!decoded) return std::nullopt;
  Bitmap upright = source.orientation == 1 ? std::move(*decoded) : apply_orientation(*decoded, source.orientation);
  // Checked after turning, since orientations 5 to 8 swap the sides. A picture already at or under
  // the ceiling gives nothing and is never enlarged.
  if (upright.width <= ceiling) return std::nullopt;
  const Bitmap small = box_shrink(upright, ceiling, scaled_height(upright.width, upright.height, ceiling));
  return source.format == RenditionFormat::Png ? encode_png(small) : encode_jpeg(small, kJpegQuality);
}

}  // namespace tovel::images
