#pragma once
// Devices for the kit jobs: the signed-in device of the key tests with registered vaults, and a
// second device of the same account (its own data folder, account store and relay session)
// against the first one's relay. Races put one device's request on hold at the relay while the
// other acts (`while_held`).

#include <filesystem>
#include <memory>
#include <string>

#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/kit_rotation/kit_jobs.hpp"
#include "../keys/cover_support.hpp"

namespace tovel::sync::test {

struct KitDevice : SweepDevice {
  using SweepDevice::SweepDevice;
  KitJob job() { return KitJob{wrapping, *store, sync, shared, *config, random, system_clock(), pacing}; }
  // The plain seed of the kit row.
  Key32 seed() { return std::move(*open_stored_kit_seed(wrapping, *store).value()); }
  void acknowledge() {
    auto row = *kit();
    row.kit_pending = false;
    install_kit(row);
  }
  // Kit-seed requests since `mark()`.
  std::size_t kit_seed_puts() { return requests_to_method("PUT", "/account/kit-seed"); }
};

// Another device of the same account on `first`'s relay, with no registered vault.
struct PeerDevice {
  testing::TempDir dir{"tovel-peer"};
  std::filesystem::path data_root = dir.path() / "data";
  Key32 wrapping = key_of(0x21);
  std::shared_ptr<AccountStore> store;
  SharedRelayClient shared;
  SyncDb sync{data_root, std::make_shared<ExhaustionState>(), false};
  std::unique_ptr<AppState> config;
  sync_protocol::OsRandomBytes random;
  RelayPacing pacing{&system_clock(), [](std::chrono::milliseconds) {}};

  explicit PeerDevice(KeysDevice& first)
      : store(AccountStore::open(data_root, std::make_shared<ExhaustionState>(), nullptr)),
        shared(RelayClient(first.relay.url(), build_relay_agent(kClientVersion, Env::fixed({})))) {
    auto session = first.relay.issue_session(first.account.id, *store->device_actor_id(), "peer device");
    if (!install_session(*store, NewSession{first.email, first.origin, session.refresh_token, std::nullopt})) {
      throw std::runtime_error("the peer's session could not be installed");
    }
    auto client = shared.lock();
    (*client)->access_token = session.access_token;
    (*client)->access_expires_at = session.access_expires_at;
    const auto path = dir.path() / "config.toml";
    std::ofstream(path) << "version = 1\n";
    config = std::make_unique<AppState>(path, load_config_document(path).value(), "version = 1\n");
  }
  KitJob job() { return KitJob{wrapping, *store, sync, shared, *config, random, system_clock(), pacing}; }
  Key32 seed() { return std::move(*open_stored_kit_seed(wrapping, *store).value()); }
  std::optional<RecoveryKitRow> kit() { return recovery_kit(*store).value(); }
};

inline bool same_words(const Key32& a, const Key32& b) {
  return sync_protocol::recovery_kit_words(a) == sync_protocol::recovery_kit_words(b);
}

}  // namespace tovel::sync::test
