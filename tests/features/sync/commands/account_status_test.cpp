// The account commands that answer in place, through the command harness: the device list from
// the cached roster, the account information with the build's default relay, the account status's
// keys, and the front end's network reports as one table.
#include <gtest/gtest.h>

#include <functional>

#include "account_device.hpp"
#include "features/sync/commands/account_status.hpp"
#include "features/sync/devices/devices.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The tests invoke commands by name and compare the JSON they answer. A bare testing::Harness
// shows the replies with no account set up, while AccountDevice brings an account, a relay and an
// account store whose row set_label edits directly. The device list needs that label first, since
// an unnamed device is refused. Reachability and the device roster are planted in the app's shared
// states, where the commands find them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The label is pasted into the SQL text, so it must hold no single quote. A failed ASSERT here
// returns from this helper alone and the calling test runs on.
void set_label(AccountDevice& d, const std::string& label) {
  auto held = d.account_store()->lock();
  ASSERT_TRUE((*held)->exec("UPDATE account SET device_label = '" + label + "' WHERE id = 0"));
}

TEST(AccountInfoCommand, AnswersTheSettingsAndTheBuildsDefaultRelay) {
  testing::Harness bare;
  auto empty = bare.invoke("sync_account_info");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  // Comparing the dumped text pins the key order and requires the unset fields to be present as
  // null, not left out.
  EXPECT_EQ(empty.value.dump(),
            R"({"email":null,"relay_url":null,"default_relay_url":"https://relay.tovel.invalid","device_name":null})");
  EXPECT_EQ(default_relay_url(), "https://relay.tovel.invalid");

  AccountDevice d;
  set_label(d, "kitchen laptop");
  auto info = d.h().invoke("sync_account_info");
  ASSERT_TRUE(info.ok) << info.value.dump();
  // The account's own relay fills relay_url, and default_relay_url still names the build's default
  // beside it.
  EXPECT_EQ(info.value, Json({{"email", d.email},
                              {"relay_url", d.relay.url()},
                              {"default_relay_url", "https://relay.tovel.invalid"},
                              {"device_name", "kitchen laptop"}}));
}

TEST(AccountStatusCommand, AnswersItsKeysInOrder) {
  testing::Harness bare;
  auto reply = bare.invoke("sync_account_status");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Comparing whole vectors catches a key that is added, dropped or moved, not just a missing one.
  EXPECT_EQ(keys_of(reply.value),
            (std::vector<std::string>{"session", "reachability", "store_unavailable", "integrity_alert", "storage_full",
                                      "data_root_on_network", "read_storm", "recovery_kit", "suspended",
                                      "relay_address_invalid_spec", "key_refused"}));
  EXPECT_EQ(reply.value["reachability"], "unconfigured");
  EXPECT_EQ(keys_of(reply.value["recovery_kit"]),
            (std::vector<std::string>{"state", "roots_behind", "needs_unlock", "reset_path"}));

  AccountDevice d;
  d.set_reachability(Reachability::RelayUnreachable);
  auto configured = d.h().invoke("sync_account_status");
  ASSERT_TRUE(configured.ok) << configured.value.dump();
  EXPECT_EQ(configured.value["reachability"], "relay-unreachable");
}

TEST(SetReachabilityCommand, FollowsTheNetworkReports) {
  struct Case {
    Reachability from;
    bool online;
    Reachability to;
  };
  using R = Reachability;
  // An offline report turns the listed states into Offline. An online report lifts Offline and
  // RelayUnreachable no further than Unknown, because a working network doesn't show that the
  // relay answers; Online, Unknown and Unconfigured stay as they were.
  const std::vector<Case> cases = {
      {R::Online, false, R::Offline},           {R::Unknown, false, R::Offline},
      {R::RelayUnreachable, false, R::Offline}, {R::Offline, true, R::Unknown},
      {R::RelayUnreachable, true, R::Unknown},  {R::Online, true, R::Online},
      {R::Unknown, true, R::Unknown},           {R::Unconfigured, true, R::Unconfigured},
  };
  testing::Harness h;
  auto reachability = h.app().states().get<SharedReachability>();
  ASSERT_TRUE(reachability);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(reachability_wire_name(c.from)) + (c.online ? " online" : " offline"));
    // One harness serves all rows, so the starting state is written outright and no row depends on
    // what the row before it left.
    reachability->store_byte(static_cast<std::uint8_t>(c.from));
    auto reply = h.invoke("sync_set_reachability", {{"online", c.online}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(reachability->load(), c.to);
  }
}

TEST(ListDevicesCommand, AnswersThisDeviceFromTheCache) {
  AccountDevice d;
  auto unnamed = d.h().invoke("sync_list_devices");
  ASSERT_FALSE(unnamed.ok);
  EXPECT_EQ(message_of(unnamed), "sync error: this device has no name. Sign in again");

  set_label(d, "kitchen laptop");
  const std::uint64_t actor = *d.account_store()->device_actor_id();
  auto alone = d.h().invoke("sync_list_devices");
  ASSERT_TRUE(alone.ok) << alone.value.dump();
  ASSERT_EQ(alone.value["devices"].size(), 1u);
  EXPECT_EQ(alone.value["devices"][0]["actor"], device_actor_text(actor));
  EXPECT_EQ(alone.value["devices"][0]["label"], "kitchen laptop");
  EXPECT_EQ(alone.value["devices"][0]["this_device"], true);
  // No roster has been stored yet, so this device stands alone, the others count as unreachable
  // and there is no refresh time. The zero requests below show that the list was answered without
  // asking the relay.
  EXPECT_EQ(alone.value["others_status"], "unreachable");
  EXPECT_TRUE(alone.value["refreshed_at_ms"].is_null());
  EXPECT_EQ(d.relay_requests("/devices"), 0u);
}

// The roster belongs to the account and the relay it came from: both commands that leave them
// forget it.
TEST(ListDevicesCommand, AStartOverOrARelayChangeForgetsTheRoster) {
  const std::vector<std::pair<std::string, Json>> leaving = {
      {"sync_start_over", Json::object()},
      {"sync_set_relay_url", {{"url", "https://relay.example.com"}}},
  };
  for (const auto& [command, args] : leaving) {
    SCOPED_TRACE(command);
    AccountDevice d;
    set_label(d, "kitchen laptop");
    DeviceRoster roster;
    roster.others.push_back(DeviceViewEntry{.actor = device_actor_text(7), .label = "phone"});
    roster.refreshed_at_ms = 5000;
    store_device_roster(*d.state<DeviceRosterCache>(), roster);
    // This device plus the planted phone make 2. Without this check, the count of 1 after leaving
    // could pass even if the roster had never been read.
    ASSERT_EQ(d.h().invoke("sync_list_devices").value["devices"].size(), 2u);

    auto left = d.h().invoke(command, args);
    ASSERT_TRUE(left.ok) << left.value.dump();
    auto after = d.h().invoke("sync_list_devices");
    ASSERT_TRUE(after.ok) << after.value.dump();
    EXPECT_EQ(after.value["devices"].size(), 1u);
    // The refresh time was 5000 before, so null shows that the whole roster went, not just its
    // entries.
    EXPECT_TRUE(after.value["refreshed_at_ms"].is_null());
  }
}

}  // namespace
}  // namespace tovel::sync
