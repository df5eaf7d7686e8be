#pragma once
// Disk-full state: which places (the data root, each vault) last failed
// because their disk was full. A full disk must never be answered by setting
// a store aside, and each change of state is logged once, not once per
// failed write.

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {

// Whether an I/O error means the disk (or the user's quota) is full: the
// StorageFull kind, ENOSPC, EDQUOT or SQLite's SQLITE_FULL.
bool io_error_is_disk_full(const IoError& error);

// Walks the error's chain (through trace wrappers to the I/O error that an
// `Io` error carries) and answers true at the first disk-full failure.
bool error_is_disk_full(const AppError& error);

class ExhaustionState {
 public:
  // Nothing = the data root. Logs a warning when the state of the place changed.
  void set_disk_full(std::optional<std::string_view> vault_id, bool full);

  // A disk-full failure marks the place full, a success marks it not full,
  // any other failure changes nothing. Never fails, never alters `result`.
  template <class T>
  void note_store_result(const Result<T>& result, std::optional<std::string_view> vault_id = std::nullopt) {
    note(result ? nullptr : &result.error(), vault_id);
  }
  template <class T>
  void note_data_root_result(const Result<T>& result) {
    note(result ? nullptr : &result.error(), std::nullopt);
  }
  template <class T>
  void note_sqlite_result(const Result<T>& result) {
    note_data_root_result(result);
  }
  template <class T>
  void note_io_result(const Result<T>& result) {
    note_data_root_result(result);
  }
  // The shared rule; `error` is null for a success.
  void note(const AppError* error, std::optional<std::string_view> vault_id);

  bool data_root_full() const { return data_root_.load(); }
  // False also when the vault set's lock is poisoned.
  bool vault_full(std::string_view vault_id);

 private:
  PoisonMutex<std::set<std::string, std::less<>>> vaults_;
  std::atomic<bool> data_root_{false};
};

}  // namespace tovel
