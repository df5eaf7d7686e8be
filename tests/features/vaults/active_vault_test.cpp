/*
 * Checks that a configuration reload clears the active vault when its id has left the registry,
 * and keeps it when just the name and path changed or the registry cannot be read. The fixture
 * sets the active id under the state's lock and records what is passed to set_active_vault. Tests
 * edit the registry or hold the lock, run the reconciliation, then compare the active id.
 */
#include "features/vaults/active_vault.hpp"

#include <thread>

#include "support.hpp"

namespace tovel::testing {
namespace {

class ActiveVaultTest : public VaultTest {
 protected:
  vaults::ActiveVaultState& active() { return *h.app().states().get<vaults::ActiveVaultState>(); }
  void activate(const std::string& vault) {
    auto guard = active().lock();
    ASSERT_TRUE(guard);
    **guard = vault;
  }
  std::vector<std::optional<std::string>> scheduler_calls;
  void SetUp() override {
    VaultTest::SetUp();
    // An empty list later means the scheduler was not told; one nullopt means it was told once
    // that no vault is active.
    services().set_active_vault = [this](const std::optional<std::string>& v) { scheduler_calls.push_back(v); };
  }
};

TEST_F(ActiveVaultTest, ClearsTheActiveVaultOnlyWhenItsIdLeftTheRegistry) {
  activate(id);
  // Same id with another name and path: unchanged.
  ASSERT_TRUE(state().write_config([&](toml::Document& doc) -> Result<void> {
    (void)doc.set({"vaults", 0, "name"}, toml::Value("Renamed"));
    (void)doc.set({"vaults", 0, "path"}, toml::Value("/elsewhere"));
    return {};
  }));
  ASSERT_TRUE(vaults::reconcile_active_vault_after_reload(h.app()));
  EXPECT_EQ(*active().current(), id);
  EXPECT_TRUE(scheduler_calls.empty());

  ASSERT_TRUE(state().write_config([&](toml::Document& doc) -> Result<void> {
    (void)doc.remove({"vaults", 0});
    return {};
  }));
  ASSERT_TRUE(vaults::reconcile_active_vault_after_reload(h.app()));
  EXPECT_EQ(*active().current(), std::nullopt);
  EXPECT_EQ(scheduler_calls, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(ActiveVaultTest, AnUnreadableRegistryLeavesTheActiveVault) {
  activate("ffffffffffffffff");
  ASSERT_TRUE(state().write_config([&](toml::Document& doc) -> Result<void> {
    (void)doc.remove({"vaults", 0});
    (void)doc.set({"vaults"}, toml::Value("not a list"));
    return {};
  }));
  auto guard = active().lock();
  ASSERT_TRUE(guard);
  // This variant works on the value behind a lock the caller already holds, so the id can be
  // checked before anyone else changes it.
  auto r = vaults::reconcile_active_vault_with_config(state(), &services(), **guard);
  EXPECT_FALSE(r);
  EXPECT_EQ(**guard, "ffffffffffffffff");
  EXPECT_TRUE(scheduler_calls.empty());
}

TEST_F(ActiveVaultTest, ABusyLockDefersTheReconciliationUntilItIsReleased) {
  activate("ffffffffffffffff");  // not registered
  {
    auto guard = active().lock();
    ASSERT_TRUE(guard);
    // Returning here while this same thread holds the lock shows that the call does not wait for
    // it.
    ASSERT_TRUE(vaults::reconcile_active_vault_after_reload(h.app()));
    EXPECT_EQ(**guard, "ffffffffffffffff");  // not touched while held
  }
  // The deferred thread takes the lock once it is free; wait for it through the lock itself.
  for (int i = 0; i < 10000000 && active().current().value().has_value(); ++i) std::this_thread::yield();
  EXPECT_EQ(*active().current(), std::nullopt);
}

}  // namespace
}  // namespace tovel::testing
