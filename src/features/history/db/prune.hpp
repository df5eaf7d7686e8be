#pragma once
// Retention: the shared thinning rule applied to a vault's whole store (or to
// one page set after a forget), the deletes it plans, the relay deletes owed
// for removed records that are on the relay, and the tidying of content and
// pages that nothing names any more. Records go first, then unnamed content,
// then unbound pages, so no foreign key can stand in the way.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "features/history/coordinates.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

// The vault root as a pass sees it.
struct RootState {
  enum class Kind : std::uint8_t { Known, NoRoot, Unreadable } kind = Kind::Unreadable;
  HistoryPlane root{};
  bool is_root_plane(const HistoryPlane& plane) const { return kind == Kind::Known && plane == root; }
};

struct PassStatistics {
  std::uint64_t records_dropped = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t relay_deletes_queued = 0;
  friend bool operator==(const PassStatistics&, const PassStatistics&) = default;
};

enum class ThinningKind : std::uint8_t { Revision = 0, Bind = 1, Checkpoint = 2, Forget = 3 };

// One record as thinning sees it (what a record's content weighs plays no part in the
// plan, so it is not read); rows of any other shape are never thinned.
struct ThinningRow {
  HistoryPlane plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  ThinningKind kind = ThinningKind::Revision;
  HistoryPageId page{};
  std::int64_t minted_at_ms = 0;
  int shared = 2;
  bool own = true;
  std::array<std::uint8_t, 16> checkpoint_id{};
};
Result<std::vector<ThinningRow>> load_history_thinning_rows(sqlite::Connection& conn);

// A record to delete; ascending by plane, actor (unsigned) and seq.
struct PlannedDelete {
  HistoryPlane plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  friend auto operator<=>(const PlannedDelete&, const PlannedDelete&) = default;
};
using DeletePlan = std::set<PlannedDelete>;

// The store-wide plan: on the root's plane the rule runs separately over what
// is on the relay, what is pending and what is local; every other plane whole.
DeletePlan plan_store_deletes(std::span<const ThinningRow> rows, const RootState& root);

struct GateCoordinate {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
};

Result<PassStatistics> delete_history_records(sqlite::Connection& conn, const DeletePlan& plan, const RootState& root,
                                              const std::optional<GateCoordinate>& gate);
Result<void> insert_history_relay_delete(sqlite::Connection& conn, const HistoryPlane& plane, std::uint64_t actor,
                                         std::int64_t seq, const std::optional<GateCoordinate>& gate);

// The body of a pass inside the caller's transaction: plan, delete, repair
// display paths, clear forgotten pages.
Result<PassStatistics> prune_history_store(sqlite::Connection& conn, const RootState& root);

// After a forget: thins each page's plane groups that hold a forget, only
// before the newest forget; pages without a forget are left alone.
Result<PassStatistics> thin_history_page_set(sqlite::Connection& conn, std::span<const HistoryPageId> pages,
                                             const RootState& root);

// One pass over an existing store (none is created): nothing when the vault has no store.
Result<std::optional<PassStatistics>> run_history_retention(HistoryDb& db, std::string_view vault_id,
                                                            const RootState& root);

// The gated pass the write paths call after their write; logs its own outcome.
void history_retention_pass(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id);

}  // namespace tovel::history
