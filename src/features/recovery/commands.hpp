#pragma once
// The recovery feature's front-end commands: the slot commands
// (write_recovery, read_recovery, replay_recovery, clear_recovery), the
// editor's snapshot commit and the orphaned drafts.

namespace tovel {
class CommandTable;
void register_recovery_commands(CommandTable& table);
}  // namespace tovel
