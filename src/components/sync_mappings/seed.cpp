/*
 * Parses a page's text and puts its blocks into an engine as baseline state, returning the mapping
 * that ties the two together. walk_seed_blocks derives ids, parents and positions from the order
 * of the blocks and hands each to a callback, which collects them in the form the chosen route
 * needs. An engine that holds nothing takes the blocks directly; any other is rebuilt from its
 * snapshot with the seed merged in. On both routes the heritage is recorded during the walk and
 * the base is filled from it at the end.
 */
#include "components/sync_mappings/seed.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "components/markdown/parse.hpp"

namespace tovel::sync_mappings {

namespace se = sync_engine;
namespace md = tovel::markdown;

namespace {

// Needs the finished heritage. Right after seeding the base is the heritage rendered block by
// block, with no repair in between.
void fill_base(PageMapping& mapping) {
    mapping.base.reserve(mapping.heritage.size());
    for (const MappedBlock& m : mapping.heritage) {
        mapping.base.push_back(BaseBlock{m.id, render_mapped_block(m), m.text, m.label, m.parent});
    }
}

// Walks the page's blocks in order, each placed after its last sibling so far, hands each to
// `take` (which may refuse it) and records the block's heritage entry.
template <class Take>
se::EngineResult<void> walk_seed_blocks(const md::Document& doc,
                                        const std::vector<std::optional<std::size_t>>& parents,
                                        PageMapping& mapping, Take&& take) {
    mapping.heritage.reserve(doc.blocks.size());
    // The last position given out under each parent; the empty key stands for the root.
    std::map<std::optional<std::size_t>, se::Pos> last_pos;
    for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
        // The block's index doubles as its id, so a parent's index can be turned into its id
        // without a lookup.
        const se::BlockId id{i};
        const std::optional<std::size_t> parent_index = parents[i];
        const se::Parent parent = parent_index ? se::Parent::Block(se::BlockId{*parent_index}) : se::Parent::Root;
        auto prev = last_pos.find(parent_index);
        // With no upper bound the new position falls behind the last sibling. For depths 0, 1, 0
        // the third block is placed after the first, while the second begins a sequence of its own
        // under the first.
        auto pos = se::Pos::between(prev == last_pos.end() ? std::nullopt : std::optional(prev->second), std::nullopt,
                                    se::ActorId::BASELINE);
        if (!pos) return std::unexpected(pos.error());
        last_pos.insert_or_assign(parent_index, *pos);

        BlockParts parts = block_parts(doc.blocks[i]);
        // Clock 0 with the index as counter gives each block its own op id, and seeding again
        // produces the same ids. The merge below relies on that to notice a repeated seed.
        const se::OpId op{se::Hlc{0, i}, se::ActorId::BASELINE};
        // take has to run before the heritage entry is made, since that moves label, text, lead
        // and trail out of parts.
        if (auto taken = take(op, id, parent, *pos, parts); !taken) return taken;
        const std::optional<se::BlockId> parent_id =
            parent_index ? std::optional(se::BlockId{*parent_index}) : std::nullopt;
        mapping.heritage.push_back(MappedBlock{id, std::move(parts.label), std::move(parts.text), parent_id,
                                               doc.blocks[i].block.depth, std::move(parts.lead),
                                               std::move(parts.trail)});
    }
    return {};
}

// The seed of a page whose engine holds nothing: nothing to check against, so the blocks go
// into the engine directly instead of through a snapshot with a record per character.
se::EngineResult<PageMapping> seed_fresh_page(se::Engine& engine, const md::Document& doc,
                                              const std::vector<std::optional<std::size_t>>& parents) {
    PageMapping mapping;
    std::vector<se::SeedBlock> blocks;
    blocks.reserve(doc.blocks.size());
    auto walked = walk_seed_blocks(doc, parents, mapping,
                                   [&](const se::OpId& op, se::BlockId id, const se::Parent& parent,
                                       const se::Pos& pos, const BlockParts& parts) -> se::EngineResult<void> {
                                       blocks.push_back(se::SeedBlock{op, id, parent, pos, parts.label,
                                                                      to_chars(parts.text)});
                                       return {};
                                   });
    if (!walked) return std::unexpected(walked.error());
    // The engine is first touched here, after the walk has succeeded for every block.
    if (auto seeded = engine.seed_fresh(blocks); !seeded) return std::unexpected(seeded.error());
    fill_base(mapping);
    return mapping;
}

}  // namespace

se::EngineResult<PageMapping> seed_page(se::Engine& engine, std::string_view text) {
    // Everything that follows, the mapping included, is built from the cleaned text, so its bytes
    // can differ from the input's.
    const md::Document doc = md::parse_document(well_formed_text(text));
    std::vector<std::uint64_t> depths;
    depths.reserve(doc.blocks.size());
    for (const md::ParsedBlock& b : doc.blocks) depths.push_back(b.block.depth);
    const auto parents = parents_from_depths(depths);

    if (engine.holds_nothing()) return seed_fresh_page(engine, doc, parents);

    // An engine that holds state already takes the seed merged into its snapshot and is rebuilt
    // from that, which runs the checks against what it holds and leaves it untouched when one fails.
    se::EngineSnapshot snap = engine.snapshot();
    // Serves as the check for repeated op ids and, being ordered, as the sorted list written back
    // into the snapshot.
    std::set<se::OpId> applied(snap.applied.begin(), snap.applied.end());
    std::map<se::BlockId, std::size_t> text_at;
    // Holds indexes into snap.texts, so new texts are collected apart and appended after the walk.
    for (std::size_t k = 0; k < snap.texts.size(); ++k) text_at.emplace(snap.texts[k].block, k);

    PageMapping mapping;
    std::vector<se::MoveEntry> moves;
    std::vector<se::TypeEntry> types;
    std::vector<se::TextEntry> texts;
    auto walked = walk_seed_blocks(
        doc, parents, mapping,
        [&](const se::OpId& op, se::BlockId id, const se::Parent& parent, const se::Pos& pos,
            const BlockParts& parts) -> se::EngineResult<void> {
            if (!applied.insert(op).second) return se::engine_error("a structural seed seq is used at most once");
            moves.push_back(se::MoveEntry{op, id, parent, pos, std::nullopt});
            types.push_back(se::TypeEntry{id, parts.label, op});

            // The engine may already hold text state for this id. An empty seed then adds its move
            // and type and leaves that text alone; a non-empty one is refused, as its characters
            // would have to be merged into existing records.
            if (auto at = text_at.find(id); at != text_at.end()) {
                const auto& records = snap.texts[at->second].records;
                const bool seeded = std::any_of(records.begin(), records.end(), [](const se::TextRecord& r) {
                    // Element 0 of the baseline is the first character of any non-empty seeded
                    // text, as numbered further down, so finding it proves an earlier seed.
                    return r.id == se::ElemId{se::ActorId::BASELINE, 0};
                });
                if (seeded) return se::engine_error("a block is seeded at most once");
                if (!parts.text.empty()) {
                    return se::engine_error("a non-empty seed requires first contact — no text state");
                }
                return {};
            }
            const std::u32string chars = to_chars(parts.text);
            se::TextEntry entry{id, {}};
            entry.records.reserve(chars.size());
            for (std::size_t k = 0; k < chars.size(); ++k) {
                std::optional<se::ElemId> anchor;
                // Chains each character to the one before it. "abc" gives element 0 without an
                // anchor, 1 anchored to 0 and 2 anchored to 1. Numbering restarts in each block.
                if (k > 0) anchor = se::ElemId{se::ActorId::BASELINE, k - 1};
                entry.records.push_back(
                    se::TextRecord{se::ElemId{se::ActorId::BASELINE, k}, anchor, se::Side::Right, chars[k], false});
            }
            texts.push_back(std::move(entry));
            return {};
        });
    if (!walked) return std::unexpected(walked.error());

    snap.applied.assign(applied.begin(), applied.end());
    snap.moves.insert(snap.moves.end(), moves.begin(), moves.end());
    // The seed's moves were appended behind those already held, so the log is put back into op id
    // order before loading.
    std::sort(snap.moves.begin(), snap.moves.end(),
              [](const se::MoveEntry& a, const se::MoveEntry& b) { return a.id < b.id; });
    // Loading writes every type entry through the register, so a baseline writer never
    // displaces a later one that the engine already holds.
    snap.types.insert(snap.types.end(), types.begin(), types.end());
    snap.texts.insert(snap.texts.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    auto loaded = se::Engine::load_snapshot(snap);
    if (!loaded) return std::unexpected(loaded.error());
    // Ops that were waiting for blocks of this page may be able to apply now. This runs on the
    // rebuilt engine, so a failure still leaves the caller's engine as it was.
    if (auto drained = loaded->drain_buffered(); !drained) return std::unexpected(drained.error());
    engine = std::move(*loaded);
    // The mapping describes the page as seeded; changes made by ops drained just above are not
    // part of it.
    fill_base(mapping);
    return mapping;
}

}  // namespace tovel::sync_mappings
