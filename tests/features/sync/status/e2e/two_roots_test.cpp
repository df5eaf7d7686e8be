// Sync status as the front end's process answers it on two data roots: two tovel-invoke children,
// each with a data root of its own, signed in to one account on the loopback relay and sharing one
// vault. A turns sync on and writes, B recovers the vault, B deletes a picture everywhere, and both
// read the vault, its attachments and the account through their JSON lines. Runs under a keyring
// of its own (the account key is cached there by the sign-in).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "features/sync/client/account/credential.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "support/relay/two_devices.hpp"
#include "support/file_bytes.hpp"
#include "support/secret_scan.hpp"

namespace tovel::sync {
namespace {

using test_relay::InvokeChild;

constexpr std::string_view kEmail = "two-roots@example.com";
constexpr std::string_view kPassword = "correct horse battery";

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A data root's environment, with the session bus of the run's keyring handed on.
std::map<std::string, std::string> device_env(const std::filesystem::path& root, const test_relay::TestRelay& relay) {
  auto env = test_relay::device_environment(root, test_relay::sync_config_toml(relay.url(), kEmail));
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// One call answered: the reply value, or a failure naming the call and the line.
json::Value call(InvokeChild& child, std::string_view cmd, const json::Value& args = json::Value::object()) {
  if (!child.send(cmd, args)) throw std::runtime_error("could not send " + std::string(cmd));
  auto line = child.reply(cmd);
  if (!line) throw std::runtime_error("no answer to " + std::string(cmd) + ": " + child.standard_error());
  if ((*line)["ok"] != true) throw std::runtime_error(std::string(cmd) + " failed: " + line->dump());
  return (*line)["reply"];
}

std::string state_of(InvokeChild& child, const std::string& vault) {
  return call(child, "sync_status", {{"vaultId", vault}}).value("state", "");
}

// Asks for a round of `vault`: it runs on the child's sync thread, after any round queued before.
void request_round(InvokeChild& child, const std::string& vault) { (void)call(child, "sync_vault", {{"vaultId", vault}}); }

// Reads `read` until `settled` holds of it or 60 seconds pass; the last reading, for the check.
template <class Read, class Settled>
auto eventually(Read read, Settled settled) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto value = read();
  while (!settled(value) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    value = read();
  }
  return value;
}

// The vault's state once no round of it is running or waiting.
std::string settled_state(InvokeChild& child, const std::string& vault, std::string_view wanted) {
  return eventually([&] { return state_of(child, vault); }, [&](const std::string& s) { return s == wanted; });
}

// The attachments' states by path, with the totals.
struct AssetView {
  std::map<std::string, std::string> state;
  json::Value totals;
};
AssetView assets_of(InvokeChild& child, const std::string& vault) {
  const auto reply = call(child, "sync_asset_status", {{"vaultId", vault}});
  AssetView view;
  for (const auto& a : reply["assets"]) view.state[a.value("path", "")] = a.value("state", "");
  view.totals = reply["totals"];
  return view;
}

TEST(StatusOnTwoRoots, PendingThenSyncedLoadedOnBDeletedEverywhereAndTheRelayGone) {
  testing::TempDir dir("tovel-status-two-roots");
  test_relay::TestRelay relay(dir.path() / "relay.db");
  const auto account = relay.create_account(kEmail);
  const auto credential = derive_relay_credential(kEmail, kPassword, *relay_origin(relay.url()));
  ASSERT_TRUE(credential);
  relay.update_rows("accounts", {{"id", account.id}},
                    {{"auth_hash", testing::hex_of(std::string(credential->auth_hash.view().begin(), credential->auth_hash.view().end()), false)}});
  const json::Value sign_in{{"email", kEmail}, {"masterPassword", kPassword}, {"deviceName", "device"}};

  InvokeChild a(TOVEL_INVOKE_PATH, device_env(dir.path() / "a", relay));
  const auto a_folder = dir.path() / "a" / "home" / "notes";
  const std::string a_vault = call(a, "create_vault", {{"path", a_folder.string()}}).value("id", "");
  ASSERT_FALSE(a_vault.empty());
  write_file(a_folder / "one.png", "first picture bytes");
  write_file(a_folder / "two.png", "second picture bytes");
  (void)call(a, "sync_login", sign_in);
  // The first enable on an account mints the recovery kit and waits until it is saved.
  ASSERT_TRUE(a.send("sync_enable_vault", {{"vaultId", a_vault}}));
  auto first = a.reply("sync_enable_vault");
  ASSERT_TRUE(first) << a.standard_error();
  if ((*first)["ok"] != true) {
    (void)call(a, "sync_acknowledge_recovery_kit");
    (void)call(a, "sync_enable_vault", {{"vaultId", a_vault}});
  }
  ASSERT_EQ(settled_state(a, a_vault, "synced"), "synced");

  (void)call(a, "create_file", {{"vaultId", a_vault}, {"name", "Groceries"}});
  EXPECT_EQ(state_of(a, a_vault), "pending");
  request_round(a, a_vault);
  EXPECT_EQ(settled_state(a, a_vault, "synced"), "synced");

  InvokeChild b(TOVEL_INVOKE_PATH, device_env(dir.path() / "b", relay));
  (void)call(b, "sync_login", sign_in);
  const auto remote = call(b, "sync_list_remote_vaults");
  ASSERT_EQ(remote["vaults"].size(), 1u) << remote.dump();
  const std::string hex = remote["vaults"][0].value("vault", "");
  const auto b_folder = dir.path() / "b" / "home" / "notes";
  const auto recovered =
      call(b, "sync_recover_vault", {{"vaultHex", hex}, {"destPath", b_folder.string()}, {"freshCopy", false}});
  const std::string b_vault = recovered.value("id", "");
  ASSERT_FALSE(b_vault.empty()) << recovered.dump();
  using States = std::map<std::string, std::string>;
  const States both_loaded{{"one.png", "loaded"}, {"two.png", "loaded"}};
  const States one_missing{{"one.png", "missing"}, {"two.png", "loaded"}};
  {
    const auto view = eventually([&] { return assets_of(b, b_vault); },
                                 [&](const AssetView& v) { return v.state == both_loaded; });
    EXPECT_EQ(view.state, both_loaded);
    EXPECT_EQ(view.totals["total"], 2);
    EXPECT_EQ(view.totals["loaded"], view.totals["total"]);
    EXPECT_EQ(testing::slurp(b_folder / "one.png"), "first picture bytes");
  }

  (void)call(b, "sync_delete_asset_everywhere", {{"vaultId", b_vault}, {"relPath", "one.png"}, {"scope", "everywhere"}});
  request_round(b, b_vault);
  EXPECT_EQ(eventually([&] { return assets_of(b, b_vault).state; }, [&](const States& v) { return v == one_missing; }),
            one_missing);
  request_round(a, a_vault);
  EXPECT_EQ(eventually([&] { return assets_of(a, a_vault).state; }, [&](const States& v) { return v == one_missing; }),
            one_missing);
  EXPECT_FALSE(std::filesystem::exists(a_folder / "one.png"));
  EXPECT_EQ(settled_state(a, a_vault, "synced"), "synced");

  ASSERT_EQ(relay.stop(), 0);
  request_round(a, a_vault);
  EXPECT_EQ(eventually([&] { return call(a, "sync_account_status").value("reachability", ""); },
                       [](const std::string& r) { return r == "relay-unreachable"; }),
            "relay-unreachable");
  // The failed round records its error, and the vault's attachments keep the states they had.
  EXPECT_EQ(assets_of(a, a_vault).state, one_missing);
  EXPECT_TRUE(std::filesystem::exists(a_folder / "two.png"));

  EXPECT_EQ(a.finish(), 0) << a.standard_error();
  EXPECT_EQ(b.finish(), 0) << b.standard_error();
}

}  // namespace
}  // namespace tovel::sync
