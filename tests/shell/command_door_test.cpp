// The command door's reading of a call's body, off the window's thread, and the headless harness
// answering exactly as the door does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "harness/harness.hpp"
#include "process.hpp"
#include "shell/ipc.hpp"
#include "shell/ipc_intake.hpp"
#include "support/temp_dir.hpp"

namespace tovel::shell {
namespace {

using namespace std::chrono_literals;

// A small call is read and answered while a large body is still in hand: its own answer is what the
// large body waits for, so a single queue would never get there.
TEST(IpcIntake, ASmallCallIsNotQueuedBehindALargeBody) {
  std::promise<std::string> small_read;
  // Shared, because both the large body's callback and the test's last check read this result.
  auto small_seen = small_read.get_future().share();
  std::promise<std::future_status> large_saw;
  auto large_result = large_saw.get_future();
  {
    // The promises live outside this scope, so the intake is destroyed while they are still alive
    // for its callbacks.
    IpcIntake intake;
    const std::string large = "{\"contents\":\"" + std::string(kLargeCallBody + 1, 'x') + "\"}";
    intake.submit("ipc://localhost/save_document", "application/json", large,
                  [&](std::expected<IpcCall, std::string> call) {
                    EXPECT_TRUE(call.has_value());
                    // Blocks this callback until the small call is read. The 60 s here must stay
                    // below the 120 s the test waits, so that a single queue shows up as a timeout
                    // status and not as a missing result.
                    large_saw.set_value(small_seen.wait_for(60s));
                  });
    intake.submit("ipc://localhost/get_app_version", "application/json", "{}",
                  [&](std::expected<IpcCall, std::string> call) {
                    small_read.set_value(call ? call->command : call.error());
                  });
    ASSERT_EQ(large_result.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(large_result.get(), std::future_status::ready) << "the small call waited for the large body";
    EXPECT_EQ(small_seen.get(), "get_app_version");
  }
}

// Calls on one lane keep their order.
TEST(IpcIntake, CallsOfALaneAreReadInOrder) {
  std::vector<std::string> order;
  std::promise<void> done;
  {
    IpcIntake intake;
    for (int i = 0; i < 20; ++i) {
      // Call 19 is the last one submitted, so its signal means the other nineteen have been
      // recorded, provided the lane keeps order. The loop variable is copied, since the callback
      // may run after the loop has moved on.
      intake.submit("ipc://localhost/c" + std::to_string(i), "", "", [&, i](std::expected<IpcCall, std::string> call) {
        order.push_back(call ? call->command : call.error());
        if (i == 19) done.set_value();
      });
    }
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], "c" + std::to_string(i));
}

struct Answer {
  bool ok = false;
  Json reply;
};

// The window's path: the command's body limit, the intake's reading, then the dispatcher.
Answer through_the_door(testing::Harness& h, const std::string& command, const std::string& body) {
  const auto table = app::build_command_table();
  // Checked before the intake sees the body, so an oversized call is refused unparsed. A body of
  // exactly the limit passes.
  if (const std::size_t limit = ipc_body_limit(*table, command); body.size() > limit) {
    return {false, Json(body_too_large_text(command, limit))};
  }
  std::promise<std::expected<IpcCall, std::string>> read;
  auto future = read.get_future();
  {
    IpcIntake intake;
    intake.submit("ipc://localhost/" + command, "application/json", body,
                  [&](std::expected<IpcCall, std::string> call) { read.set_value(std::move(call)); });
    if (future.wait_for(120s) != std::future_status::ready) return {false, Json("the intake never answered")};
  }
  auto call = future.get();
  if (!call) return {false, Json(call.error())};
  // The content type above is JSON, so the payload holds the Json alternative; std::get would
  // throw on another one.
  testing::Reply reply = h.invoke(call->command, std::get<Json>(call->payload));
  return {reply.ok, reply.value};
}

// The harness's path: one request line, its answer line.
std::vector<Json> through_tovel_invoke(const std::vector<std::string>& lines) {
  testing::TempDir dir;
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  // The fresh directory is passed as the child's data root, so the run starts from an empty one.
  const auto run = testing::run_program({TOVEL_INVOKE_PATH}, input, testing::data_root_environment(dir.path()));
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Json> answers;
  std::size_t at = 0;
  while (at < run.out.size()) {
    // On a last line without a break, find gives npos and substr takes the rest of the output; the
    // step below then ends the loop.
    const std::size_t nl = run.out.find('\n', at);
    Json line = Json::parse(run.out.substr(at, nl - at));
    // Event lines may come between the answers and are left out, so answer i belongs to request i.
    if (!line.contains("event")) answers.push_back(std::move(line));
    at = nl == std::string::npos ? run.out.size() : nl + 1;
  }
  return answers;
}

TEST(CommandDoor, TheHarnessAnswersAsTheWindowsBridge) {
  const std::string unknown = "0123456789abcdef";
  // Balanced brackets, so depth is the one thing wrong with this body.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string many_keys = "{";
  for (int k = 0; k < 100'000; ++k) many_keys += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // The vault id comes after 100000 other keys; the unknown vault answer proves that the whole
  // object was read.
  many_keys += "\"vaultId\":\"" + unknown + "\",\"relPath\":\"a.md\"}";
  struct Case {
    std::string name;
    std::string command;
    std::string body;
    std::string says;  // a part of the answer both must give
  };
  // In the NUL row the text {"vaultId":"a is 13 bytes long, so the NUL is byte 14, counted from
  // one. The harness must report the same place although its request line puts the body further
  // in.
  const std::vector<Case> cases = {
      {"repeated key", "graph_snapshot", R"({"vaultId":"a","filters":{"include_tags":true,"include_tags":false}})",
       "duplicate field `include_tags`"},
      {"repeated key deep down", "read_file", R"({"vaultId":"a","relPath":{"x":[{"k":1,"k":2}]}})",
       "duplicate field `k`"},
      {"deep argument", "read_file", R"({"vaultId":"a","relPath":)" + deep + "}", "nesting deeper than 128 levels"},
      {"raw NUL", "read_file", std::string(R"({"vaultId":"a)") + '\0' + R"(","relPath":"a.md"})", "raw NUL byte at byte 14"},
      {"larger than the command takes", "get_app_version", R"({"pad":")" + std::string(70'000, 'p') + "\"}",
       "the call's body is larger than the 65536 bytes command get_app_version takes"},
      {"many keys, read in linear time", "read_file", many_keys, "unknown vault: " + unknown},
  };
  testing::Harness h;
  std::vector<std::string> lines;
  // Joined as text, because building the line as a Json value would lose the repeated keys and
  // could not carry a raw NUL.
  for (const auto& c : cases) lines.push_back(R"({"cmd":")" + c.command + R"(","args":)" + c.body + "}");
  const std::vector<Json> answers = through_tovel_invoke(lines);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Answer door = through_the_door(h, c.command, c.body);
    EXPECT_FALSE(door.ok) << c.name;
    EXPECT_NE(door.reply.dump().find(c.says), std::string::npos) << c.name << ": " << door.reply.dump().substr(0, 300);
    EXPECT_EQ(answers[i]["cmd"], c.command) << c.name;
    EXPECT_EQ(answers[i]["ok"], door.ok) << c.name;
    EXPECT_EQ(answers[i]["reply"], door.reply) << c.name;
  }
}

}  // namespace
}  // namespace tovel::shell
