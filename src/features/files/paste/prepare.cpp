/*
 * Takes an image through fixed stages and hands back the bytes with notices of what was changed,
 * or a size error. strip_image_metadata drives the run. It builds one PreparedImage, which
 * optimize and then strip_metadata edit in place. The order matters: optimize may turn a PNG into
 * a JPEG, and strip_metadata picks its parser by the ext it finds.
 */
#include "features/files/paste/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "components/images/codec.hpp"

namespace tovel::paste {

namespace {

std::optional<std::uint64_t> saved(std::size_t before, std::size_t after) {
  if (after < before) return std::uint64_t(before - after);
  return std::nullopt;
}

// Built in place: GCC 12 reports a variant temporary moved into the vector as maybe uninitialised.
template <class Notice>
void add_notice(std::vector<PasteNotice>& notices, Notice notice) {
  notices.emplace_back(std::in_place_type<Notice>, std::move(notice));
}

// The clamp comes before the conversion because turning a double outside the 32-bit range into an
// integer is undefined. A side that rounds down to 0 becomes 1.
std::uint32_t clamp_side(double value) {
  const double clamped = std::clamp(value, 0.0, 4294967295.0);
  return std::max<std::uint32_t>(1, std::uint32_t(clamped));
}

// Every failure in here is silent: the bytes reached so far go on to the metadata stage.
void optimize(PreparedImage& image, const ImageLimits& limits) {
  using images::ByteView;
  // The dimensions are read first so that an image above max_pixels is never decoded into memory.
  const auto size = images::read_image_size(ByteView(image.bytes));
  if (!size) return;
  if (std::uint64_t(size->width) * size->height > limits.max_pixels) return;
  auto decoded = images::decode_image(ByteView(image.bytes));
  if (!decoded) return;
  images::Bitmap bitmap = std::move(*decoded);
  // Turned before measuring, so w and h, the shrink and the notice all use the turned sides.
  if (const auto orientation = images::recorded_orientation(ByteView(image.bytes))) {
    bitmap = images::apply_orientation(bitmap, *orientation);
  }
  const std::uint64_t w = bitmap.width;
  const std::uint64_t h = bitmap.height;
  if (w * h > limits.target_pixels) {
    const ShrinkBox to = fit_inside(bitmap.width, bitmap.height, shrink_box(w, h, limits.target_pixels));
    images::Bitmap shrunk = images::box_shrink(bitmap, to.width, to.height);
    auto encoded = image.ext == "jpg" ? images::encode_jpeg(shrunk, 75) : images::encode_png(shrunk);
    if (encoded) {
      // The notice is added before the bytes are replaced, since it needs the old length. A shrunk
      // image that came out no smaller is still taken, with no saving reported.
      add_notice(image.notices, paste_notice::Resized{std::uint32_t(w), std::uint32_t(h), shrunk.width, shrunk.height,
                                                    saved(image.bytes.size(), encoded->size())});
      image.bytes = std::move(*encoded);
      bitmap = std::move(shrunk);
    }
  }
  if (image.ext != "png") return;
  if (!images::fully_opaque(bitmap)) return;
  auto jpeg = images::encode_jpeg(images::drop_alpha(bitmap), 85);
  if (!jpeg) return;
  const std::size_t old_len = image.bytes.size();
  const std::size_t new_len = jpeg->size();
  if (old_len < new_len) return;
  const std::uint64_t gain = old_len - new_len;
  // Both tests must pass: 100,000 bytes down to 20,000 gains 80,000 and converts, while 200,000
  // down to 100,000 gains less than the 140,000 needed and stays PNG.
  if (gain < 76'800 || double(gain) < 0.7 * double(old_len)) return;
  image.bytes = std::move(*jpeg);
  image.ext = "jpg";
  add_notice(image.notices, paste_notice::Converted{gain});
}

void strip_metadata(PreparedImage& image) {
  using images::StripOutcome;
  using Cause = paste_notice::MetadataKeptCause;
  images::StripResult result;
  Cause unreadable;
  if (image.ext == "png") {
    result = images::strip_png_metadata(image.bytes);
    unreadable = Cause::UnreadablePng;
  } else if (image.ext == "jpg") {
    result = images::strip_jpeg_metadata(image.bytes);
    unreadable = Cause::UnreadableJpeg;
  } else if (image.ext == "webp") {
    result = images::strip_webp_metadata(image.bytes);
    unreadable = Cause::UnreadableWebp;
  } else {
    add_notice(image.notices, paste_notice::MetadataKept{image.ext == "gif" ? Cause::Gif : Cause::UnsupportedType});
    return;
  }
  switch (result.outcome) {
    case StripOutcome::Unchanged: return;
    case StripOutcome::Unreadable: add_notice(image.notices, paste_notice::MetadataKept{unreadable}); return;
    case StripOutcome::Removed:
      image.bytes = std::move(result.bytes);
      add_notice(image.notices, paste_notice::MetadataRemoved{});
      return;
  }
}

}  // namespace

// For 4000 × 3000 and a target of 8,294,400, s is about 0.8314, which gives 3325 × 2494. Rounding
// down keeps the product within the target.
ShrinkBox shrink_box(std::uint64_t w, std::uint64_t h, std::uint64_t target) {
  const double s = std::sqrt(double(target) / (double(w) * double(h)));
  return {clamp_side(std::floor(double(w) * s)), clamp_side(std::floor(double(h) * s))};
}

// The tighter side sets the scale: 4000 × 3000 in 3325 × 2494 scales by 0.83125 and gives 3325 ×
// 2494.
ShrinkBox fit_inside(std::uint32_t w, std::uint32_t h, ShrinkBox box) {
  const double scale = std::min(double(box.width) / double(w), double(box.height) / double(h));
  return {clamp_side(std::round(double(w) * scale)), clamp_side(std::round(double(h) * scale))};
}

Result<PreparedImage> strip_image_metadata(std::vector<std::uint8_t> bytes, std::string_view ext,
                                           const ImageLimits& limits) {
  if (bytes.size() > limits.input_ceiling) {
    return std::unexpected(AppError::image_too_large(err::ImageTooLarge{std::size_t(limits.input_ceiling)}));
  }
  // The result keeps the ext view, so the caller's text must outlive it.
  PreparedImage image{std::move(bytes), {}, ext};
  if (limits.optimize && (ext == "png" || ext == "jpg")) optimize(image, limits);
  if (limits.strip) strip_metadata(image);
  if (image.bytes.size() > limits.output_ceiling) {
    return std::unexpected(AppError::image_too_large(err::ImageTooLarge{std::size_t(limits.output_ceiling)}));
  }
  return image;
}

}  // namespace tovel::paste
