#pragma once
// Turning one debounced batch into facts that can be trusted: the removals and
// renames the event kinds did not report, inferred from the disk and the
// observed-files map; reported removals and renames the disk contradicts
// dropped; the changed paths sorted into the "vault://changed" scope. Doubtful
// evidence never removes or renames: it widens the change to the whole vault.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/store/derived_index.hpp"
#include "kernel/store/vault_change.hpp"

namespace tovel::watch {

class WatchState;
struct AnnouncedMove;

using PathSet = std::set<std::string, std::less<>>;

struct Removal {
  std::string path;
  bool inferred = false;
  friend bool operator==(const Removal&, const Removal&) = default;
};

struct Rename {
  std::string from;
  std::string to;
  bool inferred = false;
  friend bool operator==(const Rename&, const Rename&) = default;
};

using ObservedChange = std::variant<Removal, Rename>;

struct ChangeList {
  std::vector<ObservedChange> entries;
  bool full_reconcile = false;
};

// ---- Folder tests and expansions over a sorted path set ----------------------------------------

// The set holds a path that begins with `folder` and "/".
bool has_recorded_path_below(std::string_view folder, const PathSet& paths);
// Those paths, in order.
std::vector<std::string> recorded_paths_under(std::string_view folder, const PathSet& paths);
std::vector<Removal> removals_under_folder(const std::vector<std::string>& range);
// Each path of the range (below `from`) with its place below `to`.
std::vector<Rename> next_renamed_descendant(const std::vector<std::string>& range, std::string_view from,
                                            std::string_view to);

// ---- The pass, the filter and the classification -----------------------------------------------

// The absolute path, or nothing when the kernel path guard refuses it.
std::optional<std::filesystem::path> try_resolve_vault_path(const std::filesystem::path& root,
                                                           std::string_view rel_path);

// Infers what the event kinds left out (extending `changes`) and brings the observed-files map up
// to date; answers the absolute paths the added entries name.
std::vector<std::filesystem::path> presence_and_identity_pass(WatchState& state, std::uint64_t generation,
                                                              std::string_view vault_id,
                                                              const std::filesystem::path& root,
                                                              const std::vector<std::filesystem::path>& changed,
                                                              const PathSet& known_page_paths, ChangeList& changes);

struct WireChanges {
  std::vector<std::string> removed;
  std::vector<VaultRename> renamed;
};

// Keeps the removals whose path and the renames whose source are absent on disk.
WireChanges filter_batch_at_wire(const std::filesystem::path& root, const ChangeList& changes);

inline constexpr std::size_t kMostScopePaths = 256;
inline constexpr std::size_t kMostScopeBytes = 65'536;

// The "vault://changed" scope of the changed absolute paths with the kept removals and renames.
VaultChangeScope classify_changed_paths(const std::vector<std::filesystem::path>& changed,
                                        std::vector<std::string> removed, std::vector<VaultRename> renamed,
                                        const std::filesystem::path& root);

// The notes an index reconcile must look at again for the scope (every one for the whole vault).
ReindexScope reindex_scope_of(const VaultChangeScope& scope);

// One announcement against the batch: false drops it. A move that happened while the old name
// still reaches the file (case-only) rewrites the changed paths and lists its source in `moved`.
bool follow_announced_move(const std::filesystem::path& root, std::string_view vault_id,
                           std::vector<std::filesystem::path>& changed, std::vector<std::string>& moved,
                           const AnnouncedMove& move);

}  // namespace tovel::watch
