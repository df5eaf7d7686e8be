#pragma once
// Holding a vault's reader connection for one step of a read: the slot, its
// lock, and the existing store opened into it when none is open yet. No store
// is ever created here.

#include <memory>
#include <optional>
#include <string_view>

#include "features/history/db/mod.hpp"

namespace tovel::history {

class ReaderHold {
 public:
  ReaderHold(std::shared_ptr<HistoryVaultSlot> slot, HistoryDb::Guard guard)
      : slot_(std::move(slot)), guard_(std::move(guard)) {}
  // Null when the vault has no store yet.
  sqlite::Connection* conn() const { return guard_->has_value() ? &**guard_ : nullptr; }

 private:
  std::shared_ptr<HistoryVaultSlot> slot_;  // outlives the guard
  HistoryDb::Guard guard_;
};

Result<ReaderHold> hold_history_reader(HistoryDb& db, std::string_view vault_id);

}  // namespace tovel::history
