/*
 * Derives the vault's state folder from the managed store's data root, then leaves it to the
 * configuration check whether that vault is known.
 */
#include "features/history/commands/resolve.hpp"

#include "features/history/db/mod.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::history {

Result<void> history_db_for_vault(AppHandle& app, std::string_view vault_id) {
  // Once this function has succeeded the store is known to be managed, which is why
  // history_restore uses it unchecked.
  auto db = app.states().get<HistoryDb>();
  if (!db) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "history store is not managed")));
  auto dir = vault_state_dir(db->data_root(), vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto state = app.states().get<AppState>();
  if (!state) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "configuration is not loaded")));
  return ensure_known_vault_state_dir(*state, *dir, vault_id);
}

}  // namespace tovel::history
