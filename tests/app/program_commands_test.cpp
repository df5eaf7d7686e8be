// The program's command table answers through the harness with the state start-up registers.
#include <gtest/gtest.h>

#include "harness/harness.hpp"

namespace tovel {
namespace {

// Runs the real command table, so a family whose state was not registered at start-up would answer
// with an error here.
TEST(ProgramCommands, EachRegisteredFamilyAnswersThroughTheHarness) {
  testing::Harness harness;
  struct Case {
    std::string name;
    Json args;
    bool ok;
    Json expected;
  };
  // The vault id in the third row is not known to a new harness, so that command is expected to
  // fail with its own error.
  const std::vector<Case> cases = {
      {"get_app_version", Json::object(), true, "0.65.0"},
      {"get_sidebar_width", Json::object(), true, 280},
      {"get_collapsed", {{"vaultId", "0123456789abcdef"}, {"relPath", "a.md"}}, false,
       "vault error: unknown vault: 0123456789abcdef"},
      {"get_activity_config", Json::object(), true, {{"strip", true}}},
      {"dismiss_read_storm_warning", {{"root", "/somewhere"}}, true, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = harness.invoke(c.name, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.name << " " << reply.value.dump();
    // An error object is compared by its message alone. Other replies, including objects without
    // that key such as the activity config, are compared whole.
    const Json& got = reply.value.is_object() && reply.value.contains("message") ? reply.value["message"] : reply.value;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tovel
