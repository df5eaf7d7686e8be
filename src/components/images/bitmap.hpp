// Decoded pixels and the pure operations on them: the EXIF orientation and the box shrink.
#pragma once

#include <cstdint>
#include <vector>

namespace tovel::images {

// 8-bit pixels, rows top to bottom without padding; 3 (RGB) or 4 (RGBA) channels.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

// The bitmap turned upright for an EXIF orientation (1 to 8; anything else leaves it as it is).
Bitmap apply_orientation(const Bitmap& source, std::uint16_t orientation);

// Area-averaging reduction to `width` × `height` (each at most the source's and at least 1): every
// source pixel falls into exactly one output pixel, whose value is the rounded mean of its pixels.
Bitmap box_shrink(const Bitmap& source, std::uint32_t width, std::uint32_t height);

// Whether every alpha value is 255 (true for a bitmap without alpha); stops at the first that is not.
bool fully_opaque(const Bitmap& bitmap);

// The same pixels without the alpha channel.
Bitmap drop_alpha(const Bitmap& bitmap);

}  // namespace tovel::images
