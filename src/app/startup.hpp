// The desktop application mode: logging, the path report, the panic hook, the application context,
// the plug-ins and managed state, then the window event loop.
#pragma once

#include <string>
#include <vector>

#include "kernel/fs/paths.hpp"

namespace tovel::app {

// Where the configuration, the data root and the log folder come from, and whether they exist;
// never the paths themselves.
struct StartupPaths {
  PathSource config_source = PathSource::Fallback;
  bool config_exists = false;
  PathSource data_source = PathSource::Fallback;
  bool data_exists = false;
  PathSource log_source = PathSource::Fallback;
  bool log_exists = false;
};

StartupPaths compute_startup_paths(const Env& env);
// "StartupPaths { config_source: Platform, config_exists: true, … }"
std::string startup_paths_text(const StartupPaths& paths);

// Never returns: the process ends from inside the event loop.
// What the command line asks of the application mode.
struct RunOptions {
  bool automation = false;  // `--automation`: end-to-end tests drive the window through WebDriver
};
RunOptions read_run_options(const std::vector<std::string>& args);

[[noreturn]] void run_app(const RunOptions& options = {});

}  // namespace tovel::app
