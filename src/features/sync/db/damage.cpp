/*
 * Wraps and recognises the error verdicts of the sync store. A raw corruption error counts as
 * unreadable only once mark_sync_store_damage has wrapped it, because is_sync_store_unreadable
 * looks for the wrapper and not for the SQLite code.
 */
#include "features/sync/db/damage.hpp"

#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/store/store.hpp"

namespace tovel::sync {

AppError store_damage(AppError inner) {
  return AppError::io(IoError::wrapping(IoWrapKind::StoreDamage, std::move(inner)));
}

AppError reseed_required(AppError inner) {
  return AppError::io(IoError::wrapping(IoWrapKind::ReseedRequired, std::move(inner)));
}

const AppError* find_store_damage(const AppError& error) { return error.find_wrapped(IoWrapKind::StoreDamage); }

const AppError* find_reseed_required(const AppError& error) {
  return error.find_wrapped(IoWrapKind::ReseedRequired);
}

AppError mark_sync_store_damage(AppError error) {
  if (find_store_damage(error) != nullptr) return error;
  if (is_sqlite_corruption(error)) return store_damage(std::move(error));
  return error;
}

namespace {

bool is_busy_or_locked(const AppError& error) {
  const IoError* io = error.find_io_error();
  if (io == nullptr || io->sqlite_code == 0) return false;
  // Extended SQLite codes keep the primary code in the low byte: 517 & 0xff is 5, which is BUSY.
  const int primary = io->sqlite_code & 0xff;
  return primary == sqlite::kBusy || primary == sqlite::kLocked;
}

}  // namespace

bool is_sync_store_unreadable(const AppError& error) {
  // The passing causes are ruled out first, so they win even when the chain also holds a
  // StoreDamage link.
  if (error_is_disk_full(error)) return false;
  if (error.message().find("lock poisoned") != std::string::npos) return false;
  if (is_busy_or_locked(error)) return false;
  return find_store_damage(error) != nullptr;
}

}  // namespace tovel::sync
