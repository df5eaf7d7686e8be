// The device commands through the command harness, on a signed-in data root against the loopback
// relay: the refresh with its five-second limit, the roster history names devices from, retiring
// another device, and the sentence both commands fail with once the sync thread is gone.
#include <gtest/gtest.h>

#include "features/history/commands/list.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/history/db/mod.hpp"
#include "harness/harness.hpp"
#include "../../history/records_support.hpp"
#include "support/relay/two_devices.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kEmail = "devices@example.com";

// The order of the members matters, since each is built from those above it: the relay lives in
// dir, the account on the relay, the harness takes the relay's URL and the clock, and the store
// comes out of the harness. They are destroyed in the reverse order.
struct SignedInHarness {
  testing::TempDir dir{"tovel-device-commands"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  test_relay::RelayAccount account = relay.create_account(kEmail);
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(std::chrono::system_clock::time_point(test_relay::kDeviceClockStart));
  testing::Harness h{testing::HarnessOptions{test_relay::sync_config_toml(relay.url(), kEmail), clock}};
  std::shared_ptr<AccountStore> store = h.app().states().get<AccountStore>();
  std::uint64_t actor = 0;

  // Failures throw because ASSERT can't be used in a constructor, and a throw keeps the test from
  // running on a half-made session.
  SignedInHarness() {
    if (!store) throw std::runtime_error("no account store");
    actor = *store->device_actor_id();
    // The relay gets a blank label for this device while the local account row gets "My laptop"
    // below. The refresh test uses that difference to see which label is shown.
    auto session = relay.issue_session(account.id, actor, "");
    if (!install_session(*store, NewSession{std::string(kEmail), *relay_origin(relay.url()), session.refresh_token,
                                            std::nullopt})) {
      throw std::runtime_error("the session could not be installed");
    }
    auto held = store->lock();
    auto stmt = (*held)->prepare("UPDATE account SET device_label = 'My laptop' WHERE id = 0");
    if (!stmt || !stmt->run()) throw std::runtime_error("the label could not be stored");
    // The client is handed the access token and its expiry directly, next to the refresh token
    // that install_session stored.
    auto client = h.app().states().get<SyncScheduler>()->relay_client().lock();
    (*client)->access_token = session.access_token;
    (*client)->access_expires_at = session.access_expires_at;
  }

  // Issuing a session for another actor on the same account is what makes that device appear in
  // the relay's list.
  void enrol(std::uint64_t other, std::string_view label) { relay.issue_session(account.id, other, label); }
  // Counts logged requests by exact method and target. The tests use it to tell an answer from the
  // cache, which adds no request, from one that asked the relay.
  std::size_t count(std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.method == method && e.target == target ? 1 : 0;
    return n;
  }
  // This device's actor id comes from its store, so a fixed test value could happen to equal it.
  // With actor 0x51, a wanted 0x51 becomes 0x52.
  std::uint64_t other_actor(std::uint64_t wanted) const { return wanted == actor ? wanted + 1 : wanted; }
};

std::string message_of(const testing::Reply& reply) { return reply.value.value("message", ""); }

TEST(DeviceCommands, RefreshAtMostOncePerFiveSecondsAndTheRosterNamesHistoryDevices) {
  SignedInHarness s;
  const std::uint64_t phone = s.other_actor(0x51);
  s.enrol(phone, "Phone");
  auto first = s.h.invoke("sync_refresh_devices");
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value["devices"].size(), 2u);
  EXPECT_EQ(first.value["devices"][0]["actor"], device_actor_text(s.actor));
  EXPECT_EQ(first.value["devices"][0]["label"], "My laptop");  // the relay's label for it is blank
  EXPECT_EQ(first.value["devices"][0]["this_device"], true);
  EXPECT_EQ(first.value["devices"][1]["label"], "Phone");
  EXPECT_EQ(first.value["others_status"], "ok");
  // The fake clock hasn't moved yet, so this is its starting time in milliseconds. The later
  // refresh reads 5,000 more, the 4 and 1 seconds by which the test advances it.
  EXPECT_EQ(first.value["refreshed_at_ms"], 1'767'225'600'000ULL);
  EXPECT_EQ(s.count("GET", "/devices"), 1u);

  auto roster = s.h.app().states().get<history::HistoryReadServices>()->roster();
  ASSERT_TRUE(roster);
  // The roster leaves out this device: the refresh listed two, and only the phone is here.
  ASSERT_EQ(roster->size(), 1u);
  EXPECT_EQ((*roster)[0].actor, device_actor_text(phone));
  EXPECT_EQ((*roster)[0].label, "Phone");

  // The tablet is enrolled before the limited call, so a fresh list would have three devices. An
  // answer equal to the first one, with the request count still at 1, must come from the cache.
  s.enrol(s.other_actor(0x52), "Tablet");
  s.clock->advance(std::chrono::seconds(4));
  auto limited = s.h.invoke("sync_refresh_devices");
  ASSERT_TRUE(limited.ok) << limited.value.dump();
  EXPECT_EQ(limited.value, first.value);
  EXPECT_EQ(s.count("GET", "/devices"), 1u);

  // This brings the gap to exactly five seconds, which is already enough: the limit refuses only a
  // shorter one.
  s.clock->advance(std::chrono::seconds(1));
  auto again = s.h.invoke("sync_refresh_devices");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value["devices"].size(), 3u);
  EXPECT_EQ(again.value["refreshed_at_ms"], 1'767'225'605'000ULL);
  EXPECT_EQ(s.count("GET", "/devices"), 2u);

  // A clock that reads earlier than the last allowed refresh answers from the cache too.
  s.h.app().states().get<SyncScheduler>()->queue_lock().lock_ignoring_poison()->last_device_refresh =
      s.clock->steady_now() + std::chrono::hours(1);
  // Ten seconds would be enough if counted from the real last refresh. The recorded one is still
  // almost an hour ahead, so the elapsed time is negative and must count as too soon, not wrap
  // round to a huge value.
  s.clock->advance(std::chrono::seconds(10));
  auto earlier = s.h.invoke("sync_refresh_devices");
  ASSERT_TRUE(earlier.ok) << earlier.value.dump();
  EXPECT_EQ(earlier.value, again.value);
  EXPECT_EQ(s.count("GET", "/devices"), 2u);
}

TEST(DeviceCommands, HistoryNamesAnotherDevicesRevisionFromTheRoster) {
  SignedInHarness s;
  const std::uint64_t phone = s.other_actor(0x61);
  s.enrol(phone, "Phone");
  constexpr std::string_view kVault = "0123456789abcdef";
  history::testing::RecordWriter w(*s.h.app().states().get<history::HistoryDb>(), kVault);
  w.page(1, "notes/a.md");
  // Times are taken from the fake clock. The phone's revision is one minute old and this device's
  // an hour old, and the newest comes first, so rows[0] is the phone's in both listings.
  const auto now = static_cast<std::int64_t>(unix_now_ms(*s.clock));
  w.revision({.actor = s.actor, .seq = 1, .ms = now - 3'600'000, .text = "mine", .actors = {s.actor}});
  w.revision({.actor = phone, .seq = 1, .ms = now - 60'000, .text = "theirs", .actors = {phone}, .own = false});
  const Json args{{"vaultId", kVault}, {"relPath", "notes/a.md"}};
  auto before = s.h.invoke("history_list", args);
  ASSERT_TRUE(before.ok) << before.value.dump();
  ASSERT_FALSE(before.value["rows"].empty());
  // Until a refresh has filled the roster, the actor id has no name and the row says only that it
  // was another device.
  EXPECT_EQ(before.value["rows"][0]["devices_spec"], Json::parse(R"([{"kind":"other_device"}])"));

  ASSERT_TRUE(s.h.invoke("sync_refresh_devices").ok);
  auto after = s.h.invoke("history_list", args);
  ASSERT_TRUE(after.ok) << after.value.dump();
  ASSERT_FALSE(after.value["rows"].empty());
  EXPECT_EQ(after.value["rows"][0]["devices_spec"], Json::parse(R"([{"kind":"device","name":"Phone"}])"));
}

TEST(DeviceCommands, RetireRefusesThenRetiresAnotherDevice) {
  SignedInHarness s;
  const std::uint64_t sold = s.other_actor(0xff);
  s.enrol(sold, "Sold");
  // The first entry is this device's own id and the second is not an id at all. Each has its own
  // message.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {device_actor_text(s.actor), "sync error: this is the current device. Use Sign out to remove it, not Retire"},
      {"xyz", "sync error: invalid device actor id: xyz"},
  };
  for (const auto& [text, message] : refusals) {
    auto refused = s.h.invoke("sync_retire_device", {{"actor", text}});
    ASSERT_FALSE(refused.ok) << text;
    EXPECT_EQ(message_of(refused), message) << refused.value.dump();
  }
  // Neither refusal reached the relay. The count covers the whole log, so it also shows that
  // setting up the harness made no logged request.
  EXPECT_EQ(s.relay.log().size(), 0u);

  // The refusals above came back before the test had put any account key in place. The keys are
  // cached only now, for the call that is to succeed.
  auto keys = s.h.app().states().get<SessionKeys>();
  ASSERT_TRUE(keys);
  // The memory entry is in place even where no desktop keyring answers the write.
  (void)keys->cache_account_key(kEmail, Key32(std::array<std::uint8_t, 32>{3}), Key32(std::array<std::uint8_t, 32>{4}),
                                unix_now_secs(*s.clock));
  // A leading plus sign is accepted in the actor text. The request to the relay carries the plain
  // decimal number, so 0xff is asked for as /devices/255.
  auto retired = s.h.invoke("sync_retire_device", {{"actor", "+" + device_actor_text(sold)}});
  ASSERT_TRUE(retired.ok) << retired.value.dump();
  EXPECT_TRUE(retired.value.is_null());
  EXPECT_EQ(s.count("DELETE", "/devices/" + std::to_string(sold)), 1u);
}

TEST(DeviceCommands, BothFailInOneSentenceOnceTheSyncThreadIsGone) {
  SignedInHarness s;
  // Only the thread is stopped. The app and its command table still answer, so the commands must
  // report the missing thread and not wait for it.
  stop_sync_thread(s.h.app());
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"sync_refresh_devices", Json::object()}, {"sync_retire_device", {{"actor", "1"}}}}) {
    auto reply = s.h.invoke(name, args);
    ASSERT_FALSE(reply.ok) << name;
    EXPECT_EQ(message_of(reply), "sync error: sync didn't respond. Restart Tovel if this keeps happening") << name;
  }
}

}  // namespace
}  // namespace tovel::sync

namespace tovel::sync {
namespace {

// The commands as the front end's process answers them: a tovel-invoke child on a data root whose
// account store names this device, against the loopback relay.
TEST(DeviceCommands, AnswerThroughTovelInvoke) {
  // Unlike the tests above, nothing here signs in: the relay has the account, but the data root
  // holds no session.
  testing::TempDir dir("tovel-device-invoke");
  test_relay::TestRelay relay(dir.path() / "relay.db");
  relay.create_account(kEmail);
  auto env = test_relay::device_environment(dir.path() / "a", test_relay::sync_config_toml(relay.url(), kEmail));
  std::uint64_t actor = 0;
  {
    // The store is opened on the same data root that the child will use, to learn this device's
    // actor id and set its label. The block ends before the child starts, so the lock, the
    // statement and the store are released by then.
    auto store = AccountStore::open(env.at("TOVEL_DATA"), std::make_shared<ExhaustionState>(), nullptr);
    actor = *store->device_actor_id();
    auto held = store->lock();
    ASSERT_TRUE(held);
    auto stmt = (*held)->prepare("UPDATE account SET device_label = 'My laptop' WHERE id = 0");
    ASSERT_TRUE(stmt && stmt->run());
  }
  test_relay::InvokeChild child(TOVEL_INVOKE_PATH, env);
  ASSERT_TRUE(child.send("sync_refresh_devices"));
  auto listed = child.reply("sync_refresh_devices");
  ASSERT_TRUE(listed) << child.standard_error();
  ASSERT_EQ((*listed)["ok"], true) << listed->dump();
  const auto& view = (*listed)["reply"];
  // Without a session the command still succeeds and lists this device from the local store. Only
  // others_status and the null refresh time tell that the relay's list wasn't obtained.
  ASSERT_EQ(view["devices"].size(), 1u) << listed->dump();
  EXPECT_EQ(view["devices"][0]["actor"], device_actor_text(actor));
  EXPECT_EQ(view["devices"][0]["label"], "My laptop");
  EXPECT_NE(view["others_status"], "ok");  // no session is signed in on this root
  EXPECT_TRUE(view["refreshed_at_ms"].is_null());

  // Retiring this device is refused with the same reason as in the signed-in case, so that check
  // doesn't depend on a session.
  ASSERT_TRUE(child.send("sync_retire_device", {{"actor", device_actor_text(actor)}}));
  auto refused = child.reply("sync_retire_device");
  ASSERT_TRUE(refused) << child.standard_error();
  EXPECT_EQ((*refused)["ok"], false) << refused->dump();
  EXPECT_NE(refused->dump().find("this is the current device"), std::string::npos) << refused->dump();
  // A refused command is an ordinary reply, so the child still ends with exit code 0.
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tovel::sync
