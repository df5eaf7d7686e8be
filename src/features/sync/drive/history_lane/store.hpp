// The lane's writes to a vault's history store, on its writer connection.
#pragma once

#include <array>
#include <cstring>
#include <string_view>

#include "features/history/db/mod.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::sync::history_lane {

template <std::size_t N>
std::string_view view_of(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// Copies exactly N bytes; false for any other length.
template <std::size_t N>
bool copy_exact(std::string_view bytes, std::array<std::uint8_t, N>& out) {
  if (bytes.size() != N) return false;
  std::memcpy(out.data(), bytes.data(), N);
  return true;
}

// Runs one write on the vault's writer connection. Failures and changes are reported for the data
// root, under which the history stores live, so a full disk raises its flag and a success clears it.
// With `create` a vault without a store gets one (peers' history lands before any local capture).
template <class Fn>
inline Result<void> with_writer(history::HistoryDb& db, std::string_view vault_id, Fn&& fn, bool create = false) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto guard = db.lock_connection(**slot, history::ConnectionRole::Writer);
  if (!guard->has_value() && create) {
    auto made = db.store_for_vault(**slot);
    if (!made) {
      db.exhaustion().note_data_root_result(made);
      return std::unexpected(std::move(made.error()));
    }
    *guard = std::move(*made);
  }
  if (!guard->has_value()) {
    auto opened = db.connection_for_vault(**slot);
    if (!opened) {
      db.exhaustion().note_data_root_result(opened);
      return std::unexpected(std::move(opened.error()));
    }
    if (!opened->has_value()) return std::unexpected(AppError::sync("this vault has no history store to record an upload in"));
    *guard = std::move(*opened);
  }
  sqlite::Connection& conn = **guard;
  const auto before = conn.total_changes();
  Result<void> outcome = fn(conn);
  if (!outcome || conn.total_changes() != before) db.exhaustion().note_data_root_result(outcome);
  return outcome;
}

}  // namespace tovel::sync::history_lane
