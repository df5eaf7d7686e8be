/*
 * Turns, shrinks and flattens 8-bit bitmaps, returning a new one and leaving the input untouched.
 * Pixels sit in one packed array, so pixel (x, y) starts at (y * width + x) * channels, and the
 * loops work from that formula. The functions share no state and can be called in any order, but
 * they rely on width, height and channels matching the length of the pixel array.
 */
#include "components/images/bitmap.hpp"

#include <algorithm>
#include <cstddef>

namespace tovel::images {

Bitmap apply_orientation(const Bitmap& source, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return source;
  const std::size_t w = source.width;
  const std::size_t h = source.height;
  const std::size_t c = source.channels;
  // Orientations 5 to 8 exchange rows and columns, so the output takes the source's height as its
  // width.
  const bool swap = orientation >= 5;
  Bitmap out;
  out.width = swap ? source.height : source.width;
  out.height = swap ? source.width : source.height;
  out.channels = source.channels;
  out.pixels.resize(source.pixels.size());
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x) {
      // Maps backwards, from output to source, so that each output pixel is written once. For
      // orientation 6 a 3×2 source becomes 2×3, and output (0, 0) reads source (0, 1), the
      // bottom-left pixel: a quarter turn clockwise.
      std::size_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::copy_n(source.pixels.data() + (sy * w + sx) * c, c, out.pixels.data() + (y * out.width + x) * c);
    }
  }
  return out;
}

Bitmap box_shrink(const Bitmap& source, std::uint32_t width, std::uint32_t height) {
  width = std::clamp<std::uint32_t>(width, 1, std::max<std::uint32_t>(source.width, 1));
  height = std::clamp<std::uint32_t>(height, 1, std::max<std::uint32_t>(source.height, 1));
  const std::size_t c = source.channels;
  Bitmap out{width, height, source.channels, std::vector<std::uint8_t>(std::size_t(width) * height * c)};
  // Column spans: output column x takes source columns [x0[x], x0[x + 1]).
  std::vector<std::size_t> x0(width + 1);
  // Shrinking 10 columns to 3 gives the bounds 0, 3, 6, 10: integer division spreads the
  // remainder, and neighbours share a bound, so no column is skipped or counted twice.
  for (std::size_t x = 0; x <= width; ++x) x0[x] = x * source.width / width;
  std::vector<std::uint64_t> sums(std::size_t(width) * c);
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t y_begin = y * source.height / height;
    const std::size_t y_end = (y + 1) * source.height / height;
    std::fill(sums.begin(), sums.end(), 0);
    for (std::size_t sy = y_begin; sy < y_end; ++sy) {
      const std::uint8_t* row = source.pixels.data() + sy * source.width * c;
      for (std::size_t x = 0; x < width; ++x) {
        std::uint64_t* acc = sums.data() + x * c;
        for (std::size_t sx = x0[x]; sx < x0[x + 1]; ++sx) {
          for (std::size_t k = 0; k < c; ++k) acc[k] += row[sx * c + k];
        }
      }
    }
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint64_t count = std::uint64_t(x0[x + 1] - x0[x]) * (y_end - y_begin);
      for (std::size_t k = 0; k < c; ++k) {
        // Adding half the count rounds to the nearest value: a sum of 7 over 2 pixels gives (7 +
        // 1) / 2 = 4.
        out.pixels[(y * width + x) * c + k] = std::uint8_t((sums[x * c + k] + count / 2) / count);
      }
    }
  }
  return out;
}

bool fully_opaque(const Bitmap& bitmap) {
  if (bitmap.channels != 4) return true;
  for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4) {
    if (bitmap.pixels[i] != 255) return false;
  }
  return true;
}

Bitmap drop_alpha(const Bitmap& bitmap) {
  if (bitmap.channels != 4) return bitmap;
  Bitmap out{bitmap.width, bitmap.height, 3, {}};
  out.pixels.reserve(std::size_t(bitmap.width) * bitmap.height * 3);
  for (std::size_t i = 0; i + 3 < bitmap.pixels.size(); i += 4) {
    out.pixels.insert(out.pixels.end(), bitmap.pixels.begin() + std::ptrdiff_t(i), bitmap.pixels.begin() + std::ptrdiff_t(i + 3));
  }
  return out;
}

}  // namespace tovel::images
