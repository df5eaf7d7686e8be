/*
 * Tests whether an RGBA image's pixel buffer has exactly the length its size calls for.
 */
#include "features/clipboard/backend.hpp"

namespace tovel::clipboard {

bool rgba_image_is_whole(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return false;
  // Widened before multiplying: 40000 × 40000 × 4 is 6,400,000,000, more than 32 bits hold.
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  return expected == image.pixels.size();
}

}  // namespace tovel::clipboard
