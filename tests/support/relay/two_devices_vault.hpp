#pragma once
// Two devices on one vault, in one process, over one loopback relay: each device has its own data
// root (a real account.db and sync.db), its own fake wall and monotonic clock, its own relay
// client and unlocked keys, and a session of its own on the account the control API created; both
// hold the account's wrapping key, as a password entered on each would give them. Device A turns
// on sync for a local vault; device B recovers that vault into an empty folder, over the recovery
// services a test hands it (the lineage transitions' test implementation).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/keys/unlock.hpp"
#include "features/sync/recovery/recover.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/test_relay.hpp"
#include "support/relay/two_devices.hpp"
#include "support/temp_dir.hpp"

namespace tovel::test_relay {

inline sync_protocol::Key32 fixture_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return sync_protocol::Key32(sync_protocol::KeyView(bytes));
}

struct VaultDevice {
  std::filesystem::path data_root;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(kDeviceClockStart));
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::shared_ptr<sync::AccountStore> store;
  sync::SharedRelayClient shared;
  std::unique_ptr<sync::SyncDb> sync;
  sync::UnlockedKeys keys;
  sync::SyncState state;
  sync::SessionKeys session_keys{nullptr};
  std::unique_ptr<AppState> config;
  RelaySession session;
  sync::RelayPacing pacing{clock.get(), [](std::chrono::milliseconds) {}};

  VaultDevice(std::filesystem::path root, const std::string& url)
      : data_root(std::move(root)),
        shared(sync::RelayClient(url, sync::build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})))) {}
  sync::RelayClient& client() { return **shared.lock(); }
};

class TwoDevicesOnOneVault {
 public:
  explicit TwoDevicesOnOneVault(std::string email = "one-vault@example.com")
      : relay_(dir_.path() / "relay.db"), email_(std::move(email)) {
    account_ = relay_.create_account(email_);
    a_ = make_device("a");
    b_ = make_device("b");
    // The account's recovery kit, as an earlier sign-in left it on the relay and on device A.
    sync::RecoveryKitRow kit;
    kit.email = email_;
    kit.wrapped_seed = *sync::wrap_kit_seed(wrapping_.view(), 0, fixture_key(0x60).view(), random_);
    kit.seed_published = true;
    if (!sync::install_recovery_kit(*a_->store, kit)) throw std::runtime_error("the kit could not be installed");
    relay_.update_rows("accounts", {{"id", account_.id}},
                       {{"kit_blob", to_hex(std::string_view(reinterpret_cast<const char*>(kit.wrapped_seed.data()),
                                                              kit.wrapped_seed.size()))},
                        {"kit_generation", 0}});
  }

  TestRelay& relay() { return relay_; }
  const std::string& email() const { return email_; }
  VaultDevice& a() { return *a_; }
  VaultDevice& b() { return *b_; }

  // Device A turns on sync for its local vault `local`: its keys minted, published and bound.
  Result<sync::VaultId> turn_on_sync(std::string_view local) {
    auto client = a_->shared.lock();
    const sync::UnlockContext context{**client, *a_->sync, *a_->store, a_->keys, random_, a_->pacing, nullptr};
    if (auto unlocked = sync::unlock_vault_keys(context, local, wrapping_.view()); !unlocked) {
      return std::unexpected(std::move(unlocked.error()));
    }
    auto vault = a_->sync->stored_vault_id(local);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (!*vault) return std::unexpected(AppError::sync("the unlock recorded no vault id"));
    return **vault;
  }

  // Device B, its account key entered, recovers the vault into `folder` (empty or missing).
  Result<Vault> recover_on_b(const sync::VaultId& vault, const std::filesystem::path& folder,
                             sync::RecoveryServices& services) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(b_->clock->now().time_since_epoch()).count());
    if (auto cached = b_->session_keys.cache_account_key(email_, wrapping_.clone(), fixture_key(0x22), now); !cached) {
      return std::unexpected(std::move(cached.error()));
    }
    sync::SyncConfig config;
    config.email = email_;
    sync::RejoinContext context{sync::RelayReads{b_->shared, *b_->store, *b_->clock, b_->pacing},
                                *b_->sync,
                                b_->keys,
                                b_->state,
                                *b_->config,
                                services,
                                random_,
                                {}};
    return sync::serve_recovery_request(context, b_->session_keys, config,
                                        sync::RecoveryRequest{sync_protocol::encode_hex16(vault), folder.string(),
                                                              std::nullopt, false},
                                        dir_.path() / "b-home");
  }

 private:
  std::unique_ptr<VaultDevice> make_device(const std::string& name) {
    auto d = std::make_unique<VaultDevice>(dir_.path() / (name + "-data"), relay_.url());
    std::filesystem::create_directories(d->data_root);
    d->store = sync::AccountStore::open(d->data_root, d->exhaustion, nullptr);
    if (!d->store) throw std::runtime_error("no account store for device " + name);
    d->session = relay_.issue_session(account_.id, *d->store->device_actor_id(), "device " + name);
    const auto origin = sync::relay_origin(relay_.url());
    if (!origin || !sync::install_session(*d->store, sync::NewSession{email_, *origin, d->session.refresh_token, std::nullopt})) {
      throw std::runtime_error("device " + name + " could not sign in");
    }
    {
      auto client = d->shared.lock();
      (*client)->access_token = d->session.access_token;
      (*client)->access_expires_at = d->session.access_expires_at;
    }
    d->sync = std::make_unique<sync::SyncDb>(d->data_root, d->exhaustion, false);
    const auto config_path = d->data_root / "config.toml";
    const std::string text = "version = 1\n";
    std::ofstream(config_path) << text;
    d->config = std::make_unique<AppState>(config_path, load_config_document(config_path).value(), text);
    return d;
  }

  testing::TempDir dir_{"tovel-one-vault"};
  TestRelay relay_;
  std::string email_;
  RelayAccount account_;
  sync_protocol::Key32 wrapping_ = fixture_key(0x21);
  sync_protocol::OsRandomBytes random_;
  std::unique_ptr<VaultDevice> a_;
  std::unique_ptr<VaultDevice> b_;
};

}  // namespace tovel::test_relay
