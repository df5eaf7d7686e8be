// One pass of a vault's sync round: the gate that decides whether the vault may sync, the context
// and working state every leg receives, the legs in their fixed order, and the leg boundary that
// keeps a pass inside its two minutes and stops it quietly when the vault is no longer the one it
// started with.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/run/page_failure.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/state/held_root.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/witness.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {
class AppHandle;
class CacheDb;
class FileWriteLock;
class ExhaustionState;
}  // namespace tovel

namespace tovel::history {
class HistoryDb;
class AccountCoordinates;
}

namespace tovel::sync {

struct RoundContext;
struct RoundState;

// What a leg answers when it did not fail: end the pass now (with success), or go on.
enum class LegFlow : std::uint8_t { GoOn, Stop };

// The pass's data beyond `RoundState` that some legs share: the registry state the registry
// restore returns and the page map of local ingest, incoming and drain-and-push. Their forms belong
// to those legs.
struct PassData {
  std::any registry_state;
  std::any page_map;
  bool first_sync = false;
};

using Leg = std::function<Result<LegFlow>(const RoundContext&, RoundState&, PassData&)>;

// The legs of a pass, in the order they run. A slot left empty is skipped.
enum class LegSlot : std::uint8_t {
  Prep,
  LocalIngest,
  RegistryRestore,
  Incoming,
  DeclinedSet,
  Drains,
  DrainAndPush,
  Projection,
  Asset,
  History,
  Frontier,
};
inline constexpr std::size_t kLegSlots = 11;
using RoundLegs = std::array<Leg, kLegSlots>;
std::string_view leg_slot_name(LegSlot slot);

struct RoundHooks {
  std::function<void(bool busy)> activity;
  // Run at every boundary inside the budget: the scheduler serves requests that may run beside a round.
  std::function<void()> boundary;
  SyncState::ProgressHook progress;
  // A moving attachment: its path and bytes, and the pass's transfers done of all it planned.
  struct AssetProgress {
    std::string_view path;  // vault-relative
    std::uint64_t transferred_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  std::function<void(std::string_view vault, const AssetProgress& progress)> asset_progress;
  // The vault's presence verdict now; `recheck_vault_presence` when the loop supplies none.
  std::function<VaultPresence()> recheck_presence;
};

// Where the index reconcile after a round reaches: the vault's cache database and the application
// that hears "vault://changed".
struct ReconcileContext {
  CacheDb* cache = nullptr;
  AppHandle* app = nullptr;
  std::function<void(std::string_view vault)> reconcile_notifications;
};

// What the round loop hands the round entry for one vault.
struct RoundInputs {
  std::string local_id;
  std::filesystem::path vault_folder;
  SharedRelayClient* relay = nullptr;
  SyncDb* sync_db = nullptr;
  UnlockedKeys* unlocked = nullptr;
  AccountStore* account = nullptr;
  std::optional<sync_protocol::Key32> account_capability;
  SyncState* state = nullptr;
  // The vault's page history, when it has one: its retention pass runs after the round, with the
  // account's view of the vault's history plane.
  history::HistoryDb* history = nullptr;
  history::AccountCoordinates* history_account = nullptr;
  FileWriteLock* write_lock = nullptr;
  ExhaustionState* exhaustion = nullptr;
  const Clock* clock = &system_clock();
  RoundHooks hooks;
  ReconcileContext reconcile;
  RoundLegs legs;
};

struct RoundContext {
  VaultId synced_vault{};
  const RoundInputs& inputs;
  std::uint64_t device_actor = 0;
  std::optional<HeldRoot> held_root;
  std::optional<RootId> root_id;
  std::optional<sync_protocol::Key32> history_key;
  sync_protocol::Key32 generation_key;
  RoundClock& clock;
  bool heartbeat_due = false;
  bool explicitly_requested = false;

  const std::string& local_id() const { return inputs.local_id; }
  // For legs about to write into the vault folder.
  VaultPresence recheck_presence() const;
  SyncState& state() const { return *inputs.state; }
  SyncDb& sync_db() const { return *inputs.sync_db; }
};

// The working state of one pass, created empty before the first leg and released after the last.
struct RoundState {
  std::set<std::string> held_back_paths;
  std::vector<PageFailure> page_failures;
  std::set<PageId> registered_pages;
  std::set<PageId> repair_pages;
  std::set<PageId> onboarding_pages;
  std::set<PageId> owed_snapshots;
  // The round's figures behind "sync://progress": set by the onboarding and repair drains, advanced
  // by them and by the owed-snapshot upload.
  RoundProgress progress;
  // The paths the incoming leg registered this round, in listing order; the declined-work set
  // ingests them first.
  std::vector<std::string> new_page_paths;
  // Set by the incoming leg's sweep when it took the history plane's keys and shared snapshot.
  bool history_capture_taken = false;
  bool history_snapshot_taken = false;
  // The poll's plane answers, for the asset and history legs.
  std::optional<batch::AssetResponse> asset_answer;
  std::optional<batch::HistoryResponse> history_answer;
  // The relay's history keys (every (actor, seq), an actor holding many) with the capture they
  // were read at, when a sweep read the whole plane; and this device's shared records as the sweep
  // found them.
  struct HistorySweep {
    std::set<std::pair<std::uint64_t, std::uint64_t>> keys;
    std::uint64_t capture = 0;
    friend bool operator==(const HistorySweep&, const HistorySweep&) = default;
  };
  std::optional<HistorySweep> history_sweep;
  std::optional<std::set<std::pair<std::uint64_t, std::uint64_t>>> shared_history_snapshot;
  bool swept = false;
  // Own registry frames the late effects journaled before they failed.
  std::vector<std::uint64_t> journaled_registry_seqs;
};

// The round's meter with the record its end leaves: the debug record "sync round relay amplitude"
// with the vault and the relay calls the round made.
class RoundMeter {
 public:
  RoundMeter(const Clock& clock, std::string local_id) : clock_(clock), local_id_(std::move(local_id)) {}
  ~RoundMeter();
  RoundMeter(const RoundMeter&) = delete;
  RoundMeter& operator=(const RoundMeter&) = delete;
  RoundClock& clock() { return clock_; }

 private:
  RoundClock clock_;
  std::string local_id_;
};

// The vault folder's presence verdict against the witness in its cache database; confirmed when the
// round has no cache database for the vault.
VaultPresence recheck_vault_presence(const RoundInputs& inputs);

// "sync error: this sync round ran out of time and will resume on the next one" once the budget is
// spent, with its warning; nothing else. For steps that may not evict (they hold the resident pages).
Result<void> check_round_time(const RoundClock& clock);

// The same out-of-time error once the budget is spent; otherwise the boundary hook runs and resident pages are evicted down to
// their budget, their confirmations written first (a failure there only logs). `extra_bytes` is the
// registry state's pending push size where a leg holds it; it counts toward the budget.
Result<void> check_round_budget(SyncState& state, SyncDb& sync_db, const RoundClock& clock,
                                const std::function<void()>& boundary, std::uint64_t extra_bytes);

// Whether the vault's store no longer names the round's vault id or its lifecycle marked it gone
// (round stage 4); when it changed, the vault's progress is cleared.
Result<bool> vault_changed_mid_round(SyncDb& sync_db, SyncState& state, std::string_view local_id,
                                     const VaultId& synced_vault);

// Both halves a leg calls between units of work: the budget, then the vault check; "stop" when the
// vault changed.
Result<LegFlow> leg_boundary(const RoundContext& context, std::uint64_t extra_bytes = 0);

// The round-scoped failure's warning, naming the leg, and the error back; or the page's warning and
// its `PageFailure` in `state`, and success: how every page-by-page leg handles one page's failure.
Result<void> handle_page_failure(RoundState& state, std::string_view leg, std::string_view step,
                                 std::string path, AppError error);

// The gate, then the legs of `inputs.legs` in their order.
Result<void> run_round_legs(const RoundInputs& inputs, RoundClock& clock, bool heartbeat_due,
                            bool explicitly_requested);

}  // namespace tovel::sync
