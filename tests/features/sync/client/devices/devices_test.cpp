// The device writes against the loopback relay: the roster's enrolment with its refusals, and the
// check-in slot with its size bound, its reply and the capability's header text.
#include <gtest/gtest.h>

#include "features/sync/client/devices/devices.hpp"
#include "support/log_capture.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::SignedIn;

// The bytes run from 0xf0 down to 0x17 in steps of 7. They are all different and none goes below
// zero, so a swapped or dropped byte changes the header text.
std::array<std::uint8_t, 32> capability_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xf0 - 7 * i);
  return bytes;
}

// Spells the hex out here, high half first and in lowercase, so the header is checked against
// something other than the client's own encoder.
std::string capability_hex() {
  std::string out;
  for (const auto b : capability_bytes()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Header names match without regard to case. An absent header gives nullopt, which differs from
// one sent empty and lets the tests assert that a header was not sent.
std::optional<std::string> header(const test_relay::LogEntry& e, std::string_view name) {
  for (const auto& h : e.headers)
    if (test_relay::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Also true for empty memory. Hex text has no zero characters, so a buffer that still holds the
// capability fails this.
bool all_zero(std::span<const char> memory) {
  return std::ranges::all_of(memory, [](char c) { return c == '\0'; });
}

TEST(RegisterDevice, SendsTheExactBodyAndTakesAKnownDeviceAsEnrolled) {
  SignedIn d;
  // 2^53 + 1 is the first whole number a double cannot hold; a trip through one would send
  // 9007199254740992.
  const std::uint64_t big = (1ull << 53) + 1;
  for (const auto& [actor, label, body] :
       std::vector<std::tuple<std::uint64_t, std::string, std::string>>{
           {7, "Laptop", R"({"actor_id":7,"label":"Laptop"})"},
           {big, "Desk \"2\"", R"({"actor_id":9007199254740993,"label":"Desk \"2\""})"}}) {
    // Made anew for each turn, because the call wipes the text it is given.
    CapabilityText text(capability_bytes());
    ASSERT_TRUE(register_device(d.client(), actor, label, text, d.pacing));
    EXPECT_TRUE(all_zero(text.memory()));
    const auto sent = d.relay.log().back();
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(header(sent, "tovel-account-write"), capability_hex());
    EXPECT_EQ(header(sent, "content-type"), "application/json; charset=utf-8");
    // Enrolment goes without this header, while the check-in below sends it with the value 2.
    EXPECT_EQ(header(sent, "tovel-relay"), std::nullopt);
  }
  bool found = false;
  // The actor is read back as a signed number, so the expected value is cast to match.
  for (auto& row : d.relay.rows("devices")) found |= row["actor"].get<std::int64_t>() == static_cast<std::int64_t>(big);
  EXPECT_TRUE(found);
  // Enrolling again: the relay's 409 is success, as is a 201 whose body is not read.
  ASSERT_TRUE(register_device(d.client(), 7, "Laptop", capability_bytes(), d.pacing));
  d.relay.add_fault(answer("/devices", 201, "{not json"));
  ASSERT_TRUE(register_device(d.client(), 8, "Phone", capability_bytes(), d.pacing));
}

// A 403 is sorted by the kind in its body. A refused invitation counts as the device limit, log
// record included, while the other two kinds have errors of their own and leave no such record.
TEST(RegisterDevice, RefusalsOfTheRoster) {
  struct Case {
    std::string body;  // a 403 with this body; empty: the relay's own roster limit
    AppError::Variant variant;
    bool limit_record;
  };
  const std::vector<Case> cases = {
      {"", AppError::Variant::DeviceLimitReached, true},
      {R"({"kind":"account_write_refused"})", AppError::Variant::AccountWriteRefused, false},
      {R"({"kind":"invitation_refused"})", AppError::Variant::DeviceLimitReached, true},
      {R"({"kind":"suspended","sentence":"paused"})", AppError::Variant::AccountSuspended, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    testing::LogCapture logs;
    if (c.body.empty()) {
      // With the limit at 1 the relay itself refuses the enrolment, which checks its real reply
      // next to the scripted ones.
      d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"device_limit", 1}});
    } else {
      d.relay.add_fault(answer("/devices", 403, c.body));
    }
    CapabilityText text(capability_bytes());
    auto out = register_device(d.client(), 7, "Laptop", text, d.pacing);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(c.variant)) << out.error().message();
    // The capability text is wiped on a refusal just as on success.
    EXPECT_TRUE(all_zero(text.memory()));
    const auto records = logs.matching("the relay refused a device over the account's limit");
    ASSERT_EQ(records.size(), c.limit_record ? 1u : 0u);
    if (c.limit_record) {
      EXPECT_NE(records[0].find("status=403"), std::string::npos) << records[0];
    }
    // Only the refused account write leaves its mark on the client; the limit and the suspension
    // do not.
    EXPECT_EQ(d.client().account_write_refused, c.variant == AppError::Variant::AccountWriteRefused);
    // A refusal is final: one request and no second attempt.
    EXPECT_EQ(d.relay.log().size(), 1u);
  }
}

TEST(DeviceAttestation, FillsTheSlotUpToItsBound) {
  SignedIn d;
  const std::vector<std::uint8_t> full(kAttestationSlotBytes, 0x5a);
  CapabilityText text(capability_bytes());
  auto first = put_device_attestation(d.shared, full, text, d.pacing);
  ASSERT_TRUE(first) << first.error().message();
  // The relay numbers the puts to the slot, so the same content sent again below gives 2.
  EXPECT_EQ(*first, 1u);
  EXPECT_TRUE(all_zero(text.memory()));
  const auto sent = d.relay.log().back();
  EXPECT_EQ(sent.body.size(), kAttestationSlotBytes);
  // The body is raw bytes, sent without a content type.
  EXPECT_EQ(header(sent, "content-type"), std::nullopt);
  EXPECT_EQ(header(sent, "tovel-relay"), "2");
  EXPECT_EQ(header(sent, "tovel-account-write"), capability_hex());
  EXPECT_EQ(*put_device_attestation(d.shared, full, capability_bytes(), d.pacing), 2u);

  // One byte over the bound is refused before anything is sent, so the log stays at the two
  // earlier puts.
  const std::vector<std::uint8_t> over(kAttestationSlotBytes + 1, 0x5a);
  CapabilityText refused(capability_bytes());
  auto too_big = put_device_attestation(d.shared, over, refused, d.pacing);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is(AppError::Variant::AttestOversize));
  // The wipe happens even though the text was never sent.
  EXPECT_TRUE(all_zero(refused.memory()));
  EXPECT_EQ(d.relay.log().size(), 2u);
}

TEST(DeviceAttestation, RepliesAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::uint64_t> seq;
    std::string error;
  };
  const std::string unreadable = "sync error: the relay answered, but its response couldn't be read";
  // The number is read leniently where its meaning is clear: an extra field is ignored, and a
  // one-element array counts as the record. A missing, negative or repeated number makes the reply
  // unreadable. The statuses 413 and 403 have sentences of their own, while 404 falls to the
  // general one.
  const std::vector<Case> cases = {
      {200, R"({"put_seq":12})", 12, ""},
      {200, R"({"put_seq":12,"extra":true})", 12, ""},
      {200, "[12]", 12, ""},
      {200, "{}", std::nullopt, unreadable},
      {200, R"({"put_seq":-1})", std::nullopt, unreadable},
      {200, R"({"put_seq":1,"put_seq":2})", std::nullopt, unreadable},
      {413, "", std::nullopt, "this device can no longer publish its sync check-in"},
      {403, R"({"kind":"account_write_refused"})", std::nullopt, "sync stopped on this device"},
      {404, "", std::nullopt, "sync error: the relay refused the request (404 rejected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    d.relay.add_fault(answer("/devices/attest", c.status, c.body));
    const std::vector<std::uint8_t> body(24, 1);
    auto out = put_device_attestation(d.shared, body, capability_bytes(), d.pacing);
    if (c.seq) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, *c.seq);
    } else {
      ASSERT_FALSE(out);
      // Finding the text at position 0 is a prefix test, since the table holds only the beginnings
      // of messages.
      EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << out.error().message();
    }
    // None of these replies, readable or not, causes a second request.
    EXPECT_EQ(d.relay.log().size(), 1u);
  }
}

TEST(DeviceAttestation, APoisonedClientLockFailsWithoutARequest) {
  SignedIn d;
  {
    // The guard lives in its own scope so that the lock is free again before the call needs it.
    auto guard = d.shared.lock();
    guard->poison();
  }
  const std::vector<std::uint8_t> body(8, 1);
  auto out = put_device_attestation(d.shared, body, capability_bytes(), d.pacing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sync error: relay client lock poisoned");
  EXPECT_TRUE(d.relay.log().empty());
}

}  // namespace
}  // namespace tovel::sync
