#pragma once
// The vault transfer commands: `sync_export_vault`, `sync_import_vault` (which then opens the new
// vault) and `sync_cancel_transfer`.

#include <string>

#include "features/sync/transfer/vault_transfer.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

// {"vault": the registry's entry, "skipped": [{"path", "reason_spec"}], "history_spec": {"kind"}}
Json import_outcome_json(const Json& vault_entry, const ImportedVault& imported);

Result<void> sync_export_vault(std::string vault_id, std::string dest, bool include_history, AppHandle& app);
Result<Json> sync_import_vault(std::string src, std::string dest, bool strip, AppHandle& app);
void sync_cancel_transfer(std::string operation_id);

void register_transfer_commands(CommandTable& table);

}  // namespace tovel::sync
