// The image codecs behind one header: the four formats recognised by signature, header-only sizes,
// decoding to 8-bit pixels under an allocation limit, and PNG and JPEG encoding. A broken file is a
// refusal value; the libraries' error exits never leave this layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/images/bitmap.hpp"
#include "components/images/containers.hpp"

namespace tovel::images {

// Whether `bytes` begins with the signature of `mime` ("image/png", "image/jpeg", "image/gif",
// "image/webp"); any other type gives false.
bool image_matches_mime(std::string_view mime, ByteView bytes);
// The first of the four types whose signature matches; the first 12 bytes suffice.
std::optional<std::string_view> sniff_image_mime(ByteView bytes);
// "png", "jpg", "gif", "webp" for the four types, compared exactly.
std::optional<std::string_view> image_extension_for(std::string_view mime);

// The size from the header alone, the format guessed from the content.
std::optional<ImageSize> read_image_size(ByteView bytes);

inline constexpr std::uint64_t kDefaultDecodeLimit = 512ull * 1024 * 1024;

// The whole image (the first frame of a GIF), the format guessed from the content: RGB for an opaque
// PNG or a JPEG, RGBA otherwise. Refused with a short reason when the file is broken or its pixels
// would take more than `limit` bytes.
std::optional<Bitmap> decode_image(ByteView bytes, std::string* reason = nullptr,
                                   std::uint64_t limit = kDefaultDecodeLimit);

// The EXIF orientation the file records for itself (JPEG APP1, PNG eXIf, WebP EXIF), or nothing.
std::optional<std::uint16_t> recorded_orientation(ByteView bytes);

// PNG with the fastest compression level and adaptive row filtering; nothing when encoding fails.
std::optional<Bytes> encode_png(const Bitmap& bitmap);
// Baseline JPEG at `quality` (1 to 100) of the RGB(A) pixels, alpha dropped.
std::optional<Bytes> encode_jpeg(const Bitmap& bitmap, int quality);

}  // namespace tovel::images
