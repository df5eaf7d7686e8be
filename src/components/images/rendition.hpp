// A smaller copy of a wide picture for the editor: the ceiling's clamp, the upright size from the
// header and the recorded orientation, and the decode, turn, shrink and encode of the copy itself.
#pragma once

#include <cstdint>
#include <optional>

#include "components/images/bitmap.hpp"
#include "components/images/containers.hpp"

namespace tovel::images {

enum class RenditionFormat : std::uint8_t { Png, Jpeg };

inline constexpr std::uint32_t kRenditionCeilingMin = 64;
inline constexpr std::uint32_t kRenditionCeilingMax = 4096;
inline constexpr std::uint64_t kRenditionPixelCap = 100'000'000;

// The ceiling clamped to 64..4096.
std::uint32_t clamp_rendition_ceiling(std::uint32_t ceiling);

// PNG or JPEG by signature; nothing for any other bytes.
std::optional<RenditionFormat> rendition_format(ByteView bytes);

// What the header says about the picture as it is meant to be seen.
struct RenditionSource {
  RenditionFormat format = RenditionFormat::Png;
  ImageSize stored;             // as the pixels are stored
  ImageSize upright;            // turned by the recorded orientation
  std::uint16_t orientation = 1;
};

// From the header alone (no pixel decoded): nothing when the bytes are not a PNG or JPEG, the header
// cannot be read, or the picture has more than 100,000,000 pixels.
std::optional<RenditionSource> read_rendition_source(ByteView bytes);

// The height of a picture `width` × `height` scaled to `ceiling` wide: rounded to the nearest pixel,
// at least 1.
std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height, std::uint32_t ceiling);

// Decodes, turns upright, shrinks to `ceiling` wide (keeping the aspect ratio) and encodes in the
// source's own format; nothing when decoding or encoding fails. The copy carries no metadata.
std::optional<Bytes> render_rendition(ByteView bytes, const RenditionSource& source, std::uint32_t ceiling);

}  // namespace tovel::images
