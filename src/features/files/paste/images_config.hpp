// The `[images]` section of "config.toml" and the limits an incoming image is prepared under.
#pragma once

#include <cstdint>

#include "features/files/paste/prepare.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
}

namespace tovel::paste {

inline constexpr std::uint64_t kPasteCeiling = 26'214'400;
inline constexpr std::uint64_t kOptimizedPasteCeiling = 67'108'864;

// The effective settings; `paste_byte_ceiling` is derived from `paste_optimize`.
struct ImagesConfig {
  bool paste_optimize = false;
  bool strip_metadata = false;
  bool rename_on_paste = false;
  std::uint64_t paste_byte_ceiling = kPasteCeiling;
  friend bool operator==(const ImagesConfig&, const ImagesConfig&) = default;
};

// The three switches a setter writes.
struct ImagesSwitches {
  bool paste_optimize = false;
  bool strip_metadata = false;
  bool rename_on_paste = false;
};

Result<ImagesConfig> read_images_config(AppState& state);
// Writes the three switches (other keys of the table stay); the settings as read back.
Result<ImagesConfig> set_images_config(AppState& state, const ImagesSwitches& switches);
// `optimize` is `paste_optimize` flipped by `invert`.
Result<ImageLimits> paste_image_limits(AppState& state, bool invert);

}  // namespace tovel::paste
