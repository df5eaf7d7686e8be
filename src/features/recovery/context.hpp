#pragma once
// What the recovery commands work against: the note-file context (the
// configuration store, the file write lock, the disk-full state and the save
// road), the slot store, page history when it is managed, and the clock.

#include "features/files/context.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {
class AppHandle;
namespace history {
class HistoryDb;
}
}  // namespace tovel

namespace tovel::recovery {

class RecoveryStore;

struct RecoveryContext {
  files::FilesContext files;
  const RecoveryStore* store = nullptr;  // required
  history::HistoryDb* history = nullptr;  // none: no page identity stamps
  const Clock* clock = nullptr;           // required
};

// Built from the application's managed state; a managed Clock is used when
// one is registered (tests move it by hand), else the system's.
Result<RecoveryContext> recovery_context(AppHandle& app);

}  // namespace tovel::recovery
