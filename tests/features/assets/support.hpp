// Fixtures of the asset tests: files written into a vault folder, pictures drawn by our encoders, and
// the desktop trash of the test program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "components/images/codec.hpp"

namespace tovel::assets::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes the file, making its folders.
void put(const std::filesystem::path& path, std::string_view bytes);
void put(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_bytes(const std::filesystem::path& path);
std::string_view as_text(const Bytes& bytes);

// A picture whose every pixel differs from its neighbours.
images::Bitmap gradient(std::uint32_t width, std::uint32_t height, std::uint8_t channels);
Bytes png_of(std::uint32_t width, std::uint32_t height);
Bytes jpeg_of(std::uint32_t width, std::uint32_t height);
// The JPEG with one APP1 carrying only `orientation`, right after start-of-image.
Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation);

// The trash folder GIO uses for files of this program's temporary folders: the home trash under the
// XDG_DATA_HOME set before main().
std::filesystem::path trash_files_dir();
// A folder on the same filesystem as the home folder the trash belongs to.
const std::filesystem::path& temp_area();

}  // namespace tovel::assets::testing
