/*
 * Reads and edits the "images" section of the settings and turns it into the limits for one paste.
 * `read_images_config` is the common source: `set_images_config` reads back through it after an
 * edit, and `paste_image_limits` builds on it.
 */
#include "features/files/paste/images_config.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "features/settings/section.hpp"

namespace tovel::paste {

namespace {

constexpr std::array<std::string_view, 4> kFields = {"paste_optimize", "strip_metadata", "rename_on_paste",
                                                     "paste_byte_ceiling"};

settings::SectionShape images_shape() { return {"images", kFields}; }

}  // namespace

Result<ImagesConfig> read_images_config(AppState& state) {
  auto view = settings::read_config_section(state, images_shape());
  if (!view) return std::unexpected(std::move(view.error()));
  ImagesConfig config;
  // Each field is paired with the member it fills; an absent switch reads as false, and a value of
  // the wrong type fails the whole read.
  for (auto [field, slot] : {std::pair{"paste_optimize", &config.paste_optimize},
                             {"strip_metadata", &config.strip_metadata},
                             {"rename_on_paste", &config.rename_on_paste}}) {
    auto value = view->boolean(field, false);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  // Checked for its type and range only; the effective ceiling follows from the optimize switch.
  auto ceiling = view->integer("paste_byte_ceiling", std::int64_t(kPasteCeiling));
  if (!ceiling) return std::unexpected(std::move(ceiling.error()));
  if (*ceiling < 0 || *ceiling > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(AppError::config(view->field_path("paste_byte_ceiling") +
                                            " must be a whole number from 0 to 4294967295"));
  }
  config.paste_byte_ceiling = config.paste_optimize ? kOptimizedPasteCeiling : kPasteCeiling;
  return config;
}

// Writes the three switches together and leaves `paste_byte_ceiling` alone. An error from any
// `set` is returned from the edit callback in place of `Changed`.
Result<ImagesConfig> set_images_config(AppState& state, const ImagesSwitches& switches) {
  auto written = settings::commit_config_edit(state, "images", [&](settings::SectionTable& table) -> Result<settings::EditOutcome> {
    for (auto [field, value] : {std::pair{"paste_optimize", switches.paste_optimize},
                                {"strip_metadata", switches.strip_metadata},
                                {"rename_on_paste", switches.rename_on_paste}}) {
      if (auto r = table.set(field, toml::Value(value)); !r) return std::unexpected(std::move(r.error()));
    }
    return settings::EditOutcome::Changed;
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return read_images_config(state);
}

Result<ImageLimits> paste_image_limits(AppState& state, bool invert) {
  auto config = read_images_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  ImageLimits limits;
  // Acts as an exclusive or: with optimizing on, `invert` turns it off for this paste, and with it
  // off, `invert` turns it on. The stored switch is unchanged.
  limits.optimize = config->paste_optimize != invert;
  limits.strip = config->strip_metadata;
  // Follows the switch after inversion, so `config->paste_byte_ceiling` cannot be used here: it
  // reflects the stored switch.
  limits.input_ceiling = limits.optimize ? kOptimizedPasteCeiling : kPasteCeiling;
  limits.output_ceiling = kPasteCeiling;
  limits.target_pixels = 8'294'400;
  limits.max_pixels = 100'000'000;
  return limits;
}

}  // namespace tovel::paste
