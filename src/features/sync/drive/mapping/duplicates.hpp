#pragma once
// Whether a page is nothing but a copy of another: it never received or sent a frame of its own
// and its text is exactly the other page's.

#include <string_view>

#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// True when `page` holds no stored frames, has no (or an empty) receive frontier, and both pages'
// mappings render to the same text. A page without a mapping proves nothing; a store error fails.
Result<bool> prove_duplicate(SyncDb& db, std::string_view vault, const PageId& page, const PageId& original);

// The text a page's mapping renders to, none without a mapping.
Result<std::optional<std::string>> mapping_text(SyncDb& db, std::string_view vault, const PageId& page);

}  // namespace tovel::sync
