// The silent-unlock record as a later launch reads it from the desktop keyring: its lifetime in
// days, an unlock read back after a restart, and nothing left after sign-out.
#include <gtest/gtest.h>

#include "../account_device.hpp"
#include "features/sync/keyring/secret_service.hpp"

namespace tovel::sync {
namespace {

using namespace test;

std::shared_ptr<KeyringStore> desktop_keyring() {
  return std::make_shared<SecretServiceKeyring>(std::string(kSessionKeysService));
}

Key32 filled(std::uint8_t byte) {
  Key32 key;
  std::fill(key.writable().begin(), key.writable().end(), byte);
  return key;
}

TEST(UnlockCache, TheRecordCountsOnlyWithinItsLifetime) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  struct Case {
    std::optional<std::uint64_t> ttl_days;
    std::uint64_t age_secs;
    bool counts;
  };
  const std::vector<Case> cases = {
      {1, 86'400, true},
      {1, 86'401, false},
      {std::nullopt, 2'592'000, true},
      {std::nullopt, 2'592'001, false},
      // The lifetime in seconds saturates instead of wrapping round to a short one.
      {std::uint64_t{1} << 62, 2'592'001, true},
  };
  const std::string email = "ttl@example.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ttl_days.value_or(0)) + " days, " + std::to_string(c.age_secs) + " s");
    {
      SessionKeys writer(desktop_keyring());
      ASSERT_TRUE(writer.cache_account_key(email, filled(0x31), filled(0x32), kNow - c.age_secs));
    }
    // A later launch: nothing in memory, only the keyring.
    SessionKeys reader(desktop_keyring());
    const SyncConfig config{std::nullopt, email, c.ttl_days};
    auto key = load_unlocked_account_key(reader, config, kNow);
    if (c.counts) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_TRUE(*key == filled(0x31));
    } else {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().is(AppError::Variant::AccountWriteNeedsUnlock));
      // An aged record is removed as it is read.
      EXPECT_FALSE(desktop_keyring()->read(email).value());
    }
  }
}

TEST(UnlockCache, AnUnlockIsReadBackAfterARestartAndGoneAfterSignOut) {
  AccountDevice d({.keyring = desktop_keyring()});
  const auto id = d.add_vault("notes");
  d.sync_vault(id);
  d.forget_keys_in_memory();
  ASSERT_TRUE(d.h().invoke("sync_unlock", {{"masterPassword", kPassword}}).ok);

  const auto derived = derive_master_key(d.email, kPassword, 1).value();
  const auto now = unix_now_secs(system_clock());
  {
    SessionKeys restarted(desktop_keyring());
    auto state = read_session_keys_state(restarted, *d.state<AppState>(), now);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->cached);
    ASSERT_TRUE(state->attestation_key);
    EXPECT_TRUE(*state->attestation_key == derived.attestation_key);
    auto key = load_unlocked_account_key(restarted, sync_config(*d.state<AppState>()).value(), now);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(*key == derived.wrapping_key);
  }

  ASSERT_TRUE(d.h().invoke("sync_logout").ok);
  EXPECT_FALSE(desktop_keyring()->read(d.email).value());
  SessionKeys restarted(desktop_keyring());
  auto state = read_session_keys_state(restarted, *d.state<AppState>(), now);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->cached);
  EXPECT_FALSE(state->attestation_key);
}

}  // namespace
}  // namespace tovel::sync
