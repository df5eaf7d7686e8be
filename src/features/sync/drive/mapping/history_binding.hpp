#pragma once
// The seam through which a note's local history pages join a synced page's history. The history
// lane provides the binding; until it does, every call answers an error, which callers that treat
// the binding as best effort log and pass over.

#include <array>
#include <cstdint>
#include <string_view>

#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::history {
class HistoryDb;
}

namespace tovel::sync {

Result<void> bind_page_history(history::HistoryDb& history, std::string_view vault,
                               const std::array<std::uint8_t, 16>& history_page, const VaultId& vault_id,
                               const PageId& synced_page);

}  // namespace tovel::sync
