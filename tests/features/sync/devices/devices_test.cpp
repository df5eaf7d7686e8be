// The device list: its JSON, the view of the relay's list, the strict reading of that list, the
// actor text, the refresh against the loopback relay with its failures and the cached roster, and
// retiring another device.
#include <gtest/gtest.h>

#include "features/sync/client/account/credential.hpp"
#include "features/sync/devices/devices.hpp"
#include "../client/signed_in.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::SignedIn;

// Fixed judgements by actor, standing in for the heartbeat.
class FixedJudge final : public DeviceAttestationJudge {
 public:
  // Keyed by actor: the pair is when the device was last heard, in seconds, and how its state
  // agreed. An actor without an entry is judged with both halves empty, which is how the tests
  // express a device nobody has heard from.
  std::map<std::uint64_t, std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>>> answers;
  std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>> judge(const DeviceEntry& e) const override {
    auto it = answers.find(e.actor);
    return it == answers.end() ? std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>>{} : it->second;
  }
};

// Writes the column directly, so a test can store a missing or blank label. The ASSERT macros
// return from this helper only: after a failure here the calling test is marked failed but runs
// on.
void set_label(AccountStore& store, std::optional<std::string> label) {
  auto held = store.lock();
  ASSERT_TRUE(held);
  auto stmt = (*held)->prepare("UPDATE account SET device_label = ?1 WHERE id = 0");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, label));
  ASSERT_TRUE(stmt->run());
}

// A second device of the same account, enrolled on the relay.
void enrol_other(SignedIn& d, std::uint64_t actor, std::string_view label, std::int64_t last_seen_s) {
  // The session has to be issued first, because the update only changes a device row that already
  // exists. It goes to the same account id, so the new actor appears in this account's list.
  d.relay.issue_session(d.account.id, actor, label);
  d.relay.update_rows("devices", {{"actor", static_cast<std::int64_t>(actor)}}, {{"last_seen_s", last_seen_s}});
}

// Counts logged requests whose method and target both match exactly. The conditional binds looser
// than the && before it, so each entry adds one or zero.
std::size_t count(SignedIn& d, std::string_view method, std::string_view target) {
  std::size_t n = 0;
  for (const auto& e : d.relay.log()) n += e.method == method && e.target == target ? 1 : 0;
  return n;
}

// Takes seconds since the Unix epoch, while the view reports milliseconds: clock_at(1'700'000'000)
// shows up as a refreshed_at_ms of 1'700'000'000'000.
FakeClock clock_at(std::uint64_t unix_s) {
  return FakeClock(std::chrono::system_clock::time_point{} + std::chrono::seconds(unix_s));
}

// Comparing the whole text fixes the key order and the lack of spaces, which a comparison of
// parsed JSON would let slip. Optional values that are not set must be written as null, not left
// out.
TEST(DevicesView, SerializesCompactlyInItsKeyOrder) {
  DevicesView view;
  // Actors are written as sixteen lowercase hex digits with leading zeros, so 255 becomes
  // 00000000000000ff.
  view.devices.push_back(DeviceViewEntry{.actor = device_actor_text(255), .label = "Laptop", .this_device = true});
  view.devices.push_back(DeviceViewEntry{.actor = device_actor_text(0xABCDEF0123456789ULL),
                                         .label = "Desk",
                                         .last_seen_ms = 7000,
                                         .last_heard_s = 5,
                                         .agreement = DeviceAgreement::Behind,
                                         .stale = true});
  view.others_status = "ok";
  view.refreshed_at_ms = 9000;
  EXPECT_EQ(view.serialize(),
            R"({"devices":[{"actor":"00000000000000ff","label":"Laptop","last_seen_ms":null,"this_device":true,)"
            R"("last_heard_s":null,"agreement":null,"stale":false},{"actor":"abcdef0123456789","label":"Desk",)"
            R"("last_seen_ms":7000,"this_device":false,"last_heard_s":5,"agreement":"behind","stale":true}],)"
            R"("others_status":"ok","refreshed_at_ms":9000})");
  // Covers the other agreement spelling, which has a hyphen, and a view that was never refreshed.
  view.devices[1].agreement = DeviceAgreement::InAgreement;
  view.refreshed_at_ms.reset();
  const auto json = view.to_json();
  EXPECT_EQ(json["devices"][1]["agreement"], "in-agreement");
  EXPECT_TRUE(json["refreshed_at_ms"].is_null());
}

TEST(DeviceViewEntries, ThisDeviceIsTakenOutAndTheOthersJudged) {
  const std::uint64_t now = 10'000'000;
  DevicesResponse list;
  // Seconds become milliseconds with a ceiling. 18'446'744'073'709'552 times 1000 is larger than a
  // 64-bit unsigned value can hold and must stop at the maximum, while one second less gives
  // 18'446'744'073'709'551'000 and still fits.
  list.devices = {DeviceEntry{.actor = 2, .label = "Old", .last_seen_s = 18'446'744'073'709'552ULL},
                  DeviceEntry{.actor = 9, .label = "Me on the relay", .last_seen_s = 40},
                  DeviceEntry{.actor = 3, .label = "Fresh", .last_seen_s = 18'446'744'073'709'551ULL},
                  DeviceEntry{.actor = 4, .label = "Unheard", .last_seen_s = 0}};
  FixedJudge judge;
  // These two sit on either side of the stale limit. Last heard exactly 2'592'000 seconds (30
  // days) ago is stale; one second less is not.
  judge.answers[2] = {now - 2'592'000, DeviceAgreement::InAgreement};
  judge.answers[3] = {now - 2'591'999, DeviceAgreement::Behind};
  const auto entries = device_view_entries(9, list, judge, now);
  // The caller's own row leaves the list, but its last seen time and relay label are handed back
  // separately, so that the view can still show them for this device.
  EXPECT_EQ(entries.this_last_seen_ms, 40'000u);
  EXPECT_EQ(entries.this_relay_label, "Me on the relay");
  ASSERT_EQ(entries.others.size(), 3u);
  EXPECT_EQ(entries.others[0].last_seen_ms, 18446744073709551615ULL);
  EXPECT_TRUE(entries.others[0].stale);
  EXPECT_EQ(entries.others[1].last_seen_ms, 18'446'744'073'709'551'000ULL);
  EXPECT_FALSE(entries.others[1].stale);
  EXPECT_EQ(entries.others[1].agreement, DeviceAgreement::Behind);
  // Actor 4 has a last seen time of 0 on the relay and yet is not stale: staleness follows the
  // judge's last heard time, and without one the entry makes no claim.
  EXPECT_FALSE(entries.others[2].stale);
  EXPECT_EQ(entries.others[2].last_heard_s, std::nullopt);
  EXPECT_EQ(entries.others[2].agreement, std::nullopt);
  for (const auto& e : entries.others) EXPECT_FALSE(e.this_device);

  // A blank label for this device on the relay is not taken.
  list.devices[1].label = " \t";
  EXPECT_EQ(device_view_entries(9, list, no_attestation_judge(), now).this_relay_label, std::nullopt);
}

// Signs other than one leading plus, spaces, a 0x prefix and text without digits are all refused.
// 10000000000000000 has seventeen digits and equals 2^64, one more than fits, so it must fail and
// not wrap to 0.
TEST(DeviceActorText, ParsesHexWithAnOptionalPlus) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"+FF", 255},
      {"00000000000000ff", 255},
      {"fFfFfFfFfFfFfFfF", 18446744073709551615ULL},
      {"0", 0},
      {"xyz", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 ", std::nullopt},
      {"10000000000000000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_device_actor(text), want) << text;
  EXPECT_EQ(device_actor_text(1), "0000000000000001");
  // A value with a leading zero digit has to survive the trip to text and back.
  EXPECT_EQ(parse_device_actor(device_actor_text(0x0fedcba987654321ULL)), 0x0fedcba987654321ULL);
}

// Strict about what it needs, lenient about extras: the unknown keys "extra" and "more" are passed
// over. A row may also come as an array in the order actor, label, created_s, last_seen_s, attest,
// and a null or absent attest reads as not set.
TEST(DevicesResponse, IsReadStrictly) {
  const auto read = read_devices_response(
      R"({"read_seq":4,"devices":[{"actor":1,"label":"A","created_s":2,"last_seen_s":3,"attest":[1,2],"extra":0},)"
      R"([5,"B",6,7,null],{"actor":8,"label":"C","created_s":9,"last_seen_s":10}],"more":true})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->read_seq, 4u);
  ASSERT_EQ(read->devices.size(), 3u);
  EXPECT_EQ(read->devices[0].attest, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(read->devices[1].actor, 5u);
  EXPECT_EQ(read->devices[1].label, "B");
  EXPECT_EQ(read->devices[1].last_seen_s, 7u);
  EXPECT_EQ(read->devices[1].attest, std::nullopt);
  EXPECT_EQ(read->devices[2].attest, std::nullopt);
  // Each text breaks one rule: read_seq missing, devices missing, a key repeated at the top, a key
  // repeated inside a row, last_seen_s missing, and a negative actor.
  for (const std::string_view bad : {
           R"({"devices":[]})",
           R"({"read_seq":1})",
           R"({"read_seq":1,"read_seq":1,"devices":[]})",
           R"({"read_seq":1,"devices":[{"actor":1,"actor":1,"label":"A","created_s":2,"last_seen_s":3}]})",
           R"({"read_seq":1,"devices":[{"actor":1,"label":"A","created_s":2}]})",
           R"({"read_seq":1,"devices":[{"actor":-1,"label":"A","created_s":2,"last_seen_s":3}]})",
       }) {
    EXPECT_FALSE(read_devices_response(bad)) << bad;
  }
}

TEST(DeviceLabel, AMissingOrBlankLabelFailsTheList) {
  SignedIn d;
  DeviceRosterCache cache;
  for (const std::optional<std::string>& label : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("  \t")}) {
    set_label(*d.store, label);
    // The refresh and the cached listing must refuse with the same message, since both put this
    // device in their answer and need its name.
    for (const auto& result : {handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), system_clock()),
                               list_cached_devices(*d.store, cache)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "sync error: this device has no name. Sign in again");
    }
  }
  // No list request went out in any round, so the label is checked before the relay is contacted.
  EXPECT_EQ(count(d, "GET", "/devices"), 0u);
  set_label(*d.store, " Laptop ");
  // Blank labels are refused, but a usable one is returned as stored, with its outer spaces kept.
  EXPECT_EQ(*this_device_label(*d.store), " Laptop ");
  EXPECT_EQ(*stored_device_label(*d.store), " Laptop ");
  EXPECT_TRUE(*has_installed_session(*d.store));
  ASSERT_TRUE(clear_installed_session(*d.store, std::nullopt));
  EXPECT_FALSE(*has_installed_session(*d.store));
}

TEST(RefreshDevices, ListsThisDeviceFirstAndCachesTheList) {
  SignedIn d;
  set_label(*d.store, "Stored name");
  const std::uint64_t me = *d.store->device_actor_id();
  d.relay.update_rows("devices", {{"actor", static_cast<std::int64_t>(me)}}, {{"last_seen_s", 1234}});
  // Picks an actor that cannot collide with this device's own, whatever id the fixture was given.
  // The last seen time is the one that overflows in milliseconds, so the ceiling is also checked
  // through the relay.
  enrol_other(d, me == 77 ? 78 : 77, "Phone", 18'446'744'073'709'552LL);
  auto clock = clock_at(1'700'000'000);
  DeviceRosterCache cache;
  auto view = handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), clock);
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->devices.size(), 2u);
  EXPECT_EQ(view->devices[0].actor, device_actor_text(me));
  EXPECT_TRUE(view->devices[0].this_device);
  EXPECT_EQ(view->devices[0].label, "this device");  // the relay's non-blank label for this actor
  EXPECT_EQ(view->devices[0].last_seen_ms, 1'234'000u);
  EXPECT_EQ(view->devices[1].label, "Phone");
  EXPECT_EQ(view->devices[1].last_seen_ms, 18446744073709551615ULL);
  EXPECT_EQ(view->others_status, "ok");
  EXPECT_EQ(view->refreshed_at_ms, 1'700'000'000'000u);
  // Refreshing does not touch the roster, which the call above never receives; keeping the list is
  // a separate step for the caller.
  store_device_list(cache, *view, clock);

  // A failed refresh answers this device alone and leaves the roster; the cache still has the list.
  d.relay.add_fault(answer("/devices", 401, "", "GET"));
  // One fault answers one request. After the first 401 the session is refreshed and the list is
  // asked for again, so a second 401 is needed for the status to end as unauthorized.
  d.relay.add_fault(answer("/devices", 401, "", "GET"));
  auto refused = handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), clock);
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_EQ(refused->devices.size(), 1u);
  EXPECT_EQ(refused->others_status, "unauthorized");
  EXPECT_EQ(refused->refreshed_at_ms, std::nullopt);
  // With no list from the relay there is no relay label to prefer, so the name falls back to the
  // stored one and the last seen time stays empty.
  EXPECT_EQ(refused->devices[0].label, "Stored name");
  EXPECT_EQ(refused->devices[0].last_seen_ms, std::nullopt);
  // Storing a refused view must not replace the good roster. The cached listing below still has
  // both devices and the earlier refresh time.
  store_device_list(cache, *refused, clock);
  auto cached = list_cached_devices(*d.store, cache);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->devices.size(), 2u);
  EXPECT_EQ(cached->devices[0].label, "Stored name");  // the cache always names this device from account.db
  EXPECT_EQ(cached->devices[0].last_seen_ms, 1'234'000u);
  EXPECT_EQ(cached->devices[1].label, "Phone");
  EXPECT_EQ(cached->refreshed_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(cached->others_status, "ok");

  // A refresh the relay refuses too ends the session: the answer says so.
  d.relay.add_fault(answer("/devices", 401, "", "GET"));
  // Here the list is refused once and the session refresh that follows is refused too, so there is
  // no second try. That marks the session expired in the store.
  d.relay.add_fault(answer("/auth/refresh", 401, "", "POST"));
  auto expired = handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), clock);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(d.store->session_expired());
  EXPECT_EQ(expired->others_status, "session-expired");
  // Clears the flag left by the step above, so that the next status speaks for the stopped relay
  // alone.
  d.store->set_session_expired(false);

  d.relay.kill();
  auto unreachable = handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), clock);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->others_status, "unreachable");
  EXPECT_EQ(unreachable->devices.size(), 1u);
}

// A 403 of kind suspended reaches the view only as "unreachable"; the suspension and its sentence
// are kept in the store. The single fault is used up by the first call, so the second gets a real
// list, and that success lifts the suspension.
TEST(RefreshDevices, ARefusalIsRecordedAsTheSuspensionAndASuccessClearsIt) {
  SignedIn d;
  set_label(*d.store, "Mine");
  d.relay.add_fault(answer("/devices", 403, R"({"kind":"suspended","sentence":"Paused by the operator"})", "GET"));
  auto refused = handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), system_clock());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->others_status, "unreachable");
  EXPECT_TRUE(d.store->suspended());
  EXPECT_EQ(d.store->suspension_notice(), "Paused by the operator");
  auto listed = handle_refresh_devices_request(d.shared, *d.store, no_attestation_judge(), system_clock());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->others_status, "ok");
  EXPECT_FALSE(d.store->suspended());
}

TEST(RefreshDevices, NoRosterAnswersThisDeviceAloneByTheExpiredFlag) {
  SignedIn d;
  set_label(*d.store, "Mine");
  DeviceRosterCache cache;
  auto view = list_cached_devices(*d.store, cache);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->devices.size(), 1u);
  EXPECT_EQ(view->others_status, "unreachable");
  EXPECT_EQ(view->refreshed_at_ms, std::nullopt);
  // With an empty roster the status depends on this flag alone: "unreachable" while it is clear,
  // "session-expired" once it is set. The cached listing sends nothing, as the empty relay log
  // confirms.
  d.store->set_session_expired(true);
  EXPECT_EQ(list_cached_devices(*d.store, cache)->others_status, "session-expired");
  EXPECT_EQ(d.relay.log().size(), 0u);
}

TEST(RetireDevice, RefusesThisDeviceBadTextAndALockedAccountBeforeTheRelay) {
  SignedIn d;
  const std::uint64_t me = *d.store->device_actor_id();
  const sync_protocol::Key32 key(std::array<std::uint8_t, 32>{7});
  // The plus form checks that the text is parsed before it is compared with this device's actor; a
  // comparison of strings would let it through.
  for (const auto& text : {device_actor_text(me), "+" + device_actor_text(me)}) {
    // The message is the same with and without a key, so the check for the current device comes
    // before the check for an unlocked account.
    for (const bool locked : {true, false}) {
      auto r = retire_other_device(d.shared, *d.store, text, locked ? std::nullopt : std::optional(key.view()),
                                   system_clock(), d.pacing);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "sync error: this is the current device. Use Sign out to remove it, not Retire");
    }
  }
  auto bad = retire_other_device(d.shared, *d.store, "xyz", key.view(), system_clock(), d.pacing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync error: invalid device actor id: xyz");
  // A well-formed actor that is not this device passes the earlier checks, which leaves the
  // missing key as the reason for the refusal.
  auto locked = retire_other_device(d.shared, *d.store, "+FF", std::nullopt, system_clock(), d.pacing);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(AppError::Variant::AccountWriteNeedsUnlock));
  EXPECT_EQ(d.relay.log().size(), 0u);
}

TEST(RetireDevice, DeletesByDecimalActorAndRetriesOnceAfterA401) {
  SignedIn d;
  const sync_protocol::Key32 key(std::array<std::uint8_t, 32>{7});
  enrol_other(d, 255, "Sold", 1);
  // Has leading zeros in its sixteen-digit form, so the text shown to a user and the decimal
  // number in the request path look nothing alike.
  const std::uint64_t low = 0x00000abcdef01234ULL;
  enrol_other(d, low, "Lost", 1);
  // The hex text +FF is parsed to 255, and the relay is addressed in decimal as /devices/255.
  ASSERT_TRUE(retire_other_device(d.shared, *d.store, "+FF", key.view(), system_clock(), d.pacing));
  EXPECT_EQ(count(d, "DELETE", "/devices/255"), 1u);
  // A copy of the DELETE just sent, taken before later calls add to the log.
  const auto sent = d.relay.log().back();
  // The write header must carry the capability derived from this relay's URL and the account key,
  // so the test derives it again from the same two inputs and compares the text.
  const auto capability = account_write_for_relay(d.relay.url(), key.view());
  ASSERT_TRUE(capability);
  const CapabilityText expected(capability->view());
  std::optional<std::string> write_header;
  bool protocol_header = false;
  for (const auto& h : sent.headers) {
    if (test_relay::iequals(h.name, "tovel-account-write")) write_header = h.value;
    protocol_header |= test_relay::iequals(h.name, "tovel-relay");
  }
  EXPECT_EQ(write_header, std::string(expected.text()));
  EXPECT_FALSE(protocol_header);

  // The capability's text is wiped once the request is done, refused or not.
  CapabilityText text(capability->view());
  // Calls the lower-level function directly, so the test keeps hold of the text object and can
  // look at its memory afterwards.
  EXPECT_FALSE(retire_device(d.client(), 255, text, d.pacing));  // already retired: 404
  EXPECT_TRUE(std::ranges::all_of(text.memory(), [](char c) { return c == '\0'; }));

  d.relay.add_fault(answer("/devices/" + std::to_string(low), 401, "", "DELETE"));
  const std::string shown = device_actor_text(low);
  ASSERT_EQ(shown.substr(0, 5), "00000");
  auto retired = retire_other_device(d.shared, *d.store, shown, key.view(), system_clock(), d.pacing);
  ASSERT_TRUE(retired) << retired.error().message();
  // The refused DELETE and its repeat make two, with one session refresh between them. The refresh
  // is summed over both routes, so the test does not depend on which one is used.
  EXPECT_EQ(count(d, "DELETE", "/devices/" + std::to_string(low)), 2u);
  EXPECT_EQ(count(d, "POST", "/session/refresh") + count(d, "POST", "/auth/refresh"), 1u);
  // The relay's own table is checked as well, so a success answer that left either device enrolled
  // would fail.
  for (auto& row : d.relay.rows("devices")) {
    const auto actor = row["actor"].get<std::uint64_t>();
    EXPECT_NE(actor, 255u);
    EXPECT_NE(actor, low);
  }
}

}  // namespace
}  // namespace tovel::sync
