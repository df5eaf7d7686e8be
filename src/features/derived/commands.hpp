#pragma once
// The derived index's front-end commands: `rescan_vault` (the user asks for
// the vault's index to be brought in line with its files again).

#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

class AppHandle;
class CommandTable;

namespace derived {

// Drains the capture inbox, reconciles the index, captures what changed, marks
// the vault reconciled and tells the front end that the whole vault changed.
Result<void> rescan_vault_blocking(AppHandle& app, std::string_view vault_id);

}  // namespace derived

void register_derived_commands(CommandTable& table);

}  // namespace tovel
