#pragma once
// One device's vault for the two-data-root tests: a folder registered on the device's app and bound
// to the given root, with the device's account, history and sync stores and its actor.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "features/history/db/mod.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/vaults/registry.hpp"
#include "support/relay/two_devices.hpp"

namespace tovel::sync::history_lane::lane_testing {

struct DeviceVault {
  std::string vault_id;
  std::filesystem::path folder;
  std::shared_ptr<AccountStore> account;
  std::shared_ptr<history::HistoryDb> history;
  std::shared_ptr<SyncDb> sync;
  std::uint64_t actor = 0;
};

inline DeviceVault open_device_vault(test_relay::Device& d, const VaultRootRow& root) {
  DeviceVault out;
  out.folder = d.h().root() / "vault";
  std::filesystem::create_directories(out.folder);
  auto vault = vaults::register_vault_folder(*d.h().app().states().get<AppState>(), out.folder, std::nullopt);
  EXPECT_TRUE(vault) << vault.error().message();
  if (!vault) return out;
  out.vault_id = vault->id;
  out.account = d.h().app().states().get<AccountStore>();
  out.history = d.h().app().states().get<history::HistoryDb>();
  out.sync = d.h().app().states().get<SyncDb>();
  auto actor = out.account->device_actor_id();
  EXPECT_TRUE(actor) << actor.error().message();
  out.actor = actor.value_or(0);
  VaultRootRow bound = root;
  bound.local_vault_id = vault->id;
  EXPECT_TRUE(set_vault_root(*out.account, bound));
  return out;
}

}  // namespace tovel::sync::history_lane::lane_testing
