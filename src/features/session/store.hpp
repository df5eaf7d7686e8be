// "session.json" in the state folder: the store that owns it and its lock, the reader that never
// fails and the writer that never overwrites a file of a newer version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "features/session/session.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {

// Owns "session.json": its path, computed once at start-up, and the lock that serialises every reader
// and writer of the file in the process. A holder that fails midway breaks the lock for good.
class WorkspaceSessionStore {
 public:
  explicit WorkspaceSessionStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  PoisonLock& lock() { return lock_; }

 private:
  std::filesystem::path path_;
  PoisonLock lock_;
};

namespace session {

// The normalised session from the file, or the empty session (with a warning, except for a missing
// file) when the file cannot be used. Never fails: readers elsewhere rely on that.
WorkspaceSession read_workspace_session(WorkspaceSessionStore& store, const ModulesConfig& modules);

// Stores the session (version 3, normalised) unless the file on disk shows a newer version, in which
// case it is left untouched and the session dropped. Fails when the lock is broken or the write fails.
Result<void> write_workspace_session(WorkspaceSessionStore& store, WorkspaceSession session,
                                     const ModulesConfig& modules);

// The version a file's bytes announce (3 when the root holds none), or nothing when the bytes cannot
// be probed. Members other than the root's `version` are not checked.
std::optional<std::uint8_t> probe_session_version(std::string_view bytes);

}  // namespace session
}  // namespace tovel
