#pragma once
// A signed-in device with a synced vault, for the repair commands: damage made on the vault's
// sync store on disk, the command bodies run against the test's own queue with the one request
// they send served as the sync thread would, and what the tests compare before and after.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/sync/commands/identity.hpp"
#include "features/sync/commands/vault_reset.hpp"
#include "features/sync/identity/rows.hpp"
#include "features/sync/state/transition.hpp"
#include "vault_sync_device.hpp"

namespace tovel::sync::test {

using Json = nlohmann::ordered_json;

inline std::string hex_id(const Id16& id) { return sync_protocol::encode_hex16(id); }

struct RepairDevice : VaultSyncDevice {
  std::string id;

  // `synced`: the vault's sync turned on through kind 17, its round request cleared again.
  explicit RepairDevice(bool synced = true) {
    install_saved_kit();
    id = add_vault("notes");
    if (synced) {
      auto enabled = enable(id);
      if (!enabled) throw std::runtime_error("enable: " + enabled.error().message());
      own.clear_rounds();
    }
  }

  std::filesystem::path store_path() { return sync_db_path(state<SyncDb>()->data_root(), id).value(); }
  std::optional<std::string> store_bytes() {
    std::ifstream in(store_path(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Garbage over the store's header page, written while no connection holds it.
  void corrupt_store() {
    ASSERT_TRUE(state<SyncDb>()->close_vault_connection(id));
    std::fstream out(store_path(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(out);
    const std::string garbage(4096, 'x');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  // The account database forgets the vault's root, as on a device that never knew it.
  void forget_root_row() {
    auto held = account_store()->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->exec("DELETE FROM vault_roots"));
  }
  // The sync store keeps its identity but neither a cached root nor a saved data key.
  void clear_store_keys(bool root, bool data_key) {
    ASSERT_TRUE(state<SyncDb>()->run(id, SyncDb::Access::Write, [&](sqlite::Connection& conn) -> Result<void> {
      if (root) {
        if (auto r = conn.exec("UPDATE sync_identity SET root = NULL, wrapped_root = NULL, epoch = NULL"); !r) return r;
      }
      if (data_key) return conn.exec("UPDATE sync_identity SET wrapped_dek = NULL");
      return {};
    }));
  }

  std::optional<VaultRootRow> root_row() { return vault_root(*account_store(), id).value(); }
  std::optional<StoredTransition> pending() { return read_pending_transition(*account_store(), id).value(); }
  std::int64_t rows_of(const std::string& table) { return count_rows(*account_store(), table); }
  VaultSyncEntry entry() { return read_sync_vault_state(*state<SyncState>(), id).value().value_or(VaultSyncEntry{}); }
  json::Value relay_row(const std::string& table, const std::string& key, const Id16& value) {
    for (auto& row : relay.rows(table))
      if (row[key] == hex_id(value)) return row;
    return nullptr;
  }

  // Runs a command body on a thread of its own against the test's queue and serves the request
  // it sends (and nothing else it queued) as the sync thread would. Only for bodies that queue.
  Result<Json> through_command(std::uint8_t tag, const std::function<Result<Json>(SyncScheduler&)>& body) {
    Result<Json> out = std::unexpected(AppError::sync("the command did not run"));
    std::thread command([&] { out = body(own.scheduler); });
    SyncRequest taken;
    {
      auto guard = own.scheduler.queue_lock().lock();
      auto& state = **guard;
      const auto sent = [&] {
        return std::find_if(state.queue.begin(), state.queue.end(), [tag](const SyncRequest& r) { return r.tag == tag; });
      };
      own.scheduler.wake().wait((*guard).native(), [&] { return sent() != state.queue.end(); });
      auto it = sent();
      taken = std::move(*it);
      state.queue.erase(it);
    }
    handle_sync_request(h().app(), own.scheduler, std::move(taken));
    command.join();
    return out;
  }

  Result<Json> rebuild() {
    return through_command(kRebuildVaultTag, [this](SyncScheduler& s) {
      return sync_rebuild_vault(id, s, *state<SyncDb>(), *state<AppState>());
    });
  }
  Result<Json> new_identity() {
    return through_command(kNewVaultIdentityTag, [this](SyncScheduler& s) { return sync_new_vault_identity(id, s); });
  }
  Result<Json> reestablish() {
    return through_command(kReestablishVaultTag, [this](SyncScheduler& s) {
      return sync_reestablish_vault(id, s, *state<SyncDb>(), *state<AppState>());
    });
  }
  Result<Json> reset() {
    return through_command(kResetVaultTag, [this](SyncScheduler& s) { return sync_reset_vault(id, s); });
  }
  Result<Json> supersede() {
    return through_command(kSupersedeVaultTag, [this](SyncScheduler& s) { return sync_supersede_vault(id, s); });
  }
};

inline std::string error_text(const Result<Json>& r) { return r ? r->dump() : r.error().message(); }

}  // namespace tovel::sync::test
