// The application without a window: temporary configuration, data and state folders, the managed
// state built as start-up and the setup step build it (instance lock and configuration included), a recording event sink, and commands invoked by name with JSON
// arguments exactly as the front end sends them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/managed_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/time/clock.hpp"
#include "support/temp_dir.hpp"

namespace tovel::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;
  std::vector<RecordedEvent> take();

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

struct Reply {
  bool ok = false;
  Json value;  // a reply of raw bytes is a JSON binary value

  bool is_bytes() const { return value.is_binary(); }
  std::vector<std::uint8_t> bytes() const {
    if (!value.is_binary()) return {};
    const std::vector<std::uint8_t>& b = value.get_binary();
    return b;
  }
};

// The environment of a data root of its own under `root` (TOVEL_CONFIG, TOVEL_DATA, TOVEL_STATE,
// HOME, XDG_*), each folder created; TOVEL_CONFIG names "config/config.toml", not yet written.
std::map<std::string, std::string> data_root_environment(const std::filesystem::path& root);

// What a test may set before the setup step runs.
struct HarnessOptions {
  // Written as the configuration file (TOVEL_CONFIG) before start-up when not empty.
  std::string config_toml;
  // Managed as the application's `Clock`, so everything that reads the managed clock reads it;
  // none: the system clock.
  std::shared_ptr<FakeClock> clock;
  // Called with the harness's root folder after `config_toml` is written, before the setup step.
  std::function<void(const std::filesystem::path& root)> before_setup;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  // Runs `before_setup` with the harness's root folder once its folders exist and before the
  // setup step, so a test can put a configuration or a store in place first.
  explicit Harness(std::function<void(const std::filesystem::path& root)> before_setup);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs one command and waits for its answer (spawned commands included).
  Reply invoke(std::string_view name, Json args = Json::object());
  Reply invoke_bytes(std::string_view name, std::vector<std::uint8_t> body);

  std::vector<RecordedEvent> take_events() { return sink_->take(); }
  AppHandle& app() { return *app_; }
  const app::Dispatcher& dispatcher() const { return dispatcher_; }
  const std::filesystem::path& root() const { return root_.path(); }
  const app::EnvLookup& env() const { return env_; }
  // The environment the harness gives the application (TOVEL_CONFIG, TOVEL_DATA, TOVEL_STATE, HOME, XDG_*).
  const std::map<std::string, std::string>& environment() const { return vars_; }
  // The fake clock the harness was given, or none.
  const std::shared_ptr<FakeClock>& clock() const { return clock_; }

 private:
  Reply run(Invocation invocation);

  TempDir root_{"tovel-harness"};
  std::map<std::string, std::string> vars_;
  app::EnvLookup env_;
  Env kernel_env_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<AppHandle> app_;
  app::Dispatcher dispatcher_;
};

}  // namespace tovel::testing
