/*
 * Brings the process from its command-line options to the window's event loop and ends it when the
 * loop returns. run_app goes through its stages in order: logging starts first so that later
 * stages can be recorded, the context is built on a helper thread, and the result is moved into
 * the shell configuration with the application handle and event sink. The setup and run-event
 * callbacks are only stored here and travel to run_shell in that configuration. The exit code that
 * comes back decides whether a relaunch is tried before the process ends. The path helpers feed
 * one log line with flags and source names.
 */
#include "app/startup.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/dispatcher.hpp"
#include "app/glib_log_bridge.hpp"
#include "app/managed_state.hpp"
#include "app/panic.hpp"
#include "app/run_events.hpp"
#include "app/setup_step.hpp"
#include "app/version.hpp"
#include "features/updates/install/restart.hpp"
#include "kernel/log/log.hpp"
#include "kernel/net/download.hpp"
#include "kernel/log/log_setup.hpp"
#include "kernel/log/start_trace.hpp"
#include "shell/csp.hpp"
#include "shell/shell.hpp"

namespace tovel::app {

namespace {

constexpr std::string_view kTarget = "tovel::app";
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

// Follows symbolic links and counts every failure as absent, so a dangling link or a folder that
// may not be searched also gives false.
bool stat_ok(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string_view source_name(PathSource s) {
  switch (s) {
    case PathSource::Override: return "Override";
    case PathSource::Platform: return "Platform";
    case PathSource::Fallback: return "Fallback";
  }
  // Reached only by a value that no case handles; without a default label the compiler can still
  // warn when an enumerator is added.
  return "Fallback";
}

// Lives on run_app's stack and is filled by the helper thread through a pointer, so it may be read
// or destroyed only after the join.
struct ContextBuild {
  shell::ShellContext context;
  bool panicked = false;
};

// Builds the application context: window settings, security policy and the command table.
void* build_context(void* data) {
  set_current_thread_name("tovel-context");
  auto* build = static_cast<ContextBuild*>(data);
  // An exception that escaped a thread's start routine would terminate the process, so it is
  // logged here and passed on as a flag.
  try {
    build->context.content_security_policy = shell::content_security_policy();
    build->context.commands = build_command_table();
  } catch (...) {
    log_panic(panic_info_of(std::current_exception()));
    build->panicked = true;
  }
  return nullptr;
}

}  // namespace

StartupPaths compute_startup_paths(const Env& env) {
  StartupPaths p;
  const auto config = config_dir(env);
  p.config_source = path_source(config.override_path.has_value(), config.base.has_value());
  // With no file path to test, config_exists keeps its default of false.
  if (auto file = config_file_path(config.override_path, config.base)) p.config_exists = stat_ok(*file);
  const auto data = data_root_sources(env);
  p.data_source = path_source(data.override_path.has_value(), data.platform.has_value());
  p.data_exists = stat_ok(resolve_data_root(data, env));
  const auto state = resolve_state_dir(env);
  p.log_source = path_source(state.override_path.has_value(), state.platform.has_value());
  p.log_exists = stat_ok(env_override_path(state.override_path, state.platform, state.components, env));
  return p;
}

std::string startup_paths_text(const StartupPaths& p) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("StartupPaths { config_source: ") + std::string(source_name(p.config_source)) +
         ", config_exists: " + b(p.config_exists) + ", data_source: " + std::string(source_name(p.data_source)) +
         ", data_exists: " + b(p.data_exists) + ", log_source: " + std::string(source_name(p.log_source)) +
         ", log_exists: " + b(p.log_exists) + " }";
}

RunOptions read_run_options(const std::vector<std::string>& args) {
  RunOptions options;
  // Starts at 1 to skip the program name; an empty list gives the defaults, and unrecognised
  // arguments are ignored.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") options.automation = true;
  }
  return options;
}

void run_app(const RunOptions& options) {
  // 1. Logging, and GLib/GTK/WebKit records into the same log.
  log::SetupOptions log_options;
  log_options.logs_dir = resolve_logs_dir();
  log::setup_logging(log_options);
  install_glib_log_bridge();
  log::startup_stage("logging ready");

  // 2. The path report, computed only when it will be written.
  if (log::enabled(kTarget, log::Level::Info)) {
    const std::string version = client_version_string();
    const std::string paths = startup_paths_text(compute_startup_paths(Env::process()));
    log::info(kTarget, "resolved tovel paths", {{"version", version}, {"paths", paths}});
  }

  // 3. The panic hook.
  install_panic_hook();

  // 4. The application context, on a thread with an 8 MiB stack.
  ContextBuild build;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &build_context, &build);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code, and on failure there is no thread to join.
    if (rc != 0) fatal_startup_error("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
  }
  if (build.panicked) {
    std::fprintf(stderr, "tovel: the generated application context panicked during its creation\n");
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the
    // explicit flush.
    std::fflush(stderr);
    std::_Exit(101);
  }
  log::startup_stage("command table built");

  // 5. Plug-ins, managed state and handlers.
  auto events = std::make_shared<shell::WebViewEventSink>();
  auto app = std::make_shared<AppHandle>(std::string(app_version()), events);
  shell::ShellConfig config;
  config.context = std::move(build.context);
  // Reads the id from config.context because build.context has just been moved from.
  config.plugins = shell::default_plugins(config.context.app_id);
  register_managed_state(*app, process_environment());
  log::startup_stage("managed state registered");
  config.app = app;
  config.events = events;
  config.setup = [](AppHandle& handle, MainWindowControl* window) {
    SetupOptions options;
    options.start_update_checks = true;
    return setup_app(handle, window, options);
  };
  config.run_event = [](AppHandle& handle, RunEvent event, MainWindowControl* window) {
    handle_run_event(handle, event, window);
  };
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("TOVEL_SELF_CHECK"); dir && *dir) config.self_check_dir = dir;
  config.automation = options.automation;

  // 6-7. Build and run; the process ends when the loop does.
  auto status = shell::run_shell(std::move(config));
  if (!status) fatal_startup_error(status.error());
  // A null argument flushes every open output stream, which neither a relaunch nor _Exit can be
  // relied on to do.
  std::fflush(nullptr);
  // A restart into an installed update: the exit steps have run; start the new release in our place.
  if (*status == kRestartExitCode) updates::relaunch_program();
  // The loop has ended and the exit work is done: end now, without waiting for threads that may
  // still be inside a command.
  std::_Exit(*status);
}

}  // namespace tovel::app
