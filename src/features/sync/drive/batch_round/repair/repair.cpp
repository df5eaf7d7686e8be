/*
 * Loads the page, takes its have vector into a targeted leg and then trims the resident pages to
 * the budget.
 */
#include "features/sync/drive/batch_round/repair/repair.hpp"

#include "features/sync/drive/run/round_failure.hpp"

namespace tovel::sync {

Result<std::optional<PageLeg>> build_repair_leg(DrainScope& scope, const PageId& page) {
  auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page, scope.restore);
  // An empty optional tells the caller to skip this page, an error to stop.
  if (!state) {
    if (is_round_scoped_failure(state.error())) return std::unexpected(std::move(state.error()));
    // Only this round's ask is dropped; the page is not counted as failed.
    return std::optional<PageLeg>{};
  }
  PageLeg leg;
  leg.page = page;
  leg.have = page_have_vector(**state);
  // Runs last: the leg has its own have vector by now and no longer needs the loaded state.
  if (auto r = trim_resident_pages(scope.budget, scope.db, scope.local_id, scope.pages, {page}, scope.let_go); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return std::optional<PageLeg>(std::move(leg));
}

}  // namespace tovel::sync
