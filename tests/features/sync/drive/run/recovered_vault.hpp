#pragma once
// Two data roots of one account on one vault, as the program runs them: device A turns sync on for
// a vault whose notes it writes through the note operations, device B recovers that vault from the
// relay into an empty folder over the real lineage operations, and each round goes through the round
// entry with the program's leg table, its inputs filled as the sync thread's round loop fills them.
// Nothing runs behind the test's back. Either data root can be closed and opened again.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "features/derived/reconcile.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/keys/unlock.hpp"
#include "features/sync/recovery/recover.hpp"
#include "features/sync/transition/services.hpp"
#include "support/relay/two_devices_vault.hpp"
#include "two_devices.hpp"

namespace tovel::sync::one_vault {

using Events = std::vector<std::pair<std::string, std::string>>;

// One round through the entry: its result and the events it emitted.
struct RoundRun {
  Result<bool> result;
  Events events;
};

// One device with its one vault: the folder, the note operations and the index over it, the sync
// state the sync thread keeps, and the application that hears the round's events.
struct SyncDevice {
  test_relay::VaultDevice& d;
  std::string local_id;
  std::filesystem::path folder;
  testing::TempDir config_dir{"tovel-vault-config"};
  std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
  AppHandle app{"test", events};
  std::unique_ptr<ingest_test::NoteWriter> notes;
  std::unique_ptr<CacheDb> cache;
  // The state a reopened process starts with; until then the one its recovery or sign-in left.
  std::unique_ptr<SyncState> fresh_state;
  SyncState* state;
  // The leg table its rounds run; none: the program's.
  std::optional<RoundLegs> legs;
  // The account's coordinates the round's history captures take, as the round loop hands them in.
  std::shared_ptr<AccountHistoryCoordinates> history_account;

  SyncDevice(test_relay::VaultDevice& device, std::string local, std::filesystem::path vault_folder)
      : d(device), local_id(std::move(local)), folder(std::move(vault_folder)), state(&device.state) {
    open_vault();
  }

  // Opening the vault builds its index from the files, as the application does on activation.
  void open_vault() {
    history_account = std::make_shared<AccountHistoryCoordinates>(d.store);
    notes = std::make_unique<ingest_test::NoteWriter>(config_dir.path(), d.data_root, folder, d.exhaustion, *d.clock,
                                                      local_id);
    cache = std::make_unique<CacheDb>(d.data_root, d.exhaustion, derived::make_derived_index());
    if (!reconcile_index_in_cache_db(*cache, local_id, folder)) throw std::runtime_error("the index was not built");
  }

  // Every store of the data root closed and opened again, the unlocked keys and the sync state
  // gone, and the vault's keys unlocked anew with the account key, as after a restart.
  void reopen(sync_protocol::KeyView wrapping, sync_protocol::RandomBytes& random) {
    notes.reset();
    cache.reset();
    d.sync.reset();
    d.store.reset();
    d.store = AccountStore::open(d.data_root, d.exhaustion, nullptr);
    if (!d.store) throw std::runtime_error("the account store did not reopen");
    d.sync = std::make_unique<SyncDb>(d.data_root, d.exhaustion, false);
    if (!d.keys.clear()) throw std::runtime_error("the unlocked keys were not cleared");
    fresh_state = std::make_unique<SyncState>();
    state = fresh_state.get();
    {
      auto client = d.shared.lock();
      const UnlockContext context{**client, *d.sync, *d.store, d.keys, random, d.pacing, nullptr};
      if (auto unlocked = unlock_vault_keys(context, local_id, wrapping); !unlocked) {
        throw std::runtime_error("unlock after reopening: " + unlocked.error().message());
      }
    }
    open_vault();
  }

  PageId page(std::string_view path) { return two_devices::page_at(*d.sync, local_id, path); }
  std::uint64_t actor() { return *d.store->device_actor_id(); }
  std::vector<std::uint64_t> stored_seqs(const PageId& page) {
    return two_devices::own_stored_seqs(*d.sync, local_id, page, actor());
  }
  std::vector<std::string> indexed() { return test::indexed_paths(*cache, local_id, folder); }
};

// One round of the device's vault, called as the round loop calls the entry; the device's clock
// moves on by five seconds after it.
inline RoundRun sync_once(SyncDevice& device, bool heartbeat_due = false, bool explicitly_requested = false) {
  test_relay::VaultDevice& d = device.d;
  RoundInputs in;
  in.local_id = device.local_id;
  in.vault_folder = device.folder;
  in.relay = &d.shared;
  in.sync_db = d.sync.get();
  in.unlocked = &d.keys;
  in.account = d.store.get();
  in.state = device.state;
  in.history = device.notes->history.get();
  in.history_account = device.history_account.get();
  in.write_lock = &device.notes->write_lock;
  in.exhaustion = d.exhaustion.get();
  in.clock = d.clock.get();
  in.reconcile.cache = device.cache.get();
  in.reconcile.app = &device.app;
  in.legs = device.legs ? *device.legs : round_legs();
  const std::size_t before = device.events->events.size();
  RoundRun run{enter_sync_round(in, heartbeat_due, explicitly_requested), {}};
  run.events.assign(device.events->events.begin() + static_cast<std::ptrdiff_t>(before), device.events->events.end());
  d.clock->advance(std::chrono::seconds(5));
  return run;
}

// A round that must succeed and leave neither an error in the vault's status nor a failed page.
inline RoundRun clean_round(SyncDevice& device) {
  RoundRun run = sync_once(device);
  if (!run.result) throw std::runtime_error("round: " + run.result.error().message());
  auto entry = device.state->read_vault(device.local_id);
  if (entry && *entry && (*entry)->last_error_message) {
    throw std::runtime_error("round left an error: " + *(*entry)->last_error_message);
  }
  auto failed = failed_pages(*device.d.sync, device.local_id);
  if (!failed || !failed->empty()) throw std::runtime_error("round left failed pages");
  return run;
}

// A's vault with sync turned on, and B once it recovered the vault.
struct RecoveredVault {
  test_relay::TwoDevicesOnOneVault two;
  testing::TempDir home{"tovel-recovered-vault"};
  sync_protocol::OsRandomBytes random;
  sync_protocol::Key32 wrapping = test_relay::fixture_key(0x21);  // the account key both devices hold
  std::unique_ptr<SyncDevice> a;
  std::unique_ptr<SyncDevice> b;
  VaultId vault{};

  RecoveredVault() {
    const auto folder = home.path() / "A notes";
    std::filesystem::create_directories(folder);
    a = std::make_unique<SyncDevice>(two.a(), vaults::vault_id_for_path(folder).value(), folder);
  }

  void turn_on_sync_on_a() {
    auto turned = two.turn_on_sync(a->local_id);
    if (!turned) throw std::runtime_error("turning sync on: " + turned.error().message());
    vault = *turned;
  }

  // B recovers the vault into a folder that does not exist yet, over the lineage operations on
  // its own stores.
  SyncDevice& recover_on_b() {
    test_relay::VaultDevice& d = two.b();
    auto services = make_recovery_services([this, &d](std::string_view local) -> Result<HeldTransitionContext> {
      HeldTransitionContext held{nullptr, std::make_unique<Key32>(wrapping.clone()), nullptr};
      held.context = std::make_unique<TransitionContext>(TransitionContext{
          d.shared, *d.sync, d.keys, *d.store, d.state, *d.config, std::string(local), wrapping, random, *d.clock,
          d.pacing});
      held.context->account_key = held.account_key->view();
      return held;
    });
    auto recovered = two.recover_on_b(vault, home.path() / "B notes", *services);
    if (!recovered) throw std::runtime_error("recovery: " + recovered.error().message());
    b = std::make_unique<SyncDevice>(d, recovered->id, recovered->path);
    return *b;
  }

  void reopen_both() {
    a->reopen(wrapping.view(), random);
    b->reopen(wrapping.view(), random);
  }
  json::Value relay_pages() { return two_devices::relay_pages(two.relay(), vault); }
  std::vector<std::uint64_t> relay_seqs(const PageId& page, std::uint64_t who) {
    return two_devices::relay_seqs(two.relay(), vault, page, who);
  }
};

}  // namespace tovel::sync::one_vault
