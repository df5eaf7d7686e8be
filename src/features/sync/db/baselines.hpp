#pragma once
// A page's baseline together with the adopted-over mark: the round seeded the page from the relay
// over a local file whose bytes differed, and the projection rules on it later. And the pages
// that keep a baseline but lost their registry entry.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

// The baseline and the mark (the local file's content hash) in one transaction.
Result<void> store_adopted_baseline(SyncDb& db, std::string_view vault, const PageId& page,
                                    std::span<const std::uint8_t> baseline, std::uint64_t adopted_hash);
// The baseline stored and the mark forgotten in one transaction; no mark is no error.
Result<void> adopt_baseline(SyncDb& db, std::string_view vault, const PageId& page,
                            std::span<const std::uint8_t> baseline);
// Pages with a baseline and no registry entry, ascending by id bytes.
Result<std::vector<PageId>> orphan_baseline_pages(SyncDb& db, std::string_view vault);

}  // namespace tovel::sync
