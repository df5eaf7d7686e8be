// The refresh token's rotation where the session keeps it: the desktop keyring's entry, or, with
// no keyring to be had, this run's memory. Neither token ever reaches account.db or another file.
#include <gtest/gtest.h>

#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/keyring/secret_service.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using test::SignedIn;

std::shared_ptr<SecretServiceKeyring> system_keyring() {
  return std::make_shared<SecretServiceKeyring>(std::string(kSessionKeyringService));
}

// Refreshes once; the relay's rotated refresh token.
std::string refresh_and_check(SignedIn& d) {
  EXPECT_EQ(d.stored_refresh_column(), std::nullopt);
  d.store->set_session_expired(true);
  d.store->record_suspension(std::string("an old notice"));
  auto refreshed = refresh_session(d.shared, *d.store, d.pacing);
  EXPECT_TRUE(refreshed) << (refreshed ? "" : refreshed.error().message());
  const json::Value row = d.session_row();
  const std::string rotated = row["refresh_token"].get<std::string>();
  EXPECT_NE(rotated, d.session.refresh_token);
  EXPECT_EQ(d.client().access_token, row["access_token"].get<std::string>());
  EXPECT_EQ(d.client().access_expires_at, row["access_expires_at"].get<std::int64_t>());
  EXPECT_FALSE(d.store->session_expired());
  EXPECT_FALSE(d.store->suspended());
  EXPECT_EQ(d.stored_refresh_column(), std::nullopt);
  for (const auto& found : testing::scan_folder(d.dir.path() / "data", {d.session.refresh_token, rotated})) {
    ADD_FAILURE() << "a refresh token was found in " << found.where;
  }
  return rotated;
}

TEST(RefreshKeyring_unlocked, RewritesTheKeyringEntry) {
  SignedIn d(system_keyring());
  testing::LogCapture logs;
  const std::string entry = keyring_entry_name(d.email, d.origin);
  EXPECT_EQ((*system_keyring()->read(entry))->text(), d.session.refresh_token);
  const std::string rotated = refresh_and_check(d);
  EXPECT_EQ((*system_keyring()->read(entry))->text(), rotated);
  // A second refresh trades the rotated token.
  EXPECT_TRUE(refresh_session(d.shared, *d.store, d.pacing));
  EXPECT_NE((*system_keyring()->read(entry))->text(), rotated);
  EXPECT_EQ(logs.count(kRefreshTokenInMemoryWarning), 0u) << logs.text();
  ASSERT_TRUE(system_keyring()->remove(entry));
}

TEST(RefreshKeyring_nobus, RotatesTheTokenHeldInMemoryAndIsGoneAfterARestart) {
  SignedIn d(system_keyring());
  const std::string entry = keyring_entry_name(d.email, d.origin);
  EXPECT_FALSE(system_keyring()->read(entry));
  testing::LogCapture logs;
  const std::string rotated = refresh_and_check(d);
  // The rotation that could not reach the keyring says so: this session does not outlive the run.
  EXPECT_EQ(logs.count(kRefreshTokenInMemoryWarning), 1u) << logs.text();
  EXPECT_EQ((*d.store->session_keyring().read(entry))->text(), rotated);

  d.store = d.open_store(system_keyring());
  const std::size_t sent = d.relay.log().size();
  auto again = refresh_session(d.shared, *d.store, d.pacing);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(AppError::Variant::SessionExpired));
  EXPECT_EQ(d.relay.log().size(), sent);
}

}  // namespace
}  // namespace tovel::sync
