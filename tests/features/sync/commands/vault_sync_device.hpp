#pragma once
// A signed-in device whose account key sits in the session cache, as after an unlock, with the
// reads the vault-sync tests make of its kit row, its relay and its vaults' sync stores.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account_device.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "kernel/store/migrations.hpp"

namespace tovel::sync::test {

struct VaultSyncDevice : AccountDevice {
  OwnQueue own{*this};

  VaultSyncDevice() { cache_account_key(); }

  void cache_account_key() {
    auto pair = derive_master_key(email, kPassword, 1).value();
    if (!state<SessionKeys>()->cache_account_key(email, std::move(pair.wrapping_key), std::move(pair.attestation_key),
                                                 unix_now_secs(system_clock()))) {
      throw std::runtime_error("the account key was not cached");
    }
  }

  // Kind 17 served as the sync thread serves it, on the test's own queue.
  SyncAnswer enable(const std::string& id) {
    return own.serve(*this, kEnableVaultTag, std::make_unique<EnableVaultArguments>(id));
  }

  std::optional<RecoveryKitRow> kit() { return recovery_kit(*account_store()).value(); }
  // The user saved the kit.
  void acknowledge_kit() {
    auto row = kit().value();
    row.kit_pending = false;
    if (!install_recovery_kit(*account_store(), row)) throw std::runtime_error("kit row");
  }
  // A kit that needs nothing more before a vault syncs.
  void install_saved_kit() {
    RecoveryKitRow row;
    row.email = email;
    row.wrapped_seed = mint_kit_seed(wrapping().view(), random).value();
    row.seed_published = true;
    if (!install_recovery_kit(*account_store(), row)) throw std::runtime_error("kit row");
  }

  json::Value relay_account() {
    for (auto& row : relay.rows("accounts"))
      if (row["id"].get<std::int64_t>() == account.id) return row;
    return nullptr;
  }
  bool relay_holds_kit() { return relay_account()["kit_generation"].is_number_integer(); }
  std::size_t relay_roots() { return relay.rows("roots").size(); }

  bool enabled(const std::string& id) {
    auto summary = state<SyncDb>()->identity_summary(id).value();
    return summary && summary->enabled;
  }
  std::filesystem::path folder(const std::string& name) { return h().root() / "home" / name; }

  // The sealed label as the relay keeps it, opened under the vault's generation key.
  std::optional<std::string> relay_label(const std::string& id) {
    const VaultId vault = generation_of(id);
    auto client = relay_client().lock();
    auto sealed = get_vault_meta(**client, vault, root_of(id)).value();
    if (!sealed) return std::nullopt;
    auto wrapped = sync_protocol::decode_wrapped_key(*sealed, sync_protocol::kWrappedRootKind);
    if (!wrapped) return std::nullopt;
    auto key = state<UnlockedKeys>()->lookup_generation_key(vault).value();
    if (!key) return std::nullopt;
    return sync_protocol::open_vault_label(key->view(), vault, *wrapped);
  }

  // The vault's sync store made before this build opens it, its ledger holding one migration:
  // `version` under `name`.
  void plant_sync_ledger(const std::string& id, std::int32_t version, const std::string& name) {
    // The vault's own start-up work may already have opened (and migrated) its store: close that
    // connection and make the ledger hold the planted row alone, so the next open reads it.
    if (auto closed = state<SyncDb>()->close_vault_connection(id); !closed) {
      throw std::runtime_error("close: " + closed.error().message());
    }
    auto path = sync_db_path(state<SyncDb>()->data_root(), id).value();
    std::filesystem::create_directories(path.parent_path());
    auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate).value();
    const std::string table(kMigrationLedgerTable);
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                            " (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_on TEXT NOT NULL, "
                            "checksum TEXT NOT NULL); DELETE FROM " + table + "; INSERT INTO " + table +
                            " VALUES (" + std::to_string(version) + ", '" + name + "', '2026-01-01T00:00:00Z', '0')";
    if (auto r = conn.exec(sql); !r) throw std::runtime_error("ledger: " + r.error().message());
  }
};

}  // namespace tovel::sync::test
