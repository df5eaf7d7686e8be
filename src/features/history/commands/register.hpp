#pragma once
// The page history feature's front-end commands.

namespace tovel {
class CommandTable;
void register_history_commands(CommandTable& table);
}  // namespace tovel
