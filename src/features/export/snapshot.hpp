#pragma once
// What the preflight read of a note for its export: the note, the files it
// embeds (read under a ceiling) and the embedded notes, resolved into rows.
// The export builds its document from this alone, so the file written is the
// one that was measured. Plain values: no lock, no I/O.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::exports {

inline constexpr std::string_view kExportGenerator = "Tovel (beta)";

// One file read for embedding.
struct ExportAsset {
  enum class Kind : std::uint8_t { Loaded, TooLarge, Missing };
  Kind kind = Kind::Missing;
  std::string mime;          // Loaded
  std::string bytes;         // Loaded
  std::uint64_t size = 0;    // TooLarge: the length on disk, or the length read past the ceiling

  static ExportAsset loaded(std::string mime, std::string bytes);
  static ExportAsset too_large(std::uint64_t size);
  static ExportAsset missing() { return {}; }

  // The length of its base64 text: 4 × ceil(n / 3); 0 when missing.
  std::uint64_t encoded_size() const;
  friend bool operator==(const ExportAsset&, const ExportAsset&) = default;
};

// The length of the base64 text of n bytes.
std::uint64_t base64_length(std::uint64_t n);

struct EmbedRow;

// The outcome of resolving one note embed: its rows, or why it has none.
struct TransclusionResolution {
  enum class Outcome : std::uint8_t { Rows, UnresolvedPage, UnresolvedAnchor, Cycle, Depth, Budget };
  Outcome outcome = Outcome::Rows;
  std::vector<EmbedRow> rows;  // Rows

  static TransclusionResolution of(Outcome outcome);
  static TransclusionResolution of_rows(std::vector<EmbedRow> rows);
  bool has_rows() const { return outcome == Outcome::Rows; }
  friend bool operator==(const TransclusionResolution&, const TransclusionResolution&) = default;
};

// "rows", "unresolved_page", "unresolved_anchor", "cycle", "depth", "budget".
std::string_view resolution_name(TransclusionResolution::Outcome outcome);

// One row of a resolution, in the note's block order.
struct EmbedRow {
  enum class Kind : std::uint8_t { Block, Embed };
  Kind kind = Kind::Block;
  std::uint64_t depth = 0;  // as in the note, not rebased
  // Block
  std::string tag;  // the layout name: "bullet" … "raw-verbatim"
  std::optional<std::uint8_t> heading_level;
  std::optional<std::uint8_t> quote_depth;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> state;  // "todo", "now", "done", "cancelled"
  std::optional<std::string> lang;
  std::string content;
  // Bullet, ordered, task, quote, heading and paragraph rows only; without task metadata marks.
  std::optional<std::vector<markdown::InlineRun>> runs;
  // Embed
  std::string target;
  std::optional<std::string> anchor;
  TransclusionResolution embed;

  friend bool operator==(const EmbedRow&, const EmbedRow&) = default;
};

// A note embed as written: its target and optional anchor.
using EmbedKey = std::pair<std::string, std::optional<std::string>>;

struct ExportSnapshot {
  std::string rel_path;
  std::string title;
  std::string content_sha256;  // 64 lowercase hex digits
  std::string exported_at;     // 2025-03-14T09:26:53+00:00
  std::string generator{kExportGenerator};
  std::string text;                          // the note's bytes; empty when the file does not exist
  std::vector<markdown::Block> blocks;       // parsed from the text read as UTF-8 (lossy)
  std::vector<std::string> collapsed_keys;   // of rel_path, from the view state
  std::vector<PageRow> pages;
  std::map<std::string, ExportAsset> images;  // by target as written, in byte order
  std::map<std::string, ExportAsset> audio;   // recordings and their transcript files
  std::map<EmbedKey, TransclusionResolution> transclusions;
};

// The note's title: the last path component (after "/" or "\"), without a final ".md"
// (case-sensitive).
std::string export_title_of(std::string_view rel_path);
// Year-month-day "T" hour:minute:second "+00:00", in UTC, zero-padded.
std::string format_exported_at(std::chrono::system_clock::time_point when);

}  // namespace tovel::exports
