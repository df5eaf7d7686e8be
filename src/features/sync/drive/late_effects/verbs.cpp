/*
 * Closes a page verb that ran outside a round and supplies its small helpers. Page states move
 * from the verb's own map back into the shared state first, and only then are the collected
 * failures looked at.
 */
#include "features/sync/drive/late_effects/verbs.hpp"

#include <fmt/format.h>

#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

}  // namespace

Result<void> finish_out_of_round_verb(SyncState& state, std::string_view local_id, ResidentPages& pages,
                                      const std::vector<PageFailure>& failures) {
  // An error here returns before any failure is logged or recorded.
  for (auto& [page, held] : pages) {
    if (auto r = state.hold_page_state(local_id, page, std::move(held)); !r) return r;
  }
  pages.clear();
  if (failures.empty()) return {};
  // Of three failures the third is recorded, and the log carries the count 3.
  const PageFailure& last = failures.back();
  const std::string shown = fmt::format("{}: {}", last.path, last.detail);
  log::warn(kTarget, fmt::format("late effects failed in an out-of-round verb: {}", shown),
            {{"local_id", local_id}, {"failed", static_cast<std::uint64_t>(failures.size())}});
  // An invalid file name is described by its path alone; other failures carry their detail as
  // well.
  LastErrorSpec failure = last.invalid_file_name ? late_effect_error(last.path) : late_effect_error(last.path, last.detail);
  return state.record_vault_error(local_id, shown, std::move(failure), last.trace_id);
}

ResidentPages single_page_map(const PageId& page, ResidentPage state) {
  ResidentPages pages;
  pages.emplace(page, std::move(state));
  return pages;
}

Result<void> drop_page_state(SyncState& state, std::string_view local_id, const PageId& page) {
  return state.with_resident_pages([&](ResidentVaults& vaults) {
    // An unknown vault or page is a no-op, and the vault's entry stays even when its last page is
    // erased.
    auto vault = vaults.find(local_id);
    if (vault != vaults.end()) vault->second.erase(page);
  });
}

Result<std::string> require_supersede_file(std::string_view path, std::optional<std::string> bytes) {
  // Only absence is refused; an empty file is present and passes with empty bytes.
  if (!bytes) return std::unexpected(AppError::sync(fmt::format("cannot supersede {}: no local file", path)));
  return std::move(*bytes);
}

}  // namespace tovel::sync
