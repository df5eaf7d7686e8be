#pragma once
// The front end's two commands that connect Firefox to the web clipper's host.

#include "kernel/command/command.hpp"

namespace tovel {
void register_clipper_commands(CommandTable& table);
}  // namespace tovel
