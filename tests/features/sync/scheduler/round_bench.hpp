#pragma once
// One signed-in device with a vault ready to sync, wired into a bare application the way the
// program wires it (sync store, unlocked keys, sync state, account store, write lock,
// configuration, reachability, session keys), a scheduler over the loopback relay's client, a
// fake clock, and a round loop whose entry is the real round or one that records its call.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_app.hpp"
#include "features/activity/activity.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/rounds/rounds.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "../client/roots/root_support.hpp"
#include "../client/signed_in.hpp"

namespace tovel::sync::test {

inline constexpr std::string_view kVault = "0123456789abcdef";

struct RoundBench {
  SignedIn d;
  FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::filesystem::path folder = d.dir.path() / "vault";
  std::shared_ptr<SyncDb> sync = std::make_shared<SyncDb>(d.data_root, exhaustion, false, clock);
  std::shared_ptr<UnlockedKeys> unlocked = std::make_shared<UnlockedKeys>();
  std::shared_ptr<SyncState> state = std::make_shared<SyncState>();
  std::shared_ptr<SharedReachability> reachability = std::make_shared<SharedReachability>(Reachability::Online);
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  std::shared_ptr<SessionKeys> session_keys = std::make_shared<SessionKeys>(keyring);
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  AppHandle app{"test", events};
  // The relay client belongs to the signed-in device; the scheduler only borrows it.
  std::shared_ptr<SyncScheduler> scheduler =
      std::make_shared<SyncScheduler>(std::shared_ptr<SharedRelayClient>(&d.shared, [](SharedRelayClient*) {}));
  VaultId vault = id_of(100);
  // The account's wrapping key and the vault's root, for the tests that cache one and hold the other.
  Key32 wrapping = key_of(50);
  RootId root = id_of(10);
  Key32 root_key = key_of(60);
  sync_protocol::OsRandomBytes random;
  // The local id the call is made for; another id has no sync identity here.
  std::string local{kVault};
  RoundLoop loop{clock};
  // What the recording entry saw: heartbeat_due and explicitly_requested of each call.
  std::vector<std::pair<bool, bool>> entries;

  explicit RoundBench(bool registered = true) {
    std::filesystem::create_directories(folder);
    ActivityRegistry::global().reset_for_tests();
    ActivityRegistry::global().set_clock(clock);
    if (!store_vault_id(*sync, kVault, vault)) throw std::runtime_error("no identity");
    if (!unlocked->insert_generation_key(vault, key_of(7))) throw std::runtime_error("no key");
    std::string config = "[sync]\nemail = \"" + d.email + "\"\n";
    if (registered) {
      config = "[[vaults]]\nid = \"" + std::string(kVault) + "\"\nname = \"Notes\"\npath = \"" + folder.string() +
               "\"\n\n" + config;
    }
    auto doc = toml::Document::parse(config);
    if (!doc) throw std::runtime_error("bad test configuration");
    auto& states = app.states();
    states.manage(std::make_shared<AppState>(d.dir.path() / "config.toml", std::move(*doc), std::nullopt));
    states.manage(sync);
    states.manage(unlocked);
    states.manage(state);
    states.manage(d.store);
    states.manage(std::make_shared<FileWriteLock>());
    states.manage(reachability);
    states.manage(session_keys);
    states.manage(exhaustion);
    record_entries(Result<bool>(false));
  }
  // The account key cached in the keyring for the configured e-mail `age` seconds ago, by an earlier
  // run: the managed `SessionKeys` reads it back from there with its lifetime checked.
  void cache_account_key(std::uint64_t age) {
    SessionKeys earlier_run(keyring);
    if (!earlier_run.cache_account_key(d.email, wrapping.clone(), key_of(51), unix_now_secs(clock) - age)) {
      throw std::runtime_error("no cached key");
    }
  }
  // The vault's root as this device holds it in the account store, sealed under the wrapping key.
  void hold_root() {
    auto wrapped = rewrap_root(wrapping, root, root_key, random);
    if (!wrapped) throw std::runtime_error(wrapped.error().message());
    if (!set_vault_root(*d.store, VaultRootRow{std::string(kVault), root, *wrapped, vault, KeySource::Derived, 0, {},
                                               std::nullopt})) {
      throw std::runtime_error("no root row");
    }
  }

  ~RoundBench() { ActivityRegistry::global().set_clock(system_clock()); }

  // The round entry answers `answer` and records its flags.
  void record_entries(Result<bool> answer) {
    loop.entry = [this, answer](const RoundInputs&, bool heartbeat_due, bool requested) -> Result<bool> {
      entries.emplace_back(heartbeat_due, requested);
      return answer;
    };
  }

  // One call of the round loop, as the sync thread makes it.
  std::uint8_t run(bool was_requested = false) {
    std::uint8_t changed = 0;
    run_vault_sync_rounds(app, *scheduler, loop, local, was_requested, changed, [] {});
    return changed;
  }

  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [event, payload] : events->all()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // The last "sync://complete" payload as written.
  std::string last_complete() {
    auto all = payloads("sync://complete");
    return all.empty() ? "" : all.back().dump();
  }
};

}  // namespace tovel::sync::test
