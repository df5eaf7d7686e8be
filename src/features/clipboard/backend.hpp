// The system clipboard as the core reaches it. The application's backend is GTK's clipboard (the
// shell's clipboard plug-in); tests use the in-memory one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::clipboard {

enum class Selection : std::uint8_t { Clipboard, Primary };

struct WriteOptions {
  Selection selection = Selection::Clipboard;
  // Marks the text for clipboard managers to leave out of their history (a copied secret).
  bool exclude_from_history = false;
};

// An image as width, height and 8-bit RGBA pixels, rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// One connection to the system clipboard. Failures are `Clipboard` errors with the facility's text.
// Writes return at once; the owner serves other programs' requests afterwards.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual Result<void> write_text(std::string_view text, WriteOptions options) = 0;
  // Nothing when the selection holds no text (empty, or other formats only).
  virtual Result<std::optional<std::string>> read_text(Selection selection) = 0;
  // Fails with a `Clipboard` error when the pixels do not match the size.
  virtual Result<void> write_image(const RgbaImage& image) = 0;
  // Nothing when the clipboard holds no image.
  virtual Result<std::optional<RgbaImage>> read_image() = 0;
  // Empties CLIPBOARD, whoever holds it.
  virtual Result<void> clear() = 0;
};

using ClipboardOpener = std::function<Result<std::shared_ptr<ClipboardBackend>>()>;

// Whether `image` holds exactly width × height × 4 bytes (and is not empty).
bool rgba_image_is_whole(const RgbaImage& image);

}  // namespace tovel::clipboard
