// The settings tests run every command through the headless application against a real
// "config.toml" in the harness's temporary configuration folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/log/log.hpp"
#include "support/log_capture.hpp"

namespace tovel::testing {

// A hand-edited file: comments, a section of another feature and keys the program does not know.
inline constexpr std::string_view kHandEdited =
    "# Tovel settings, edited by hand\n"
    "version = 1\n"
    "\n"
    "[sync] # relay settings stay mine\n"
    "relay = \"https://relay.example\"  # my relay\n"
    "\n";

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path config_path() const { return h.environment().at("TOVEL_CONFIG"); }
  AppState& state() { return *h.app().states().get<AppState>(); }

  // Writes the file and lets the store pick it up as the watcher's reload does.
  void write_config(std::string_view text) {
    std::ofstream(config_path(), std::ios::binary) << text;
    auto reloaded = state().reload_from_disk();
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }

  std::string config_text() const {
    std::ifstream in(config_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Reply call(std::string_view name, Json args = Json::object()) { return h.invoke(name, std::move(args)); }

  // The reply of a successful command.
  Json ok(std::string_view name, Json args = Json::object()) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.value.dump();
    return r.value;
  }

  // A failed command answered with the Config error carrying `message`.
  void expect_config_error(std::string_view name, Json args, std::string_view message) {
    Reply r = call(name, args);
    ASSERT_FALSE(r.ok) << name << " answered " << r.value.dump();
    ASSERT_TRUE(r.value.is_object()) << r.value.dump();
    EXPECT_EQ(r.value["kind"], "Config") << name;
    EXPECT_EQ(r.value["message"], "config error: " + std::string(message)) << name;
  }

  // A failed command whose message starts with "config error: " and names `needle`.
  void expect_read_error(std::string_view name, std::string_view needle) {
    Reply r = call(name);
    ASSERT_FALSE(r.ok) << name << " answered " << r.value.dump();
    EXPECT_EQ(r.value["kind"], "Config") << name;
    const std::string message = r.value["message"].get<std::string>();
    EXPECT_EQ(message.rfind("config error: ", 0), 0u) << message;
    EXPECT_NE(message.find(needle), std::string::npos) << name << ": " << message;
  }

  // A command refused by the dispatcher before it ran: a plain string naming the key and the command.
  void expect_argument_error(std::string_view name, Json args, std::string_view key) {
    Reply r = call(name, args);
    ASSERT_FALSE(r.ok) << name << " answered " << r.value.dump();
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `" + std::string(key) + "` for command `" +
                                                   std::string(name) + "`",
                                               0),
              0u)
        << r.value.dump();
  }

  Harness h;
};

}  // namespace tovel::testing
