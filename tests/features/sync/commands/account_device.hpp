#pragma once
// One device in the command harness (its setup step, its sync thread, a real account.db and sync
// stores) signed in to an account on the loopback test relay whose credential is the password's.
// Vaults are created through the vault commands and synced with the vault-keys unlock against the
// relay; the silent-unlock cache sits on the keyring the test gives (in memory unless said).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/sync_protocol/password_kdf.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/keys/unlock.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "harness/harness.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"
#include "support/relay/two_devices.hpp"
#include "support/secret_scan.hpp"
#include "../scheduler/bench_app.hpp"

namespace tovel::sync::test {

inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kOtherPassword = "another long password";
inline constexpr std::string_view kNewMasterPassword = "staple grape lantern";

inline std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
inline std::string hex_bytes(std::span<const std::uint8_t> bytes) { return testing::hex_of(text_of(bytes), false); }

struct DeviceOptions {
  bool with_email = true;
  // The silent-unlock cache's keyring; none: one in memory.
  std::shared_ptr<KeyringStore> keyring;
  // Top-level configuration lines written before the `[sync]` table.
  std::string config_prefix;
};

struct AccountDevice {
  testing::TempDir dir{"tovel-account-commands"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  std::string email = "unlock@example.com";
  std::string origin = *relay_origin(relay.url());
  test_relay::RelayAccount account = relay.create_account(email);
  std::string config_text;
  std::unique_ptr<testing::Harness> harness;
  std::shared_ptr<KeyringStore> keyring;
  test_relay::RelaySession session;
  sync_protocol::OsRandomBytes random;

  explicit AccountDevice(DeviceOptions options = {}) {
    set_relay_password(kPassword);
    config_text = options.config_prefix + (options.with_email ? test_relay::sync_config_toml(relay.url(), email)
                                                              : "[sync]\nrelay_url = \"" + relay.url() + "\"\n");
    harness = std::make_unique<testing::Harness>(testing::HarnessOptions{config_text, {}});
    keyring = options.keyring ? options.keyring : std::make_shared<MemoryKeyring>();
    h().app().states().replace(std::make_shared<SessionKeys>(keyring));
    auto store = account_store();
    session = relay.issue_session(account.id, *store->device_actor_id(), "this device");
    if (!install_session(*store, NewSession{email, origin, session.refresh_token, std::nullopt})) {
      throw std::runtime_error("the harness could not sign in");
    }
    auto client = relay_client().lock();
    (*client)->access_token = session.access_token;
    (*client)->access_expires_at = session.access_expires_at;
  }

  testing::Harness& h() { return *harness; }
  template <class T>
  std::shared_ptr<T> state() {
    auto s = h().app().states().get<T>();
    if (!s) throw std::runtime_error("a managed state is missing");
    return s;
  }
  std::shared_ptr<AccountStore> account_store() { return state<AccountStore>(); }
  SharedRelayClient& relay_client() { return *state<SharedRelayClient>(); }
  std::filesystem::path config_path() { return h().root() / "config" / "config.toml"; }

  // The relay now takes this password's credential (and no other).
  void set_relay_password(std::string_view password) {
    auto keys = sync_protocol::derive_account_keys(email, password, 1,
                                                   std::span(reinterpret_cast<const std::uint8_t*>(origin.data()),
                                                             origin.size()));
    relay.update_rows("accounts", {{"id", account.id}}, {{"auth_hash", hex_bytes(keys->auth_hash.view())}});
  }

  static Key32 wrapping_for(std::string_view email, std::string_view password) {
    return std::move(derive_master_key(email, password, 1)->wrapping_key);
  }
  Key32 wrapping(std::string_view password = kPassword) { return wrapping_for(email, password); }

  std::string add_vault(const std::string& name) {
    auto created = h().invoke("create_vault", {{"path", (h().root() / "home" / name).string()}});
    if (!created.ok) throw std::runtime_error("no vault: " + created.value.dump());
    return created.value.value("id", "");
  }

  // Sync turned on for the vault's keys under the password's wrapping key: its identity minted and
  // published on the relay, its keys seated, sync on.
  void sync_vault(const std::string& id, std::string_view password = kPassword) {
    const Key32 key = wrapping(password);
    {
      auto client = relay_client().lock();
      ASSERT_TRUE(client);
      auto unlocked = unlock_vault_keys(
          UnlockContext{**client, *state<SyncDb>(), *account_store(), *state<UnlockedKeys>(), random, {}, {}}, id,
          key.view());
      ASSERT_TRUE(unlocked) << unlocked.error().message();
    }
    ASSERT_TRUE(state<SyncDb>()->set_sync_enabled(id, true));
  }

  // The vault's generation as its sync store names it.
  VaultId generation_of(const std::string& id) { return *state<SyncDb>()->stored_vault_id(id).value(); }
  RootId root_of(const std::string& id) { return vault_root(*account_store(), id).value().value().root; }

  // A restart as far as the keys go: nothing unlocked, nothing cached in memory.
  void forget_keys_in_memory() {
    ASSERT_TRUE(state<UnlockedKeys>()->clear());
    ASSERT_TRUE(state<SessionKeys>()->forget_in_memory());
  }

  bool holds_generation_key(const std::string& id) {
    return state<UnlockedKeys>()->lookup_vault(generation_of(id)).value();
  }
  bool holds_history_key(const std::string& id) {
    return state<UnlockedKeys>()->history_key(root_of(id)).value().has_value();
  }

  void remove_sync_store(const std::string& id) {
    auto path = sync_db_path(state<SyncDb>()->data_root(), id).value();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.string() + "-wal", ec);
    std::filesystem::remove(path.string() + "-shm", ec);
  }

  std::size_t relay_requests(std::string_view target) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.target == target ? 1 : 0;
    return n;
  }

  void set_reachability(Reachability r) { state<SharedReachability>()->store_byte(static_cast<std::uint8_t>(r)); }

  // Every place a secret must never be: the data, configuration and state folders.
  std::vector<testing::SecretFinding> scan_folders(const std::vector<std::string>& secrets) {
    std::vector<testing::SecretFinding> out;
    for (const char* folder : {"data", "config", "state"}) {
      for (auto& f : testing::scan_folder(h().root() / folder, secrets)) out.push_back(std::move(f));
    }
    return out;
  }
};

// Requests queued on a scheduler of the test's own, which no thread serves, so what their
// follow-ups queue stays there to be counted.
struct OwnQueue {
  SyncScheduler scheduler;
  explicit OwnQueue(AccountDevice& d) : scheduler(d.state<SharedRelayClient>()) {}

  // Sends one request, takes it out of the queue again and serves it as the sync thread would.
  SyncAnswer serve(AccountDevice& d, std::uint8_t tag, std::unique_ptr<RequestArguments> arguments = nullptr) {
    auto [sender, receiver] = make_reply_channel<SyncAnswer>();
    scheduler.send_request(SyncRequest{.tag = tag, .arguments = std::move(arguments), .reply = std::move(sender)});
    SyncRequest taken;
    {
      auto guard = scheduler.queue_lock().lock();
      auto& queue = (*guard)->queue;
      auto it = std::find_if(queue.begin(), queue.end(), [tag](const SyncRequest& r) { return r.tag == tag; });
      taken = std::move(*it);
      queue.erase(it);
    }
    handle_sync_request(d.h().app(), scheduler, std::move(taken));
    auto answer = receiver.wait();
    if (!answer) return std::unexpected(AppError::sync("no answer"));
    return std::move(*answer);
  }
  std::size_t queued() {
    auto guard = scheduler.queue_lock().lock();
    return (*guard)->queue.size();
  }
  std::size_t kit_covers() {
    auto guard = scheduler.queue_lock().lock();
    return static_cast<std::size_t>(std::count_if((*guard)->queue.begin(), (*guard)->queue.end(),
                                                  [](const SyncRequest& r) { return r.tag == kKitCoverSweepTag; }));
  }
  bool round_pending(const std::string& vault) {
    auto guard = scheduler.queue_lock().lock();
    return (*guard)->pending.contains(vault);
  }
  bool any_round_pending() {
    auto guard = scheduler.queue_lock().lock();
    return !(*guard)->pending.empty();
  }
  void clear_rounds() {
    auto guard = scheduler.queue_lock().lock();
    (*guard)->pending.clear();
    (*guard)->requested.clear();
  }
};

inline std::string message_of(const testing::Reply& reply) { return reply.value.value("message", ""); }

// One column of the account row as text; none when it is NULL or there is no row.
inline std::optional<std::string> account_column(AccountStore& store, const std::string& column) {
  auto held = store.lock();
  auto stmt = (*held)->prepare("SELECT CAST(" + column + " AS TEXT) FROM account WHERE id = 0");
  EXPECT_TRUE(stmt) << column;
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_optional_text(0);
}

inline std::int64_t count_rows(AccountStore& store, const std::string& table) {
  auto held = store.lock();
  auto stmt = (*held)->prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(stmt && *stmt->step()) << table;
  return static_cast<std::int64_t>(*stmt->column_u64(0));
}

}  // namespace tovel::sync::test
