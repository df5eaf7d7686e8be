#pragma once
// The registered paths whose name may be a note conflict copy, for the dissolution pass.

#include <string>
#include <string_view>
#include <vector>

#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

struct RegistryRow {
  std::string path;
  PageId page{};
  friend bool operator==(const RegistryRow&, const RegistryRow&) = default;
};

// Every page_registry row whose path holds ".conflict-", in path order. A malformed page id fails.
Result<std::vector<RegistryRow>> conflict_copy_rows(SyncDb& db, std::string_view vault);

}  // namespace tovel::sync
