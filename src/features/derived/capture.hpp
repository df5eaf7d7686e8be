#pragma once
// The reconcile capture: pages that changed, appeared or vanished while the
// program was not watching still reach page history. Each page is read and
// recorded under the file write lock, one page at a time; a failure skips only
// the page at hand and never fails the caller.

#include <filesystem>
#include <functional>
#include <string_view>

#include "kernel/error/error.hpp"

#include "kernel/store/derived_index.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel {

class AppHandle;
class FileWriteLock;

namespace files {
struct NoteServices;
}

namespace derived {

struct CaptureContext {
  FileWriteLock* write_lock = nullptr;           // without it nothing is captured
  const files::NoteServices* services = nullptr;  // the page-history slots; null = none
  // Where the vault's state folders are: the captures a reconcile owes page history are
  // noted there until they are made, so that a crash in the middle leaves them owed, not lost.
  // Empty = not noted.
  std::filesystem::path data_root;
};

// The note of a vault's owed captures.
Result<std::filesystem::path> owed_captures_path(const std::filesystem::path& data_root, std::string_view vault_id);

// The file write lock and the files feature's services of a running program.
CaptureContext capture_context(AppHandle& app);

void capture_reconciled_pages(const CaptureContext& ctx, std::string_view vault_id, const std::filesystem::path& root,
                              const ReconcileOutcome& summary);

// Resolves the path under the root and runs `step` with the absolute path under
// the file write lock; an unresolvable path or a poisoned lock skips the step.
void with_page_write_lock(const std::filesystem::path& root, FileWriteLock& lock, std::string_view rel_path,
                          const std::function<void(const std::filesystem::path&)>& step);

}  // namespace derived
}  // namespace tovel
