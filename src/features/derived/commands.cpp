/*
 * Registers the derived index's commands and carries out a full rescan of one vault. The
 * reconcile's summary feeds the history capture, and only then is the vault marked reconciled and
 * the front end told; an error before that returns with neither done.
 */
#include "features/derived/commands.hpp"

#include "features/derived/capture.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/index_state.hpp"
#include "features/derived/link_commands.hpp"
#include "features/derived/query_commands.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/vault_change.hpp"

namespace tovel {
namespace derived {

Result<void> rescan_vault_blocking(AppHandle& app, std::string_view vault_id) {
  auto states = query_states(app);
  if (!states) return std::unexpected(std::move(states.error()));
  auto root = find_registered_vault(*states->state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Captures waiting in the inbox become notes before the index looks at the files.
  if (states->index_state->capture_drain_bookkeeping) states->index_state->capture_drain_bookkeeping(app, vault_id);
  auto summary = reconcile_index_in_cache_db(*states->cache, vault_id, *root);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // Reports no failure, so trouble with page history cannot keep the vault from being marked
  // reconciled.
  capture_reconciled_pages(capture_context(app), vault_id, *root, *summary);
  if (auto r = states->index_state->mark_reconciled(vault_id); !r) return r;
  // Sent last, so that a front end that queries again on this event finds the finished index.
  emit_vault_changed(app, vault_id, VaultChangeScope::everything());
  return {};
}

}  // namespace derived

namespace {

Result<void> rescan_vault(std::string vault_id, AppHandle& app) { return derived::rescan_vault_blocking(app, vault_id); }

}  // namespace

void register_derived_commands(CommandTable& table) {
  // The argument names stand in the order of the parameters of `rescan_vault`.
  table.add("rescan_vault", CommandRun::SpawnedBlocking, {"vaultId", "app"}, &rescan_vault);
  derived::register_link_commands(table);
  derived::register_query_commands(table);
}

}  // namespace tovel
