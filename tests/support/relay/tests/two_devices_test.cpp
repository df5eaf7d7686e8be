// Two devices against one relay: two harnesses in one process, each with its own data root,
// configuration and fake clock, and two tovel-invoke children with environments of their own.
#include "support/relay/two_devices.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "support/file_bytes.hpp"

#include "kernel/config/config.hpp"

namespace tovel::test_relay {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> configured_relay_url(testing::Harness& h) {
  auto sync = h.app().states().get<AppState>()->snapshot("sync");
  if (!sync || !*sync) return std::nullopt;
  const toml::Value* url = (*sync)->find("relay_url");
  if (url == nullptr || url->as_string() == nullptr) return std::nullopt;
  return *url->as_string();
}

// Every file under `root`, as paths relative to it.
std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
  }
  return out;
}

TEST(TwoDevices, EachDeviceNamesTheRelayKeepsItsOwnFoldersAndItsOwnClock) {
  TwoDevices devices;
  Device& a = devices.a();
  Device& b = devices.b();
  EXPECT_EQ(configured_relay_url(a.h()), devices.relay().url());
  EXPECT_EQ(configured_relay_url(b.h()), devices.relay().url());
  EXPECT_NE(a.h().root(), b.h().root());

  // Each device's managed clock is its own fake clock.
  EXPECT_EQ(a.h().app().states().get<Clock>().get(), a.clock.get());
  EXPECT_EQ(b.h().app().states().get<Clock>().get(), b.clock.get());

  const std::set<std::string> b_before = files_under(b.h().root());
  for (Device* d : {&a, &b}) {
    const auto folder = d->h().root() / "vault";
    std::filesystem::create_directories(folder);
    auto opened = d->h().invoke("open_vault", {{"path", folder.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    auto note = d->h().invoke("create_note_in_folder", {{"vaultId", opened.value["id"]}, {"parent", ""}});
    ASSERT_TRUE(note.ok) << note.value.dump();
    EXPECT_TRUE(std::filesystem::exists(folder / note.value["rel_path"].get<std::string>()));
    if (d == &a) {
      // A's vault and note left B's data root as it was.
      EXPECT_EQ(files_under(b.h().root()), b_before);
    }
  }
  EXPECT_FALSE(files_under(a.h().root() / "vault").empty());
  EXPECT_FALSE(files_under(b.h().root() / "vault").empty());

  // Moving A's clock moves A's wall and monotonic readings together and leaves B's alone.
  const auto a_wall = a.clock->now();
  const auto a_steady = a.clock->steady_now();
  const auto b_wall = b.clock->now();
  const auto b_steady = b.clock->steady_now();
  a.clock->advance(121s);
  EXPECT_EQ(a.clock->now() - a_wall, 121s);
  EXPECT_EQ(a.clock->steady_now() - a_steady, 121s);
  EXPECT_EQ(b.clock->now(), b_wall);
  EXPECT_EQ(b.clock->steady_now(), b_steady);

  // Commands that read the managed clock read their own device's.
  a.clock->advance(48h);
  auto next_day = [](Device& d) {
    auto r = d.h().invoke("task_rule_preview", {{"rule", "every day"}, {"scheduled", "2025-12-01"}, {"utcOffsetMinutes", 0}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.value("next", std::string());
  };
  EXPECT_EQ(next_day(a), "2026-01-04");
  EXPECT_EQ(next_day(b), "2026-01-02");
}

TEST(TwoDevices, WhileOneDevicesRequestIsHeldTheOtherIsServedAndTheLogNamesEachDevice) {
  TwoDevices devices;
  Device& a = devices.a();
  Device& b = devices.b();
  TestRelay& relay = devices.relay();
  EXPECT_NE(a.session.access_token, b.session.access_token);

  const std::uint64_t hold = relay.hold("GET", "/health");
  auto held = std::async(std::launch::async, [&] {
    return exchange(relay.port(), "GET", "/health", {a.bearer()});
  });
  ASSERT_EQ(relay.wait_held(hold), "held");
  // B's requests, each on a connection of its own, are answered while A's waits.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange(relay.port(), "GET", "/health", {b.bearer()}).status, 200);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  relay.release(hold);
  EXPECT_EQ(held.get().status, 200);

  auto log = relay.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].actor, a.actor);
  EXPECT_EQ(log[1].actor, b.actor);
  EXPECT_EQ(log[2].actor, b.actor);
  // Both sessions belong to the one account, each stored with its own device.
  auto sessions = relay.rows("sessions");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["account"], devices.account().id);
  EXPECT_EQ(sessions[1]["account"], devices.account().id);
  EXPECT_EQ(sessions[0]["actor"], a.actor);
  EXPECT_EQ(sessions[1]["actor"], b.actor);
}

TEST(TwoDevices, TwoInvokeChildrenWithTheirOwnEnvironmentsAnswerLineByLine) {
  testing::TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  const std::string config = sync_config_toml(relay.url(), "children@example.com");
  InvokeChild a(TOVEL_INVOKE_PATH, device_environment(dir.path() / "a", config));
  InvokeChild b(TOVEL_INVOKE_PATH, device_environment(dir.path() / "b", config));
  for (auto [child, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    const auto folder = dir.path() / name / "vault";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(child->send("open_vault", {{"path", folder.string()}}));
  }
  for (auto [child, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    auto reply = child->reply("open_vault");
    ASSERT_TRUE(reply) << child->standard_error();
    EXPECT_EQ((*reply)["ok"], true) << reply->dump();
    // Each child registered the vault in its own configuration only.
    const std::string own = testing::slurp(child->environment().at("TOVEL_CONFIG"));
    EXPECT_NE(own.find((dir.path() / name / "vault").string()), std::string::npos) << own;
    EXPECT_NE(own.find(relay.url()), std::string::npos) << own;
    const std::string other_name = std::string(name) == "a" ? "b" : "a";
    EXPECT_EQ(own.find((dir.path() / other_name / "vault").string()), std::string::npos) << own;
  }
  for (InvokeChild* child : {&a, &b}) {
    auto status = child->finish();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << child->standard_error();
  }
}

}  // namespace
}  // namespace tovel::test_relay
