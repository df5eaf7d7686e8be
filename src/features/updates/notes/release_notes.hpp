// The release notes each build carries: a short document in a strict Markdown subset (front matter
// with a summary, then "##"/"###" headings, one-line paragraphs and bullets two levels deep), turned
// into blocks of inline runs for the front end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/updates/core/build_identity.hpp"
#include "features/updates/core/release_version.hpp"
#include "kernel/command/command.hpp"

namespace tovel::updates {

struct NoteRun {
  std::string text;
  std::optional<std::string> href;  // only links into the product website keep their target
  bool strong = false;
  bool em = false;
  bool code = false;
  friend bool operator==(const NoteRun&, const NoteRun&) = default;
};

using NoteRuns = std::vector<NoteRun>;

struct NoteItem {
  NoteRuns runs;
  std::vector<NoteRuns> children;  // one run list per nested bullet
};

struct NoteBlock {
  enum class Kind : std::uint8_t { Heading, Paragraph, List };
  Kind kind = Kind::Paragraph;
  int level = 0;               // Heading: 2 or 3
  NoteRuns runs;               // Heading, Paragraph
  std::vector<NoteItem> items; // List
};

struct ReleaseNotes {
  std::string summary;
  std::vector<NoteBlock> blocks;
};

struct WhatsNew {
  bool version_ok = false;
  ReleaseVersion version;
  std::optional<ReleaseNotes> notes;  // only when the version parsed and the document is valid
};

// Parses a notes document; the error names the first rule it breaks. Links keep their target only
// when it is longer than 25 bytes and starts with `website_origin` followed by "/".
std::expected<ReleaseNotes, std::string> parse_release_notes(std::string_view text, std::string_view website_origin);

// The notes of a build with the given identity and notes document.
WhatsNew load_whats_new(const UpdateBuild& build, std::string_view notes_text);
// The notes of this build.
WhatsNew load_whats_new();

// The document this build carries.
std::string_view shipped_release_notes();

// {"text","strong","em","code","href"} per run; blocks as {"kind":"paragraph","runs"},
// {"kind":"heading","level","runs"} or {"kind":"list","items":[{"runs","children"}]}.
Json note_runs_json(const NoteRuns& runs);
Json note_blocks_json(const std::vector<NoteBlock>& blocks);

}  // namespace tovel::updates
