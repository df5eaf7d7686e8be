/*
 * Works for callers of the incoming scope: after a failure it flags resident states that ran ahead
 * of the store, and it builds the registry report, a cursor error and the repair-or-onboarding
 * choice.
 */
#include "features/sync/drive/batch_round/poll/incoming_scope.hpp"

namespace tovel::sync {

void IncomingScope::mark_unstored_stale() {
  for (const PageId& page : unstored) {
    const auto it = pages.find(page);
    if (it == pages.end()) continue;
    if (auto state = resident_state(it->second)) state->stale = true;
  }
  unstored.clear();
}

VersionVector registry_report(const RegistryState& state) {
  VersionVector report = state.frontier;
  // A next_seq of 1 means no own seq to report. With next_seq 5 and a frontier entry of 3, the
  // report says 4.
  if (state.next_seq > 1) {
    std::uint64_t& own = report.entries()[state.actor];
    own = std::max(own, state.next_seq - 1);
  }
  return report;
}

AppError cursor_not_advanced(std::string_view what, std::string_view got, std::string_view previous) {
  return AppError::sync(std::string(what) + " did not advance: the relay returned " + std::string(got) +
                        " at or behind " + std::string(previous));
}

Result<void> classify_page(SyncDb& db, std::string_view local_id, const PageId& page, std::set<PageId>& repair,
                           std::set<PageId>& onboarding) {
  auto mapped = page_has_mapping(db, local_id, page);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  (*mapped ? repair : onboarding).insert(page);
  return {};
}

}  // namespace tovel::sync
