// The credential flip on the loopback relay: the exact body and headers, the relay taking the new
// credential and the kit seed only under the begun key epoch, and how each refusal comes back.
#include <gtest/gtest.h>

#include "features/sync/client/change_password/change_password_call.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "support/log_capture.hpp"
#include "support/relay/random_hex.hpp"
#include "../roots/root_support.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::header;
using test::key_of;
using test::numbers;
using test::SignedIn;
using sync_protocol::Key32;

// Turns a key into the hex text that both the account row and the request body use for
// credentials.
std::string hex_of(const Key32& key) { return test_relay::to_hex(std::string_view(reinterpret_cast<const char*>(key.view().data()), key.view().size())); }

// An account whose relay credential is `old_hash`, with a change begun at epoch 5.
struct Changing : SignedIn {
  // The three keys come from different arguments, so a body or row that mixes them up fails the
  // comparisons.
  Key32 old_hash = key_of(1);
  Key32 new_hash = key_of(101);
  Key32 verifier = key_of(201);
  // The epoch is set on both sides, since the relay compares the one the client declares with the
  // one in its row. The row is edited directly, so the setup itself sends no password request.
  Changing() {
    relay.update_rows("accounts", {{"id", account.id}},
                      {{"auth_hash", hex_of(old_hash)}, {"key_epoch", 5}, {"epoch_began_at", 1}});
    client().declared_key_epoch = 5;
  }
  // A null seed stands for having no kit and goes out as a JSON null. Retune starts as false, and
  // a test that wants it sets it on the returned body.
  ChangePasswordBody body(const KitSeedRecord* seed = nullptr) const {
    return ChangePasswordBody{old_hash.view(), new_hash.view(), false, seed, verifier.view()};
  }
  // Takes the first account row, so it relies on the fixture's account being that row.
  json::Value account_row() { return relay.rows("accounts")[0]; }
};

TEST(ChangePasswordOnTheRelay, TheFlipTakesTheNewCredentialAndTheKitSeed) {
  Changing d;
  // The blob travels as a JSON array of numbers and is stored as hex, here 0900ff. The 0 shows
  // that small bytes keep both digits, and 255 that high bytes stay positive.
  const KitSeedRecord seed{{9, 0, 255}, 4};
  // The body is given the seed by address, so the seed is a named local that outlives the call.
  ChangePasswordBody body = d.body(&seed);
  body.retune = true;
  auto flipped = post_change_password(d.client(), body, d.pacing);
  ASSERT_TRUE(flipped) << flipped.error().message();
  EXPECT_TRUE(std::holds_alternative<PasswordChanged>(*flipped));

  const auto sent = d.relay.log().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/auth/change-password");
  // The whole text is compared, so the order of the fields counts as well as their values.
  EXPECT_EQ(sent.body, R"({"old_auth_hash":")" + hex_of(d.old_hash) + R"(","new_auth_hash":")" + hex_of(d.new_hash) +
                           R"(","retune":true,"kit_seed":{"blob":[9,0,255],"kit_generation":4},"account_verifier":)" +
                           numbers(d.verifier.view()) + "}");
  EXPECT_EQ(header(sent, "tovel-key-epoch"), "5");
  EXPECT_EQ(header(sent, "tovel-relay"), "2");
  EXPECT_EQ(header(sent, "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(sent, "authorization"), "Bearer " + d.session.access_token);

  const json::Value row = d.account_row();
  EXPECT_EQ(row["auth_hash"], hex_of(d.new_hash));
  EXPECT_EQ(row["verifier"], hex_of(d.verifier));
  // The flip also ends the change: the null start time is what makes a later attempt find none
  // declared.
  EXPECT_TRUE(row["epoch_began_at"].is_null());
  EXPECT_EQ(row["kit_blob"], "0900ff");
  EXPECT_EQ(row["kit_generation"], 4);

  // The change is over: a repeat finds no change declared, and the old hash no longer counts.
  auto again = post_change_password(d.client(), body, d.pacing);
  ASSERT_FALSE(again);
  // The repeat is wrong twice over, and the credential decides: it fails as an error instead of
  // coming back as the NoChangeDeclared value that the refusal table expects when the old hash is
  // still right.
  EXPECT_TRUE(error_is_session_unauthorized(again.error())) << again.error().message();
}

TEST(ChangePasswordOnTheRelay, NoKitSendsNullAndLeavesTheRelaysSeed) {
  Changing d;
  // The relay gets a kit of its own first, so that a null seed which erased it would show.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"kit_blob", "01"}, {"kit_generation", 2}});
  ASSERT_TRUE(post_change_password(d.client(), d.body(), d.pacing));
  EXPECT_NE(d.relay.log().back().body.find(R"("retune":false,"kit_seed":null,"account_verifier":[)"),
            std::string::npos)
      << d.relay.log().back().body;
  const json::Value row = d.account_row();
  EXPECT_EQ(row["auth_hash"], hex_of(d.new_hash));
  EXPECT_EQ(row["kit_blob"], "01");
  EXPECT_EQ(row["kit_generation"], 2);
}

// A key-epoch refusal arrives inside a successful result, as the second kind of value, while a bad
// credential, a stale kit or an unreadable reply arrives as an error.
TEST(ChangePasswordOnTheRelay, RefusalsAndFaults) {
  using Kind = WrapRefusal::Kind;
  struct Case {
    std::string name;
    std::function<void(Changing&)> arrange;
    std::optional<Kind> refusal;     // a key-epoch refusal given back as a value
    std::string error;               // otherwise the error's message ("" when it succeeds)
    bool unauthorized = false;
  };
  const std::string unreadable = wire::unreadable_reply().message();
  // Three cases change the row or the declared epoch and let the relay refuse by itself; the other
  // three script a 409. Those 409 replies are told apart by their bodies: an epoch with its start
  // time, a kind, or no JSON at all.
  const std::vector<Case> cases = {
      {"no change declared", [](Changing& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"epoch_began_at", nullptr}}); },
       Kind::NoChangeDeclared, ""},
      {"another epoch", [](Changing& d) { d.client().declared_key_epoch = 4; }, Kind::KeyEpochConflict, ""},
      {"a change in progress",
       [](Changing& d) { d.relay.add_fault(answer("/auth/change-password", 409, R"({"key_epoch":6,"began_at":3})")); },
       Kind::KeyEpochChanging, ""},
      {"the old hash refused",
       [](Changing& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"auth_hash", hex_of(key_of(7))}}); },
       std::nullopt, "", true},
      {"a kit refusal",
       [](Changing& d) {
         // The generation 3 in this reply has to reach the expected error message.
         d.relay.add_fault(answer("/auth/change-password", 409, R"({"kind":"generation","current_kit_generation":3})"));
       },
       std::nullopt, std::string(AppError::kit_generation_stale(err::KitGenerationStale{3}).message())},
      {"an unreadable 409", [](Changing& d) { d.relay.add_fault(answer("/auth/change-password", 409, "no json")); },
       std::nullopt, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Changing d;
    // Runs after the constructor, so a case can override the epoch or credential that the fixture
    // has set.
    c.arrange(d);
    auto flipped = post_change_password(d.client(), d.body(), d.pacing);
    if (c.refusal) {
      ASSERT_TRUE(flipped) << flipped.error().message();
      ASSERT_TRUE(std::holds_alternative<WrapRefusal>(*flipped));
      EXPECT_EQ(std::get<WrapRefusal>(*flipped).kind, *c.refusal);
    } else {
      ASSERT_FALSE(flipped);
      // This case is checked by the error's class, so its empty message in the table is not
      // compared.
      if (c.unauthorized) {
        EXPECT_TRUE(error_is_session_unauthorized(flipped.error())) << flipped.error().message();
      } else {
        EXPECT_EQ(flipped.error().message(), c.error);
      }
    }
    // Nothing but the flip changes the credential.
    EXPECT_NE(d.account_row()["auth_hash"], hex_of(d.new_hash));
  }
}

TEST(ChangePasswordOnTheRelay, ABusyRelayIsAskedAgain) {
  Changing d;
  // The fault answers one request, so the second attempt reaches the relay and makes the flip.
  d.relay.add_fault(answer("/auth/change-password", 503, ""));
  testing::LogCapture logs;
  auto flipped = post_change_password(d.client(), d.body(), d.pacing);
  ASSERT_TRUE(flipped) << flipped.error().message();
  // Two requests with one pause between them, and one log record naming the operation.
  EXPECT_EQ(d.requests_to("/auth/change-password"), 2u);
  EXPECT_EQ(d.pauses.size(), 1u);
  const auto reissued = logs.matching("re-issuing a relay operation");
  ASSERT_EQ(reissued.size(), 1u);
  EXPECT_NE(reissued[0].find("change_password"), std::string::npos) << reissued[0];
  EXPECT_EQ(d.account_row()["auth_hash"], hex_of(d.new_hash));
}

}  // namespace
}  // namespace tovel::sync
