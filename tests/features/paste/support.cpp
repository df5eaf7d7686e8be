/*
 * Builds the inputs of the paste tests: bitmaps with repeatable noise, JPEGs with an orientation
 * segment spliced in, and whole files read and written as byte vectors.
 */
#include "support.hpp"

#include <cmath>

#include "support/file_bytes.hpp"

namespace tovel::paste::testing {

images::Bitmap photo_like(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint32_t seed) {
  images::Bitmap b{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels)};
  std::uint32_t state = seed;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The arithmetic wraps at 32 bits, so a seed gives the same noise on every run.
      state = state * 1664525u + 1013904223u;
      const int noise = int(state >> 29);  // 0..7
      std::uint8_t* p = b.pixels.data() + (std::size_t(y) * w + x) * channels;
      // Red stays within 28 to 235, and the other channels also fit a byte, so nothing wraps into
      // a hard edge.
      p[0] = std::uint8_t(128 + 100 * std::sin(x / 37.0) + noise);
      p[1] = std::uint8_t(128 + 90 * std::cos(y / 23.0) + noise);
      p[2] = std::uint8_t((x + 2 * y) / 7 % 200 + noise);
      if (channels == 4) p[3] = 255;
    }
  }
  return b;
}

Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation) {
  const Bytes exif = images::orientation_only_exif(orientation);
  // The segment length counts its own two bytes. Its high byte is fixed at zero, so the EXIF block
  // may have at most 253 bytes.
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, std::uint8_t(exif.size() + 2)};
  out.insert(out.end(), exif.begin(), exif.end());
  // Skips the JPEG's own start-of-image marker, which out already has.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes read_bytes(const std::filesystem::path& path) {
  const std::string s = tovel::testing::slurp(path);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  tovel::testing::spit(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tovel::paste::testing
