#pragma once
// The block text diff: the splices that turn a block's old text into its new text, small and
// local so that characters which did not change keep their element identity. A character
// table where it fits; otherwise lines, then words, then one trimmed stretch as a last resort.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_mappings/lcs.hpp"

namespace tovel::sync_mappings {

// All positions and counts are in characters of the old text.
struct TextSplice {
    std::uint64_t position = 0;
    std::uint64_t remove = 0;  // old characters deleted at `position`
    std::string insert;        // UTF-8 put there

    friend bool operator==(const TextSplice&, const TextSplice&) = default;
};

enum class TokenMode : std::uint8_t { Line, Word };

// Splices with strictly increasing, non-overlapping old positions; empty for equal texts.
std::vector<TextSplice> block_text_splices(std::string_view old_text, std::string_view new_text);

void diff_by_tokens(std::u32string_view a, std::u32string_view b, std::uint64_t offset, TokenMode mode,
                    std::vector<TextSplice>& out);

void splices_from_table(std::u32string_view a, std::u32string_view b, const LcsTable& table,
                        std::uint64_t offset, std::vector<TextSplice>& out);

}  // namespace tovel::sync_mappings
