// The managed state the application registers before the window opens. The program, the headless
// harness and the command-line tools build it through this one function, so they run commands
// against the same objects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/command/command.hpp"

namespace tovel::app {

// Looks an environment variable up; tests pass their own instead of touching the process's.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

EnvLookup process_environment();

void register_managed_state(AppHandle& app, const EnvLookup& env);

}  // namespace tovel::app
