/*
 * Answers the file tree's and pickers' folder queries and hands single items to the desktop. A
 * vault id is first turned into a root folder, then a relative path is resolved against that root,
 * and only then is the disk or the desktop consulted. Listing needs just a registered vault, while
 * opening and revealing go through resolve_writable_vault_root. The program's own places skip the
 * vault lookup and are worked out from the environment in the services.
 */
#include "features/vaults/explorer.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "features/files/listing.hpp"
#include "features/files/templates.hpp"
#include "features/settings/appearance.hpp"
#include "features/vaults/storage.hpp"
#include "features/vaults/walk.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/fs/vault_entry.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

AppError no_desktop() { return AppError::io(IoError::with_message(IoErrorKind::Other, "no desktop opener is available")); }

// Whether the journal folder directly holds a note that is not a day page.
bool journal_holds_other_notes(const fs::path& root, const fs::path& journal) {
  // Looks at direct children only, since list_folders checks for subfolders itself. A folder that
  // cannot be opened counts as holding no other notes.
  DIR* dir = ::opendir(journal.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const fs::path path = journal / name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is passed over even if it leads to a note.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!note_rel_path_of(path, root)) continue;
    // The path is rebuilt with a lower-case "journal/", however the folder is spelled on disk. A
    // name that is not valid UTF-8 counts as another note at once and never reaches the page
    // check.
    if (!is_valid_utf8(name) || !files::is_journal_page_path("journal/" + name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Canonicalising also proves existence: a missing item fails here with its I/O error, before the
// desktop is asked for anything.
Result<fs::path> existing_canonical(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return canonical;
}

}  // namespace

Result<std::vector<FolderListItem>> list_folders(const FolderContext& ctx, std::string_view vault_id, bool tree_only) {
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<std::string> paths;
  auto walked = walk_tree(
      *root,
      [&](const WalkEntry& entry) {
        // Skipping a dot folder also keeps its contents out of the list, so nothing below ".x"
        // shows up.
        if (entry.name.starts_with('.')) return WalkStep::Skip;
        if (entry.is_dir()) {
          if (auto rel = vault_rel_path_string(entry.path, *root)) paths.push_back(std::move(*rel));
        }
        return WalkStep::Enter;
      },
      [](const fs::path&, int) { return false; });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(paths.begin(), paths.end());

  if (tree_only) {
    auto hidden = hidden_special_folders(*ctx.state);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    // The added slash limits the match to whole names: a hidden "templates" removes "templates"
    // and "templates/a" but keeps "templates2".
    std::erase_if(paths, [&](const std::string& p) {
      return std::any_of(hidden->begin(), hidden->end(),
                         [&](const std::string& h) { return p == h || p.starts_with(h + "/"); });
    });
    std::vector<std::string> kept;
    for (const auto& p : paths) {
      const bool top_level = p.find('/') == std::string::npos;
      // Only the top-level journal folder can be dropped. It stays if it has a listed subfolder or
      // holds a note that is not a day page: "journal" beside "journal/x" is kept, while a journal
      // with nothing but day pages is left out of the tree.
      if (!top_level || fixed_folder_of(*root, p) != std::optional<std::string_view>("journal")) {
        kept.push_back(p);
        continue;
      }
      const bool has_subfolder =
          std::any_of(paths.begin(), paths.end(), [&](const std::string& q) { return q.starts_with(p + "/"); });
      if (has_subfolder || journal_holds_other_notes(*root, *root / p)) kept.push_back(p);
    }
    paths = std::move(kept);
  }

  std::vector<FolderListItem> items;
  for (auto& p : paths) {
    // Both answers are taken before the path is moved into the item. The deletable flag mirrors
    // delete_folder, which refuses the assets folder but not the other fixed ones.
    const auto fixed = fixed_folder_of(*root, p);
    const bool in_assets = fixed == std::optional<std::string_view>("assets");
    items.push_back({std::move(p), fixed.has_value(), !in_assets});
  }
  return items;
}

Result<void> open_in_default_app(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  struct stat st {};
  // A symbolic link or a folder fails this test and gets the "not a file" answer. The kind is
  // checked only for a file that exists, so a missing one is reported as missing whatever its
  // name.
  if (::lstat(abs->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!is_openable(rel_path)) {
      return std::unexpected(
          AppError::invalid_path(std::string(rel_path) + " is not a kind of file Tovel opens in another app"));
    }
    if (!ctx.services->desktop) return std::unexpected(no_desktop());
    return ctx.services->desktop->open_with_default_app(*abs);
  }
  return std::unexpected(AppError::invalid_path(std::string(rel_path) + " is not a file on this device"));
}

Result<void> reveal_in_file_manager(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto canonical = existing_canonical(*abs);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (!ctx.services->desktop) return std::unexpected(no_desktop());
  return ctx.services->desktop->reveal_in_file_manager(*canonical);
}

std::optional<fs::path> firefox_native_messaging_dir(const Env& env) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".mozilla" / "native-messaging-hosts";
}

Result<void> reveal_app_location(const FolderContext& ctx, AppLocation location) {
  const Env& env = ctx.services->env;
  fs::path path;
  switch (location) {
    case AppLocation::ClipperManifest: {
      auto folder = firefox_native_messaging_dir(env);
      if (!folder) return std::unexpected(AppError::clipper("Firefox has no native-messaging directory on this platform"));
      // The suffix is appended as text, so dots in the host name survive: "a.b" gives "a.b.json".
      path = *folder / (ctx.services->clipper_host_name + ".json");
      break;
    }
    case AppLocation::ClipperDataRoot: path = resolve_data_root(data_root_sources(env), env); break;
    case AppLocation::VoiceModels: path = resolve_models_dir(env); break;
  }
  // The paths above are only computed. A place that has not been created yet ends here with a
  // not-found error.
  auto canonical = existing_canonical(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (!ctx.services->desktop) return std::unexpected(no_desktop());
  return ctx.services->desktop->reveal_in_file_manager(*canonical);
}

}  // namespace tovel::vaults
