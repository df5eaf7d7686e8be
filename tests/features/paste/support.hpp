// Fixtures of the paste tests: pictures drawn by our encoders and small byte helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "components/images/codec.hpp"

namespace tovel::paste::testing {

using Bytes = std::vector<std::uint8_t>;

// A smooth picture with a little noise, as a photo or a screenshot of one looks.
images::Bitmap photo_like(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint32_t seed = 7);
// The JPEG with one APP1 carrying only `orientation`, right after start-of-image.
Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation);
Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace tovel::paste::testing
