#pragma once
// Runs a body on a vault's cache.db connection once the vault is known (its state folder has the
// vault id form, or the registry lists it), under the cache-db lock. An unknown vault opens nothing.
#include <string_view>
#include <utility>

#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel {

template <class F>
auto with_known_vault_cache(CacheDb& cache, AppState& state, std::string_view vault_id, F&& body)
    -> decltype(body(std::declval<sqlite::Connection&>())) {
  auto dir = vault_state_dir(cache.data_root(), vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto known = ensure_known_vault_state_dir(state, *dir, vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  auto guard = cache.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto conn = cache.connection(*guard, vault_id);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return body(**conn);
}

}  // namespace tovel
