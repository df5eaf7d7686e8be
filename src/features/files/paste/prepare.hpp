// Preparing an incoming image: the byte ceilings, the optional shrink of large photos and conversion
// of large opaque PNGs to JPEG, and the optional removal of metadata that tells where, when and with
// what the image was made.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "features/activity/activity.hpp"
#include "kernel/error/error.hpp"

namespace tovel::paste {

struct ImageLimits {
  std::uint64_t input_ceiling = 26'214'400;
  std::uint64_t output_ceiling = 26'214'400;
  std::uint64_t target_pixels = 8'294'400;
  std::uint64_t max_pixels = 100'000'000;
  bool optimize = false;
  bool strip = false;
};

struct PreparedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<PasteNotice> notices;
  std::string_view ext;  // "png", "jpg", "gif" or "webp"
};

// The four stages on `bytes` of the type `ext` names: input ceiling, optimize, metadata, output ceiling.
Result<PreparedImage> strip_image_metadata(std::vector<std::uint8_t> bytes, std::string_view ext,
                                           const ImageLimits& limits);

// The shrink box for an image of w × h pixels that has more than `target` pixels.
struct ShrinkBox {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ShrinkBox shrink_box(std::uint64_t w, std::uint64_t h, std::uint64_t target);
// The size that fits w × h inside the box keeping the aspect ratio, each side rounded and at least 1.
ShrinkBox fit_inside(std::uint32_t w, std::uint32_t h, ShrinkBox box);

}  // namespace tovel::paste
