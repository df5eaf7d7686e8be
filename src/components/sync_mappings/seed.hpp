#pragma once
// Seeding a page at its first sync: the page's birth bytes become blocks, type writes and
// text elements under the reserved baseline actor, with ids and positions taken from the
// document order alone, so every device that seeds the same bytes holds the same state.

#include <string_view>

#include "components/sync_engine/engine.hpp"
#include "components/sync_mappings/mapping.hpp"

namespace tovel::sync_mappings {

// Applies the seed of `text` to `engine` and returns the page's first mapping. Fails, leaving
// the engine unchanged, when the engine already carries a seed or text for these blocks.
sync_engine::EngineResult<PageMapping> seed_page(sync_engine::Engine& engine, std::string_view text);

}  // namespace tovel::sync_mappings
