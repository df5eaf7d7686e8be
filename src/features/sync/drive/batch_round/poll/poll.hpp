// The ordinary incoming exchange: one POST /sync in poll mode carrying the pages whose report the
// relay has not acknowledged and a rotating share of orphan probes, then the registry news, the
// served page frames and the relay's lists of changed, cut-short and snapshot-less pages. What the
// answer brought is stored in one transaction, or nothing of it is.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/drive/batch_round/poll/incoming_scope.hpp"

namespace tovel::sync {

struct PageReport {
  PageId page{};
  VersionVector report;
  friend bool operator==(const PageReport&, const PageReport&) = default;
};

// Every page with a frontier, own frames or a GC checkpoint, in page order, with the report a poll
// sends for it (the frontier with the own seq from the frames or the cut), left out when it equals
// the report the relay last acknowledged.
Result<std::vector<PageReport>> read_page_reports(SyncDb& db, std::string_view local_id, std::uint64_t actor);

// The ids above the cursor first, then those at or below it, each part in order; no cursor keeps
// the list.
std::vector<PageId> resume_after_cursor(std::vector<PageId> ascending, const std::optional<PageId>& cursor);
// The ids not in `listed`, in order.
std::vector<PageId> drop_listed(std::span<const PageId> ids, const std::set<PageId>& listed);
// One leg naming only the page, per id.
std::vector<batch::PageRequest> probe_legs(std::span<const PageId> ids);

struct PollOutcome {
  bool sweep = false;  // the relay asked for a walk over the whole vault
};

// The poll. `history_after` is the history plane's cursor when this round shares history. On an
// unreadable registry the accumulator is marked so and nothing of the answer is stored.
Result<PollOutcome> run_poll(IncomingScope& scope, std::optional<std::uint64_t> history_after);

}  // namespace tovel::sync
