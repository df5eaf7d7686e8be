#pragma once
// The asset rows and upload sessions a run of transfers changes, held in memory and written to the
// sync store in one transaction instead of one (or several) per asset: a pass then pays a few full
// syncs of the store, not one for every part and every row.
//
// What a crash loses is what the next pass redoes, never a wrong state: a session not yet written
// is opened afresh (its earlier one on the relay is left to expire), parts not yet recorded are sent
// again under the stored nonce and token (the same sealed bytes), and a row whose publish or fetch
// was not yet written is found by the next poll (the relay serves the committed bytes) or moves its
// bytes once more.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

class AssetStoreBatch {
 public:
  // Spans: every change written at once, each in its own transaction; or only by `flush`.
  static constexpr std::uint64_t kAtOnce = 0;
  static constexpr std::uint64_t kOnFlush = UINT64_MAX;
  // The held changes are written once `span` bytes have been sent since the last write, and by
  // `flush`.
  AssetStoreBatch(SyncDb& db, std::string vault, std::uint64_t span);
  AssetStoreBatch(const AssetStoreBatch&) = delete;
  AssetStoreBatch& operator=(const AssetStoreBatch&) = delete;

  SyncDb& db() const { return db_; }
  const std::string& vault() const { return vault_; }

  // The session as this batch will leave it: a held change, else the stored row.
  Result<std::optional<AssetSession>> session(const AssetId& asset);
  Result<void> put_session(const AssetId& asset, const AssetSession& session);
  Result<void> drop_session(const AssetId& asset);
  Result<void> put_row(const AssetRow& row);
  // The row held for the asset, none when this batch holds none.
  const AssetRow* row(const AssetId& asset) const {
    auto held = rows_.find(asset);
    return held == rows_.end() ? nullptr : &held->second;
  }
  // The fetch cursor to write with the held changes (none clears it).
  void set_fetch_from(const std::optional<AssetId>& asset) { fetch_from_ = asset; }
  // The cursor is left as stored.
  void forget_fetch_from() { fetch_from_.reset(); }
  // Counts bytes the relay has acknowledged; writes the held changes once the span is reached.
  Result<void> sent(std::uint64_t bytes);
  // Writes every held change in one transaction (nothing when none is held); the outcome goes to
  // the disk-full state.
  Result<void> flush();
  std::size_t held() const { return sessions_.size() + rows_.size() + (fetch_from_ ? 1 : 0); }

 private:
  Result<void> written_at_once();

  SyncDb& db_;
  std::string vault_;
  std::uint64_t span_;
  std::uint64_t unwritten_bytes_ = 0;
  std::map<AssetId, std::optional<AssetSession>> sessions_;  // none: the session goes
  std::map<AssetId, AssetRow> rows_;
  std::optional<std::optional<AssetId>> fetch_from_;
};

}  // namespace tovel::sync
