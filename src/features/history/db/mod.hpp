#pragma once
// `HistoryDb`: the managed state through which every part of the core reaches
// a vault's "history.db". Per vault it keeps two connections (reads, writes)
// behind their own poisonable locks, an open lock and the open latch: after a
// failed open, every open of that store is refused for 30 seconds without
// touching the file. The shared health sidecar lives here too.
//
// Calling order: vault_slot, lock_connection (reader or writer), then, when
// the guarded connection is empty, connection_for_vault (existing stores
// only) or store_for_vault (creates the store), keeping the answer in the slot.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "features/history/sidecar.hpp"
#include "kernel/time/clock.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

inline constexpr std::string_view kHistoryDbFileName = "history.db";
inline constexpr auto kOpenLatchWindow = std::chrono::seconds(30);

// Tuning a test may change; the program uses the defaults.
struct HistoryDbOptions {
  const Clock* clock = nullptr;  // wall and monotonic time; the system clock when null
  RandomSource* random = nullptr;  // page ids and seal nonces; the system source when null
  int busy_timeout_ms = 5000;
};

// How much a vault captured since its last retention pass.
struct RetentionTally {
  std::uint64_t bytes_since_pass = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass;  // none: never run in this process
};
inline constexpr std::uint64_t kRetentionByteThreshold = 8'388'608;
inline constexpr auto kRetentionInterval = std::chrono::seconds(900);

// vault_state_dir(data_root, id) / "history.db"; Vault "unknown vault: <id>" for a refused id.
Result<std::filesystem::path> history_db_path(const std::filesystem::path& data_root, std::string_view vault_id);

using HistoryConnection = std::optional<sqlite::Connection>;

// The last open failure of a store.
struct OpenLatch {
  std::string message;  // the failure's display text
  std::chrono::steady_clock::time_point at;
  IoErrorKind kind = IoErrorKind::Other;
};

struct HistoryVaultSlot {
  explicit HistoryVaultSlot(std::filesystem::path store_path) : path(std::move(store_path)) {}
  const std::filesystem::path path;
  PoisonMutex<HistoryConnection> reader;
  PoisonMutex<HistoryConnection> writer;
  std::mutex open_mutex;
  std::mutex latch_mutex;
  std::optional<OpenLatch> latch;
  // While above zero the store's folder is being moved: nothing may open it.
  std::atomic<int> holds{0};
};

enum class ConnectionRole : std::uint8_t { Reader, Writer };

class HistoryDb {
 public:
  using Guard = PoisonMutex<HistoryConnection>::Guard;

  HistoryDb(std::filesystem::path data_root, std::shared_ptr<ExhaustionState> exhaustion,
            HistoryDbOptions options = {});

  const std::filesystem::path& data_root() const { return data_root_; }
  ExhaustionState& exhaustion() const { return *exhaustion_; }
  const Clock& clock() const { return *clock_; }
  const HistoryDbOptions& options() const { return options_; }
  HealthSidecar& health() { return health_; }

  // The vault's slot, made on first request and kept for the run. An invalid
  // vault id fails here, before any lock.
  Result<std::shared_ptr<HistoryVaultSlot>> vault_slot(std::string_view vault_id);

  // Locks the slot's reader or writer. A lock poisoned by a holder that failed
  // midway is cleared, its connection dropped (the caller opens a fresh one),
  // "connection-poisoned" tallied and a warning logged.
  Guard lock_connection(HistoryVaultSlot& slot, ConnectionRole role);

  // Opens an existing store: nothing when there is no file (nothing is
  // created), else a configured, migrated connection or the error.
  Result<HistoryConnection> connection_for_vault(HistoryVaultSlot& slot);
  // Opens the store, creating the folder (0700) and file (0600) when missing.
  Result<sqlite::Connection> store_for_vault(HistoryVaultSlot& slot);

  // Drops both connections and the latch (the vault's folder is moving); the
  // next use opens the store at its new place.
  void close_vault_store(std::string_view vault_id);
  // Closes the vault's store and keeps it from being opened again until the
  // returned hold is dropped (its store folder is being moved); null for an
  // invalid vault id.
  std::shared_ptr<void> hold_vault_store(std::string_view vault_id);

  // Health notes for a vault's store; an invalid vault id makes them do nothing.
  void note_health_cause(std::string_view vault_id, HealthCause cause);
  void set_health_cause_active(std::string_view vault_id, bool active);  // "no-coordinate"
  // Records this device's actors as users of the vault's store (vault activation).
  void register_machine_actors(std::string_view vault_id, std::span<const std::uint64_t> actors);
  // The vault's health record; an invalid vault id gives an empty record.
  HealthRecord health_snapshot(std::string_view vault_id);

  // The live page at a path: its id, nothing (no live page), or nothing at
  // all (no store; none is created), or the error.
  enum class PageLookupKind : std::uint8_t { Page, NoPage, NoStore };
  struct PageLookup {
    PageLookupKind kind = PageLookupKind::NoStore;
    std::array<std::uint8_t, 16> page{};
  };
  Result<PageLookup> page_by_path(std::string_view vault_id, std::string_view rel_path);

  // Adds a recorded revision's byte length to the vault's tally (saturating).
  void add_retention_bytes(std::string_view vault_id, std::uint64_t bytes);
  // The retention gate: whether a pass is due now. A due pass is started here:
  // the tally's bytes go to 0 and its last pass to now.
  bool take_retention_turn(std::string_view vault_id);
  RandomSource& random() const { return *random_; }

 private:
  // Refusal while the latch holds a failure younger than the window.
  Result<void> check_latch(HistoryVaultSlot& slot);
  void latch_failure(HistoryVaultSlot& slot, const AppError& error);
  void clear_latch_after_open(HistoryVaultSlot& slot);

  std::filesystem::path data_root_;
  std::shared_ptr<ExhaustionState> exhaustion_;
  HistoryDbOptions options_;
  const Clock* clock_;
  RandomSource* random_;
  HealthSidecar health_;
  std::mutex retention_mutex_;
  std::map<std::string, RetentionTally, std::less<>> retention_;
  std::shared_mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<HistoryVaultSlot>, std::less<>> slots_;
};

}  // namespace tovel::history
