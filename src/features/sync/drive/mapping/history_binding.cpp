/*
 * Refuses every binding with the same sync error and uses none of its arguments, so callers must
 * expect failure.
 */
#include "features/sync/drive/mapping/history_binding.hpp"

namespace tovel::sync {

Result<void> bind_page_history(history::HistoryDb&, std::string_view, const std::array<std::uint8_t, 16>&,
                               const VaultId&, const PageId&) {
  return std::unexpected(AppError::sync("binding a note's history to a synced page is not available in this build"));
}

}  // namespace tovel::sync
