#include "harness/harness.hpp"

#include <fstream>
#include <future>
#include <stdexcept>

#include "app/setup_step.hpp"
#include "app/version.hpp"
#include "harness/desktop_trash.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/voice/engine/models_commands.hpp"
#include "features/voice/transcribe/live_thread.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/watch/mod.hpp"

namespace tovel::testing {

void RecordingSink::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

std::vector<RecordedEvent> RecordingSink::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

std::map<std::string, std::string> data_root_environment(const std::filesystem::path& root) {
  for (const char* sub : {"config", "data", "state", "home", "xdg-config", "xdg-data", "xdg-state", "xdg-cache"})
    std::filesystem::create_directories(root / sub);
  return {
      {"TOVEL_CONFIG", (root / "config" / "config.toml").string()},
      {"TOVEL_DATA", (root / "data").string()},
      {"TOVEL_STATE", (root / "state").string()},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
      {"XDG_DATA_HOME", (root / "xdg-data").string()},
      {"XDG_STATE_HOME", (root / "xdg-state").string()},
      {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
  };
}

Harness::Harness(std::function<void(const std::filesystem::path& root)> before_setup)
    : Harness(HarnessOptions{.before_setup = std::move(before_setup)}) {}

Harness::Harness(HarnessOptions options)
    : sink_(std::make_shared<RecordingSink>()), clock_(std::move(options.clock)), dispatcher_(app::build_command_table()) {
  // Deleting a note moves it to the desktop trash: the program's own, set up before main().
  (void)desktop_trash_area();
  vars_ = data_root_environment(root_.path());
  env_ = [vars = vars_](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  kernel_env_ = Env::fixed({vars_.begin(), vars_.end()}, (root_.path() / "home").string());
  if (!options.config_toml.empty()) {
    std::ofstream config(vars_["TOVEL_CONFIG"], std::ios::binary | std::ios::trunc);
    config << options.config_toml;
    if (!config.flush()) throw std::runtime_error("cannot write the harness's config.toml");
  }
  app_ = std::make_unique<AppHandle>(std::string(app::app_version()), sink_);
  if (clock_) app_->states().manage<Clock>(clock_);
  app::register_managed_state(*app_, env_);
  if (options.before_setup) options.before_setup(root_.path());
  auto setup = app::setup_app(*app_, nullptr, app::SetupOptions{&kernel_env_, {}});
  if (!setup) throw std::runtime_error("the setup step failed: " + setup.error().message());
  if (setup->refused) throw std::runtime_error("the setup step refused the launch: " + setup->dialog_body);
}

Harness::~Harness() {
  // As at the program's exit: the watcher's threads stop first, since a batch still running would
  // use the states being torn down.
  watch::shutdown_watch(*app_);
  // Then the voice side: a model download still running announces nothing more, and the live and
  // transcription threads it or a command woke finish before the states they use go.
  voice::silence_voice_engine(*app_);
  // The sync thread ends before the commands waiting on it are waited for: what it leaves queued
  // is answered "sync didn't respond".
  sync::stop_sync_thread(*app_);
  app_->runtime().wait_idle();
  voice::wait_live_threads_ended();
  if (auto transcriber = app_->states().get<voice::Transcriber>()) transcriber->wait_until_idle();
  app_.reset();
}

Reply Harness::run(Invocation invocation) {
  auto answer = std::make_shared<std::promise<Reply>>();
  auto future = answer->get_future();
  invocation.app = app_.get();
  invocation.reply = ReplyHandle([answer](bool resolved, Json value) { answer->set_value({resolved, std::move(value)}); });
  const std::string name = invocation.name;
  if (!dispatcher_.dispatch_command(std::move(invocation))) return {false, Json(app::not_found_text(name))};
  return future.get();
}

Reply Harness::invoke(std::string_view name, Json args) {
  Invocation inv;
  inv.name = std::string(name);
  inv.payload = std::move(args);
  return run(std::move(inv));
}

Reply Harness::invoke_bytes(std::string_view name, std::vector<std::uint8_t> body) {
  Invocation inv;
  inv.name = std::string(name);
  inv.payload = RawBody{std::move(body)};
  return run(std::move(inv));
}

}  // namespace tovel::testing
