#pragma once
// Projecting a page: the engine state written back as Markdown. Blocks untouched since the
// page was seeded keep their exact bytes; created, moved and retyped blocks are written afresh
// in the page's own indentation style, and a repair loop adjusts indentation until the text
// parses back into the same tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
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

// A projection with the engine revision it was made at (its mapping keeps the heritage it read).
struct ProjectionMemo {
    std::uint64_t revision = 0;
    Projection projection;
    std::size_t buffered = 0;  // the engine's waiting ops then
    // Set when only own ops moved the engine on from `revision`: the revision they left it at and
    // the blocks whose texts they changed. Every other block's text is still the one the
    // projection holds.
    std::optional<std::uint64_t> edited_revision;
    std::set<BlockId> edited_blocks;
    // The heritage's style, which depends on the heritage alone: read once, not at every projection.
    PageStyle style;
};

// `project_page`, answered from `memo` while the engine is at the revision the memo was made at and
// the heritage is the same; otherwise projected afresh and remembered. A page's projection walks
// every block's text, and the round projects a page both when it takes in an edit and when it
// writes the file: in between an untouched engine needs no second walk, and one moved on only by
// the edit's own ops has only the texts of the blocks they edited read again.
sync_engine::EngineResult<Projection> project_page_remembered(const sync_engine::Engine& engine,
                                                              const std::vector<MappedBlock>& heritage,
                                                              std::optional<ProjectionMemo>& memo);

// `project_page_remembered` without the copy: the projection the memo now holds, valid until the
// memo next changes (a caller that only reads it, and changes the engine or the memo only after,
// spares copying every block of the page).
sync_engine::EngineResult<const Projection*> project_page_in_memo(const sync_engine::Engine& engine,
                                                                  const std::vector<MappedBlock>& heritage,
                                                                  std::optional<ProjectionMemo>& memo);

// Records that `ops`, minted on the engine when it stood at `revision_before`, moved it to its
// current revision: a memo the engine stood at then stays usable as above; any other is dropped.
void note_local_ops(std::optional<ProjectionMemo>& memo, std::uint64_t revision_before,
                    const sync_engine::Engine& engine, const std::vector<sync_engine::Op>& ops);

// A block written fresh from its label and text at `depth` in the page's style.
MappedBlock fresh_mapped_block(const std::string& label, const std::string& text, std::uint64_t depth,
                               const PageStyle& style);

// The record with its leading indentation replaced (and its closing lines moved along).
MappedBlock reindent_mapped_block(MappedBlock record, std::string_view indentation);

// The column where the block's content starts.
std::size_t content_column(const MappedBlock& block);

}  // namespace tovel::sync_mappings
