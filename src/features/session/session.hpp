// The workspace session: which vault was active and, per vault, its pane layout, focused pane, the
// front end's recent and expanded lists and the now strip's two flags, kept in "session.json" in the
// state folder. Every read and write passes it through the same normalisation, so whatever reaches
// the front end is well formed; a file written by a newer version is never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/session/layout.hpp"
#include "kernel/error.hpp"
#include "kernel/poison_mutex.hpp"

namespace tovel {

struct ModulesConfig;

namespace session {

inline constexpr std::uint8_t kSessionVersion = 3;
inline constexpr std::size_t kMaxRecent = 20;
inline constexpr std::size_t kMaxExpanded = 500;

struct VaultContext {
  PaneLayout layout;
  FocusPath focused_group;
  std::vector<std::string> recent;
  std::vector<std::string> expanded;
  bool now_strip_open = false;
  // Written but never read: every context a reader produces has it true.
  bool now_strip_collapsed = true;
  friend bool operator==(const VaultContext&, const VaultContext&) = default;
};

struct WorkspaceSession {
  std::uint8_t version = kSessionVersion;
  std::optional<std::string> active_vault_id;
  std::map<std::string, VaultContext> vaults;  // ids in ascending byte order
  friend bool operator==(const WorkspaceSession&, const WorkspaceSession&) = default;
};

}  // namespace session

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

// Repairs a session in place, vault by vault: the layout validated afresh, tabs of switched-off
// modules made plain editor tabs, at most 12 panes, the focus path leading to a group, the two lists
// without empty or repeated entries and capped, and no vault under the empty id.
void load_workspace_session(WorkspaceSession& session, const ModulesConfig& modules);

// The normalised session from the file, or the empty session (with a warning, except for a missing
// file) when the file cannot be used. Never fails: readers elsewhere rely on that.
WorkspaceSession read_workspace_session(WorkspaceSessionStore& store, const ModulesConfig& modules);

// Stores the session (version 3, normalised) unless the file on disk shows a newer version, in which
// case it is left untouched and the session dropped. Fails when the lock is broken or the write fails.
Result<void> write_workspace_session(WorkspaceSessionStore& store, WorkspaceSession session,
                                     const ModulesConfig& modules);

// The file's text: two spaces per level, one member or element per line, no final newline.
std::string session_file_text(const WorkspaceSession& session);
// The same value on one line, as the front end receives it.
std::string session_compact_text(const WorkspaceSession& session);

// The version a file's bytes announce (3 when the root holds none), or nothing when the bytes cannot
// be probed. Members other than the root's `version` are not checked.
std::optional<std::uint8_t> probe_session_version(std::string_view bytes);

}  // namespace session
}  // namespace tovel
