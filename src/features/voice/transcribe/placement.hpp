// Where a transcript goes in its note and whether the note already holds it: the kept cues and their
// paragraphs, the end of an embed's subtree, the placement test, the embed search, and the start time
// a recording's file name carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/recorder/inbox.hpp"
#include "components/markdown/model.hpp"
#include "features/voice/transcript/segment.hpp"

namespace tovel::voice {

// One step over cues: the next cue whose text cleans to something, carrying the paragraph starts of
// the cues dropped before it. `carry` starts false and lives across calls; `next` advances.
std::optional<TranscriptSegment> next_kept_cue(std::span<const TranscriptSegment> cues, std::size_t& next,
                                               bool& carry);
std::vector<TranscriptSegment> collect_kept_cues(std::span<const TranscriptSegment> cues);

// Each cue's paragraph number: 0 for the first, one more at every later paragraph start.
std::vector<std::uint32_t> number_paragraphs(std::span<const TranscriptSegment> cues);

// The paragraphs' texts: the cues of each joined with one space, then cleaned (kept as joined when
// cleaning leaves nothing).
std::vector<std::string> build_transcript_paragraphs(std::span<const TranscriptSegment> kept);

// The first block after `index` whose depth is not greater than its depth; the block count when none.
// Blank lines (kept by the parser as raw blocks) neither end nor extend a subtree.
std::size_t end_of_embed_subtree(std::span<const markdown::Block> blocks, std::size_t index);

// The last block of the embed's subtree that is not a blank line (the block itself when it has none).
std::size_t last_block_of_embed_subtree(std::span<const markdown::Block> blocks, std::size_t index);

// Whether the note already holds the transcript next to the embed block.
bool transcript_already_placed(std::span<const markdown::Block> blocks, std::size_t embed,
                               std::span<const TranscriptSegment> kept);

// The first list item, quote, rule, heading or paragraph whose embed target is `recording_path`.
std::optional<std::size_t> find_recording_embed(std::span<const markdown::Block> blocks,
                                                std::string_view recording_path);

// The new blocks of a committed transcript for the embed block of layout kind `kind`: child bullets
// under a list item, quotes of the embed's quote depth after a quote, paragraphs at its depth otherwise.
std::vector<markdown::Block> transcript_blocks_for_embed(const markdown::Block& embed, markdown::LayoutKind kind,
                                                         const std::vector<std::string>& paragraphs);

// The blocks of a parsed note, in order.
std::vector<markdown::Block> note_blocks(std::string_view text);

// The recording's start from its name: `recording_time_from_name` of the recorder's inbox names.

}  // namespace tovel::voice
