/*
 * Compares a batch's paths with the disk and with recorded file identities, to tell a deletion
 * from a move. presence_and_identity_pass extends the ChangeList and then updates the observed map
 * under the same lock. filter_batch_at_wire takes such a list and asks the disk again; its result
 * and the changed paths go into classify_changed_paths, and reindex_scope_of picks the paths to
 * index from that scope. The folder helpers rest on one fact: in a sorted set the paths below a
 * folder stand next to each other.
 */
#include "features/watch/classify.hpp"

#include <algorithm>
#include <map>

#include "features/watch/observed.hpp"
#include "features/watch/state.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/presence.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObservedTarget = "tovel::watch::observed";
constexpr std::string_view kBatchTarget = "tovel::watch::batch";

// The slash belongs to the prefix, so for "notes" the path "notes/a.md" matches and
// "notes-old/a.md" does not.
std::string below(std::string_view folder) { return std::string(folder) + "/"; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// lower_bound lands on the first key not less than the prefix; if that key lacks the prefix, no
// later one has it, so a single lookup decides. The map must be in plain string order.
template <class Map>
bool map_has_below(const Map& map, std::string_view folder) {
  const std::string prefix = below(folder);
  auto it = map.lower_bound(prefix);
  return it != map.end() && starts_with(it->first, prefix);
}

// symlink_status looks at the link itself, so a symlink to a folder is not a folder here. A
// missing path or a failed query also answers false.
bool is_folder_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

void add_named(const ObservedChange& change, PathSet& out) {
  if (const auto* removal = std::get_if<Removal>(&change)) {
    out.insert(removal->path);
  } else {
    const auto& rename = std::get<Rename>(change);
    out.insert(rename.from);
    out.insert(rename.to);
  }
}

}  // namespace

bool has_recorded_path_below(std::string_view folder, const PathSet& paths) {
  const std::string prefix = below(folder);
  auto it = paths.lower_bound(prefix);
  return it != paths.end() && starts_with(*it, prefix);
}

std::vector<std::string> recorded_paths_under(std::string_view folder, const PathSet& paths) {
  const std::string prefix = below(folder);
  std::vector<std::string> out;
  for (auto it = paths.lower_bound(prefix); it != paths.end() && starts_with(*it, prefix); ++it) out.push_back(*it);
  return out;
}

std::vector<Removal> removals_under_folder(const std::vector<std::string>& range) {
  std::vector<Removal> out;
  out.reserve(range.size());
  for (const auto& path : range) out.push_back(Removal{path, true});
  return out;
}

// With `from` "a" and `to` "b", the path "a/x/n.md" loses "a/" and becomes "b/x/n.md". Paths
// outside `from` are skipped, and the disk is not asked.
std::vector<Rename> next_renamed_descendant(const std::vector<std::string>& range, std::string_view from,
                                            std::string_view to) {
  std::vector<Rename> out;
  const std::string prefix = below(from);
  for (const auto& path : range) {
    if (!starts_with(path, prefix)) continue;
    out.push_back(Rename{path, std::string(to) + "/" + path.substr(prefix.size()), true});
  }
  return out;
}

std::optional<fs::path> try_resolve_vault_path(const fs::path& root, std::string_view rel_path) {
  auto resolved = resolve_vault_path(root, rel_path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

// The map must stay unchanged until the inference is done, since a move is recognised by the path
// last recorded for an identity. If the lock fails, `changes` stays as it was and the answer is
// empty.
std::vector<fs::path> presence_and_identity_pass(WatchState& state, std::uint64_t generation,
                                                 std::string_view vault_id, const fs::path& root,
                                                 const std::vector<fs::path>& changed,
                                                 const PathSet& known_page_paths, ChangeList& changes) {
  auto guard = state.observed.lock();
  if (!guard) return {};
  std::optional<ObservedFiles>& slot = **guard;
  // A map of another vault or generation says nothing about these files. Without a map nothing is
  // inferred: the missing-path, folder and file branches each skip.
  ObservedFiles* map = (slot && slot->vault_id == vault_id && slot->generation == generation) ? &*slot : nullptr;

  PathSet explained;
  PathSet removed;
  for (const auto& change : changes.entries) {
    add_named(change, explained);
    if (const auto* removal = std::get_if<Removal>(&change)) removed.insert(removal->path);
  }

  PathSet rels;
  for (const auto& path : changed) {
    if (auto rel = vault_rel_path_string(path, root)) rels.insert(std::move(*rel));
  }

  std::vector<ObservedChange> added;
  bool full = false;
  std::map<std::string, std::vector<ScannedNote>, std::less<>> scans;
  auto present = [&](std::string_view rel) { return vault_path_is_present(root, rel); };

  for (const auto& p : rels) {
    // A folder is also skipped when an entry names something below it: if "a/x.md" is explained,
    // an event on "a" adds nothing.
    if (explained.contains(p) || has_recorded_path_below(p, explained)) continue;
    auto abs = try_resolve_vault_path(root, p);
    if (!abs) continue;
    if (!present(p)) {
      if (map == nullptr) continue;
      // A recorded file gives one removal. An unrecorded path with recorded paths below it was a
      // folder: the known pages below it are removed, and a full reconcile covers whatever else it
      // held.
      if (map->by_path.contains(p)) {
        added.emplace_back(Removal{p, false});
      } else if (map_has_below(map->by_path, p) && has_recorded_path_below(p, known_page_paths)) {
        for (auto& removal : removals_under_folder(recorded_paths_under(p, known_page_paths))) {
          added.emplace_back(std::move(removal));
        }
        full = true;
      }
      continue;
    }
    if (is_folder_no_follow(*abs)) {
      // Known pages below the folder are taken as a sign that it was there before, so it is not
      // treated as the target of a move.
      if (map == nullptr || has_recorded_path_below(p, known_page_paths)) continue;
      // The listing is kept so that the map update at the end need not scan the folder again.
      const auto& scan = scans[p] = scan_folder_notes(root, *abs);
      struct Pair {
        std::string old_path;
        std::string new_path;
      };
      std::vector<Pair> pairs;
      std::set<std::string> old_folders;
      const std::string prefix = below(p);
      for (const auto& note : scan) {
        if (!starts_with(note.rel_path, prefix)) continue;
        auto old = unique_path_for_identity(*map, note.identity);
        if (!old) continue;
        // The part below the folder must be equal at both places. For p "b" and the note
        // "b/x/n.md" the suffix is "/x/n.md": the old path "a/x/n.md" gives the old folder "a",
        // while "a/n.md" is passed over.
        const std::string suffix = "/" + note.rel_path.substr(prefix.size());
        if (old->size() <= suffix.size() || !old->ends_with(suffix)) continue;
        std::string old_folder = old->substr(0, old->size() - suffix.size());
        if (old_folder.empty() || old_folder == p || present(*old)) continue;
        pairs.push_back({*old, note.rel_path});
        old_folders.insert(std::move(old_folder));
      }
      if (pairs.empty()) continue;
      // One common old folder that is gone makes this a folder rename. With two old folders, or
      // one still on disk, the pairs stay single moves and ask for no full reconcile.
      const bool renamed_folder = old_folders.size() == 1 && !present(*old_folders.begin());
      // Both ends of every pair are accounted for: a paired source is a rename, not also a removal.
      PathSet paired;
      for (const auto& pair : pairs) {
        paired.insert(pair.old_path);
        paired.insert(pair.new_path);
        // A source already reported as removed gets no rename on top.
        if (removed.contains(pair.old_path)) continue;
        added.emplace_back(Rename{pair.old_path, pair.new_path, renamed_folder});
      }
      if (renamed_folder) {
        // Pages known under the old folder that did not turn up in the new one become removals,
        // provided the map recorded them and they are absent now.
        for (const auto& k : recorded_paths_under(*old_folders.begin(), known_page_paths)) {
          if (map->by_path.contains(k) && !present(k) && !paired.contains(k)) {
            added.emplace_back(Removal{k, true});
          }
        }
        full = true;
      }
      continue;
    }
    // A path that is already a known page counts as written in place, so no earlier path is looked
    // up for it.
    if (known_page_paths.contains(p) || map == nullptr || !note_rel_path_of(*abs, root)) continue;
    auto identity = regular_file_identity(*abs);
    if (!identity) continue;
    auto old = unique_path_for_identity(*map, *identity);
    // The same identity at a new path is a move only when the old path is gone; while both exist,
    // two names share one file.
    if (old && *old != p && !removed.contains(*old) && !present(*old)) added.emplace_back(Rename{*old, p, false});
  }

  if (!added.empty()) {
    log::info(kObservedTarget, "the presence-and-identity pass classified what the batch's kinds did not",
              {{"events", added.size()}});
  }
  PathSet named;
  for (const auto& change : added) add_named(change, named);
  changes.entries.insert(changes.entries.end(), added.begin(), added.end());
  // Set but never cleared here, so a full reconcile asked for earlier stays.
  if (full) changes.full_reconcile = true;

  std::vector<fs::path> result;
  for (const auto& rel : named) {
    if (auto abs = try_resolve_vault_path(root, rel)) result.push_back(std::move(*abs));
  }

  if (map != nullptr) {
    // The entries that came in with the batch are included, because the map must follow them as
    // well as the inferred ones.
    PathSet touched = rels;
    touched.insert(named.begin(), named.end());
    touched.insert(explained.begin(), explained.end());
    for (const auto& t : touched) {
      auto abs = try_resolve_vault_path(root, t);
      if (!abs) continue;
      if (is_folder_no_follow(*abs)) {
        auto scanned = scans.find(t);
        const auto notes = scanned != scans.end() ? scanned->second : scan_folder_notes(root, *abs);
        for (const auto& note : notes) record_observed_path(*map, note.rel_path, note.identity, root);
        continue;
      }
      auto identity = regular_file_identity(*abs);
      // An entry is forgotten only when its path is absent. A present path that is no regular note
      // file leaves the map as it is.
      if (identity && note_rel_path_of(*abs, root)) {
        record_observed_path(*map, t, *identity, root);
      } else if (!vault_path_is_present(root, t)) {
        forget_observed_path(*map, t);
      }
    }
  }
  return result;
}

// A file saved by remove and create is present again by now, so its removal is dropped. The target
// of a rename is not checked.
WireChanges filter_batch_at_wire(const fs::path& root, const ChangeList& changes) {
  WireChanges out;
  for (const auto& change : changes.entries) {
    if (const auto* removal = std::get_if<Removal>(&change)) {
      if (!vault_path_is_present(root, removal->path)) {
        out.removed.push_back(removal->path);
      } else {
        log::debug(kBatchTarget, "removal filtered at the wire: the file is present", {{"path", removal->path}});
      }
      continue;
    }
    const auto& rename = std::get<Rename>(change);
    if (!vault_path_is_present(root, rename.from)) {
      out.renamed.push_back(VaultRename{rename.from, rename.to});
    } else {
      log::info(kBatchTarget, "rename filtered at the wire: the source is present",
                {{"from", rename.from}, {"to", rename.to}});
    }
  }
  return out;
}

// One unrepresentable path widens the scope to the whole vault, because a list without it would be
// incomplete.
VaultChangeScope classify_changed_paths(const std::vector<fs::path>& changed, std::vector<std::string> removed,
                                        std::vector<VaultRename> renamed, const fs::path& root) {
  std::vector<std::string> markdown;
  std::vector<std::string> assets;
  for (const auto& path : changed) {
    VaultEntry entry = classify_vault_entry(path, root);
    switch (entry.kind) {
      case VaultEntryClass::Note:
        markdown.push_back(std::move(entry.rel_path));
        break;
      case VaultEntryClass::OtherFile:
        assets.push_back(std::move(entry.rel_path));
        break;
      case VaultEntryClass::Ignored:
        break;
      case VaultEntryClass::Unrepresentable:
        return VaultChangeScope::everything();
    }
  }
  VaultChangeScope scope =
      VaultChangeScope::paths(std::move(markdown), std::move(assets), std::move(removed), std::move(renamed));
  // 256 changed paths still go out as a list, 257 do not. Removals and renames are not counted
  // here but add to the serialized size checked next.
  if (scope.markdown.size() + scope.assets.size() > kMostScopePaths) return VaultChangeScope::everything();
  if (serialize_vault_change_scope(scope).size() > kMostScopeBytes) return VaultChangeScope::everything();
  return scope;
}

// True keeps the announcement, also when it concerns another vault or a source this batch does not
// name.
bool follow_announced_move(const fs::path& root, std::string_view vault_id, std::vector<fs::path>& changed,
                           std::vector<std::string>& moved, const AnnouncedMove& move) {
  if (move.vault_id != vault_id) return true;
  const fs::path source = root / move.from;
  const bool named = std::any_of(changed.begin(), changed.end(), [&](const fs::path& p) { return p == source; });
  if (!named) return true;
  auto identity = file_identity_of(source);
  if (!identity || identity->dev != move.dev || identity->ino != move.ino) return false;
  // When "Note.md" becomes "note.md" on a case-insensitive file system, both spellings open the
  // file, so the exact name in the directory tells whether the move has happened.
  if (exact_name_present(source)) return true;
  const fs::path target = root / move.to;
  for (auto& path : changed) {
    auto rel = path.lexically_relative(source);
    // For the source "/v/Old" and the target "/v/old", "/v/Old/a.md" becomes "/v/old/a.md". The
    // source itself gives ".", handled apart so that no "/." is appended.
    if (rel.empty() || *rel.begin() == "..") continue;
    path = rel == "." ? target : target / rel;
  }
  moved.push_back(move.from);
  return true;
}

// Both ends of a rename are listed, so the old path can leave the index and the new one enter it.
// Assets stay out, and the set merges repeats.
ReindexScope reindex_scope_of(const VaultChangeScope& scope) {
  if (scope.all) return ReindexScope::everything();
  std::set<std::string> paths(scope.markdown.begin(), scope.markdown.end());
  paths.insert(scope.removed.begin(), scope.removed.end());
  for (const auto& rename : scope.renamed) {
    paths.insert(rename.from);
    paths.insert(rename.to);
  }
  return ReindexScope::only({paths.begin(), paths.end()});
}

}  // namespace tovel::watch
