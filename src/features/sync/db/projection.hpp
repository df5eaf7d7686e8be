#pragma once
// Writing a page's projection into its note file. The projection is computed first; then, under the
// process-wide file write lock, the path's register and transition intents are checked, the file
// is compared with the bytes the round read (a file edited meanwhile is never overwritten), the
// text is written atomically, handed to the page history and the new mapping stored. The sync-db
// lock is taken per store access inside and never held across the file write.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class FileWriteLock;
class ExhaustionState;
}  // namespace tovel

namespace tovel::sync {

class SyncDb;

enum class ProjectionOutcome : std::uint8_t { Written = 0, Unchanged = 1, Stale = 2, Skipped = 3 };

// FNV-1a, 64 bits; the empty input (a missing file) hashes to 0xcbf29ce484222325.
inline constexpr std::uint64_t kEmptyContentHash = 0xcbf29ce484222325ULL;
std::uint64_t content_hash(std::string_view bytes);

// Records written bytes as one revision of the note (vault id, vault-relative path, the authors
// in ascending order, the bytes). It handles its own failures; the projection never examines it.
using HistoryCapture = std::function<void(std::string_view vault, std::string_view path,
                                          const std::vector<ActorId>& authors, std::string_view bytes)>;

struct ProjectionTarget {
  std::string_view vault;          // the vault's local id
  std::string_view relative_path;  // the note's vault-relative path
  std::filesystem::path file;      // where the note lives on disk
  std::uint64_t expected_hash = kEmptyContentHash;
  bool skip_checks = false;  // the adopt verb writes over a tombstone or a pending transition
  // The page's stored baseline as the caller read it while holding the page, so that it is not
  // read again on a transaction of its own; read here when absent.
  const Bytes* baseline = nullptr;
  // That baseline decoded, when the caller decoded it ahead; decoded here when absent.
  const sync_mappings::PageMapping* mapping = nullptr;
};

// `history` may be empty: then nothing is captured.
Result<ProjectionOutcome> project_page_to_file(PageState& state, FileWriteLock& lock, SyncDb& db,
                                               ExhaustionState& exhaustion, const HistoryCapture& history,
                                               const ProjectionTarget& target);

// Refreshes the page's stored baseline from an engine without touching the file; the stored
// floors are kept. No stored mapping: nothing to do.
Result<void> project_page_from_mapping(SyncDb& db, std::string_view vault, const PageId& page,
                                       const sync_engine::Engine& engine);

}  // namespace tovel::sync
