/*
 * Copies and adjusts the SQLite stores that travel with a vault. An export vacuums the history
 * store to a target through its reader. An import first judges the package's history store, then
 * copies a store to a temporary file beside its destination, may rewrite rows in that copy, and
 * finally renames it into place. StoreCopy owns the temporary file throughout, so an error on the
 * way deletes it, and the source store is only read.
 */
#include "features/sync/transfer/stores.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "features/history/db/open.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/transfer/preflight/preflight.hpp"
#include "features/sync/transfer/schema.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/store.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::sync::transfer::stores";
// Only a name that is already taken uses up an attempt; other failures end the copy at once.
constexpr int kTempAttempts = 65'536;

// Takes the errno value as an argument so that callers can save it before other calls overwrite
// it.
AppError io_at(int errno_value, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(errno_value), path));
}

// Copies from the current offset until read reports the end with 0. An interrupted call is
// repeated, and a short write continues where it stopped: if 4,096 of 1,048,576 bytes were taken,
// the next write starts at offset 4,096.
Result<void> copy_bytes(int from, int to, const fs::path& target) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, target));
    }
    if (n == 0) return {};
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_at(errno, target));
      }
      written += static_cast<std::size_t>(w);
    }
  }
}

// Runs one statement on a temporary copy. An empty `bind` means the statement has no parameters.
// The statement is declared after the connection and so is destroyed before it, and both are gone
// when the call returns, ahead of the rename.
Result<void> run_on_copy(const fs::path& copy, std::string_view sql, const std::function<Result<void>(sqlite::Statement&)>& bind) {
  auto conn = sqlite::Connection::open(copy, sqlite::kOpenReadWrite);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (bind) {
    if (auto r = bind(*stmt); !r) return r;
  }
  return stmt->run();
}

}  // namespace

std::string_view history_spec_name(HistorySpec spec) {
  switch (spec) {
    case HistorySpec::Absent:
      return "absent";
    case HistorySpec::Current:
      return "current";
    case HistorySpec::Earlier:
      break;
  }
  return "earlier";
}

// The hold stays in scope until the vacuum is over, since the connection is reached through it.
// The cause of a failed open goes to the log only; the caller gets the general export error.
Result<bool> vacuum_history_store_into(history::HistoryDb& history, std::string_view vault_id, const fs::path& target) {
  auto hold = history::hold_history_reader(history, vault_id);
  if (!hold) {
    log::warn(kTarget, "the vault's history store could not be opened for the export",
              {{"local_id", vault_id}, {"error", hold.error().message()}});
    return std::unexpected(AppError::export_store_unopenable(err::ExportStoreUnopenable{HistoryStore::RevisionHistory}));
  }
  if (!hold->conn()) return false;
  if (auto copied = vacuum_store_into(*hold->conn(), target); !copied) return std::unexpected(std::move(copied.error()));
  return true;
}

// lstat does not follow a final link, so even a dangling one counts as existing. ENOTDIR means
// that a parent in the path is not a folder, hence nothing can exist there.
Result<bool> import_store_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(io_at(errno, path));
}

// A failed stat, whatever its cause, gives false.
bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<HistorySpec> inspect_package_history(const fs::path& package) {
  const fs::path store = package / std::string(kPackageHistoryFolder) / std::string(history::kHistoryDbFileName);
  if (!regular_file_at(store)) return HistorySpec::Absent;
  const auto unreadable = [&] {
    return AppError::import_history_unreadable(err::ImportHistoryUnreadable{utf8_lossy(package.native())});
  };
  // The lambda gathers the failures of opening, integrity check and classification into one
  // result, which is logged once and turned into one error. Integrity comes before classification,
  // so the ledger of a damaged store is not judged.
  auto standing = [&]() -> Result<SchemaStanding> {
    auto absolute = fs::absolute(store);
    auto conn = open_store_read_only(absolute);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto checked = history::check_history_db_integrity(*conn); !checked) return std::unexpected(std::move(checked.error()));
    return classify_history_store_schema(*conn);
  }();
  if (!standing) {
    log::warn(kTarget, "the export's history store could not be read", {{"error", standing.error().message()}});
    return std::unexpected(unreadable());
  }
  switch (standing->kind) {
    case SchemaStanding::Kind::Current:
      return HistorySpec::Current;
    // An earlier ledger whose highest version is 0 or 1 gives Earlier; from 2 on it gives Current,
    // even though later migrations are still missing.
    case SchemaStanding::Kind::Earlier:
      // Below the history plane's version its records have no sharing state to rewrite.
      return standing->highest < 2 ? HistorySpec::Earlier : HistorySpec::Current;
    case SchemaStanding::Kind::Divergent:
    case SchemaStanding::Kind::LedgerInvalid:
    case SchemaStanding::Kind::Unledgered:
      break;
  }
  return std::unexpected(unreadable());
}

StoreCopy& StoreCopy::operator=(StoreCopy&& other) noexcept {
  // Without this test a self-assignment would delete the very file the object owns. Otherwise the
  // old file goes first, and emptying `other` leaves a single owner for the new one.
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

StoreCopy::~StoreCopy() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Leaves the temporary file complete and synced but not yet in place, so that the caller can
// adjust it before persist_store_copy. The temporary file shares the destination's folder because
// a rename cannot cross filesystems.
Result<StoreCopy> copy_store_to_temp(const fs::path& source, const fs::path& destination, RandomSource& random) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) {
    return std::unexpected(AppError::invalid_path("no parent directory: " + utf8_lossy(destination.native())));
  }
  // Stores are private from their first byte: the folder 0700, the copy 0600.
  if (auto made = create_private_dir(folder); !made) return std::unexpected(std::move(made.error()));
  remove_dead_transfer_staging(folder, true);

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(io_at(errno, source));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto name = staging_name(kImportStagingPrefix, random);
    if (!name) return std::unexpected(std::move(name.error()));
    // Ownership starts before the file is created, so each later error return removes a partial
    // copy. If the open fails, ownership must be given up before `copy` is destroyed, or another
    // file of that name would be deleted.
    StoreCopy copy(folder / *name);
    // O_EXCL makes the existence check and the creation one step, so an existing file is never
    // opened or overwritten.
    UniqueFd out(::open(copy.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) {
      const int err = errno;
      copy.release();  // not ours: it existed, or nothing was made
      if (err == EEXIST) continue;
      return std::unexpected(io_at(err, folder / *name));
    }
    if (auto copied = copy_bytes(in.get(), out.get(), copy.path()); !copied) return std::unexpected(std::move(copied.error()));
    // The bytes must reach the disk before the rename, or a crash could leave the destination's
    // name on incomplete contents.
    if (::fsync(out.get()) != 0) return std::unexpected(io_at(errno, copy.path()));
    // Closed by hand so that a close error is reported; releasing the descriptor first prevents a
    // second close by UniqueFd.
    if (::close(out.release()) != 0) return std::unexpected(io_at(errno, copy.path()));
    return copy;
  }
  return std::unexpected(
      AppError::io(IoError::with_message(IoErrorKind::AlreadyExists, "too many temporary files exist")));
}

// Takes the copy by value: when the rename fails, the parameter's destructor deletes the temporary
// file. After a successful rename the old name is given up, since it no longer refers to this
// store.
Result<void> persist_store_copy(StoreCopy copy, const fs::path& destination) {
  // A store is a file: the no-replace rename is the same call as for folders.
  if (auto moved = move_folder_no_replace(copy.path(), destination); !moved) return moved;
  copy.release();
  fsync_dir_after_rename(destination.parent_path());
  return {};
}

Result<void> copy_store_into_place(const fs::path& source, const fs::path& destination, RandomSource& random) {
  auto copy = copy_store_to_temp(source, destination, random);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return persist_store_copy(std::move(*copy), destination);
}

// When the actor id cannot be had, the rewrite still runs with 0. Pending records of every
// non-zero actor then become local-only, this device's own included, so the fallback withholds
// records rather than publishing foreign ones.
Result<void> rewrite_imported_history_shares(AccountStore* account, const fs::path& history_copy) {
  std::uint64_t actor = 0;
  if (account == nullptr) {
    log::warn(kTarget, "the import has no account store to read this device's actor id from");
  } else if (auto read = account->device_actor_id(); !read) {
    log::warn(kTarget, "the import could not read this device's actor id", {{"error", read.error().message()}});
  } else {
    actor = *read;
  }
  // The id is compared as an eight-byte blob, highest byte first: 0x0102 becomes 00 00 00 00 00 00
  // 01 02. SQLite never treats an integer and a blob as equal, so binding the number itself would
  // match no stored blob.
  std::array<std::uint8_t, 8> actor_bytes{};
  for (std::size_t i = 0; i < actor_bytes.size(); ++i) {
    actor_bytes[i] = static_cast<std::uint8_t>(actor >> (8 * (actor_bytes.size() - 1 - i)));
  }
  return run_on_copy(history_copy,
                     "UPDATE history_records SET shared = ?1, nonce = NULL WHERE shared = ?2 AND actor <> ?3",
                     [&](sqlite::Statement& stmt) -> Result<void> {
                       if (auto r = stmt.bind(1, std::int64_t{2}); !r) return r;
                       if (auto r = stmt.bind(2, std::int64_t{0}); !r) return r;
                       return stmt.bind_blob(3, std::span<const std::uint8_t>(actor_bytes));
                     });
}

// There is no WHERE clause, so every asset row is reset; this must run on the import's copy, never
// on the package's own store.
Result<void> clear_imported_asset_halves(const fs::path& sync_copy) {
  return run_on_copy(sync_copy,
                     "UPDATE sync_assets SET local_size = NULL, local_mtime_ms = NULL, local_hash = NULL, "
                     "mat_counter = NULL, mat_actor = NULL, held_hash = NULL",
                     {});
}

}  // namespace tovel::sync
