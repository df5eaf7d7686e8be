#pragma once
// The page mapping: the small record kept beside a page's replicated state that turns a
// Markdown note into engine blocks and back without losing the note's bytes. Also the type
// labels that carry a block's Markdown kind through the engine, and the conversions between
// parsed blocks and mapped blocks that seeding, ingesting and projecting share.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/model.hpp"
#include "components/sync_engine/ids.hpp"

namespace tovel::sync_mappings {

using sync_engine::ActorId;
using sync_engine::BlockId;
using sync_engine::Hlc;

// One block of a page as the mapping sees it.
struct MappedBlock {
    BlockId id;
    std::string label;
    std::string text;
    std::optional<BlockId> parent;  // none at the top of the page
    std::uint64_t depth = 0;
    std::string lead;   // written before the text: indentation, marker or opening fence
    std::string trail;  // written after the text: line ending, closing fence, blank lines

    friend bool operator==(const MappedBlock&, const MappedBlock&) = default;
};

// One block of the text the mapping last produced or accepted.
struct BaseBlock {
    BlockId id;
    std::string rendered;
    std::string text;
    std::string label;
    std::optional<BlockId> parent;

    friend bool operator==(const BaseBlock&, const BaseBlock&) = default;
};

// A freshly parsed block before it has an id.
struct BlockParts {
    std::string label;
    std::string text;
    std::string lead;
    std::string trail;

    friend bool operator==(const BlockParts&, const BlockParts&) = default;
};

struct PageMapping {
    std::vector<MappedBlock> heritage;  // the page as seeded; never changes afterwards
    std::vector<BaseBlock> base;        // the page as last ingested or projected
    std::map<ActorId, Hlc> floors;      // per remote actor, the clock used in delete frontiers

    friend bool operator==(const PageMapping&, const PageMapping&) = default;
};

// Longer code languages do not fit a label; such a block travels as raw text.
inline constexpr std::size_t kMaxLabelLanguage = 256;

// The type label of a parsed block ("bullet", "ordered:3", "task:done", "code:js", ...).
std::string block_label(const markdown::Block& block);

// A block's kind and attributes read back from its label; any label that does not read
// (unknown name, bad argument) gives a raw block. Text, depth and the rest stay empty.
markdown::Block block_from_label(std::string_view label);

// The part of a label before its first ':' (the whole label without one).
std::string_view label_kind_name(std::string_view label);

BlockParts block_parts(const markdown::ParsedBlock& block);

// A block to render: kind from the label, text, lead and trail copied, no remembered marker.
markdown::ParsedBlock block_from_mapped(const MappedBlock& block);
std::string render_mapped_block(const MappedBlock& block);
std::string render_projected_blocks(const std::vector<MappedBlock>& blocks);
std::string base_text(const std::vector<BaseBlock>& blocks);

// For each position, the nearest earlier position whose depth is smaller.
std::vector<std::optional<std::size_t>> parents_from_depths(const std::vector<std::uint64_t>& depths);

// Texts as Unicode scalar values. Ill-formed UTF-8 reads as U+FFFD, one per bad byte, so
// every device splits the same bytes the same way.
std::u32string to_chars(std::string_view text);
std::string from_chars(std::u32string_view chars);

// The text itself when it is well-formed UTF-8, else with every ill-formed byte replaced by
// U+FFFD; mappings and engine texts hold only well-formed text.
std::string well_formed_text(std::string_view text);

// Blank: nothing left after trimming Unicode white space at both ends.
bool is_blank_text(std::string_view text);

}  // namespace tovel::sync_mappings
