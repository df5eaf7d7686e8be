/*
 * Turns an edited page text into engine operations and the mapping for the next edit. The text is
 * parsed and aligned with the base; matched blocks get type and text changes, unmatched new blocks
 * are created, then the child order is settled, and last the base blocks without a partner are
 * trashed. Operations are applied to the engine as they are minted, so later steps see the results
 * of earlier ones and the sequence cannot be rearranged freely.
 */
#include "components/sync_mappings/ingest.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/sync_mappings/align.hpp"
#include "components/sync_mappings/child_order.hpp"
#include "components/sync_mappings/text_diff.hpp"

namespace tovel::sync_mappings {

namespace se = sync_engine;
namespace md = tovel::markdown;

namespace {

// Builds the id from eight random bytes, the first one highest. Types and texts are checked
// besides the tree, since an id may be known there without having a place in it. After 16 clashes
// it reports an error instead of looping on a source that repeats itself.
se::EngineResult<BlockId> draw_block_id(const se::Engine& engine, const std::set<BlockId>& taken,
                                        sync_protocol::RandomBytes& random) {
    // A clash with a block the page already has would merge two blocks into one; draw again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<std::uint8_t, 8> bytes{};
        if (auto ok = random.fill(bytes); !ok) {
            return se::engine_error("the random source failed while drawing a block id: " + ok.error().message());
        }
        std::uint64_t v = 0;
        for (std::uint8_t b : bytes) v = (v << 8) | b;
        const BlockId id{v};
        if (!taken.contains(id) && !engine.tree_nodes().contains(id) && !engine.types().contains(id) &&
            !engine.texts().contains(id)) {
            return id;
        }
    }
    return se::engine_error("the random source keeps repeating block ids");
}

std::size_t visible_length(const se::Engine& engine, BlockId block) {
    const se::Text* t = engine.text(block);
    return t ? t->visible().size() : 0;
}

// Passes an error through unchanged and otherwise moves the operations to the end of the list,
// keeping their order.
se::EngineResult<void> append_ops(std::vector<se::Op>& out, se::EngineResult<std::vector<se::Op>> ops) {
    if (!ops) return std::unexpected(ops.error());
    out.insert(out.end(), std::make_move_iterator(ops->begin()), std::make_move_iterator(ops->end()));
    return {};
}

// Lists the other actors who touched the block or its subtree, each with the clock this page's
// mapping has seen from them. An actor without a floor gets no entry, so the frontier covers none
// of its clocks. If actors 3, 5 and 8 touched the subtree, 5 is this engine and just 3 has a
// floor, the list holds 3 alone.
se::DeleteFrontier frontier_for(const se::Engine& engine, BlockId block, const std::map<ActorId, Hlc>& floors) {
    std::set<ActorId> actors;
    for (BlockId b : engine.subtree(block)) {
        auto t = engine.touches().find(b);
        if (t == engine.touches().end()) continue;
        for (const auto& [actor, clock] : t->second) {
            if (actor != engine.actor()) actors.insert(actor);
        }
    }
    std::vector<se::FrontierEntry> entries;
    for (ActorId actor : actors) {
        if (auto f = floors.find(actor); f != floors.end()) entries.push_back(se::FrontierEntry{actor, f->second});
    }
    // Over the limit the entries with the oldest clocks stay. The second sort is needed because
    // the frontier is searched by bisection on the actor.
    if (entries.size() > kMaxFrontierEntries) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const se::FrontierEntry& a, const se::FrontierEntry& b) { return a.clock < b.clock; });
        entries.resize(kMaxFrontierEntries);
        std::sort(entries.begin(), entries.end(),
                  [](const se::FrontierEntry& a, const se::FrontierEntry& b) { return a.actor < b.actor; });
    }
    // Always a list, even an empty one: an empty list covers nothing, whereas the default frontier
    // covers everything.
    return se::DeleteFrontier::List(std::move(entries));
}

}  // namespace

se::EngineResult<IngestResult> ingest_page(se::Engine& engine, const PageMapping& mapping, std::string_view text,
                                           std::uint64_t now_ms, sync_protocol::RandomBytes& random) {
    // An unchanged page yields no operations and the same mapping. This comes before the clock
    // test, so such a call succeeds even with a zero time.
    if (base_text(mapping.base) == text) return IngestResult{{}, mapping};
    if (now_ms == 0) return se::engine_error("now_ms must be positive — physical 0 is the baseline band");

    const md::Document doc = md::parse_document(well_formed_text(text));
    std::vector<NewBlock> blocks;
    std::vector<std::uint64_t> depths;
    blocks.reserve(doc.blocks.size());
    depths.reserve(doc.blocks.size());
    for (const md::ParsedBlock& pb : doc.blocks) {
        blocks.push_back(NewBlock{md::render_block(pb), block_parts(pb)});
        depths.push_back(pb.block.depth);
    }
    const Alignment alignment = align_blocks(mapping.base, blocks);
    const auto parents = parents_from_depths(depths);

    std::vector<se::Op> ops;
    std::vector<BlockId> ids(blocks.size());
    std::set<BlockId> fresh;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        const BlockParts& parts = blocks[n].parts;
        if (const auto old = alignment.old_index[n]) {
            const BaseBlock& b = mapping.base[*old];
            ids[n] = b.id;
            // Compares with the base and not with the engine's current type. A type changed
            // remotely is thus left alone unless this edit changed the label too.
            if (b.label != parts.label) {
                auto op = engine.mint(se::SetType{b.id, parts.label}, now_ms);
                if (!op) return std::unexpected(op.error());
                ops.push_back(std::move(*op));
            }
            if (b.text != parts.text) {
                // Positions follow the engine's current text, which may differ from the base's
                // where remote edits arrived; the shift is signed.
                std::int64_t shift = 0;
                // Splice positions refer to the base text, so earlier splices must be added in.
                // Replacing 1 character by 3 at position 2 makes the shift 2, and a splice at
                // position 6 then starts at 8.
                for (const TextSplice& s : block_text_splices(b.text, parts.text)) {
                    // Measured again for every splice, because the previous one changed the text.
                    // Start and count are both cut to this length: with 5 visible characters a
                    // start of 8 becomes 5 and nothing is removed.
                    const auto length = static_cast<std::int64_t>(visible_length(engine, b.id));
                    const std::int64_t start =
                        std::min(std::max(static_cast<std::int64_t>(s.position) + shift, std::int64_t{0}), length);
                    const std::int64_t count =
                        std::min(static_cast<std::int64_t>(s.remove), length - start);
                    auto done = append_ops(ops, engine.apply_text_splice(b.id, static_cast<std::size_t>(start),
                                                                         static_cast<std::size_t>(count), s.insert,
                                                                         now_ms));
                    if (!done) return std::unexpected(done.error());
                    // Uses the count really removed, not the one asked for, and counts characters
                    // rather than bytes.
                    shift += static_cast<std::int64_t>(to_chars(s.insert).size()) - count;
                }
            }
            continue;
        }
        auto id = draw_block_id(engine, fresh, random);
        if (!id) return std::unexpected(id.error());
        ids[n] = *id;
        fresh.insert(*id);
        // A parent comes before its children in the document, so its id is already filled in.
        const se::Parent parent = parents[n] ? se::Parent::Block(ids[*parents[n]]) : se::Parent::Root;
        std::optional<se::Pos> position;
        if (n == 0 && alignment.front_matter_fresh) position = engine.first_child_slot(parent, std::nullopt);
        if (!position) {
            // Appends the block as the last child for now; the child order step below gives it its
            // final place.
            const std::vector<BlockId> children = engine.sorted_children(parent);
            std::optional<se::Pos> left;
            if (!children.empty()) left = engine.tree_nodes().at(children.back()).pos;
            auto p = se::Pos::after(left, std::nullopt, engine.actor());
            if (!p) return std::unexpected(p.error());
            position = std::move(*p);
        }
        auto op = engine.mint(se::Create{*id, parent, std::move(*position), parts.label}, now_ms);
        if (!op) return std::unexpected(op.error());
        ops.push_back(std::move(*op));
        if (!parts.text.empty()) {
            auto done = append_ops(ops, engine.apply_text_splice(*id, 0, 0, parts.text, now_ms));
            if (!done) return std::unexpected(done.error());
        }
    }

    // Needs every new block to exist already, and has to run before the trashing. If the text
    // drops P but keeps its child C at the top level, C is first moved out, so it is no longer in
    // P's subtree when P goes to the trash.
    ChildOrderInput order{&mapping.base, ids, parents, fresh, alignment.front_matter_fresh};
    if (auto done = append_ops(ops, ingest_child_order(engine, order, now_ms)); !done) {
        return std::unexpected(done.error());
    }

    for (std::size_t o = 0; o < mapping.base.size(); ++o) {
        if (alignment.kept[o]) continue;
        const BlockId block = mapping.base[o].id;
        se::DeleteFrontier frontier = frontier_for(engine, block, mapping.floors);
        auto op = engine.mint(se::Trash{block, std::move(frontier.entries)}, now_ms);
        if (!op) return std::unexpected(op.error());
        ops.push_back(std::move(*op));
    }

    // Heritage and floors carry over unchanged; just the base is rebuilt, in document order, from
    // the new text.
    IngestResult result{std::move(ops), PageMapping{mapping.heritage, {}, mapping.floors}};
    result.mapping.base.reserve(blocks.size());
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        std::optional<BlockId> parent;
        if (parents[n]) parent = ids[*parents[n]];
        // Moves the strings out of the parsed blocks, so nothing after this point may read them.
        result.mapping.base.push_back(
            BaseBlock{ids[n], std::move(blocks[n].rendered), std::move(blocks[n].parts.text),
                      std::move(blocks[n].parts.label), parent});
    }
    return result;
}

}  // namespace tovel::sync_mappings
