#pragma once
// SyncDb: the one handle through which the program reaches every vault's `sync.db`. It keeps one
// connection per vault, opened (checked, migrated) on the vault's first access and kept for the
// life of the process. Every accessor runs the same connection sequence: the sync-db lock, the
// lazy open under the vault's gate, the open's timing log, disk-full notes, damage marking.
//
// The sync-db lock is held across the lazy open and the accessor's whole statement or
// transaction; lock order: sync-db lock, the gate table, the vault's gate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync_mappings {
struct PageMapping;
}

namespace tovel::sync {

// `Io` "sync-db lock poisoned".
AppError sync_db_lock_poisoned();
// `Io` "the vault's sync store is held closed while its folder moves".
AppError sync_store_held_error();
bool is_sync_store_held(const AppError& error);

class SyncDb {
 public:
  // Nothing is opened until the first access. A read-only handle never creates, migrates or
  // changes a store; `clock` times the first opens (its monotonic side) and stamps the ledger.
  SyncDb(std::filesystem::path data_root, std::shared_ptr<ExhaustionState> exhaustion, bool read_only,
         const Clock& clock = system_clock());
  SyncDb(const SyncDb&) = delete;
  SyncDb& operator=(const SyncDb&) = delete;

  const std::filesystem::path& data_root() const { return data_root_; }
  bool read_only() const { return read_only_; }
  ExhaustionState& exhaustion() const { return *exhaustion_; }
  const Clock& clock() const { return *clock_; }

  // ---- The connection sequence --------------------------------------------------------------
  //
  // Read runs one statement. Write runs its work in one deferred transaction and reports to the
  // disk-full state when it failed or changed rows. WriteEach lets each statement commit on its
  // own and reports the same way.
  enum class Access : std::uint8_t { Read, Write, WriteEach };
  using Work = std::function<Result<void>(sqlite::Connection&)>;

  // Open-or-create form.
  Result<void> run(std::string_view vault, Access access, const Work& work);
  // Open-if-present form: false, with nothing run and no connection kept, when the vault has no
  // store.
  Result<bool> run_if_present(std::string_view vault, Access access, const Work& work);

  // Typed forms: `work` answers Result<T>.
  template <class F>
  auto read(std::string_view vault, F&& work) {
    return typed(vault, Access::Read, std::forward<F>(work));
  }
  template <class F>
  auto write(std::string_view vault, F&& work) {
    return typed(vault, Access::Write, std::forward<F>(work));
  }
  template <class F>
  auto write_each(std::string_view vault, F&& work) {
    return typed(vault, Access::WriteEach, std::forward<F>(work));
  }
  // Answers none when the vault has no store.
  template <class F>
  auto read_if_present(std::string_view vault, F&& work)
      -> Result<std::optional<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type>> {
    using T = typename std::invoke_result_t<F&, sqlite::Connection&>::value_type;
    std::optional<T> out;
    auto present = run_if_present(vault, Access::Read, [&](sqlite::Connection& conn) -> Result<void> {
      auto value = work(conn);
      if (!value) return std::unexpected(std::move(value.error()));
      out.emplace(std::move(*value));
      return {};
    });
    if (!present) return std::unexpected(std::move(present.error()));
    return out;
  }

  // Runs `work` as one write transaction during which this thread's accesses to the same vault
  // join it instead of waiting on the lock it holds: a nested read runs as it is, a nested write
  // in a savepoint that rolls back alone when it fails. Many small writes then share one commit,
  // which is where their time goes (every commit syncs the disk). Other threads wait for the end.
  Result<void> batch(std::string_view vault, const std::function<Result<void>()>& work);

  // Runs `work` inside one read transaction that this thread's accesses to the same vault join, so
  // that a leg's run of small reads takes the file lock and checks the schema once instead of once
  // per statement. A write inside it joins as in `batch`, and the scope commits whatever `work`
  // answers: a failed read undoes nothing. Keep the scope short and free of waits on the relay or
  // on other locks: every other thread's access to the vault waits for its end.
  Result<void> read_batch(std::string_view vault, const std::function<Result<void>()>& work);

  // Runs `work` holding the vault's open gate (not the sync-db lock): the way in for a private
  // connection that must not race the vault's first open.
  Result<void> with_open_gate(std::string_view vault, const std::function<Result<void>(void)>& work);

  // The timing log of a first open: debug under one second, a warning from one second up.
  void log_store_open(std::string_view vault, std::chrono::nanoseconds elapsed) const;

  // Whether a connection for the vault is held (diagnostics and tests).
  bool holds_connection(std::string_view vault);
  // The vault ids whose connection is open now, ascending, read under the sync-db lock.
  Result<std::vector<std::string>> open_sync_db_ids();

  // Closes the vault's open connection, if any, under the sync-db lock and the vault's gate; the
  // next access opens the store again.
  Result<void> close_vault_connection(std::string_view vault);
  // Closes the vault's connection and keeps the store closed while the returned hold lives: every
  // access meanwhile fails with `sync_store_held_error()` and opens nothing. Holds nest.
  std::shared_ptr<void> hold_vault_store(std::string_view vault);
  // Waits until no hold keeps the vault's store closed, at most `patience`; whether none does.
  bool wait_for_release(std::string_view vault, std::chrono::milliseconds patience);

  // ---- Generic one-row query ------------------------------------------------------------------
  // Exactly one parameter, bound as text to ?1; the first column of the first row as bytes.
  Result<std::optional<Bytes>> query_blob_by_path(std::string_view vault, std::string_view sql, std::string_view path);

  // ---- Frames, frontier, baselines ------------------------------------------------------------
  Result<std::vector<StoredFrame>> page_frames(std::string_view vault, const PageId& page);
  Result<std::vector<Bytes>> frames_after(std::string_view vault, const PageId& page, std::uint64_t actor,
                                          std::uint64_t after, std::int64_t limit);
  // Each entry's delete commits on its own; a failure keeps the deletes before it.
  Result<void> prune_frames_through(std::string_view vault, const VersionVector& bound, const PageId& page);
  Result<void> store_frontier(std::string_view vault, const PageId& page, const VersionVector& frontier);
  Result<std::optional<VersionVector>> frontier(std::string_view vault, const PageId& page);
  Result<std::optional<Bytes>> page_baseline(std::string_view vault, const PageId& page);
  Result<std::optional<sync_mappings::PageMapping>> load_page_mapping(std::string_view vault, const PageId& page);
  Result<void> store_baseline(std::string_view vault, const PageId& page, const sync_mappings::PageMapping& mapping);
  // The same with the mapping already encoded.
  Result<void> store_encoded_baseline(std::string_view vault, const PageId& page, std::span<const std::uint8_t> encoded);

  // ---- GC checkpoints -------------------------------------------------------------------------
  Result<std::optional<GcCheckpoint>> gc_checkpoint(std::string_view vault, const PageId& page);
  Result<std::optional<GcState>> gc_state(std::string_view vault, const PageId& page);
  // Whether a served cut is at or above the stored checkpoint's cut for every actor of the
  // latter; true when there is no checkpoint.
  Result<bool> cut_covers_checkpoint(std::string_view vault, const PageId& page, const VersionVector& served_cut);

  // ---- Sync identity --------------------------------------------------------------------------
  // Reads on a connection the caller holds inside the connection sequence.
  static Result<std::optional<VaultId>> read_vault_id(sqlite::Connection& conn);
  static Result<std::optional<Bytes>> read_wrapped_dek(sqlite::Connection& conn);
  static Result<bool> read_sync_enabled(sqlite::Connection& conn);

  Result<std::optional<VaultId>> stored_vault_id(std::string_view vault);
  // None when the vault has no store (nothing is created).
  Result<std::optional<IdentitySummary>> identity_summary(std::string_view vault);
  Result<std::optional<Bytes>> wrapped_dek(std::string_view vault);
  Result<std::optional<IdentityRoot>> read_vault_root(std::string_view vault);
  Result<void> write_identity(std::string_view vault, const VaultId& vault_id, const Bytes& wrapped_dek,
                              const IdentityRoot& root);
  Result<void> write_identity_root(std::string_view vault, const IdentityRoot& root);
  Result<void> store_wrapped_dek(std::string_view vault, const Bytes& wrapped_dek);
  Result<void> set_sync_enabled(std::string_view vault, bool enabled);

 private:
  enum class OpenForm : std::uint8_t { OpenOrCreate, IfPresent };

  template <class F>
  auto typed(std::string_view vault, Access access, F&& work) -> std::invoke_result_t<F&, sqlite::Connection&> {
    using R = std::invoke_result_t<F&, sqlite::Connection&>;
    using T = typename R::value_type;
    if constexpr (std::is_void_v<T>) {
      return run(vault, access, std::forward<F>(work));
    } else {
      std::optional<T> out;
      auto done = run(vault, access, [&](sqlite::Connection& conn) -> Result<void> {
        auto value = work(conn);
        if (!value) return std::unexpected(std::move(value.error()));
        out.emplace(std::move(*value));
        return {};
      });
      if (!done) return std::unexpected(std::move(done.error()));
      return std::move(*out);
    }
  }

  // A vault's open gate and the count of holds that keep its store closed.
  struct VaultGate {
    std::mutex mutex;
    std::atomic<int> holds{0};
    std::condition_variable released;  // signalled under `mutex` when the last hold ends
  };

  Result<bool> sequence(std::string_view vault, Access access, OpenForm form, const Work& work);
  Result<bool> joined(Access access, const Work& work);
  // Marks `conn` as this thread's open scope on `vault` while `work` runs.
  Result<void> joining(std::string_view vault, sqlite::Connection& conn, const std::function<Result<void>()>& work);
  std::shared_ptr<VaultGate> gate_of(std::string_view vault);

  std::filesystem::path data_root_;
  std::shared_ptr<ExhaustionState> exhaustion_;
  PoisonMutex<std::unordered_map<std::string, sqlite::Connection>> connections_;
  std::mutex gates_mutex_;
  std::unordered_map<std::string, std::shared_ptr<VaultGate>> open_gates_;
  bool read_only_ = false;
  const Clock* clock_;
  // The open batch: its thread (none when no batch is open), vault and connection. Only the batch's
  // own thread reads the vault and connection, after finding its id here.
  std::atomic<std::thread::id> batch_thread_{};
  std::string batch_vault_;
  sqlite::Connection* batch_conn_ = nullptr;
};

// How long a background reader waits out a hold: a store's folder moves in moments, and a reader
// that gives up falls back as it would for an unreadable store.
inline constexpr std::chrono::milliseconds kStoreHoldPatience{3000};

// Runs `read` and, when it met the vault's store held closed for a move, once more after the hold
// ends. For background readers (a watch batch, a history capture) whose fallback would otherwise
// warn about a store that was only moving.
template <class Read>
auto read_past_hold(SyncDb& db, std::string_view vault, Read&& read) -> std::invoke_result_t<Read&> {
  auto out = read();
  if (!out && is_sync_store_held(out.error()) && db.wait_for_release(vault, kStoreHoldPatience)) out = read();
  return out;
}

// The vault's stored vault id through a private connection that is never kept: no store, no
// answer, nothing created. Takes only the vault's open gate, never the sync-db lock.
Result<std::optional<VaultId>> read_sync_vault_id(SyncDb& db, std::string_view vault);

}  // namespace tovel::sync
