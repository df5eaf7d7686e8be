// Preparing a camera-sized photo: a 6000 × 4000 JPEG with EXIF orientation, GPS and comment segments,
// with optimize and strip on (decode, turn upright, shrink to the 3840 × 2160 pixel budget,
// re-encode, strip). Goal: under 1 s per image. The metadata pass alone on the same file is shown for
// comparison.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "components/images/codec.hpp"
#include "features/files/paste/prepare.hpp"

namespace {

using namespace tovel;

std::vector<std::uint8_t> camera_photo() {
  images::Bitmap b{6000, 4000, 3, std::vector<std::uint8_t>(std::size_t(6000) * 4000 * 3)};
  std::uint32_t state = 11;
  for (std::uint32_t y = 0; y < b.height; ++y) {
    for (std::uint32_t x = 0; x < b.width; ++x) {
      state = state * 1664525u + 1013904223u;
      std::uint8_t* p = b.pixels.data() + (std::size_t(y) * b.width + x) * 3;
      p[0] = std::uint8_t(128 + 100 * std::sin(x / 97.0) + (state >> 29));
      p[1] = std::uint8_t(128 + 90 * std::cos(y / 61.0) + (state >> 29));
      p[2] = std::uint8_t((x + y) / 23 % 200);
    }
  }
  auto jpeg = images::encode_jpeg(b, 92);
  if (!jpeg) throw std::runtime_error("the photo could not be encoded");
  // An EXIF segment with orientation 6 and a comment, after start-of-image.
  const auto exif = images::orientation_only_exif(6);
  std::vector<std::uint8_t> out;
  out.reserve(jpeg->size() + 64);
  for (std::uint8_t b : {0xFF, 0xD8, 0xFF, 0xE1, 0x00}) out.push_back(b);
  out.push_back(std::uint8_t(exif.size() + 2));
  out.insert(out.end(), exif.begin(), exif.end());
  const std::uint8_t comment[] = {0xFF, 0xFE, 0x00, 0x07, 'h', 'e', 'l', 'l', 'o'};
  out.insert(out.end(), std::begin(comment), std::end(comment));
  out.insert(out.end(), jpeg->begin() + 2, jpeg->end());
  return out;
}

const std::vector<std::uint8_t>& photo() {
  static const auto bytes = camera_photo();
  return bytes;
}

void BM_PrepareCameraPhoto(benchmark::State& state) {
  paste::ImageLimits limits;
  limits.optimize = true;
  limits.strip = true;
  limits.input_ceiling = 67'108'864;
  const auto& input = photo();
  for (auto _ : state) {
    auto prepared = paste::strip_image_metadata(input, "jpg", limits);
    // The re-encoded photo is upright and carries no metadata left to strip: one "resized" notice.
    if (!prepared || prepared->notices.size() != 1 || !std::holds_alternative<paste_notice::Resized>(prepared->notices[0])) {
      state.SkipWithError("the photo was not shrunk");
    }
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["input_bytes"] = double(input.size());
}
BENCHMARK(BM_PrepareCameraPhoto)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StripOnlyCameraPhoto(benchmark::State& state) {
  paste::ImageLimits limits;
  limits.strip = true;
  const auto& input = photo();
  for (auto _ : state) {
    auto prepared = paste::strip_image_metadata(input, "jpg", limits);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_StripOnlyCameraPhoto)->Unit(benchmark::kMillisecond);

}  // namespace
