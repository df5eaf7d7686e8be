#pragma once
// Block alignment: which blocks of an edited page keep the identity of a block of the
// mapping's base (same block, maybe edited, retyped, re-indented or moved), which are new,
// and which base blocks disappeared. Seven steps, from exact and local to approximate and
// global, so that a block keeps its identity (and its text elements) whenever it plausibly can.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_mappings/mapping.hpp"

namespace tovel::sync_mappings {

// One block of the new text as alignment sees it.
struct NewBlock {
    std::string rendered;
    BlockParts parts;
};

struct Alignment {
    std::vector<std::optional<std::size_t>> old_index;  // per new block: the base block it took
    std::vector<bool> kept;                              // per base block
    // The new text gained front matter at the top: its first block is created fresh.
    bool front_matter_fresh = false;

    std::optional<BlockId> assigned(const std::vector<BaseBlock>& base, std::size_t new_index) const {
        const auto& o = old_index[new_index];
        return o ? std::optional(base[*o].id) : std::nullopt;
    }
};

bool is_front_matter_block(const std::string& label, const std::string& text);

Alignment align_blocks(const std::vector<BaseBlock>& base, const std::vector<NewBlock>& blocks);

}  // namespace tovel::sync_mappings
