#pragma once
// How a note's local history pages join a synced page's history outside the history leg: the
// history page is bound to the synced page under the vault's history plane, with the bind record
// peers learn it from.

#include <array>
#include <cstdint>
#include <string_view>

#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::history {
class HistoryDb;
class AccountCoordinates;
}  // namespace tovel::history

namespace tovel::sync {

// `account` gives this device's actor, the vault's plane and fresh coordinates; without it the
// binding is refused with an error. A vault without a history plane binds nothing and succeeds;
// so does a binding that already exists.
Result<void> bind_page_history(history::HistoryDb& history, history::AccountCoordinates* account,
                               std::string_view vault, const std::array<std::uint8_t, 16>& history_page,
                               const VaultId& vault_id, const PageId& synced_page);

}  // namespace tovel::sync
