/*
 * Goes through the new text parent by parent, leaves the children that kept their parent and
 * relative order alone, and mints a Move for the others. A moved child goes between the nearest
 * child already handled and the next settled sibling. Minting changes the engine's tree at once,
 * so the siblings are read again for every moved child, and children must be handled from left to
 * right.
 */
#include "components/sync_mappings/child_order.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

namespace tovel::sync_mappings {

namespace se = sync_engine;

namespace {

se::Parent parent_of(const std::optional<BlockId>& id) {
    return id ? se::Parent::Block(*id) : se::Parent::Root;
}

// Tells whether a position starts with the reserved first level, which ordinary children must not
// be placed in front of.
bool starts_in_front_slot(const se::Pos& pos) {
    return !pos.levels.empty() && pos.levels.front() == se::PosLevel{0, se::ActorId::BASELINE};
}

}  // namespace

std::vector<bool> stable_children(const std::vector<BlockId>* old_children, const std::vector<BlockId>& group) {
    std::vector<bool> stable(group.size(), false);
    if (old_children == nullptr) return stable;
    // Each child's first place in the group, found by bisection over (id, place) pairs.
    std::vector<std::pair<BlockId, std::size_t>> place;
    place.reserve(group.size());
    for (std::size_t k = 0; k < group.size(); ++k) place.emplace_back(group[k], k);
    // Sorting pairs orders equal ids by place, so the bisection below lands on the first place of
    // a repeated id.
    std::sort(place.begin(), place.end());
    std::vector<std::size_t> seq;
    seq.reserve(std::min(old_children->size(), group.size()));
    // Lists the new places of the surviving children in old order. Old A B C D and new B A C X
    // give 1, 0, 2: D is gone and X has no old place. That is not ascending, so A or B has to move
    // while the other stays with C.
    for (BlockId id : *old_children) {
        auto it = std::lower_bound(place.begin(), place.end(), id,
                                   [](const auto& entry, BlockId key) { return entry.first < key; });
        if (it != place.end() && it->first == id) seq.push_back(it->second);
    }
    // Children that kept their order all stay, without asking for the longest run.
    if (std::adjacent_find(seq.begin(), seq.end(), std::greater_equal<>()) == seq.end()) {
        for (std::size_t at : seq) stable[at] = true;
        return stable;
    }
    // The result indexes seq, and seq holds places in the group, hence the double lookup. Equal
    // neighbours also end up here, because a repeated old id yields the same place twice.
    for (std::size_t at : stable_indices(seq)) stable[seq[at]] = true;
    return stable;
}

se::EngineResult<std::vector<se::Op>> ingest_child_order(se::Engine& engine, const ChildOrderInput& in,
                                                         std::uint64_t now_ms) {
    const std::vector<BaseBlock>& old_blocks = *in.old_blocks;
    // Old parents by id in one sorted array (a page's blocks are few, and a node per block cost
    // more than the search); for a repeated id the first one counts.
    std::vector<std::pair<BlockId, std::optional<BlockId>>> old_parent;
    old_parent.reserve(old_blocks.size());
    std::map<se::Parent, std::vector<BlockId>> old_children;
    for (const BaseBlock& b : old_blocks) {
        old_parent.emplace_back(b.id, b.parent);
        old_children[parent_of(b.parent)].push_back(b.id);
    }
    // The stable sort keeps repeated ids in page order, so the lower bound finds the first one.
    std::stable_sort(old_parent.begin(), old_parent.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });

    // Groups in the order in which their parent first occurs.
    std::vector<se::Parent> order;
    std::map<se::Parent, std::vector<BlockId>> groups;
    for (std::size_t i = 0; i < in.new_ids.size(); ++i) {
        const auto& pi = in.parent_index[i];
        const se::Parent parent = pi ? se::Parent::Block(in.new_ids[*pi]) : se::Parent::Root;
        auto [it, fresh] = groups.try_emplace(parent);
        if (fresh) order.push_back(parent);
        it->second.push_back(in.new_ids[i]);
    }

    std::vector<se::Op> moves;
    for (const se::Parent& parent : order) {
        const std::vector<BlockId>& c = groups[parent];
        auto oc = old_children.find(parent);
        const std::vector<bool> stable = stable_children(oc == old_children.end() ? nullptr : &oc->second, c);

        std::vector<BlockId> visited;
        for (std::size_t k = 0; k < c.size(); ++k) {
            const BlockId child = c[k];
            const bool is_front = in.front_matter_fresh && child == in.new_ids.front();
            auto op = std::lower_bound(old_parent.begin(), old_parent.end(), child,
                                       [](const auto& entry, BlockId id) { return entry.first < id; });
            // A child that is not among the old blocks fails this test, so blocks created by this
            // ingest also get a Move to their final place.
            const bool same_parent = op != old_parent.end() && op->first == child && parent_of(op->second) == parent;
            if (same_parent && stable[k] && !is_front) {
                visited.push_back(child);
                continue;
            }
            // Read afresh because the previous Move may have changed the order. The child itself
            // is taken out so that it cannot become its own neighbour.
            std::vector<BlockId> siblings = engine.sorted_children(parent);
            siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
            auto pos_of = [&](BlockId id) -> se::EngineResult<se::Pos> {
                auto it = engine.tree_nodes().find(id);
                if (it == engine.tree_nodes().end()) return se::engine_error("a listed child has a position");
                return it->second.pos;
            };

            // The nearest child already handled that the engine still lists under this parent.
            // Without one the search for a right neighbour starts at the first sibling.
            std::optional<std::size_t> left;
            for (auto v = visited.rbegin(); v != visited.rend() && !left; ++v) {
                auto it = std::find(siblings.begin(), siblings.end(), *v);
                if (it != siblings.end()) left = static_cast<std::size_t>(it - siblings.begin());
            }
            // Skips blocks created by this ingest, whose present place is provisional. With old A
            // and new A F G, F is placed while G is still listed; G is not a bound for F, and G
            // later goes after F.
            auto next_settled = [&](std::size_t from) -> std::optional<std::size_t> {
                for (std::size_t s = from; s < siblings.size(); ++s) {
                    if (!in.fresh.contains(siblings[s])) return s;
                }
                return std::nullopt;
            };
            std::optional<std::size_t> right = next_settled(left ? *left + 1 : 0);
            // Steps over siblings in the front slot, making each the left neighbour in turn, so
            // the child lands behind them and not ahead of front matter.
            while (right) {
                auto rp = pos_of(siblings[*right]);
                if (!rp) return std::unexpected(rp.error());
                if (!starts_in_front_slot(*rp)) break;
                left = right;
                right = next_settled(*right + 1);
            }

            std::optional<se::Pos> position;
            // May yield no position, in which case the block is placed between its neighbours like
            // any other.
            if (is_front) position = engine.first_child_slot(parent, child);
            if (!position) {
                std::optional<se::Pos> lp;
                std::optional<se::Pos> rp;
                if (left) {
                    auto p = pos_of(siblings[*left]);
                    if (!p) return std::unexpected(p.error());
                    lp = *p;
                }
                if (right) {
                    auto p = pos_of(siblings[*right]);
                    if (!p) return std::unexpected(p.error());
                    rp = *p;
                }
                // Positions that are equal or reversed leave no room between them, so the right
                // bound is given up and the child just goes after the left one.
                if (lp && rp && !(*lp < *rp)) rp.reset();
                auto p = se::Pos::after(lp, rp, engine.actor());
                if (!p) return std::unexpected(p.error());
                position = std::move(*p);
            }
            auto minted = engine.mint(se::Move{child, parent, std::move(*position)}, now_ms);
            if (!minted) return std::unexpected(minted.error());
            moves.push_back(std::move(*minted));
            // Makes this child the left neighbour candidate for the next one.
            visited.push_back(child);
        }
    }
    return moves;
}

}  // namespace tovel::sync_mappings
