/*
 * Brings the account database up at launch and then hands out locked access to it. open_at_startup
 * runs open_account_db and decides from the fault whether the file stays where it is or is set
 * aside and opened anew. AccountStore::open turns a remaining failure into a store with no
 * connection, which the constructor marks as degraded. From then on lock() answers with an error,
 * and device_actor_id passes it on. The suspension flag has its own lock and works without a
 * connection.
 */
#include "features/sync/account/store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "features/sync/account/schema.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/quarantine.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::account";

// For failures that do not prove damage: on this answer open_at_startup leaves the file in place.
AccountOpenFault other(AppError error) { return AccountOpenFault{AccountOpenFailure::Other, std::move(error)}; }

// The steps whose SQLite answer can confirm a damaged file.
AccountOpenFault by_code(AppError error) {
  const auto failure = is_sqlite_corruption(error) ? AccountOpenFailure::Corrupt : AccountOpenFailure::Other;
  return AccountOpenFault{failure, std::move(error)};
}

const Clock& clock_of(const AccountDbOptions& options) { return options.clock ? *options.clock : system_clock(); }

// Any failed stat counts as absent, not just a missing file. For the one caller that costs no more
// than an extra directory sync.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

AppError unavailable_error() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::string(kAccountDegradedMessage)));
}

// A connection that works, with the file narrowed to 0600 and a new entry made durable.
Result<sqlite::Connection> settle_open(sqlite::Connection conn, const std::filesystem::path& path, bool fresh) {
  if (auto r = restrict_file_to_owner(path); !r) return std::unexpected(std::move(r.error()));
  if (fresh) fsync_dir_after_rename(path.parent_path());
  return conn;
}

Result<sqlite::Connection> open_at_startup(const std::filesystem::path& path, const AccountDbOptions& options) {
  const std::string key = path_hash_key(path);
  // Asked before the open, because open_account_db creates the file and the answer would then be
  // yes for a new store too.
  const bool existed = file_exists(path);
  if (auto r = create_private_dir(path.parent_path()); !r) return std::unexpected(std::move(r.error()));
  auto opened = open_account_db(path, options);
  if (opened) return settle_open(std::move(*opened), path, !existed);

  AccountOpenFault& fault = opened.error();
  const std::string text = fault.error.message();
  // A full disk is never answered by setting the store aside, whatever the failure looked like.
  if (error_is_disk_full(fault.error)) {
    log::error(kTarget, "account DB out of space; leaving it untouched", {{"path", key}, {"error", text}});
    return std::unexpected(std::move(fault.error));
  }
  // Only confirmed corruption gets past this test. A failed migration, for example, comes back as
  // Other, so the data stays on disk and the caller gets the error.
  if (fault.failure == AccountOpenFailure::Other) {
    log::error(kTarget, "account DB unusable (not confirmed corruption); leaving it untouched",
               {{"path", key}, {"error", text}});
    return std::unexpected(std::move(fault.error));
  }
  log::warn(kTarget, "account DB corrupt; quarantining and rebuilding", {{"path", key}, {"error", text}});
  auto aside = quarantine_store_file(kAccountStoreLabel, path, kQuarantineCorrupt, clock_of(options));
  // Without a successful move the second open would meet the damaged file again, so the failure
  // ends the attempt here.
  if (!aside) return std::unexpected(std::move(aside.error()));
  auto fresh = open_account_db(path, options);
  // There is one retry: a second failure of either kind is returned without another quarantine.
  if (!fresh) return std::unexpected(std::move(fresh.error().error));
  // Passed as fresh even if a file existed at the start, since that one was moved away and this
  // directory entry is new.
  return settle_open(std::move(*fresh), path, true);
}

}  // namespace

AppError account_data_error(std::string message) {
  return AppError::io(IoError::with_message(IoErrorKind::InvalidData, std::move(message)));
}

std::expected<sqlite::Connection, AccountOpenFault> open_account_db(const std::filesystem::path& path,
                                                                    const AccountDbOptions& options) {
  if (auto r = require_absolute_store_path(path); !r) return std::unexpected(other(std::move(r.error())));
  // Done before SQLite opens the path, so the file already exists with its narrow mode and
  // SQLite's create flag does not choose one.
  if (auto r = create_private_file(path); !r) return std::unexpected(other(std::move(r.error())));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) return std::unexpected(by_code(std::move(conn.error())));
  if (auto r = conn->set_busy_timeout(options.busy_timeout_ms); !r) return std::unexpected(other(std::move(r.error())));
  if (auto r = apply_store_pragmas(*conn); !r) return std::unexpected(by_code(std::move(r.error())));
  if (auto r = run_quick_check(*conn); !r) return std::unexpected(by_code(std::move(r.error())));
  // The ledger's content is not used here. A failed read stops the open before any migration can
  // change the file.
  if (auto r = read_migration_ledger(*conn, kAccountStoreLabel); !r) return std::unexpected(other(std::move(r.error())));
  if (auto r = run_migrations(*conn, migrate_account_db(), clock_of(options)); !r) {
    return std::unexpected(other(std::move(r.error())));
  }
  return std::move(*conn);
}

std::shared_ptr<AccountStore> AccountStore::open(const std::filesystem::path& data_root,
                                                 std::shared_ptr<ExhaustionState> exhaustion,
                                                 std::shared_ptr<KeyringStore> session_keyring,
                                                 const AccountStoreOptions& options) {
  auto conn = open_at_startup(data_root / kAccountDbFile, options.db);
  if (!conn) {
    log::error(kTarget, fmt::format("{}; sync disabled for this session", kAccountDegradedMessage),
               {{"error", conn.error().message()}});
    // Reported before the pointer is moved into the store below, because it is null after the
    // move.
    if (exhaustion) exhaustion->note_io_result(conn);
    return std::make_shared<AccountStore>(std::nullopt, std::move(exhaustion), std::move(session_keyring),
                                          options.random);
  }
  if (exhaustion) exhaustion->note_io_result(conn);
  return std::make_shared<AccountStore>(std::move(*conn), std::move(exhaustion), std::move(session_keyring),
                                        options.random);
}

// The given keyring is wrapped here, so a null one is accepted and session secrets then stay in
// memory.
AccountStore::AccountStore(std::optional<sqlite::Connection> conn, std::shared_ptr<ExhaustionState> exhaustion,
                           std::shared_ptr<KeyringStore> session_keyring, RandomSource* random)
    : conn_(std::move(conn)),
      exhaustion_(std::move(exhaustion)),
      session_keyring_(std::make_shared<SessionKeyring>(std::move(session_keyring))),
      random_(random) {
  // Fixed at construction: the connection never comes back within a session.
  auto guard = conn_.lock();
  degraded_ = !guard || !(**guard).has_value();
}

Result<AccountStore::Held> AccountStore::lock() {
  // Held dereferences the optional connection without a check, so an empty one must be turned away
  // here.
  if (degraded_) return std::unexpected(unavailable_error());
  auto guard = conn_.lock();
  // Poison is not cleared on this lock: a holder may have stopped in the middle of an operation,
  // so later calls fail as well.
  if (!guard) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "account-db lock poisoned")));
  return Held(std::move(*guard));
}

Result<std::uint64_t> AccountStore::device_actor_id() {
  bool wrote = false;
  // The lambda limits the lock's life: `held` is gone when it returns, so note_write below runs
  // without the lock. Reading, drawing and inserting share one hold, so of two threads on a new
  // store the second finds the first one's row and returns the same id.
  auto result = [&]() -> Result<std::uint64_t> {
    auto held = lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stmt = (*held)->prepare("SELECT device_actor_id FROM account WHERE id = 0");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A stored id returns with `wrote` still false, so a plain read is not reported as a write.
    if (*row) return stmt->column_u64(0);
    auto drawn = random_u64(random_ ? *random_ : system_random());
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    // Set before the insert is prepared, so a failure to prepare, bind or run reaches the monitor
    // too.
    wrote = true;
    auto insert = (*held)->prepare("INSERT INTO account (id, device_actor_id, refresh_token) VALUES (0, ?1, NULL)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    if (auto r = insert->bind_u64(1, *drawn); !r) return std::unexpected(std::move(r.error()));
    if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
    return *drawn;
  }();
  if (wrote) note_write(result);
  return result;
}

bool AccountStore::suspended() {
  auto guard = suspension_.lock();
  // Only the outer optional is tested, so a suspension without a sentence still counts. A poisoned
  // lock reads as not suspended.
  return guard && (*guard)->has_value();
}

std::optional<std::string> AccountStore::suspension_notice() {
  auto guard = suspension_.lock();
  if (!guard || !(*guard)->has_value()) return std::nullopt;
  // The stars go through the lock result, the guard and the outer optional, which leaves the inner
  // one. None from this method therefore means either not suspended or suspended without a
  // sentence, and suspended() tells the two apart.
  return ***guard;
}

// A nullopt notice still sets the outer optional, around an empty inner one, so the account reads
// as suspended. The value is replaced whole, so poison left by an earlier holder can be cleared.
void AccountStore::record_suspension(std::optional<std::string> notice) {
  auto [guard, was_poisoned] = suspension_.lock_clearing_poison();
  (void)was_poisoned;
  *guard = std::move(notice);
}

void AccountStore::clear_suspension() {
  // The flag is rebuilt whole, so a poisoned holder leaves nothing to distrust.
  auto [guard, was_poisoned] = suspension_.lock_clearing_poison();
  (void)was_poisoned;
  guard->reset();
}

}  // namespace tovel::sync
