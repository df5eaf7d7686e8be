/*
 * Turns raw cues into the paragraphs a note would show, and searches a note's blocks for a
 * recording's embed and for text already placed beside it. Cues pass first through next_kept_cue,
 * which cleans the text and moves paragraph starts onto the cues that survive; the joining and the
 * placement test expect this kept list. The placement test leaves out blank blocks, then compares
 * the blocks next to the embed with whole paragraphs and with single cues. Nothing outlives a call
 * except the position and carry flag that the caller of next_kept_cue holds.
 */
#include "features/voice/transcribe/placement.hpp"

#include <charconv>
#include <limits>

#include "components/dates/civil_date.hpp"
#include "components/markdown/embed.hpp"
#include "components/markdown/parse.hpp"
#include "features/voice/transcript/clean.hpp"

namespace tovel::voice {

namespace {

using markdown::Block;
using markdown::LayoutKind;

bool is_list_kind(LayoutKind kind) {
  return kind == LayoutKind::Bullet || kind == LayoutKind::Ordered || kind == LayoutKind::Task;
}

// layout_kind is told whether the block is the first of the span, so the index must belong to the
// very list passed in.
LayoutKind kind_of(std::span<const Block> blocks, std::size_t i) { return blocks[i].layout_kind(i == 0); }

// The parser keeps blank lines as raw blocks; they separate blocks and are not part of any outline.
bool is_blank_line(const Block& b) {
  return b.kind == markdown::BlockKind::Raw && b.text.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool placed_in(std::span<const Block> blocks, std::size_t embed, std::span<const TranscriptSegment> kept);

// Unicode scalar values in UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Continuation bytes have the top bits 10. For the bytes C3 A9 (one character), C3 & C0 is C0
    // and counts, while A9 & C0 is 80 and does not.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}



}  // namespace

std::optional<TranscriptSegment> next_kept_cue(std::span<const TranscriptSegment> cues, std::size_t& next,
                                               bool& carry) {
  while (next < cues.size()) {
    const TranscriptSegment& cue = cues[next++];
    // The flag is taken before the text is judged, so a dropped cue that opened a paragraph hands
    // its start to the next kept one. Otherwise two paragraphs would run together.
    carry = carry || cue.paragraph_start;
    auto cleaned = clean_transcript_text(cue.text);
    if (!cleaned) continue;
    TranscriptSegment kept = cue;
    kept.text = std::move(*cleaned);
    kept.paragraph_start = carry;
    carry = false;
    return kept;
  }
  return std::nullopt;
}

std::vector<TranscriptSegment> collect_kept_cues(std::span<const TranscriptSegment> cues) {
  std::vector<TranscriptSegment> out;
  std::size_t next = 0;
  bool carry = false;
  while (auto cue = next_kept_cue(cues, next, carry)) out.push_back(std::move(*cue));
  return out;
}

std::vector<std::uint32_t> number_paragraphs(std::span<const TranscriptSegment> cues) {
  std::vector<std::uint32_t> out;
  out.reserve(cues.size());
  std::uint32_t current = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // A start flag on the first cue opens no extra paragraph: flags true, false, true give 0, 0,
    // 1.
    if (i > 0 && cues[i].paragraph_start) ++current;
    out.push_back(current);
  }
  return out;
}

std::vector<std::string> build_transcript_paragraphs(std::span<const TranscriptSegment> kept) {
  const auto numbers = number_paragraphs(kept);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Numbers start at 0 and rise by at most one, so a number below out.size() means the cue
    // belongs to the last paragraph in the list.
    if (numbers[i] < out.size()) {
      out.back() += ' ';
      out.back() += kept[i].text;
    } else {
      out.push_back(kept[i].text);
    }
  }
  for (auto& paragraph : out) {
    if (auto cleaned = clean_transcript_text(paragraph)) paragraph = std::move(*cleaned);
  }
  return out;
}

std::size_t end_of_embed_subtree(std::span<const Block> blocks, std::size_t index) {
  for (std::size_t i = index + 1; i < blocks.size(); ++i) {
    if (!is_blank_line(blocks[i]) && blocks[i].depth <= blocks[index].depth) return i;
  }
  return blocks.size();
}

bool transcript_already_placed(std::span<const Block> blocks, std::size_t embed,
                               std::span<const TranscriptSegment> kept) {
  // Read without the blank lines, so that "embed, blank line, paragraph" counts as adjacent.
  std::vector<Block> solid;
  std::size_t solid_embed = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The embed's index shifts as blank blocks before it are left out: with a blank at 1 and the
    // embed at 3, it becomes 2.
    if (i == embed) solid_embed = solid.size();
    if (i == embed || !is_blank_line(blocks[i])) solid.push_back(blocks[i]);
  }
  return placed_in(solid, solid_embed, kept);
}

namespace {

bool placed_in(std::span<const Block> blocks, std::size_t embed, std::span<const TranscriptSegment> kept) {
  if (kept.empty()) return false;
  const Block& e = blocks[embed];
  const LayoutKind kind = kind_of(blocks, embed);
  const bool list = is_list_kind(kind);
  const auto numbers = number_paragraphs(kept);
  const std::size_t paragraph_count = numbers.back() + 1;

  // A list item's children follow it directly; for other kinds the search begins after the whole
  // subtree.
  const std::size_t start = list ? embed + 1 : end_of_embed_subtree(blocks, embed);
  std::size_t fitting = 0;
  // Counts the blocks in a row that have the shape of a placed paragraph. The first misfit ends
  // the run, so text beyond it is not compared here.
  while (fitting < paragraph_count && start + fitting < blocks.size()) {
    const std::size_t i = start + fitting;
    const Block& b = blocks[i];
    bool fits = false;
    if (list) {
      fits = b.depth == e.depth + 1;
    } else if (b.depth == e.depth) {
      const LayoutKind bk = kind_of(blocks, i);
      fits = kind == LayoutKind::Quote ? bk == LayoutKind::Quote && b.quote_depth == e.quote_depth
                                       : bk == LayoutKind::Paragraph;
    }
    if (!fits) break;
    ++fitting;
  }

  const auto paragraphs = build_transcript_paragraphs(kept);
  for (std::size_t j = 0; j < fitting && j < paragraphs.size(); ++j) {
    if (blocks[start + j].text == paragraphs[j]) return true;
  }
  // A paragraph that was edited can still hold one cue unchanged. Each cue is looked for only in
  // the block its paragraph number maps to, and a cue under 12 characters must equal the whole
  // block, since a short word could occur in unrelated text.
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::uint32_t p = numbers[k];
    if (p >= fitting) continue;
    const std::string_view block_text = blocks[start + p].text;
    const std::string& cue_text = kept[k].text;
    if (block_text == cue_text) return true;
    if (scalar_count(cue_text) >= 12 && block_text.find(cue_text) != std::string::npos) return true;
  }
  // A list item also matches when the blocks after its subtree, no shallower than the embed, hold
  // one cue each: the k-th block is held against the k-th cue.
  if (list) {
    const std::size_t tail = end_of_embed_subtree(blocks, embed);
    std::size_t run = 0;
    while (tail + run < blocks.size() && blocks[tail + run].depth >= e.depth) ++run;
    for (std::size_t k = 0; k < run && k < kept.size(); ++k) {
      if (blocks[tail + k].text == kept[k].text) return true;
    }
  }
  return false;
}

}  // namespace

std::size_t last_block_of_embed_subtree(std::span<const Block> blocks, std::size_t index) {
  // The end found is above index, so subtracting one cannot go below the embed itself.
  std::size_t last = end_of_embed_subtree(blocks, index) - 1;
  while (last > index && is_blank_line(blocks[last])) --last;
  return last;
}

std::optional<std::size_t> find_recording_embed(std::span<const Block> blocks, std::string_view recording_path) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const LayoutKind kind = kind_of(blocks, i);
    // Relies on the declaration order of LayoutKind: whatever comes after Paragraph is skipped.
    if (static_cast<std::uint8_t>(kind) > static_cast<std::uint8_t>(LayoutKind::Paragraph)) continue;
    const auto target = markdown::read_embed_target(blocks[i].text);
    if (target && target->first == recording_path) return i;
  }
  return std::nullopt;
}

std::vector<Block> note_blocks(std::string_view text) {
  markdown::Document doc = markdown::parse_document(text);
  std::vector<Block> out;
  out.reserve(doc.blocks.size());
  for (auto& parsed : doc.blocks) out.push_back(std::move(parsed.block));
  return out;
}

}  // namespace tovel::voice
