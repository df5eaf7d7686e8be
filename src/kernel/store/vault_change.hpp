#pragma once
// The "vault://changed" event: files of a vault changed behind the front
// end's back (outside edits, sync, drained captures and recordings, rescans).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel {

class AppHandle;

struct VaultRename {
  std::string from;
  std::string to;
  friend auto operator<=>(const VaultRename&, const VaultRename&) = default;
};

struct VaultChangeScope {
  bool all = false;
  std::vector<std::string> markdown;  // changed notes
  std::vector<std::string> assets;    // other changed files
  std::vector<std::string> removed;
  std::vector<VaultRename> renamed;

  static VaultChangeScope everything() { return VaultChangeScope{.all = true}; }
  // Every list sorted in byte order without repeats.
  static VaultChangeScope paths(std::vector<std::string> markdown, std::vector<std::string> assets,
                                std::vector<std::string> removed, std::vector<VaultRename> renamed);
  bool is_empty() const { return !all && markdown.empty() && assets.empty() && removed.empty() && renamed.empty(); }
};

// {"kind":"all"} or {"kind":"paths","markdown":[…],"assets":[…],"removed":[…],"renamed":[{"from","to"}…]}
std::string serialize_vault_change_scope(const VaultChangeScope& scope);

// Emits {"vault_id", "scope"} unless the scope lists nothing at all; a failure is only logged.
void emit_vault_changed(AppHandle& app, std::string_view vault_id, VaultChangeScope scope);

}  // namespace tovel
