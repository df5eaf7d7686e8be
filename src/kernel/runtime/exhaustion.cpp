/*
 * Tracks which places are out of disk space. Each noted result is classified by walking its error
 * chain, and the outcome goes into an atomic flag for the data root or a locked set of vault ids.
 * An id is in the set only while that vault counts as full.
 */
#include "kernel/runtime/exhaustion.hpp"

#include <cerrno>

#include "kernel/log/log.hpp"

namespace tovel {

namespace {
constexpr std::string_view kTarget = "tovel::kernel::exhaustion";
constexpr int kSqliteFull = 13;  // SQLITE_FULL, the primary code
}  // namespace

bool io_error_is_disk_full(const IoError& error) {
  // The mask keeps the primary code of an extended SQLite code: 269 & 0xff is 13, so it matches
  // too.
  return error.kind == IoErrorKind::StorageFull || error.os_error == ENOSPC || error.os_error == EDQUOT ||
         (error.sqlite_code != 0 && (error.sqlite_code & 0xff) == kSqliteFull);
}

bool error_is_disk_full(const AppError& error) {
  for (const ErrorLink& link : error.chain()) {
    const IoError* io = link.io;
    // A link with no I/O error of its own may hold an application error that carries one.
    if (io == nullptr && link.app != nullptr) io = link.app->io_error();
    if (io != nullptr && io_error_is_disk_full(*io)) return true;
  }
  return false;
}

void ExhaustionState::set_disk_full(std::optional<std::string_view> vault_id, bool full) {
  if (!vault_id) {
    // One atomic swap: concurrent reports of the same change log it once.
    if (data_root_.exchange(full) != full) {
      log::warn(kTarget, "the data root's disk-full state changed", {{"full", full}});
    }
    return;
  }
  bool changed = false;
  {
    auto guard = vaults_.lock();
    if (!guard) return;
    if (full) {
      // False for an id already present, so repeated failures stay silent.
      changed = (*guard)->emplace(*vault_id).second;
    } else if (auto it = (*guard)->find(*vault_id); it != (*guard)->end()) {
      (*guard)->erase(it);
      changed = true;
    }
  }
  // The guard's scope has ended, so logging does not hold up other users of the set.
  if (changed) {
    log::warn(kTarget, "a vault root's disk-full state changed", {{"vault_id", *vault_id}, {"full", full}});
  }
}

void ExhaustionState::note(const AppError* error, std::optional<std::string_view> vault_id) {
  if (error == nullptr) {
    set_disk_full(vault_id, false);
  } else if (error_is_disk_full(*error)) {
    set_disk_full(vault_id, true);
  }
}

bool ExhaustionState::vault_full(std::string_view vault_id) {
  auto guard = vaults_.lock();
  return guard && (*guard)->contains(vault_id);
}

}  // namespace tovel
