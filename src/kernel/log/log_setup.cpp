/*
 * Turns the set-up options into a working logger. Options left empty get process-wide defaults,
 * the filter is read from the environment, and the sinks are gathered in a list that begins with
 * standard output and gains the daily file only if the folder could be prepared and the day's file
 * opened. Building and installing are separate steps, so a logger can be built without touching
 * the process-wide one.
 */
#include "kernel/log/log_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kernel/log/log_sinks.hpp"

namespace tovel::log {

namespace {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Creates the folder with its missing parents and makes it private; only the
// creation can make the folder unusable.
bool prepare_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);  // a folder we cannot make private is still used
  return true;
}

}  // namespace

// Any non-empty text counts, so NO_COLOR=0 also turns colour off, while NO_COLOR= keeps it on.
bool colour_wanted(const std::optional<std::string>& no_color) { return !no_color || no_color->empty(); }

SetupOutcome build_logging(const SetupOptions& options) {
  const auto env = options.env ? options.env : std::function<std::optional<std::string>(std::string_view)>(process_env);
  const Clock& clock = options.clock ? *options.clock : system_clock();
  const ErrorReport report = options.report ? options.report : ErrorReport(report_to_stderr);

  Filter filter = Filter::from_env_value(env("TOVEL_LOG"));
  std::shared_ptr<Sink> out = options.stdout_sink;
  if (!out) out = std::make_shared<FdSink>(STDOUT_FILENO, colour_wanted(env("NO_COLOR")));

  std::vector<std::shared_ptr<Sink>> sinks{out};
  bool file_output = false;
  if (options.logs_dir && prepare_folder(*options.logs_dir)) {
    if (auto file = DailyFileSink::open(*options.logs_dir, clock.now(), report)) {
      sinks.push_back(std::move(*file));
      file_output = true;
    }
  }

  auto logger = std::make_shared<Logger>(std::move(filter), std::move(sinks), clock);
  // Reached as well when the options name no folder, so that case logs the warning too.
  if (!file_output) logger->write(Level::Warn, kLogTarget, "file logging unavailable; continuing with stdout only");
  return {std::move(logger), file_output};
}

SetupOutcome setup_logging(const SetupOptions& options) {
  SetupOutcome outcome = build_logging(options);
  install(outcome.logger);
  return outcome;
}

}  // namespace tovel::log
