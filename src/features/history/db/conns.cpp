/*
 * Keeps one shared slot per vault with a reader and a writer connection, and controls when its
 * store may be opened. A lookup locks the connection, opens it if it is empty and leaves it in the
 * slot for the next caller. Opens run one at a time under the slot's open mutex, where a hold or a
 * recent failure turns them away. Locks are taken in the order connection, open, latch; reversing
 * it could deadlock. Health flags and the retention tally are kept here too.
 */
#include "features/history/db/mod.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "features/history/db/open.hpp"
#include "features/history/db/pages.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel::features::history::db::conns";

AppError store_held_error() {
  return AppError::io(IoError::with_message(IoErrorKind::Other,
                                            "history store unavailable: its vault folder is being moved"));
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::filesystem::path> history_db_path(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto dir = vault_state_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kHistoryDbFileName;
}

// health_ is built from clock_, so clock_ has to be declared before it in the class. The resolved
// clock and random source are written back into options_ so that the open functions, which receive
// options_, use the same ones.
HistoryDb::HistoryDb(std::filesystem::path data_root, std::shared_ptr<ExhaustionState> exhaustion,
                     HistoryDbOptions options)
    : data_root_(std::move(data_root)),
      exhaustion_(std::move(exhaustion)),
      options_(options),
      clock_(options.clock ? options.clock : &system_clock()),
      random_(options.random ? options.random : &system_random()),
      health_(*clock_) {
  options_.clock = clock_;
  options_.random = random_;
}

Result<std::shared_ptr<HistoryVaultSlot>> HistoryDb::vault_slot(std::string_view vault_id) {
  // The path is worked out first, so an id that yields no path never gets a slot.
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  {
    std::shared_lock lock(slots_mutex_);
    if (auto it = slots_.find(vault_id); it != slots_.end()) return it->second;
  }
  std::unique_lock lock(slots_mutex_);
  // Another thread may have added the slot between the shared and the exclusive lock. try_emplace
  // then finds that one, and both callers share the same mutexes.
  auto [it, inserted] = slots_.try_emplace(std::string(vault_id), nullptr);
  if (inserted) it->second = std::make_shared<HistoryVaultSlot>(std::move(*path));
  return it->second;
}

HistoryDb::Guard HistoryDb::lock_connection(HistoryVaultSlot& slot, ConnectionRole role) {
  auto& mutex = role == ConnectionRole::Reader ? slot.reader : slot.writer;
  auto [guard, was_poisoned] = mutex.lock_clearing_poison();
  if (was_poisoned) {
    // The holder failed midway: whatever it left in the connection (an open
    // transaction, a half-made statement) goes with it.
    health_.record_cause(slot.path, HealthCause::ConnectionPoisoned);
    guard->reset();
    log::warn(kTarget, "history connection was poisoned by a panicking caller; rebuilt");
  }
  return std::move(guard);
}

// Within the window the earlier failure is answered again, with its own kind, without touching the
// disk. Such a refusal does not pass through latch_failure, so repeated calls do not extend the
// window. The first call after it clears the latch and tries a real open.
Result<void> HistoryDb::check_latch(HistoryVaultSlot& slot) {
  std::lock_guard lock(slot.latch_mutex);
  if (!slot.latch) return {};
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - slot.latch->at);
  if (elapsed < kOpenLatchWindow) {
    return std::unexpected(
        AppError::io(IoError::with_message(slot.latch->kind, "history store unavailable: " + slot.latch->message)));
  }
  slot.latch.reset();
  return {};
}

void HistoryDb::latch_failure(HistoryVaultSlot& slot, const AppError& error) {
  {
    std::lock_guard lock(slot.latch_mutex);
    // Warns only when no latch is set; a failure that replaces one just renews its message and
    // time.
    if (!slot.latch) {
      log::warn(kTarget, "history store open failed; latching until the retry window", {{"error", error.message()}});
    }
    const IoError* io = error.find_io_error();
    slot.latch = OpenLatch{error.message(), clock_->steady_now(), io ? io->kind : IoErrorKind::Other};
  }
  health_.update_flag(slot.path, HealthCause::StoreOpen, true);
}

void HistoryDb::clear_latch_after_open(HistoryVaultSlot& slot) {
  {
    std::lock_guard lock(slot.latch_mutex);
    slot.latch.reset();
  }
  health_.update_flag(slot.path, HealthCause::StoreOpen, false);
}

Result<HistoryConnection> HistoryDb::connection_for_vault(HistoryVaultSlot& slot) {
  std::lock_guard open_lock(slot.open_mutex);
  if (slot.holds.load() > 0) return std::unexpected(store_held_error());
  if (auto r = check_latch(slot); !r) return std::unexpected(std::move(r.error()));
  Result<sqlite::Connection> opened = [&]() -> Result<sqlite::Connection> {
    auto conn = sqlite::Connection::open(slot.path, sqlite::kOpenReadWrite);
    if (!conn) return conn;
    OpenOutcome outcome;
    if (auto configured = open_history_connection(*conn, options_); configured) {
      outcome = std::move(*conn);
    } else {
      // Closed before open_history_db gets the path and the error, so this handle is no longer on
      // the file while that function deals with the failure.
      conn->close();
      outcome = std::unexpected(std::move(configured.error()));
    }
    return open_history_db(slot.path, std::move(outcome), false, options_);
  }();
  if (!opened) {
    // A read never creates the store: a missing file is the empty answer.
    if (sqlite::primary_code_of(opened.error()) == sqlite::kCantOpen && !file_exists(slot.path)) {
      // Returned before the failure is noted or latched: a vault without history is normal, and a
      // latch here would also block store_for_vault from creating the store.
      return HistoryConnection{};
    }
    exhaustion_->note_data_root_result(opened);
    latch_failure(slot, opened.error());
    return std::unexpected(std::move(opened.error()));
  }
  clear_latch_after_open(slot);
  return HistoryConnection(std::move(*opened));
}

// The opening that may create the store, in contrast to connection_for_vault. `fresh` is filled in
// by create_history_store and must be passed on to open_history_db, so the two calls have to stay
// in this order.
Result<sqlite::Connection> HistoryDb::store_for_vault(HistoryVaultSlot& slot) {
  std::lock_guard open_lock(slot.open_mutex);
  if (slot.holds.load() > 0) return std::unexpected(store_held_error());
  if (auto r = check_latch(slot); !r) return std::unexpected(std::move(r.error()));
  bool fresh = false;
  auto outcome = create_history_store(slot.path, options_, fresh);
  auto opened = open_history_db(slot.path, std::move(outcome), fresh, options_);
  exhaustion_->note_data_root_result(opened);
  if (!opened) {
    latch_failure(slot, opened.error());
    return opened;
  }
  clear_latch_after_open(slot);
  return opened;
}

void HistoryDb::close_vault_store(std::string_view vault_id) {
  auto slot = vault_slot(vault_id);
  if (!slot) return;
  // Each guard lasts only for its statement, so the two connection locks are never held together.
  // Each line waits for whoever is using that connection.
  lock_connection(**slot, ConnectionRole::Reader)->reset();
  lock_connection(**slot, ConnectionRole::Writer)->reset();
  std::lock_guard lock((*slot)->latch_mutex);
  (*slot)->latch.reset();
}

// While the returned pointer lives, opens of this vault are refused. Holds are counted: with two
// of them, releasing one leaves 1 and the store stays shut. The deleter keeps the slot alive until
// then. An id without a valid path gives null.
std::shared_ptr<void> HistoryDb::hold_vault_store(std::string_view vault_id) {
  auto slot = vault_slot(vault_id);
  if (!slot) return nullptr;
  std::shared_ptr<HistoryVaultSlot> held = *slot;
  {
    // Taken under the open lock so that no open already past its check finishes after the close.
    std::lock_guard open_lock(held->open_mutex);
    held->holds.fetch_add(1);
  }
  // Runs after the open lock is released, because page_by_path takes the connection lock first and
  // the open lock second. Calling it inside the block above could leave both threads waiting for
  // each other.
  close_vault_store(vault_id);
  return std::shared_ptr<void>(held.get(), [held](void*) { held->holds.fetch_sub(1); });
}

void HistoryDb::note_health_cause(std::string_view vault_id, HealthCause cause) {
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return;
  health_.record_cause(*path, cause);
}

// Switches the NoCoordinate flag only; StoreOpen is driven by the latch functions.
void HistoryDb::set_health_cause_active(std::string_view vault_id, bool active) {
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return;
  health_.update_flag(*path, HealthCause::NoCoordinate, active);
}

void HistoryDb::register_machine_actors(std::string_view vault_id, std::span<const std::uint64_t> actors) {
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return;
  health_.register_actors(*path, actors);
}

HealthRecord HistoryDb::health_snapshot(std::string_view vault_id) {
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return HealthRecord{};
  return health_.snapshot(*path);
}

Result<HistoryDb::PageLookup> HistoryDb::page_by_path(std::string_view vault_id, std::string_view rel_path) {
  auto slot = vault_slot(vault_id);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto guard = lock_connection(**slot, ConnectionRole::Reader);
  // The reader lock is kept through the open and the query, so two lookups cannot both open a
  // connection. A missing store leaves the slot empty, and the next lookup tries again.
  if (!guard->has_value()) {
    auto opened = connection_for_vault(**slot);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!opened->has_value()) return PageLookup{PageLookupKind::NoStore, {}};
    *guard = std::move(*opened);
  }
  auto page = live_page_at(**guard, rel_path);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return PageLookup{PageLookupKind::NoPage, {}};
  return PageLookup{PageLookupKind::Page, **page};
}

void HistoryDb::add_retention_bytes(std::string_view vault_id, std::uint64_t bytes) {
  std::lock_guard lock(retention_mutex_);
  auto it = retention_.try_emplace(std::string(vault_id)).first;
  std::uint64_t& total = it->second.bytes_since_pass;
  // Stops at the maximum instead of wrapping: 20 bytes added to UINT64_MAX - 10 give UINT64_MAX,
  // where plain addition would give 9 and make a pass look far from due.
  total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
}

// A vault's first call is always due, even with no bytes. After that a pass needs some new bytes,
// and either enough of them or enough time since the last one; an idle vault is never due again.
bool HistoryDb::take_retention_turn(std::string_view vault_id) {
  std::lock_guard lock(retention_mutex_);
  RetentionTally& tally = retention_.try_emplace(std::string(vault_id)).first->second;
  const auto now = clock_->steady_now();
  bool due = !tally.last_pass.has_value();
  if (!due && tally.bytes_since_pass > 0) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *tally.last_pass);
    due = tally.bytes_since_pass >= kRetentionByteThreshold || since >= kRetentionInterval;
  }
  if (due) {
    // The tally is reset when the turn is given, not when the pass ends, and under the lock, so
    // two callers cannot both get the same turn. Bytes added during the pass count towards the
    // next one.
    tally.bytes_since_pass = 0;
    tally.last_pass = now;
  }
  return due;
}

}  // namespace tovel::history
