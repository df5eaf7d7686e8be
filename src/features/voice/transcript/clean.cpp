#include "features/voice/transcript/clean.hpp"

#include "components/markdown/embed.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "features/capture/sanitize.hpp"

namespace tovel::voice {

namespace {

namespace md = tovel::markdown;

// `line` parses to exactly one block of `kind` whose text is `text` and which carries nothing else.
bool parses_as_plain(std::string_view line, md::BlockKind kind, std::string_view text) {
  const md::Document doc = md::parse_document(line);
  if (doc.blocks.size() != 1) return false;
  const md::Block& b = doc.blocks[0].block;
  return b.kind == kind && b.text == text && b.depth == 0 && !b.heading_level && !b.quote_depth && !b.ordinal &&
         !b.task_state && !md::find_block_anchor(b.text) && !md::parse_embed_line(b.text);
}

}  // namespace

bool reads_back_as_plain_text(std::string_view text) {
  std::string bullet = "- ";
  bullet += text;
  bullet += '\n';
  if (!parses_as_plain(bullet, md::BlockKind::Bullet, text)) return false;
  std::string paragraph(text);
  paragraph += '\n';
  return parses_as_plain(paragraph, md::BlockKind::Paragraph, text);
}

std::optional<std::string> clean_transcript_text(std::string_view raw) {
  std::string text = capture::blank_control_characters(raw);
  if (text.empty()) return std::nullopt;
  // Any double bracket could open or close a link once the text sits in a note; single brackets are
  // ordinary punctuation and stay.
  if (text.find("[[") != std::string::npos || text.find("]]") != std::string::npos) {
    text = capture::neutralize_link_brackets(text);
  }
  // A trailing " ^id" would give the block an anchor; the backslash keeps it as words.
  if (const auto anchor = md::find_block_anchor(text)) {
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(anchor->position + 1), '\\');
  }
  if (reads_back_as_plain_text(text)) return text;
  text.insert(text.begin(), '\\');
  if (reads_back_as_plain_text(text)) return text;
  return std::nullopt;
}

std::optional<TranscriptSegment> clean_segment(const TranscriptSegment& segment) {
  auto text = clean_transcript_text(segment.text);
  if (!text) return std::nullopt;
  TranscriptSegment out = segment;
  out.text = std::move(*text);
  return out;
}

}  // namespace tovel::voice
