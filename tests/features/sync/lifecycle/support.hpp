#pragma once
// Real sync stores for the lifecycle tests: registers seeded through the store's own writer, and
// the rows the tests read back.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "features/sync/db/registers.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::lifecycle_testing {

sync::PageId page(std::uint8_t n);
// Stores a live (or deleted) register of page `n` at the path, minted above `clock`, and binds the
// path to the page unless `bind` is false (a page id is bound to one path at most).
void seed_register(sync::SyncDb& db, std::string_view vault, std::string_view path, std::uint8_t n,
                   sync::RegisterClock clock = {}, bool deleted = false, bool bind = true);
// Winds the vault's register clock back, so that a minted clock shows the base it was given.
void reset_register_clock(sync::SyncDb& db, std::string_view vault);
void seed_baseline(sync::SyncDb& db, std::string_view vault, std::uint8_t n);
std::optional<sync::PageRegister> register_at(sync::SyncDb& db, std::string_view vault, std::string_view path);
// The pending moves as "from_path" (with " marked" when a content mark is stored).
std::set<std::string> pending_moves(sync::SyncDb& db, std::string_view vault);
std::optional<std::string> registry_path_of(sync::SyncDb& db, std::string_view vault, std::uint8_t n);

}  // namespace tovel::lifecycle_testing
