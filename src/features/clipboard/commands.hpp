// The clipboard commands of the front end: copy_text, read_clipboard_text, set_primary_selection
// and copy_secret_text, all run on the blocking pool.
#pragma once

#include "kernel/command/command.hpp"

namespace tovel::clipboard {

void register_clipboard_commands(CommandTable& table);

}  // namespace tovel::clipboard
