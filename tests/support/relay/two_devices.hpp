#pragma once
// Two devices against one relay, for the sync tests that need a second device.
//
// In one process: `TwoDevices` starts one `TestRelay`, creates one account on it, and builds two
// harnesses, each with its own data root, its own `FakeClock` managed as its `Clock`, and a
// config.toml naming the relay and the account written before its setup step runs. Each device
// has its own actor id and its own relay session, both on the account. Nothing runs behind the
// test's back: it drives A, then B, then A, and reads both data roots and the relay's rows.
//
// In two processes: `InvokeChild` runs `tovel-invoke` with an environment of its own, fed JSON
// lines; a test reads its reply and event lines one at a time under a deadline.

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/time/clock.hpp"
#include "support/relay/child_process.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::test_relay {

// 2026-01-01T00:00:00Z, where both devices' clocks start.
inline constexpr std::chrono::seconds kDeviceClockStart{1'767'225'600};

// The `[sync]` table naming the relay and the account.
inline std::string sync_config_toml(std::string_view relay_url, std::string_view email) {
  return "[sync]\nrelay_url = \"" + std::string(relay_url) + "\"\nemail = \"" + std::string(email) + "\"\n";
}

struct Device {
  std::uint64_t actor = 0;
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<testing::Harness> harness;
  RelaySession session;

  testing::Harness& h() { return *harness; }
  // The authorization header of this device's relay session.
  Header bearer() const { return {"authorization", "Bearer " + session.access_token}; }
};

class TwoDevices {
 public:
  explicit TwoDevices(std::string email = "two-devices@example.com")
      : relay_(dir_.path() / "relay.db"), email_(std::move(email)) {
    account_ = relay_.create_account(email_);
    a_ = make_device(1);
    b_ = make_device(2);
  }

  TestRelay& relay() { return relay_; }
  const RelayAccount& account() const { return account_; }
  const std::string& email() const { return email_; }
  Device& a() { return a_; }
  Device& b() { return b_; }

 private:
  Device make_device(std::uint64_t actor) {
    Device d;
    d.actor = actor;
    d.clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(kDeviceClockStart));
    d.harness = std::make_unique<testing::Harness>(
        testing::HarnessOptions{sync_config_toml(relay_.url(), email_), d.clock});
    d.session = relay_.issue_session(account_.id, actor, actor == 1 ? "device A" : "device B");
    return d;
  }

  testing::TempDir dir_{"tovel-two-devices"};
  TestRelay relay_;
  std::string email_;
  RelayAccount account_;
  Device a_;
  Device b_;
};

// tovel-invoke as a child with the environment of a data root of its own.
class InvokeChild {
 public:
  InvokeChild(const std::filesystem::path& program, std::map<std::string, std::string> environment)
      : environment_(std::move(environment)), child_({program.string()}, environment_) {}

  const std::map<std::string, std::string>& environment() const { return environment_; }

  // Sends one command line.
  bool send(std::string_view cmd, const json::Value& args = json::Value::object()) {
    json::Value line = {{"cmd", cmd}, {"args", args}};
    return child_.write_stdin(line.dump() + "\n");
  }
  // The next line that answers `cmd` (event lines before it are kept in `events`); none when the
  // deadline passes or the child ends first.
  std::optional<json::Value> reply(std::string_view cmd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->value("cmd", std::string()) != cmd) continue;
      json::Value found = std::move(*it);
      replies_.erase(it);
      return found;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto line = next_line(until);
      if (!line) return std::nullopt;
      if (line->contains("event")) {
        events.push_back(std::move(*line));
        continue;
      }
      if (line->value("cmd", std::string()) == cmd) return std::move(*line);
    }
  }
  // The first event `name` whose payload `matches`, taken out of `events` or read next (reply
  // lines read meanwhile are kept for `reply`); none when the deadline passes or the child ends.
  std::optional<json::Value> event(std::string_view name, const std::function<bool(const json::Value&)>& matches,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto wanted = [&](const json::Value& line) {
      return line.value("event", std::string()) == name && matches(line["payload"]);
    };
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (!wanted(*it)) continue;
      json::Value found = std::move(*it);
      events.erase(it);
      return found;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto line = next_line(until);
      if (!line) return std::nullopt;
      if (!line->contains("event")) {
        replies_.push_back(std::move(*line));
      } else if (wanted(*line)) {
        return std::move(*line);
      } else {
        events.push_back(std::move(*line));
      }
    }
  }
  // Closes standard input and waits for the exit status.
  std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    child_.close_stdin();
    return child_.wait(limit);
  }
  std::string standard_error() { return child_.standard_error(); }
  // Ends the child with SIGKILL, as a computer switched off would: nothing it held is written.
  void kill() { child_.kill_now(); }
  pid_t pid() const { return child_.pid(); }

  std::vector<json::Value> events;

 private:
  std::optional<json::Value> next_line(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = child_.read_line(left);
    if (!text) return std::nullopt;
    auto line = json::parse(*text);
    if (!line) return std::nullopt;
    return std::move(*line);
  }

  std::vector<json::Value> replies_;
  std::map<std::string, std::string> environment_;
  ChildProcess child_;
};

// A data root of its own under `root` with `config_toml` written as its configuration.
inline std::map<std::string, std::string> device_environment(const std::filesystem::path& root,
                                                             std::string_view config_toml) {
  auto env = testing::data_root_environment(root);
  std::ofstream out(env["TOVEL_CONFIG"], std::ios::binary | std::ios::trunc);
  out << config_toml;
  return env;
}

}  // namespace tovel::test_relay
