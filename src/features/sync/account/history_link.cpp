/*
 * Forwards page history's coordinate calls to the record functions of the account store and hands
 * their errors on unchanged.
 */
#include "features/sync/account/history_link.hpp"

#include "features/sync/account/records.hpp"

namespace tovel::sync {

Result<std::uint64_t> AccountHistoryCoordinates::device_actor_id() { return store_->device_actor_id(); }

Result<std::optional<history::HistoryPlane>> AccountHistoryCoordinates::vault_root(std::string_view vault_id) {
  // The qualifier is needed: inside the class, the member vault_root hides the free function.
  auto row = sync::vault_root(*store_, vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row for the signed-in account is a success without a plane, not an error.
  if (!*row) return std::optional<history::HistoryPlane>();
  return std::optional<history::HistoryPlane>((*row)->root);
}

Result<std::int64_t> AccountHistoryCoordinates::draw_history_seq_floor(std::uint64_t actor) {
  return sync::draw_history_seq_floor(*store_, actor);
}

Result<std::optional<std::int64_t>> AccountHistoryCoordinates::draw_history_seq_range(std::uint64_t actor,
                                                                                     std::int64_t count) {
  auto first = sync::draw_history_seq_range(*store_, actor, count);
  if (!first) return std::unexpected(std::move(first.error()));
  // A successful draw over this store always carries a value.
  return std::optional<std::int64_t>(*first);
}

}  // namespace tovel::sync
