/*
 * Exposes vault export, import and transfer cancelling as commands over the transfer functions.
 * Export and import first gather the application's managed stores into one context, and a missing
 * required store ends the command before any transfer work starts. Import then goes on in a fixed
 * order: copy in, activate the new vault, look up its registry entry, build the reply. The first
 * error on the way becomes the command's answer.
 */
#include "features/sync/transfer/commands.hpp"

#include "features/activity/activity_commands.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/transfer/slot.hpp"
#include "features/vaults/activation.hpp"
#include "features/vaults/vault_commands.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::sync {
namespace {

// Sync, history and configuration are required. The account store and the cache are not checked
// here and go on as plain pointers that may be null.
Result<TransferContext> transfer_context(AppHandle& app) {
  auto sync = app.states().get<SyncDb>();
  auto history = app.states().get<history::HistoryDb>();
  auto config = app.states().get<AppState>();
  if (!sync || !history || !config) return std::unexpected(AppError::sync("sync state is not initialised"));
  auto account = app.states().get<AccountStore>();
  auto cache = app.states().get<CacheDb>();
  // The managed states live as long as the application, which outlives every command.
  return TransferContext{*sync, *history, *config, account.get(), cache.get(), activity_notifier(app)};
}

// The limit, 32, travels only with an oversized file.
Json skipped_json(const SkippedFile& file) {
  Json reason = file.reason == SkipReason::Oversized ? Json{{"kind", "oversized"}, {"limit_mib", kImportNoteLimitMib}}
                                                     : Json{{"kind", "irregular"}};
  return Json{{"path", file.path}, {"reason_spec", std::move(reason)}};
}

}  // namespace

Json import_outcome_json(const Json& vault_entry, const ImportedVault& imported) {
  Json skipped = Json::array();
  for (const auto& file : imported.skipped) skipped.push_back(skipped_json(file));
  return Json{{"vault", vault_entry},
              {"skipped", std::move(skipped)},
              {"history_spec", Json{{"kind", history_spec_name(imported.history)}}}};
}

Result<void> sync_export_vault(std::string vault_id, std::string dest, bool include_history, AppHandle& app) {
  auto context = transfer_context(app);
  if (!context) return std::unexpected(std::move(context.error()));
  return export_vault_stores(*context, vault_id, dest, include_history);
}

Result<Json> sync_import_vault(std::string src, std::string dest, bool strip, AppHandle& app) {
  auto context = transfer_context(app);
  if (!context) return std::unexpected(std::move(context.error()));
  auto imported = import_vault_stores(*context, src, dest, strip);
  if (!imported) return std::unexpected(std::move(imported.error()));
  // Activation and the entry lookup both go by the id the import gave out, so neither can move
  // ahead of it.
  if (auto activated = vaults::run_vault_activation(app, imported->vault.id); !activated) {
    return std::unexpected(std::move(activated.error()));
  }
  auto entry = vaults::vault_list_entry_by_id(context->config, context->sync.data_root(), imported->vault.id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return import_outcome_json(*entry, *imported);
}

void sync_cancel_transfer(std::string operation_id) { request_transfer_cancel(operation_id); }

void register_transfer_commands(CommandTable& table) {
  table.add("sync_export_vault", CommandRun::SpawnedBlocking, {"vaultId", "dest", "includeHistory", "app"},
            &sync_export_vault);
  table.add("sync_import_vault", CommandRun::SpawnedBlocking, {"src", "dest", "strip", "app"}, &sync_import_vault);
  // Cancelling only leaves a request, which copy_vault_notes looks at between batches, so it needs
  // no blocking worker as the two transfers do.
  table.add("sync_cancel_transfer", CommandRun::InPlace, {"operationId"}, &sync_cancel_transfer);
}

}  // namespace tovel::sync
