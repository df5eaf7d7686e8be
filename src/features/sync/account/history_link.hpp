#pragma once
// Page history's view of the account store: this device's actor, a vault's history plane (its
// root) and the seq floor draw. Over a store without a connection every call fails and capture
// records local-only revisions under the zero actor.

#include <memory>

#include "features/history/coordinates.hpp"
#include "features/sync/account/store.hpp"

namespace tovel::sync {

class AccountHistoryCoordinates final : public history::AccountCoordinates {
 public:
  explicit AccountHistoryCoordinates(std::shared_ptr<AccountStore> store) : store_(std::move(store)) {}

  Result<std::uint64_t> device_actor_id() override;
  Result<std::optional<history::HistoryPlane>> vault_root(std::string_view vault_id) override;
  Result<std::int64_t> draw_history_seq_floor(std::uint64_t actor) override;
  Result<std::optional<std::int64_t>> draw_history_seq_range(std::uint64_t actor, std::int64_t count) override;

 private:
  std::shared_ptr<AccountStore> store_;
};

}  // namespace tovel::sync
