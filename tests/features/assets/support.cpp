/*
 * Writes and reads the asset tests' files, draws and encodes their pictures, and passes on the
 * trash folders of the harness. Both forms of put end in the text one, which makes the parent
 * folders first. Pictures start as a gradient, which png_of and jpeg_of encode with three
 * channels.
 */
#include "support.hpp"

#include "harness/desktop_trash.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::assets::testing {

namespace fs = std::filesystem;

const fs::path& temp_area() { return tovel::testing::desktop_trash_area(); }
fs::path trash_files_dir() { return tovel::testing::trash_files_dir(); }

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  tovel::testing::spit(path, bytes);
}

void put(const fs::path& path, const Bytes& bytes) { put(path, as_text(bytes)); }

Bytes read_bytes(const fs::path& path) {
  const std::string s = tovel::testing::slurp(path);
  return Bytes(s.begin(), s.end());
}

std::string_view as_text(const Bytes& bytes) {
  // A view, not a copy: the vector must outlive it.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

images::Bitmap gradient(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  images::Bitmap b{width, height, channels, std::vector<std::uint8_t>(std::size_t(width) * height * channels)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = b.pixels.data() + (std::size_t(y) * width + x) * channels;
      // The casts wrap at 256: x = 40, y = 0 gives 280, stored as 24.
      p[0] = std::uint8_t(x * 7 + y);
      p[1] = std::uint8_t(y * 5 + 3 * x);
      p[2] = std::uint8_t(x ^ y);
      if (channels == 4) p[3] = 255;
    }
  }
  return b;
}

Bytes png_of(std::uint32_t width, std::uint32_t height) { return *images::encode_png(gradient(width, height, 3)); }
Bytes jpeg_of(std::uint32_t width, std::uint32_t height) {
  return *images::encode_jpeg(gradient(width, height, 3), 80);
}

Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation) {
  const Bytes exif = images::orientation_only_exif(orientation);
  // The segment length counts its own two bytes, hence + 2. Its high byte is fixed at zero, so the
  // Exif data may have at most 253 bytes.
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, std::uint8_t(exif.size() + 2)};
  out.insert(out.end(), exif.begin(), exif.end());
  // Skips the start-of-image marker, which out already has.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace tovel::assets::testing
