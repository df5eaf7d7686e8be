#pragma once
// How far a vault's rounds got: the change cursor with the poll's probe rotation, the asset
// plane's cursor and fetch resume point, the one-transaction commit of what a poll received, the
// last acknowledged report of a page and whether the frame log holds frames beyond a point.
//
// Cursors and sequence numbers are unsigned 64-bit values kept in signed columns with the same
// bits; every comparison here treats them as unsigned.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

using sync_protocol::AssetId;

// One page of a received window: its frames in the order received, then its new frontier.
struct WindowPage {
  PageId page{};
  std::vector<StoredFrame> frames;
  VersionVector frontier;
};

// What one poll delivered and the round keeps, committed whole or not at all.
struct RegistryWindow {
  std::vector<WindowPage> pages;
  std::vector<std::pair<PageId, VersionVector>> reports;  // acknowledged frontiers
  std::uint64_t through = 0;
};

// ---- Inside a caller's transaction ------------------------------------------------------------
// Raises the change cursor to `through` unless it stands higher; creates the row when missing.
Result<void> advance_cursor_row(sqlite::Connection& conn, std::uint64_t through);

// ---- Change cursor and probe rotation -----------------------------------------------------------
Result<std::optional<PageId>> probe_after(SyncDb& db, std::string_view vault);
Result<void> set_probe_after(SyncDb& db, std::string_view vault, const PageId& page);
Result<void> advance_registry_cursor(SyncDb& db, std::string_view vault, std::uint64_t through);
// The change cursor's one way back: to 0, the probe rotation kept.
Result<void> reset_change_cursor(SyncDb& db, std::string_view vault);

// ---- Asset plane ----------------------------------------------------------------------------------
Result<std::optional<std::uint64_t>> asset_cursor_through(SyncDb& db, std::string_view vault);
// A plain overwrite: this cursor may move back.
Result<void> set_asset_cursor_through(SyncDb& db, std::string_view vault, std::uint64_t through);
// `Sync` "corrupt asset id in sync.db" for a stored id that is not 16 bytes.
Result<std::optional<AssetId>> asset_fetch_from(SyncDb& db, std::string_view vault);
Result<void> set_asset_fetch_from(SyncDb& db, std::string_view vault, const std::optional<AssetId>& asset);

// ---- Received windows ------------------------------------------------------------------------------
// Frames (a stored coordinate keeps its bytes), then each page's frontier (replaced), then the
// reports, then the change cursor, in one transaction.
Result<void> store_registry_window(SyncDb& db, std::string_view vault, const RegistryWindow& window);
// Whether the page's log holds a frame of `actor` above `seq`.
Result<bool> has_frames_after(SyncDb& db, std::string_view vault, const PageId& page, std::uint64_t actor,
                              std::uint64_t seq);

}  // namespace tovel::sync
