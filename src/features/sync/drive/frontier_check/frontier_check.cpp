/*
 * Puts this device's recorded page frontiers to the relay and accepts them only when each page is
 * answered at the same frontier. read_frontier_inputs gathers the registry record and the reports
 * from the store; check_frontier cuts the reports into windows, posts them one after another and
 * lets judge decide on each answer. The registry cursor is read once before the first window, so
 * the outcome's through holds for all of them. A passed window is recorded in the store before the
 * next is asked, while the outcome is returned only after the last window has passed.
 */
#include "features/sync/drive/frontier_check/frontier_check.hpp"

#include <algorithm>
#include <vector>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/digest.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/frontier_check/registry_fold.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::frontier_check";

using Reports = std::vector<std::pair<PageId, VersionVector>>;

// An actor at 0 holds nothing: the relay and the store may each leave it out or write it.
bool same_frontier(const VersionVector& a, const VersionVector& b) {
  // Copies a vector without its zero entries, so that {1:5, 2:0} and {1:5} compare equal.
  auto held = [](const VersionVector& v) {
    VersionVector out;
    for (const auto& [actor, seq] : v.entries())
      if (seq != 0) out.entries().emplace(actor, seq);
    return out;
  };
  return held(a) == held(b);
}

batch::BatchRequest window_request(const VaultId& vault, std::uint64_t cursor, std::span<const Reports::value_type> window) {
  batch::BatchRequest request;
  request.vault = vault;
  request.mode.value = batch::BatchMode::Poll{cursor};
  request.pages.reserve(window.size());
  for (const auto& [page, report] : window) request.pages.push_back(batch::PageRequest{.page = page, .report = report});
  return request;
}

// How one window's answer is judged.
struct Judged {
  // Short asks for a smaller window, while Failed ends the whole check.
  enum class Kind : std::uint8_t { Passed, Short, Failed };
  Kind kind = Kind::Passed;
  std::string reason;
  // The pointers lead into the judged answer and follow the window's order, so they must not be
  // used once that answer is gone.
  std::vector<const batch::PageResult*> results;  // one per window page, when passed
};

// Checks on the answer as a whole come first, then coverage, then the frontiers. Only missing
// coverage gives Short; a moved cursor or a listed change fails at once, because a smaller window
// would not alter it.
Judged judge(const batch::BatchResponse& answer, std::uint64_t cursor, std::span<const Reports::value_type> window) {
  if (answer.verdict != batch::BatchVerdict::Ok) return {Judged::Kind::Failed, "verdict", {}};
  if (!answer.through || *answer.through != cursor) return {Judged::Kind::Failed, "through moved", {}};
  if (!answer.changed.empty()) return {Judged::Kind::Failed, "changed", {}};
  Judged out;
  out.results.reserve(window.size());
  for (const auto& [page, report] : window) {
    const auto found = std::ranges::find(answer.pages, page, &batch::PageResult::page);
    const bool truncated = std::ranges::find(answer.truncated, page) != answer.truncated.end();
    // A page named in truncated makes the window short even when a result for it is present.
    if (found == answer.pages.end() || truncated) return {Judged::Kind::Short, {}, {}};
    out.results.push_back(&*found);
  }
  // Frontiers are compared only once the whole window is covered, so a mismatch inside a short
  // window shows up when its page is asked again in a smaller one.
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (!same_frontier(out.results[i]->server_vv, window[i].second)) return {Judged::Kind::Failed, "frontier mismatch", {}};
  }
  return out;
}

// The relay's frontier of each page of a passed window as its confirmation, in one transaction.
Result<void> confirm_window(SyncDb& db, std::string_view local_id, ActorId actor,
                            std::span<const Reports::value_type> window, const std::vector<const batch::PageResult*>& results,
                            FrontierOutcome& outcome) {
  auto written = db.batch(local_id, [&]() -> Result<void> {
    for (std::size_t i = 0; i < window.size(); ++i) {
      const VersionVector& frontier = results[i]->server_vv;
      // The sequence passed beside the frontier is this device's own entry in it, 0 when the
      // relay's frontier does not name this actor.
      if (auto r = record_confirmed(db, local_id, window[i].first, actor, frontier.get(actor).value_or(0), frontier); !r) {
        return r;
      }
    }
    return {};
  });
  if (!written) return written;
  // The outcome is filled only after the transaction succeeded, so it never lists a page whose
  // confirmation was not written.
  for (std::size_t i = 0; i < window.size(); ++i) outcome.pages.insert_or_assign(window[i].first, results[i]->server_vv);
  return {};
}

}  // namespace

Result<FrontierInputs> read_frontier_inputs(SyncDb& db, std::string_view local_id, const VaultId& vault,
                                            ActorId actor, KeyView key) {
  auto coordinates = page_digest_inputs(db, local_id, actor);
  if (!coordinates) return std::unexpected(std::move(coordinates.error()));
  // The registry is folded at the very coordinates stored in the record below, so that digest,
  // live pages and coordinates describe one state. The coordinates may be moved only after this
  // call has read them.
  auto folded = fold_registry_coordinates(db, local_id, vault, key, *coordinates);
  if (!folded) return std::unexpected(std::move(folded.error()));
  auto reported = report_pages(db, local_id, actor);
  if (!reported) return std::unexpected(std::move(reported.error()));
  FrontierInputs inputs;
  inputs.actor = actor;
  inputs.registry.coordinates = std::move(*coordinates);
  inputs.registry.registry_digest = sync_protocol::registry_digest(*folded);
  inputs.registry.live_pages = sync_protocol::live_page_ids(*folded);
  // Deleted pages are not the heartbeat's to claim, so they are not checked either.
  for (auto& [page, frontier] : *reported) {
    if (page == sync_protocol::kRegistryPageId || inputs.registry.live_pages.contains(page)) {
      inputs.reports.emplace(page, std::move(frontier));
    }
  }
  return inputs;
}

Result<FrontierCheck> check_frontier(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                     const VaultId& vault, const FrontierInputs& inputs) {
  auto cursor = registry_cursor(db, local_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const Reports reports(inputs.reports.begin(), inputs.reports.end());
  FrontierOutcome outcome{inputs.registry, *cursor, {}};
  std::size_t window = kFrontierFirstWindow;
  std::size_t at = 0;
  // One ask even with nothing to report: the verdict and the cursor are still the relay's to confirm.
  do {
    // The last window is cut to what remains: 300 reports go out as 128, 128 and 44. With no
    // reports the size is 0 and the loop runs once.
    const std::size_t size = std::min(window, reports.size() - at);
    const std::span<const Reports::value_type> pages(reports.data() + at, size);
    auto answer = post_sync_batch(relay, window_request(vault, *cursor, pages));
    if (!answer) return std::unexpected(std::move(answer.error()));
    Judged judged = judge(*answer, *cursor, pages);
    // Halving runs 128, 64, 32, 16, 8; a short answer at 8 is below the limit of 9 and fails as
    // coverage exhausted. The smaller window is kept for the pages that follow.
    if (judged.kind == Judged::Kind::Short && size >= kFrontierSmallestHalving) {
      window = size / 2;
      // This jumps to the loop condition, which holds because at has not moved and the window was
      // not empty, so the same pages are asked again.
      continue;
    }
    if (judged.kind == Judged::Kind::Short) judged = {Judged::Kind::Failed, "coverage exhausted", {}};
    if (judged.kind == Judged::Kind::Failed) {
      log_frontier_check_failed(local_id, vault, judged.reason, size);
      return FrontierNotPassed{std::move(judged.reason), size};
    }
    // Must run while answer is alive, since the judged results point into it.
    if (auto r = confirm_window(db, local_id, inputs.actor, pages, judged.results, outcome); !r) {
      return std::unexpected(std::move(r.error()));
    }
    at += size;
  } while (at < reports.size());
  return outcome;
}

void log_frontier_check_failed(std::string_view local_id, const VaultId& vault, std::string_view reason,
                               std::size_t chunk) {
  log::warn(kTarget, "the frontier check did not pass; the vault attests no page claim this round",
            {{"local_id", local_id},
             {"vault", sync_protocol::encode_hex16(vault)},
             {"reason", reason},
             {"chunk", static_cast<std::uint64_t>(chunk)}});
}

}  // namespace tovel::sync
