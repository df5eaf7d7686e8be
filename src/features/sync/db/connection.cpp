#include "features/sync/db/connection.hpp"

#include <sys/stat.h>

#include <string>

#include "features/sync/db/damage.hpp"
#include "features/sync/db/schema.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/page_cache.hpp"
#include "kernel/store/store.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The sqlite failure of an open that found no file to open, when the file is indeed absent.
bool is_missing_file(const AppError& error, const std::filesystem::path& path) {
  return sqlite::primary_code_of(error) == sqlite::kCantOpen && !file_exists(path);
}

Result<std::int64_t> dangling_foreign_keys(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!stmt) return fail<std::int64_t>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<std::int64_t>(std::move(row.error()));
  if (!*row) return fail<std::int64_t>(sqlite::no_rows_failure());
  return stmt->column_int(0);
}

}  // namespace

Result<std::filesystem::path> sync_db_path(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto dir = vault_state_dir(data_root, vault_id);
  if (!dir) return dir;
  return *dir / std::string(kSyncDbFileName);
}

// Negative: the size in KiB, as the library reads it.
constexpr std::int64_t kSyncStoreCacheKiB = -32 * 1024;

Result<void> init_sync_db(sqlite::Connection& conn, const Clock& clock) {
  if (auto r = conn.set_busy_timeout(kStoreBusyTimeoutMs); !r) return r;
  if (auto r = apply_store_pragmas(conn); !r) return r;
  // The store's one foreign key is enforced by this setting, never by the library's default.
  if (auto r = conn.exec("PRAGMA foreign_keys = 1"); !r) return r;
  // A round writes each page's rows under a savepoint of its own inside one transaction. On disk a
  // savepoint's journal is a new temporary file whenever it outgrows a few pages, as a seeded
  // page's baseline does: a first sync created and unlinked one per page. Kept in memory it never
  // touches the disk, and the main journal still covers a crash.
  if (auto r = conn.exec("PRAGMA temp_store = MEMORY"); !r) return r;
  // Room for a round's transaction of a thousand edited pages: with the default cache the library
  // spills dirty pages to the file mid-transaction (syncing the journal first) and reads them back.
  if (auto r = sqlite::set_page_cache_size(conn, kSyncStoreCacheKiB); !r) return r;
  if (auto r = run_quick_check(conn); !r) return r;
  if (auto r = read_migration_ledger(conn, kSyncStoreLabel); !r) return r;
  return migrate_sync_db(conn, clock);
}

Result<void> migrate_sync_db(sqlite::Connection& conn, const Clock& clock) {
  if (auto r = conn.exec("PRAGMA foreign_keys = 0"); !r) return r;
  auto ran = run_migrations(conn, sync_db_migrations(), clock);
  // Foreign keys come back on whatever the run did; failing that outranks the run's own answer.
  if (auto r = conn.exec("PRAGMA foreign_keys = 1"); !r) return r;
  if (!ran) return ran;
  auto dangling = dangling_foreign_keys(conn);
  if (!dangling) return fail<void>(std::move(dangling.error()));
  if (*dangling > 0) {
    return fail<void>(sqlite::failure(
        sqlite::kCorrupt, "sync store migration left " + std::to_string(*dangling) + " dangling foreign-key rows"));
  }
  return {};
}

Result<sqlite::Connection> open_sync_db(const std::filesystem::path& path, const Clock& clock) {
  if (auto r = require_absolute_store_path(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  const bool existed = file_exists(path);
  if (auto r = create_private_dir(path.parent_path()); !r) return fail<sqlite::Connection>(std::move(r.error()));
  if (auto r = create_private_file(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) return fail<sqlite::Connection>(reseed_required(std::move(conn.error())));
  if (auto r = init_sync_db(*conn, clock); !r) return fail<sqlite::Connection>(reseed_required(std::move(r.error())));
  // A store that must stay private is not used when its mode cannot be narrowed.
  if (auto r = restrict_file_to_owner(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  if (!existed) fsync_dir_after_rename(path.parent_path());
  return conn;
}

Result<sqlite::Connection> open_sync_db_read_only(const std::filesystem::path& path) {
  if (auto r = require_absolute_store_path(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
  if (!conn) return conn;
  if (auto r = conn->set_busy_timeout(kReadOnlyBusyTimeoutMs); !r) return fail<sqlite::Connection>(std::move(r.error()));
  return conn;
}

Result<std::optional<sqlite::Connection>> open_sync_db_connection(const std::filesystem::path& path,
                                                                  const Clock& clock) {
  using Answer = std::optional<sqlite::Connection>;
  if (auto r = require_absolute_store_path(path); !r) return fail<Answer>(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
  if (!conn) {
    if (is_missing_file(conn.error(), path)) return Answer();
    return fail<Answer>(reseed_required(std::move(conn.error())));
  }
  if (auto r = init_sync_db(*conn, clock); !r) return fail<Answer>(reseed_required(std::move(r.error())));
  if (auto r = restrict_file_to_owner(path); !r) return fail<Answer>(std::move(r.error()));
  return Answer(std::move(*conn));
}

Result<std::optional<sqlite::Connection>> open_sync_db_connection_read_only(const std::filesystem::path& path) {
  using Answer = std::optional<sqlite::Connection>;
  if (auto r = require_absolute_store_path(path); !r) return fail<Answer>(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
  if (!conn) {
    if (is_missing_file(conn.error(), path)) return Answer();
    return fail<Answer>(std::move(conn.error()));
  }
  if (auto r = conn->set_busy_timeout(kReadOnlyBusyTimeoutMs); !r) return fail<Answer>(std::move(r.error()));
  return Answer(std::move(*conn));
}

}  // namespace tovel::sync
