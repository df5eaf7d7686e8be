// The workspace session: which vault was active and, per vault, its pane layout, focused pane, the
// front end's recent and expanded lists and the now strip's two flags (features/session/store.hpp
// keeps it in "session.json"). Every read and write passes it through the same normalisation, so
// whatever reaches the front end is well formed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/session/layout.hpp"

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

namespace session {

// Repairs a session in place, vault by vault: the layout validated afresh, tabs of switched-off
// modules made plain editor tabs, at most 12 panes, the focus path leading to a group, the two lists
// without empty or repeated entries and capped, and no vault under the empty id.
void load_workspace_session(WorkspaceSession& session, const ModulesConfig& modules);

}  // namespace session
}  // namespace tovel
