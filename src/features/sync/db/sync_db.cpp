/*
 * Runs database work for a vault on one kept SQLite connection, opened on first need. Control
 * passes from run, run_if_present or batch into sequence, which takes the sync-db lock, finds or
 * opens the connection under the vault's gate, does the work and, once the lock is released,
 * reports a writer's outcome to the disk-full state. batch and read_batch mark the calling thread
 * through joining, so that its nested accesses to that vault go to joined and skip the held lock.
 * A hold closes the connection and raises a count on the gate, which makes later opens fail.
 */
#include "features/sync/db/sync_db.hpp"

#include <algorithm>
#include <chrono>

#include "features/sync/db/connection.hpp"
#include "features/sync/db/damage.hpp"
#include "kernel/log/log.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
constexpr std::string_view kTarget = "tovel::sync::db";

// A joined write marks and releases a savepoint for every call; the three fixed texts are compiled
// once per connection and kept.
Result<void> run_kept(sqlite::Connection& conn, std::string_view sql) {
  auto statement = conn.prepare_cached(sql);
  if (!statement) return fail<void>(std::move(statement.error()));
  return statement->run();
}

Result<void> in_transaction(sqlite::Connection& conn, const SyncDb::Work& work) {
  auto tx = sqlite::Transaction::begin_deferred(conn);
  if (!tx) return fail<void>(std::move(tx.error()));
  if (auto r = work(conn); !r) return r;  // the transaction rolls back as it goes
  return tx->commit();
}

}  // namespace

AppError sync_store_held_error() {
  return AppError::io(
      IoError::with_message(IoErrorKind::Other, "the vault's sync store is held closed while its folder moves"));
}

// Recognised by text alone: the message is compared with a freshly built one, so both sides follow
// a change of the wording, but an error rewrapped with other text is no longer seen as held.
bool is_sync_store_held(const AppError& error) {
  return error.message() == sync_store_held_error().message();
}

AppError sync_db_lock_poisoned() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "sync-db lock poisoned"));
}

SyncDb::SyncDb(std::filesystem::path data_root, std::shared_ptr<ExhaustionState> exhaustion, bool read_only,
               const Clock& clock)
    : data_root_(std::move(data_root)), exhaustion_(std::move(exhaustion)), read_only_(read_only), clock_(&clock) {}

// A new entry is filled before gates_mutex_ is let go, so no caller sees a null gate. The shared
// pointer stays valid when the map rehashes.
std::shared_ptr<SyncDb::VaultGate> SyncDb::gate_of(std::string_view vault) {
  std::lock_guard lock(gates_mutex_);
  auto [it, inserted] = open_gates_.try_emplace(std::string(vault));
  if (inserted) it->second = std::make_shared<VaultGate>();
  return it->second;
}

// The gate stays locked for the whole of work, so a first open or a new hold on this vault waits.
// Work must not take the sync-db lock: other paths take that lock first and the gate second, and
// the reverse order can deadlock.
Result<void> SyncDb::with_open_gate(std::string_view vault, const std::function<Result<void>(void)>& work) {
  const auto gate = gate_of(vault);
  std::lock_guard lock(gate->mutex);
  if (gate->holds.load() > 0) return fail<void>(sync_store_held_error());
  return work();
}

Result<void> SyncDb::close_vault_connection(std::string_view vault) {
  auto guard = connections_.lock();
  if (!guard) return fail<void>(sync_db_lock_poisoned());
  const auto gate = gate_of(vault);
  std::lock_guard gate_lock(gate->mutex);
  (*guard)->erase(std::string(vault));  // the connection closes as it goes
  return {};
}

// The sync-db lock is taken first, so a running access ends before its connection is erased, and
// sequence, which checks the count under the same lock, sees the hold before its next open.
std::shared_ptr<void> SyncDb::hold_vault_store(std::string_view vault) {
  auto guard = connections_.lock();
  const auto gate = gate_of(vault);
  {
    std::lock_guard gate_lock(gate->mutex);
    gate->holds.fetch_add(1);
    // A poisoned sync-db lock keeps every access out already; the map is not touched then.
    if (guard) (*guard)->erase(std::string(vault));
  }
  // The deleter's own reference keeps the gate alive as long as the hold, and copies of the
  // returned pointer share one hold. With two separate holds the first release reads 2 from
  // fetch_sub and wakes nobody; the second reads 1 and wakes the waiters.
  return std::shared_ptr<void>(gate.get(), [gate](void*) {
    bool last = false;
    {
      std::lock_guard gate_lock(gate->mutex);
      last = gate->holds.fetch_sub(1) == 1;
    }
    if (last) gate->released.notify_all();
  });
}

bool SyncDb::wait_for_release(std::string_view vault, std::chrono::milliseconds patience) {
  const auto gate = gate_of(vault);
  std::unique_lock gate_lock(gate->mutex);
  // The predicate is tested before sleeping, so a vault without holds answers true at once. The
  // count changes under this mutex, so a release can't slip between test and sleep.
  return gate->released.wait_for(gate_lock, patience, [&] { return gate->holds.load() == 0; });
}

void SyncDb::log_store_open(std::string_view vault, std::chrono::nanoseconds elapsed) const {
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The full duration decides, not the truncated milliseconds: 999.9 ms logs at debug with 999,
  // exactly one second warns with 1000.
  if (elapsed < std::chrono::seconds(1)) {
    log::debug(kTarget, "opened a vault's sync store", {{"vault_id", vault}, {"elapsed_ms", ms}});
  } else {
    log::warn(kTarget, "a vault's first sync store open was slow; every vault's sync calls waited on it",
              {{"vault_id", vault}, {"elapsed_ms", ms}});
  }
}

bool SyncDb::holds_connection(std::string_view vault) {
  auto guard = connections_.lock();
  return guard && (*guard)->contains(std::string(vault));
}

Result<std::vector<std::string>> SyncDb::open_sync_db_ids() {
  auto guard = connections_.lock();
  if (!guard) return fail<std::vector<std::string>>(sync_db_lock_poisoned());
  std::vector<std::string> ids;
  ids.reserve((*guard)->size());
  for (const auto& [id, connection] : **guard) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<void> SyncDb::run(std::string_view vault, Access access, const Work& work) {
  auto ran = sequence(vault, access, OpenForm::OpenOrCreate, work);
  if (!ran) return fail<void>(std::move(ran.error()));
  return {};
}

Result<bool> SyncDb::run_if_present(std::string_view vault, Access access, const Work& work) {
  return sequence(vault, access, OpenForm::IfPresent, work);
}

Result<void> SyncDb::joining(std::string_view vault, sqlite::Connection& conn,
                             const std::function<Result<void>()>& work) {
  // A scope opened inside another keeps the outer one's marks for when it ends.
  const std::thread::id outer_thread = batch_thread_.load();
  std::string outer_vault = std::move(batch_vault_);
  sqlite::Connection* const outer_conn = batch_conn_;
  batch_vault_ = std::string(vault);
  batch_conn_ = &conn;
  // The thread id is stored after vault and connection are set, because sequence and read_batch
  // test it first; another thread fails that test and leaves the two plain fields unread.
  batch_thread_.store(std::this_thread::get_id());
  // A destructor puts the outer marks back on an exception too; else later calls of this thread
  // would use the connection without its lock.
  struct Restore {
    SyncDb& db;
    std::thread::id thread;
    std::string& vault;
    sqlite::Connection* conn;
    ~Restore() {
      db.batch_thread_.store(thread);
      db.batch_vault_ = std::move(vault);
      db.batch_conn_ = conn;
    }
  } restore{*this, outer_thread, outer_vault, outer_conn};
  return work();
}

Result<void> SyncDb::batch(std::string_view vault, const std::function<Result<void>()>& work) {
  return run(vault, Access::Write, [&](sqlite::Connection& conn) { return joining(vault, conn, work); });
}

Result<void> SyncDb::read_batch(std::string_view vault, const std::function<Result<void>()>& work) {
  // Inside an open scope of this thread the reads join it already.
  if (batch_thread_.load() == std::this_thread::get_id() && batch_conn_ != nullptr && vault == batch_vault_) {
    return work();
  }
  bool changed = false;
  auto ran = run(vault, Access::Read, [&](sqlite::Connection& conn) -> Result<void> {
    const std::int64_t before = conn.total_changes();
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return r;
    Result<void> done = joining(vault, conn, work);
    changed = conn.total_changes() != before;
    // SQLite can roll the transaction back by itself on errors such as a full disk; a COMMIT would
    // then fail for want of a transaction, so done is returned as it is.
    if (!conn.in_transaction()) return done;
    if (auto r = conn.exec("COMMIT"); !r) {
      (void)conn.exec("ROLLBACK");
      return done ? r : done;
    }
    return done;
  });
  // Reported as a write is: always when rows moved, and on failure only then.
  if (changed) exhaustion_->note_store_result(ran);
  return ran;
}

Result<bool> SyncDb::joined(Access access, const Work& work) {
  sqlite::Connection& conn = *batch_conn_;
  // Read and WriteEach run bare inside the batch's transaction. A WriteEach therefore commits with
  // the batch, and the statements before its failure stay in it.
  if (access != Access::Write) {
    if (auto r = work(conn); !r) return fail<bool>(mark_sync_store_damage(std::move(r.error())));
    return true;
  }
  if (auto r = run_kept(conn, "SAVEPOINT joined_write"); !r) return fail<bool>(mark_sync_store_damage(std::move(r.error())));
  // ROLLBACK TO undoes the changes but leaves the savepoint standing, so RELEASE must follow it.
  if (auto r = work(conn); !r) {
    // Only this write's changes go; the batch's earlier work stays for its commit.
    if (conn.in_transaction()) {
      (void)run_kept(conn, "ROLLBACK TO joined_write");
      (void)run_kept(conn, "RELEASE joined_write");
    }
    return fail<bool>(mark_sync_store_damage(std::move(r.error())));
  }
  if (auto r = run_kept(conn, "RELEASE joined_write"); !r) return fail<bool>(mark_sync_store_damage(std::move(r.error())));
  return true;
}

Result<bool> SyncDb::sequence(std::string_view vault, Access access, OpenForm form, const Work& work) {
  if (batch_thread_.load() == std::this_thread::get_id() && batch_conn_ != nullptr && vault == batch_vault_) {
    return joined(access, work);
  }
  bool changed = false;
  Result<bool> result = [&]() -> Result<bool> {
    auto guard = connections_.lock();
    if (!guard) return fail<bool>(sync_db_lock_poisoned());
    auto& connections = **guard;
    auto it = connections.find(std::string(vault));
    if (it == connections.end()) {
      auto path = sync_db_path(data_root_, vault);
      if (!path) return fail<bool>(std::move(path.error()));
      // Holds change only under this lock: a held store stays closed and nothing is opened.
      if (gate_of(vault)->holds.load() > 0) return fail<bool>(sync_store_held_error());
      const auto start = clock_->steady_now();
      auto opened = [&]() -> Result<std::optional<sqlite::Connection>> {
        const auto gate = gate_of(vault);
        std::lock_guard gate_lock(gate->mutex);
        if (form == OpenForm::IfPresent) {
          return read_only_ ? open_sync_db_connection_read_only(*path) : open_sync_db_connection(*path, *clock_);
        }
        auto conn = read_only_ ? open_sync_db_read_only(*path) : open_sync_db(*path, *clock_);
        if (!conn) return fail<std::optional<sqlite::Connection>>(std::move(conn.error()));
        return std::optional<sqlite::Connection>(std::move(*conn));
      }();
      // Logged before the result is looked at, so failed opens and absent stores are timed too,
      // and the time includes any wait for the gate.
      log_store_open(vault, clock_->steady_now() - start);
      if (!opened) {
        if (form == OpenForm::IfPresent) {
          exhaustion_->note_sqlite_result(opened);
        } else {
          exhaustion_->note_data_root_result(opened);
        }
        return fail<bool>(mark_sync_store_damage(std::move(opened.error())));
      }
      // Without a store no connection is kept, so the next access looks for it afresh.
      if (!*opened) return false;
      it = connections.emplace(std::string(vault), std::move(**opened)).first;
    }
    sqlite::Connection& conn = it->second;
    const std::int64_t before = conn.total_changes();
    Result<void> done = access == Access::Write ? in_transaction(conn, work) : work(conn);
    // total_changes counts over the life of the connection, so only the difference belongs to this
    // work: 40 before and 43 after means three rows moved. Rows that were then rolled back count
    // as well.
    changed = conn.total_changes() != before;
    if (!done) return fail<bool>(mark_sync_store_damage(std::move(done.error())));
    return true;
  }();
  // A writer reports after the lock is gone: always on failure, on success only when rows moved.
  if (access != Access::Read && (!result || changed)) exhaustion_->note_store_result(result);
  return result;
}

Result<std::optional<Bytes>> SyncDb::query_blob_by_path(std::string_view vault, std::string_view sql,
                                                        std::string_view path) {
  return read(vault, [&](sqlite::Connection& conn) -> Result<std::optional<Bytes>> {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail<std::optional<Bytes>>(std::move(stmt.error()));
    if (auto r = stmt->expect_parameters(1); !r) return fail<std::optional<Bytes>>(std::move(r.error()));
    if (auto r = stmt->bind(1, path); !r) return fail<std::optional<Bytes>>(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return fail<std::optional<Bytes>>(std::move(row.error()));
    // No matching row is an answer, not an error; rows after the first are not looked at.
    if (!*row) return std::optional<Bytes>();
    auto blob = stmt->column_blob_strict(0);
    if (!blob) return fail<std::optional<Bytes>>(std::move(blob.error()));
    return std::optional<Bytes>(std::move(*blob));
  });
}

}  // namespace tovel::sync
