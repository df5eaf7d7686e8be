// The checks around a change: the old password tried on the relay with a session of its own that
// is ended at once, the KDF version a stored value stands for, and when a kit that will not open
// means the old password was wrong.
#include <gtest/gtest.h>

#include "change_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(CheckPasswordOnRelay, AcceptedEndsItsOwnSessionAndRefusedSendsNoLogout) {
  ChangeDevice d;
  const auto installed = d.client().access_token;
  auto fresh = [] { return build_relay_agent(kClientVersion, Env::fixed({})); };

  auto wrong = check_password_on_relay(d.shared, d.email, "not the password at all", fresh, d.pacing);
  ASSERT_TRUE(wrong) << wrong.error().message();
  EXPECT_EQ(*wrong, PasswordCheck::Refused);
  EXPECT_TRUE(d.requests("POST", "/auth/logout").empty());

  auto right = check_password_on_relay(d.shared, d.email, kOldPassword, fresh, d.pacing);
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(*right, PasswordCheck::Accepted);
  const auto logouts = d.requests("POST", "/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  const auto bearer = test_relay::find_header(logouts[0].headers, "authorization");
  ASSERT_TRUE(bearer);
  EXPECT_NE(*bearer, "Bearer " + installed.value());
  EXPECT_EQ(d.client().access_token, installed);  // the installed session is untouched
}

TEST(PasswordChangeChecks, KnownKdfVersionsAndTheKitRefusalThatMeansAWrongPassword) {
  EXPECT_EQ(known_kdf_version(std::nullopt), 1);
  EXPECT_EQ(known_kdf_version(1), 1);
  EXPECT_EQ(known_kdf_version(200), 1);  // unknown to this build

  const std::string rejected = "that isn't this account's current password. Check it, then try again";
  struct Case {
    AppError error;
    bool refused;
    std::string message;
  };
  const AppError kit_closed = AppError::sync("this device's recovery kit will not open under its password");
  const Case cases[] = {
      {kit_closed, false, kit_closed.message()},
      {kit_closed, true, rejected},
      {AppError::kit_seed_refused(), true, rejected},
      {AppError::kit_seed_refused(), false, AppError::kit_seed_refused().message()},
      {AppError::sync("something else"), true, "sync error: something else"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit_will_not_open_error(c.error, c.refused).message(), c.message) << c.error.message();
  }
}

}  // namespace
}  // namespace tovel::sync
