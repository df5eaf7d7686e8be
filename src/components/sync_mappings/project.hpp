#pragma once
// Projecting a page: the engine state written back as Markdown. Blocks untouched since the
// page was seeded keep their exact bytes; created, moved and retyped blocks are written afresh
// in the page's own indentation style, and a repair loop adjusts indentation until the text
// parses back into the same tree.

#include <cstddef>
#include <string>
#include <vector>

#include "components/markdown/depths.hpp"
#include "components/sync_engine/engine.hpp"
#include "components/sync_mappings/mapping.hpp"

namespace tovel::sync_mappings {

struct Projection {
    std::string text;
    PageMapping mapping;
};

// The page's own layout, as the heritage text shows it.
struct PageStyle {
    markdown::IndentStyle indent;
    bool crlf = false;

    std::string_view newline() const { return crlf ? "\r\n" : "\n"; }
};

PageStyle heritage_style(const std::vector<MappedBlock>& heritage);

sync_engine::EngineResult<Projection> project_page(const sync_engine::Engine& engine,
                                                   const std::vector<MappedBlock>& heritage);

// A block written fresh from its label and text at `depth` in the page's style.
MappedBlock fresh_mapped_block(const std::string& label, const std::string& text, std::uint64_t depth,
                               const PageStyle& style);

// The record with its leading indentation replaced (and its closing lines moved along).
MappedBlock reindent_mapped_block(MappedBlock record, std::string_view indentation);

// The column where the block's content starts.
std::size_t content_column(const MappedBlock& block);

}  // namespace tovel::sync_mappings
