#pragma once
// Page history's view of the page registry: the sync page id standing at a path, read from the
// vault's sync store without ever creating one.

#include <memory>

#include "features/history/coordinates.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

class SyncDbPageRegistry final : public history::SyncPageRegistry {
 public:
  explicit SyncDbPageRegistry(std::shared_ptr<SyncDb> db) : db_(std::move(db)) {}
  // The stored `page_id` bytes as they are (the caller checks their length); nothing when the
  // path is not registered or the vault has no sync store.
  Result<std::optional<std::string>> page_id_at(std::string_view vault_id, std::string_view rel_path) override;

 private:
  std::shared_ptr<SyncDb> db_;
};

}  // namespace tovel::sync
