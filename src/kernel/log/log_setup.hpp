#pragma once
// Set-up of the application's log: the `TOVEL_LOG` filter, standard output
// (coloured unless `NO_COLOR` is set to a non-empty value) and the daily files
// of the log folder. It cannot fail: a log folder that cannot be used leaves
// standard output alone, with one warning record saying so.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::log {

// The target of the log's own records.
inline constexpr std::string_view kLogTarget = "tovel::kernel::log";

struct SetupOptions {
  // The log folder (the kernel's `resolve_logs_dir`); none means no file output.
  std::optional<std::filesystem::path> logs_dir;
  // Reads an environment variable (`TOVEL_LOG`, `NO_COLOR`); empty: the process environment.
  std::function<std::optional<std::string>(std::string_view)> env;
  // Must outlive the logger; null: the system clock.
  const Clock* clock = nullptr;
  // Stands in for standard output; null: file descriptor 1.
  std::shared_ptr<Sink> stdout_sink;
  // Where trouble with the files is reported; empty: standard error.
  ErrorReport report;
};

struct SetupOutcome {
  std::shared_ptr<Logger> logger;
  bool file_output = false;
};

// Builds the logger without installing it.
SetupOutcome build_logging(const SetupOptions& options);
// Builds the logger and installs it as the process-wide one.
SetupOutcome setup_logging(const SetupOptions& options);

// Whether standard output gets colour for this value of `NO_COLOR`.
bool colour_wanted(const std::optional<std::string>& no_color);

}  // namespace tovel::log
