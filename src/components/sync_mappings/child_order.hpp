#pragma once
// Child order after an edit: the fewest Move ops that make the engine's block tree show the
// new text's structure. Under each parent the largest set of surviving children whose order
// did not change stays put; every other child gets a fresh position between its neighbours.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "components/sync_mappings/lcs.hpp"
#include "components/sync_mappings/mapping.hpp"

namespace tovel::sync_mappings {

struct ChildOrderInput {
    const std::vector<BaseBlock>* old_blocks = nullptr;
    std::vector<BlockId> new_ids;                             // document order
    std::vector<std::optional<std::size_t>> parent_index;     // per new block
    std::set<BlockId> fresh;                                  // created by this ingest
    bool front_matter_fresh = false;                          // the first new block is fresh front matter
};

// Which children of one parent stay put: a flag per child of `group` (its new order), set for the
// largest set of children also listed in `old_children` (its old order) whose order did not change.
// None without old children.
std::vector<bool> stable_children(const std::vector<BlockId>* old_children, const std::vector<BlockId>& group);

// Mints (and applies) the Move ops; returns them in the order emitted.
sync_engine::EngineResult<std::vector<sync_engine::Op>> ingest_child_order(sync_engine::Engine& engine,
                                                                            const ChildOrderInput& input,
                                                                            std::uint64_t now_ms);

}  // namespace tovel::sync_mappings
