// The refresh token of a sign-in as the desktop keyring keeps it: in the entry named by the
// address, U+001F and the relay origin, with the account row's column empty; and gone again when
// the sign-in is undone at the device limit.
#include <gtest/gtest.h>

#include "../sign_in_device.hpp"
#include "features/sync/account/session_keyring.hpp"
#include "features/sync/keyring/secret_service.hpp"

namespace tovel::sync {
namespace {

using namespace test;

std::optional<std::string> desktop_entry(std::string_view name) {
  SecretServiceKeyring keyring{std::string(kSessionKeyringService)};
  auto read = keyring.read(name);
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->text());
}

TEST(SignInKeyring, TheRefreshTokenLivesInTheKeyringEntryOfAddressAndOrigin) {
  SignInDevice d;
  ASSERT_TRUE(d.login(" Ann@Example.com").ok);
  const auto sessions = d.relay.rows("sessions");
  ASSERT_FALSE(sessions.empty());
  const std::string entry = d.email + '\x1f' + d.origin;
  EXPECT_EQ(desktop_entry(entry), sessions.back()["refresh_token"].get<std::string>());
  EXPECT_FALSE(d.column("refresh_token"));
}

TEST(SignInKeyring, ASignInUndoneAtTheDeviceLimitLeavesNoEntry) {
  SignInDevice d;
  d.set_relay_account(d.email, {{"device_limit", 0}});
  ASSERT_FALSE(d.login(d.email).ok);
  EXPECT_FALSE(desktop_entry(d.email + '\x1f' + d.origin));
  EXPECT_FALSE(d.column("refresh_token"));
}

}  // namespace
}  // namespace tovel::sync
