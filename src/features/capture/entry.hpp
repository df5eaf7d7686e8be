#pragma once
// Turning a capture into the Markdown it is filed as: one lead line that will
// carry the capture id as its block anchor, and the child blocks nested under
// it (the remaining note lines, the images, the link, the body). A Markdown
// body keeps its structure where a verifying parse proves it survives, and is
// flattened into plain lines where it does not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/model.hpp"
#include "features/capture/record.hpp"

namespace tovel::capture {

// How the target note indents and ends its lines.
struct NoteStyle {
  bool use_spaces = true;
  std::uint8_t indent_width = 2;
  bool crlf = false;
  friend bool operator==(const NoteStyle&, const NoteStyle&) = default;
};

// The style of a parsed note.
NoteStyle note_style_of(const markdown::Document& document);

// At most this many blocks are filed from one Markdown body.
inline constexpr std::size_t kMaxCaptureBodyBlocks = 400;

struct RenderedEntry {
  std::string lead;                          // without the anchor suffix
  std::vector<markdown::Block> children;     // in order; depth 1 under the lead, or the body's own depth
};

// The entry, or nothing when nothing can lead (or the id is no block anchor). `placed_assets` are the
// vault-relative paths ("assets/<name>") of the capture's placed images, in attachment order.
std::optional<RenderedEntry> render_capture_entry(const CaptureRecord& record, const NoteStyle& style,
                                                  const std::vector<std::string>& placed_assets);

// The lead the record would be filed with (spaces of width 2, LF, no images), or nothing when it would
// file nothing. The web clipper's host refuses such a clip; the drain uses it on captures without images.
std::optional<std::string> render_capture_preview(const CaptureRecord& record);

}  // namespace tovel::capture
