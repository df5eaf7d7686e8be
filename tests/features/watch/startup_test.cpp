// The watcher at start-up: registered with the managed state, armed by the setup step without a vault,
// and a failed first arm that leaves the program running without a watcher.

#include <gtest/gtest.h>

#include "app/managed_state.hpp"
#include "app/setup_step.hpp"
#include "app/version.hpp"
#include "features/vaults/managed.hpp"
#include "support/log_capture.hpp"
#include "watch_fixture.hpp"

namespace tovel::watch::test {
namespace {

// The Harness constructor has already run the setup step, so the test only reads the state left
// behind: one arm, a watcher, and no observed vault.
TEST(WatchStartup, TheSetupStepArmsWithoutAVault) {
  testing::Harness h;
  auto state = h.app().states().get<WatchState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->generation.load(), 1u);
  // The first star opens the result of lock(), the second the guard inside it; what is tested is
  // the stored watcher, and the lock is dropped at the end of the statement.
  EXPECT_TRUE(**state->watcher.lock());
  EXPECT_FALSE((*state->observed.lock())->has_value());
  EXPECT_TRUE(fs::is_directory(h.root() / "data" / "inbox"));
  // The vault layer's move slots are connected to this state.
  auto services = h.app().states().get<vaults::VaultServices>();
  // ASSERT leaves the test here, so an unconnected slot is never called on the next line.
  ASSERT_TRUE(services && services->expect_folder_rename);
  services->expect_folder_rename("v", "A", "a", 1, 2);
  EXPECT_EQ((*state->announced_moves.lock())->size(), 1u);
}

TEST(WatchStartup, VaultActivationAndClosingArmThroughTheVaultSlot) {
  testing::Harness h;
  auto state = h.app().states().get<WatchState>();
  ASSERT_TRUE(state);
  const fs::path root = h.root() / "home" / "notes";
  auto created = h.invoke("create_vault", {{"path", root.string()}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value.value("id", "");
  ASSERT_FALSE(id.empty()) << created.value.dump();
  EXPECT_EQ(state->generation.load(), 2u);
  {
    // The guard lives only in this block: close_vault below empties the same value and could not
    // take the lock while it is held.
    auto observed = state->observed.lock();
    ASSERT_TRUE(observed && **observed);
    EXPECT_EQ((**observed)->vault_id, id);
    EXPECT_EQ((**observed)->generation, 2u);
  }
  auto closed = h.invoke("close_vault", {{"id", id}});
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  // Closing is an arm too, this time with no vault: 1 from setup, 2 from create_vault, 3 from
  // close_vault.
  EXPECT_EQ(state->generation.load(), 3u);
  EXPECT_FALSE((*state->observed.lock())->has_value());
}

// The application is put together by hand because the refusing hook has to go in between
// register_managed_state, after which the WatchState can be fetched, and setup_app, which arms it;
// Harness runs both in its constructor.
TEST(WatchStartup, AFailedFirstArmIsLoggedAndTheProgramStartsWithoutAWatcher) {
  testing::TempDir root("tovel-watch-start");
  std::map<std::string, std::string, std::less<>> vars;
  for (const char* sub : {"config", "data", "state", "home", "xdg-config", "xdg-data", "xdg-state", "xdg-cache"})
    fs::create_directories(root.path() / sub);
  vars["TOVEL_CONFIG"] = (root.path() / "config" / "config.toml").string();
  vars["TOVEL_DATA"] = (root.path() / "data").string();
  vars["TOVEL_STATE"] = (root.path() / "state").string();
  vars["HOME"] = (root.path() / "home").string();
  vars["XDG_CONFIG_HOME"] = (root.path() / "xdg-config").string();
  vars["XDG_DATA_HOME"] = (root.path() / "xdg-data").string();
  vars["XDG_STATE_HOME"] = (root.path() / "xdg-state").string();
  vars["XDG_CACHE_HOME"] = (root.path() / "xdg-cache").string();
  const Env env = Env::fixed(vars, (root.path() / "home").string());

  testing::LogCapture logs;
  AppHandle app(std::string(app::app_version()), std::make_shared<testing::RecordingSink>());
  app::register_managed_state(app, env.var);
  auto state = app.states().get<WatchState>();
  ASSERT_TRUE(state);
  bool refuse = true;
  // The hook holds refuse by reference, so clearing the flag further down lets the next arm
  // through without setting the hooks again.
  state->set_test_hooks([&refuse] { return refuse; }, {});

  auto setup = app::setup_app(app, nullptr, app::SetupOptions{&env, {}});
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_FALSE(setup->refused);
  EXPECT_FALSE(**state->watcher.lock());
  // A failed arm does not advance the generation, so after two refusals the first success below
  // gives 1, not 3.
  EXPECT_EQ(state->generation.load(), 0u);
  const auto lines = logs.matching("the file watcher could not be armed; starting without it");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("filesystem watch setup failed"), std::string::npos) << lines[0];

  // Activation arms again and fails with the same error until the limit allows an instance.
  fs::create_directories(root.path() / "vault");
  const WatchedVault vault{"v1", root.path() / "vault"};
  auto config = app.states().get<AppState>();
  auto again = arm_vault_watch(app, vault, config->config_path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io error: filesystem watch setup failed: Io(TooManyOpenFiles)");
  refuse = false;
  ASSERT_TRUE(arm_vault_watch(app, vault, config->config_path()));
  EXPECT_EQ(state->generation.load(), 1u);
  app.runtime().wait_idle();
}

}  // namespace
}  // namespace tovel::watch::test
