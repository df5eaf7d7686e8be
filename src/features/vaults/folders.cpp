/*
 * Moves, renames, creates, deletes and inspects folders inside a vault. Changes resolve the vault
 * and the folder first and refuse fixed, reserved or hidden targets as each operation requires. A
 * move or delete then takes the file write lock, lists the notes concerned, records intents if the
 * sync lifecycle is active, changes the disk, and records the outcome. The cache index is updated
 * last, after the lock is released. move_folder and rename_folder only compute a target path and
 * share move_folder_to.
 */
#include "features/vaults/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include "components/unicode/unicode.hpp"
#include "features/files/context.hpp"
#include "features/files/folders.hpp"
#include "features/files/listing.hpp"
#include "features/files/relocation.hpp"
#include "features/files/save.hpp"
#include "features/settings/appearance.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "features/vaults/walk.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/quarantine.hpp"
#include "kernel/store/witness.hpp"
#include "components/unicode/ascii.hpp"

#ifndef RENAME_NOREPLACE
// Lets the direct renameat2 system call below be built with C library headers that do not define
// the flag.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::folders";



// Expects an entry of kFixedFolders: any name other than the first two comes out as Templates, so
// a new fixed folder needs its own case here.
ReservedFolder reserved_of(std::string_view name) {
  if (name == "journal") return ReservedFolder::Journal;
  if (name == "assets") return ReservedFolder::Assets;
  return ReservedFolder::Templates;
}

bool lstat_ok(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Whether the vault takes part in sync (or its sync store refused): case-only renames are then refused.
bool sync_lifecycle_active(const FolderContext& ctx, std::string_view vault_id, const fs::path& root) {
  if (!ctx.services->begin_in_app_lifecycle) return false;
  // This is only a probe, so the lifecycle is finished before returning; move_folder_to begins
  // another one for the real work. An error counts as active, which makes the caller refuse
  // instead of guess.
  auto lifecycle = ctx.services->begin_in_app_lifecycle(vault_id, root);
  if (!lifecycle) return true;
  const bool active = *lifecycle && (*lifecycle)->active();
  if (*lifecycle) (*lifecycle)->finish();
  return active;
}

// Without the hook the result is a successful null pointer, so callers must test the pointer as
// well as the Result. Unlike the probe above, an error is passed on and stops the operation.
Result<std::unique_ptr<FolderLifecycle>> begin_lifecycle(const FolderContext& ctx, std::string_view vault_id,
                                                         const fs::path& root) {
  if (!ctx.services->begin_in_app_lifecycle) return std::unique_ptr<FolderLifecycle>();
  return ctx.services->begin_in_app_lifecycle(vault_id, root);
}

bool lifecycle_active(const std::unique_ptr<FolderLifecycle>& lifecycle) { return lifecycle && lifecycle->active(); }

AppError io_from_errno(int err, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

// Folds a read error, an absent file and invalid UTF-8 into one empty answer, since the index
// update takes a missing text for each of them.
std::optional<std::string> read_utf8_text(const fs::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace

// The context only borrows: its pointers come from the app's managed states and must not be used
// after those are gone. The cache and exhaustion pointers are tested before use, and the data root
// is filled in only with a cache; state, write lock and services are used without a test and have
// to be registered.
FolderContext folder_context(AppHandle& app) {
  FolderContext ctx;
  ctx.state = app.states().get<AppState>().get();
  ctx.write_lock = app.states().get<FileWriteLock>().get();
  auto cache = app.states().get<CacheDb>();
  ctx.cache = cache.get();
  ctx.exhaustion = app.states().get<ExhaustionState>().get();
  if (cache) ctx.data_root = cache->data_root();
  ctx.services = app.states().get<VaultServices>().get();
  return ctx;
}

Result<fs::path> resolve_writable_vault_root(const FolderContext& ctx, std::string_view vault_id) {
  // The note-file check reads only the registry and the presence witnesses, so the
  // folder context lends it those; the note services stay unset.
  files::FilesContext files_ctx;
  files_ctx.state = ctx.state;
  files_ctx.write_lock = ctx.write_lock;
  files_ctx.cache = ctx.cache;
  files_ctx.exhaustion = ctx.exhaustion;
  files_ctx.data_root = ctx.data_root;
  return files::resolve_writable_vault_root(files_ctx, vault_id);
}

// Returns the folder in two forms, and callers should go on with the normalised relative one, not
// with what they passed in. The checks run from the path alone to the disk: top of the vault,
// hidden, then existing folder.
Result<ExistingFolder> resolve_existing_folder(const fs::path& root, std::string_view rel) {
  auto joined = resolve_vault_path(root, rel);
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto normalised = vault_rel_path_string(*joined, root);
  if (!normalised) {
    return std::unexpected(AppError::invalid_path("the top of the vault is not a folder Tovel can move or delete"));
  }
  if (is_hidden_rel_path(*normalised)) {
    return std::unexpected(AppError::invalid_path(*normalised + " is a hidden folder, which the file tree doesn't show"));
  }
  struct stat st {};
  // Because lstat is used, a symbolic link to a folder is not accepted as a folder.
  if (!lstat_ok(*joined, st) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(AppError::invalid_path(*normalised + " is not a folder"));
  }
  return ExistingFolder{std::move(*joined), std::move(*normalised)};
}

// Gives the name and not just a yes, because the rules differ: a move refuses any fixed folder, a
// delete refuses only "assets".
std::optional<std::string_view> fixed_folder_of(const fs::path& root, std::string_view rel) {
  return files::closed_folder_of(root, rel);
}

// Guards top-level names only, so "a/journal" passes while "journal" and "./Journal/" are refused.
// The error also tells whether the existing folder is hidden from the tree, as a user would
// otherwise be told of a clash with something they cannot see.
Result<void> check_reserved_folder_name(AppState& state, const fs::path& root, std::string_view target) {
  std::optional<std::string_view> name;
  std::string_view rest = target;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty parts and "." name nothing, so doubled or trailing slashes do not turn a top-level
    // target into a nested one.
    if (!part.empty() && part != ".") {
      if (name) return {};  // more than one name: not a top-level target
      name = part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!name) return {};
  // Trailing dots and spaces are dropped and ASCII case is ignored, so "Assets. " is compared as
  // "Assets" and still matches "assets".
  std::string_view bare = *name;
  while (!bare.empty() && (bare.back() == '.' || bare.back() == ' ')) bare.remove_suffix(1);
  for (std::string_view fixed : kFixedFolders) {
    if (!ascii_iequal(bare, fixed)) continue;
    bool hidden = false;
    auto hidden_folders = hidden_special_folders(state);
    DIR* dir = ::opendir(root.c_str());
    // If the settings or the directory cannot be read, the name is refused all the same; only the
    // hidden flag stays false.
    if (hidden_folders && dir) {
      const fs::path fixed_path = root / std::string(fixed);
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (!ascii_iequal(entry_name, fixed)) continue;
        // On a case-sensitive filesystem "Journal" may be a separate folder beside "journal".
        // Comparing the files themselves keeps such a namesake from setting the flag.
        auto same = files::is_same_file(root / std::string(entry_name), fixed_path);
        if (!same || !*same) continue;
        for (const auto& folder : *hidden_folders)
          if (ascii_iequal(entry_name, folder)) hidden = true;
      }
    }
    if (dir) ::closedir(dir);
    return std::unexpected(AppError::folder_name_reserved({.folder = reserved_of(fixed), .hidden = hidden}));
  }
  return {};
}

// Tests the start of each path part: "a/.b/c" is hidden, "a.b/c" is not. An empty path is not
// hidden.
bool is_hidden_rel_path(std::string_view rel) {
  std::string_view rest = rel;
  while (true) {
    if (rest.starts_with('.')) return true;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// The walk starts at the folder, but note paths are relative to the vault root, which is the form
// the lifecycle and the index are given. Dot entries are neither listed nor counted; whatever else
// is not a folder or a note adds to other_files.
Result<FolderListing> list_notes_under_folder(const fs::path& root, const fs::path& folder) {
  FolderListing listing;
  auto walked = walk_tree(
      folder,
      [&](const WalkEntry& entry) {
        if (entry.name.starts_with('.')) return WalkStep::Skip;
        if (entry.is_dir()) return WalkStep::Enter;
        std::optional<std::string> note;
        if (entry.is_regular()) note = note_rel_path_of(entry.path, root);
        if (note) {
          listing.notes.push_back(std::move(*note));
        } else {
          ++listing.other_files;
        }
        return WalkStep::Enter;
      },
      [](const fs::path&, int) { return false; });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(listing.notes.begin(), listing.notes.end());
  return listing;
}

// An empty parent stands for the top of the vault: "" and "a" give "a", while "x/" and "a" give
// "x/a" without a doubled slash.
std::string join_rel_path(std::string_view parent, std::string_view name) {
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "/" + std::string(name);
}

std::string_view last_path_segment(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// An empty result is not an error here, because the callers differ: rename_folder refuses it and
// create_vault_folder picks a free name.
Result<std::string> check_typed_folder_name(std::string_view typed) {
  // A line break counts wherever it is, also at an end that trimming would drop.
  if (typed.find_first_of("\n\r") != std::string_view::npos) return std::unexpected(AppError::name_invalid_character());
  return validate_folder_name(unicode::trim_white_space(typed));
}

Result<std::string> validate_folder_name(std::string_view trimmed) {
  if (trimmed.find_first_of("/\\\n\r") != std::string_view::npos) {
    return std::unexpected(AppError::name_invalid_character());
  }
  // A leading dot would make the new folder hidden by the rule in is_hidden_rel_path, so it would
  // vanish from the tree.
  if (trimmed.starts_with('.')) return std::unexpected(AppError::folder_name_leading_dot());
  return std::string(trimmed);
}

AppError folder_name_taken(std::string_view rel) {
  return AppError::folder_name_taken({.name = std::string(last_path_segment(rel))});
}

// Decides whether recorded intents may be withdrawn, so it answers true only on evidence: the
// source is still there, and either the rename reported an existing target or the target is
// absent. A target that cannot be examined for another reason, such as missing permission, gives
// false and the intents stay.
bool nothing_was_moved(const fs::path& source, const fs::path& target, const AppError& failure) {
  struct stat st {};
  if (!lstat_ok(source, st)) return false;
  const IoError* io = failure.find_io_error();
  if (io && io->kind == IoErrorKind::AlreadyExists) return true;
  struct stat tt {};
  return !lstat_ok(target, tt) && errno == ENOENT;
}

// Turns a bare not-found error into one naming the parent: for "a/b/c" the folder reported is
// "a/b". A top-level path has no parent to name, and errors of other kinds pass through unchanged.
AppError parent_gone_or_error(std::string_view rel, AppError error) {
  const IoError* io = error.is(AppError::Variant::Io) ? error.find_io_error() : nullptr;
  const auto slash = rel.rfind('/');
  if (io && io->is_not_found() && slash != std::string_view::npos) {
    return AppError::parent_folder_gone({.folder = std::string(rel.substr(0, slash))});
  }
  return error;
}

// Despite the name nothing is ever copied. The kernel checks and renames in one step, so a folder
// that appears at the target meanwhile gives EEXIST; a plain rename would silently replace an
// empty one.
Result<void> move_folder_or_copy(const fs::path& source, const fs::path& target) {
  if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  if (err == EXDEV) {
    // A copy across filesystems could leave half a folder behind: nothing is moved.
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "this filesystem can't move a folder")));
  }
  // EINVAL and ENOSYS mean here that the filesystem or kernel lacks the no-replace rename, because
  // moving a folder into itself was refused earlier. Other errors are final.
  if (err != EINVAL && err != ENOSYS) return std::unexpected(io_from_errno(err, target));
  // The kernel's link fallback serves files; a folder cannot be hard-linked, and a
  // check-then-rename could replace a folder created meanwhile, so nothing is moved.
  struct stat st {};
  if (lstat_ok(source, st) && !S_ISDIR(st.st_mode)) {
    if (rename_no_replace(source.c_str(), target.c_str()) == 0) return {};
    return std::unexpected(io_from_errno(errno, target));
  }
  return std::unexpected(AppError::io(IoError::with_message(
      IoErrorKind::Other,
      "this filesystem can't move a folder atomically; nothing was moved: " + utf8_lossy(target.native()))));
}

// The shared path of move and rename. Up to the lock nothing has been changed and each refusal is
// a plain return. Once the rename has succeeded no step returns an error any more, because the
// folder is already at its new place and the caller needs the list of moved notes.
Result<FolderMoveResult> move_folder_to(const FolderContext& ctx, std::string_view vault_id, std::string_view source,
                                        std::string_view target) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto src = resolve_existing_folder(*root, source);
  if (!src) return std::unexpected(std::move(src.error()));
  const std::string& s = src->rel;
  if (fixed_folder_of(*root, s)) return std::unexpected(AppError::folder_fixed());
  if (auto r = check_reserved_folder_name(*ctx.state, *root, target); !r) return std::unexpected(std::move(r.error()));
  auto target_abs = resolve_vault_path(*root, target);
  if (!target_abs) return std::unexpected(std::move(target_abs.error()));
  auto d_opt = vault_rel_path_string(*target_abs, *root);
  if (!d_opt) return std::unexpected(AppError::invalid_path(s + " can't take the place of the top of the vault"));
  const std::string d = std::move(*d_opt);
  if (fixed_folder_of(*root, d)) return std::unexpected(AppError::folder_closed_to_moves());
  if (is_hidden_rel_path(d)) return std::unexpected(AppError::hidden_folder_target());
  if (d == s) return std::unexpected(AppError::already_there());
  // The slash makes this a test for whole names: moving "a" to "a/b" is refused, moving "a" to
  // "ab" is not.
  if (d.starts_with(s + "/")) return std::unexpected(AppError::folder_into_itself());

  struct stat tst {};
  const bool target_exists = lstat_ok(*target_abs, tst);
  bool case_only = false;
  if (target_exists) {
    // An existing target is allowed only if it is the source under another spelling, as with
    // "notes" and "Notes" on a filesystem that ignores case.
    if (!files::case_only_rename(src->abs, *target_abs)) return std::unexpected(folder_name_taken(d));
    case_only = true;
  }

  auto locked = ctx.write_lock->lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Held in an optional so that the lock can be released before the function ends.
  std::optional<FileWriteLock::Guard> guard(std::move(*locked));
  if (case_only && sync_lifecycle_active(ctx, vault_id, *root)) return std::unexpected(folder_name_taken(d));

  // Listed under the lock, so that writers honouring the lock cannot add or remove notes between
  // this list and the rename.
  auto listing = list_notes_under_folder(*root, src->abs);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<NotePair> pairs;
  std::vector<std::string> old_paths;
  for (const auto& p : listing->notes) {
    // Swaps the prefix: with s "a/b" and d "c/b", the note "a/b/x" becomes "c/b/x". This relies on
    // s being the normalised path with no trailing slash.
    pairs.push_back({p, d + p.substr(s.size())});
    old_paths.push_back(p);
  }

  auto lifecycle = begin_lifecycle(ctx, vault_id, *root);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  const bool active = lifecycle_active(*lifecycle);
  if (active) {
    // Intents are written before the disk changes, so an interrupted move leaves a trace. If they
    // cannot be written, the folder is not touched.
    if (auto r = (*lifecycle)->record_move_intents(pairs); !r) return std::unexpected(std::move(r.error()));
  }

  const VaultServices& services = *ctx.services;
  // Has to be announced before the rename takes place. Device and inode identify the folder under
  // either spelling; a failed rename drops the expectation again below.
  if (case_only && services.expect_folder_rename) {
    struct stat sst {};
    if (::stat(src->abs.c_str(), &sst) == 0) {
      services.expect_folder_rename(vault_id, s, d, static_cast<std::uint64_t>(sst.st_dev),
                                    static_cast<std::uint64_t>(sst.st_ino));
    }
  }

  // A default Result<void> means success, so the case-only branch assigns only on failure.
  Result<void> renamed;
  if (case_only) {
    // The target is the source itself under another spelling: a no-replace rename would always
    // answer "exists", so the folder is renamed in place (checked again under the lock).
    auto same = files::is_same_file(src->abs, *target_abs);
    if (!same || !*same) {
      renamed = std::unexpected(AppError::io(IoError::with_message(IoErrorKind::AlreadyExists, "target exists")));
    } else if (::rename(src->abs.c_str(), target_abs->c_str()) != 0) {
      renamed = std::unexpected(io_from_errno(errno, *target_abs));
    }
  } else {
    renamed = move_folder_or_copy(src->abs, *target_abs);
  }

  if (!renamed) {
    if (ctx.exhaustion) ctx.exhaustion->note_store_result(renamed, vault_id);
    if (case_only && services.drop_expected_folder_rename) services.drop_expected_folder_rename(vault_id, s);
    // Intents are taken back only if the move surely did not happen; otherwise they stay recorded.
    if (active && nothing_was_moved(src->abs, *target_abs, renamed.error())) (*lifecycle)->withdraw_intents(old_paths);
    if (active) (*lifecycle)->finish();
    const IoError* io = renamed.error().find_io_error();
    if (io && io->kind == IoErrorKind::AlreadyExists) return std::unexpected(folder_name_taken(d));
    return std::unexpected(parent_gone_or_error(d, std::move(renamed.error())));
  }

  for (const auto& pair : pairs) {
    if (services.move_recovery_slot) services.move_recovery_slot(vault_id, pair.from, pair.to);
  }
  if (active) {
    // A failure is only logged, as the rename on disk cannot be treated as undone.
    if (auto r = (*lifecycle)->record_renames(pairs); !r) {
      log::warn(kTarget, "lifecycle register update failed", {{"error", r.error().message()}});
    }
    if (services.note_vault_changed) services.note_vault_changed(vault_id);
  }
  // Both lists follow the order of pairs, so texts[i] belongs to moves[i]; an unreadable note
  // keeps its place with an empty entry. The texts are read while the lock still keeps the files
  // steady.
  std::vector<std::optional<std::string>> texts;
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& pair : pairs) {
    auto abs = resolve_vault_path(*root, pair.to);
    texts.push_back(abs ? read_utf8_text(*abs) : std::nullopt);
    moves.emplace_back(pair.from, pair.to);
  }
  if (*lifecycle) (*lifecycle)->finish();
  guard.reset();  // the index update runs after the file write lock is released
  if (ctx.cache && !moves.empty()) reindex_moved_notes_in_cache_db(*ctx.cache, vault_id, *root, moves, texts);
  return FolderMoveResult{d, std::move(pairs)};
}

Result<FolderMoveResult> move_folder(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                     std::string_view new_parent) {
  // Keeps the folder's own name: "a/b" moved to parent "c" targets "c/b", and with an empty parent
  // it targets "b" at the top level.
  return move_folder_to(ctx, vault_id, rel_path, join_rel_path(new_parent, last_path_segment(rel_path)));
}

Result<FolderMoveResult> rename_folder(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       std::string_view new_name) {
  auto name = check_typed_folder_name(new_name);
  if (!name) return std::unexpected(std::move(name.error()));
  // Joining an empty name to the parent "a" would give "a/", which names the parent itself, so it
  // must stop here.
  if (name->empty()) return std::unexpected(AppError::name_empty());
  const auto slash = rel_path.rfind('/');
  // The parent is kept and only the last part changes: "a/b" renamed to "c" targets "a/c", and a
  // top-level folder stays at the top.
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  return move_folder_to(ctx, vault_id, rel_path, join_rel_path(parent, *name));
}

// Sends the folder to the desktop's trash and returns the paths of the notes that were in it. Of
// the fixed folders only "assets" is refused; the others may be deleted.
Result<std::vector<std::string>> delete_folder(const FolderContext& ctx, std::string_view vault_id,
                                               std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = resolve_existing_folder(*root, rel_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (fixed_folder_of(*root, folder->rel) == std::optional<std::string_view>("assets")) {
    return std::unexpected(AppError::folder_not_deletable());
  }
  if (!ctx.services->desktop) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "no trash is available")));
  }
  std::vector<std::string> notes;
  {
    // The lock lives in this inner block, so it is released before the cache update after the
    // block.
    auto guard = ctx.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto listing = list_notes_under_folder(*root, folder->abs);
    if (!listing) return std::unexpected(std::move(listing.error()));
    notes = std::move(listing->notes);
    auto lifecycle = begin_lifecycle(ctx, vault_id, *root);
    if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
    const bool active = lifecycle_active(*lifecycle);
    if (active) {
      if (auto r = (*lifecycle)->record_delete_intents(notes); !r) return std::unexpected(std::move(r.error()));
    }
    auto trashed = ctx.services->desktop->move_to_trash(folder->abs);
    if (!trashed) {
      if (ctx.exhaustion) ctx.exhaustion->note_store_result(trashed, vault_id);
      // A failed trash operation may still have removed some notes, so each one is looked up
      // again. Only the intents of notes still on disk are withdrawn; those for vanished notes
      // stay.
      if (active) {
        std::vector<std::string> still_there;
        for (const auto& note : notes) {
          auto abs = resolve_vault_path(*root, note);
          struct stat st {};
          if (abs && lstat_ok(*abs, st)) still_there.push_back(note);
        }
        (*lifecycle)->withdraw_intents(still_there);
        (*lifecycle)->finish();
      }
      return std::unexpected(std::move(trashed.error()));
    }
    for (const auto& note : notes) {
      if (ctx.services->history_retire_deleted_path) ctx.services->history_retire_deleted_path(vault_id, note);
    }
    if (active) {
      for (const auto& note : notes) (*lifecycle)->retire_identity_question(note);
      // The folder is already in the trash, so a failed record is logged and the delete still
      // counts as done.
      if (auto r = (*lifecycle)->record_deletes(notes); !r) {
        log::warn(kTarget, "lifecycle register update failed", {{"error", r.error().message()}});
      }
      if (ctx.services->note_vault_changed) ctx.services->note_vault_changed(vault_id);
    }
    if (*lifecycle) (*lifecycle)->finish();
  }
  if (ctx.cache && !notes.empty()) forget_deleted_notes_in_cache_db(*ctx.cache, vault_id, *root, notes);
  return notes;
}

Result<std::string> create_vault_folder(const FolderContext& ctx, std::string_view vault_id, std::string_view parent,
                                        std::string_view name) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto checked = check_typed_folder_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string chosen = std::move(*checked);
  if (chosen.empty()) {
    // Without a typed name the base is "New folder", and a name not yet taken under the parent is
    // looked up. mkdir below still decides, since the name can be taken in between.
    auto free = files::find_free_child_name(*root, parent, "New folder", "");
    if (!free) return std::unexpected(std::move(free.error()));
    chosen = std::move(*free);
  }
  const std::string joined = join_rel_path(parent, chosen);
  // The check gets the joined path, so a reserved word is refused at the top level but allowed
  // inside another folder.
  if (auto r = check_reserved_folder_name(*ctx.state, *root, joined); !r) return std::unexpected(std::move(r.error()));
  auto abs = resolve_vault_path(*root, joined);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto rel = vault_rel_path_string(*abs, *root);
  if (!rel || rel->empty()) {
    return std::unexpected(AppError::invalid_path("a folder can't take the place of the top of the vault"));
  }
  // mkdir creates one level and fails if the name exists, so no separate check is needed
  // beforehand. The mode is narrowed by the process's umask, and ENOENT points to a missing
  // parent.
  if (::mkdir(abs->c_str(), 0777) == 0) return std::move(*rel);
  const int err = errno;
  if (err == EEXIST) return std::unexpected(AppError::folder_name_taken({.name = chosen}));
  AppError failure = io_from_errno(err, *abs);
  if (err == ENOENT) return std::unexpected(parent_gone_or_error(*rel, std::move(failure)));
  return std::unexpected(std::move(failure));
}

Result<FolderContents> folder_contents(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  // Reading needs only a registered vault, not a writable one, and takes no lock, so the counts
  // may be out of date by the time of a later delete.
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = resolve_existing_folder(*root, rel_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto listing = list_notes_under_folder(*root, folder->abs);
  if (!listing) return std::unexpected(std::move(listing.error()));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Limits the count before narrowing it: 4294967296 would wrap to 0 in 32 bits, but is reported
  // as 4294967295.
  return FolderContents{std::move(listing->notes), static_cast<std::uint32_t>(std::min(listing->other_files, kMax))};
}

}  // namespace tovel::vaults
