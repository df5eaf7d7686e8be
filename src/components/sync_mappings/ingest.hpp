#pragma once
// Ingesting an edited page: the file's current text compared with the mapping's base becomes
// the engine ops of the local actor (type writes, text splices, creates, moves, trashes),
// each applied at once, together with the page's new mapping.

#include <cstdint>
#include <string_view>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "components/sync_mappings/mapping.hpp"
#include "components/sync_protocol/random_bytes.hpp"

namespace tovel::sync_mappings {

struct IngestResult {
    std::vector<sync_engine::Op> ops;  // in the order minted
    PageMapping mapping;
};

inline constexpr std::size_t kMaxFrontierEntries = 1024;

// `now_ms` must be positive. New block ids are drawn from `random`; a failing source fails
// the ingest. A failure after the first op leaves the engine with the ops minted so far, so
// the caller drops this engine state and rebuilds the page.
sync_engine::EngineResult<IngestResult> ingest_page(sync_engine::Engine& engine, const PageMapping& mapping,
                                                    std::string_view text, std::uint64_t now_ms,
                                                    sync_protocol::RandomBytes& random);

}  // namespace tovel::sync_mappings
