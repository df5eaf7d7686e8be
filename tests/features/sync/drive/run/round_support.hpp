#pragma once
// One signed-in device with a vault ready for a round: a vault folder, its cache database with the
// real derived index, a sync store naming the vault's generation, the generation key unlocked, a
// fake clock, an application that records its events, and a leg table the test fills.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "features/derived/reconcile.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/run/round/entry.hpp"
#include "kernel/command/command.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "../../client/roots/root_support.hpp"
#include "../../client/signed_in.hpp"

namespace tovel::sync::test {

struct EventRecorder final : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload.dump()); }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == name ? 1 : 0;
    return n;
  }
};

inline constexpr std::string_view kLocal = "0123456789abcdef";

// The notes the vault's index lists, by path.
inline std::vector<std::string> indexed_paths(CacheDb& cache, std::string_view local, const std::filesystem::path& folder) {
  std::vector<std::string> out;
  (void)cache.with_conn_recovering(local, folder, [&](sqlite::Connection& conn) -> Result<void> {
    auto rows = list_pages_by_path(conn);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) out.push_back(row.rel_path);
    return {};
  });
  return out;
}

// A device's vault and round over a relay session held elsewhere: the folders under `home`, the
// stores under `data_root`.
struct VaultRound {
  FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::filesystem::path folder;
  SyncDb sync;
  CacheDb cache;
  UnlockedKeys unlocked;
  SyncState state;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  AppHandle app{"test", events};
  VaultId vault = id_of(100);
  RoundInputs in;
  std::vector<std::string> ran;

  VaultRound(const std::filesystem::path& home, const std::filesystem::path& data_root, SharedRelayClient& relay,
             AccountStore& account)
      : folder(home / "vault"),
        sync(data_root, exhaustion, false, clock),
        cache(data_root, exhaustion, derived::make_derived_index()) {
    std::filesystem::create_directories(folder);
    if (!store_vault_id(sync, kLocal, vault)) throw std::runtime_error("no identity");
    if (!unlocked.insert_generation_key(vault, key_of(7))) throw std::runtime_error("no key");
    in.local_id = std::string(kLocal);
    in.vault_folder = folder;
    in.relay = &relay;
    in.sync_db = &sync;
    in.unlocked = &unlocked;
    in.account = &account;
    in.state = &state;
    in.exhaustion = exhaustion.get();
    in.clock = &clock;
    in.reconcile.cache = &cache;
    in.reconcile.app = &app;
  }

  // A leg that records its slot's name and answers `flow`.
  Leg recording(LegSlot slot, LegFlow flow = LegFlow::GoOn) {
    return [this, slot, flow](const RoundContext&, RoundState&, PassData&) -> Result<LegFlow> {
      ran.emplace_back(leg_slot_name(slot));
      return flow;
    };
  }
  Leg failing(LegSlot slot, AppError error) {
    return [this, slot, error](const RoundContext&, RoundState&, PassData&) -> Result<LegFlow> {
      ran.emplace_back(leg_slot_name(slot));
      return std::unexpected(error);
    };
  }
  Result<bool> enter(bool heartbeat_due = false) { return enter_sync_round(in, heartbeat_due, false); }
  VaultSyncEntry entry() {
    auto e = state.read_vault(kLocal);
    return e && *e ? **e : VaultSyncEntry{};
  }
  std::vector<std::string> indexed() { return indexed_paths(cache, kLocal, folder); }
};

// The signed-in device's session comes first so that its vault round can take it.
struct SignedInSeat {
  SignedIn d;
};

struct RoundDevice : SignedInSeat, VaultRound {
  RoundDevice() : VaultRound(d.dir.path(), d.data_root, d.shared, *d.store) {}
};

}  // namespace tovel::sync::test
