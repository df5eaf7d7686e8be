/*
 * Gives a note a new path inside its vault, refusing a name that another file holds, and brings
 * along what is recorded under the old path. rename_note, move_note and undo_note_move each
 * resolve the vault root, work out the destination and call relocate_note. That function checks
 * the paths, takes the write lock, tells sync, renames the file, moves the records, may write a
 * title, and updates the index once the lock is released. Steps before the rename may simply
 * return an error; after sync was told, a failed rename must also close what was opened. The only
 * state shared between calls is the test hook and its mutex.
 */
#include "features/files/relocation.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "components/editor/task.hpp"
#include "features/files/journal.hpp"
#include "features/files/save.hpp"
#include "features/files/templates.hpp"
#include "features/files/titled_note.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/quarantine.hpp"
#include "components/unicode/ascii.hpp"

namespace tovel::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

std::mutex g_case_hook_mutex;
std::function<bool(const fs::path&, const fs::path&)> g_case_hook;



// lstat does not follow links, so a dangling symbolic link still counts as occupying the name. Any
// lstat error reads as absent.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the exact name is listed in its folder (true for a path without a name).
bool exact_name_listed(const fs::path& path) {
  // On a file system that ignores case, a lookup of "note.md" also finds "Note.md". Only the
  // folder listing shows the spelling that is stored. A folder that cannot be opened gives false.
  if (!path.has_parent_path() || !path.has_filename()) return true;
  DIR* dir = ::opendir(path.parent_path().c_str());
  if (dir == nullptr) return false;
  bool found = false;
  const std::string& want = path.filename().native();
  while (const dirent* entry = ::readdir(dir)) {
    if (want == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The vault-relative form the paths are recorded under: empty and "." components dropped.
std::string normalised_rel(std::string_view rel) {
  // For example, "./notes//a.md" becomes "notes/a.md". A ".." component is kept as it is. The loop
  // ends because the last component sets start to one past the size.
  std::string out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// A note at the top level has an empty parent: "a.md" gives "", and "notes/a.md" gives "notes".
std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view file_name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

AppError io_from_errno(int err, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

bool is_already_exists(const AppError& error) {
  const IoError* io = error.find_io_error();
  return io != nullptr && io->kind == IoErrorKind::AlreadyExists;
}

// There are three outcomes to tell apart: an error means the lifecycle was refused, a null pointer
// means no such service is installed, and otherwise the caller owns the lifecycle and must still
// ask whether it is active.
Result<std::unique_ptr<InAppLifecycle>> begin_lifecycle(const FilesContext& ctx, std::string_view vault_id,
                                                        const fs::path& root) {
  if (!ctx.services.begin_in_app_lifecycle) return std::unique_ptr<InAppLifecycle>();
  return ctx.services.begin_in_app_lifecycle(vault_id, root);
}

// A case-only rename is left to vaults sync never engaged: the lifecycle is active or refused.
bool case_rename_blocked_by_sync(const FilesContext& ctx, std::string_view vault_id, const fs::path& root) {
  auto lifecycle = begin_lifecycle(ctx, vault_id, root);
  if (!lifecycle) return true;
  // With no lifecycle service the pointer is null and the rename is not blocked.
  return *lifecycle && (*lifecycle)->active();
}

// A rename that never replaces: the no-replace call (or link + unlink where the filesystem lacks
// it), or, for a case-only rename, an in-place rename while the target is still the source itself.
Result<void> rename_never_replacing(const fs::path& source, const fs::path& target, bool in_place) {
  if (in_place) {
    // A plain rename replaces whatever stands at the target, so the identity is checked again
    // right before it. A failed check is reported as EEXIST, which makes relocate_note answer as
    // for any other taken name.
    auto same = is_same_file(source, target);
    if (!same || !*same) {
      return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(EEXIST), target)));
    }
    if (::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(io_from_errno(errno, target));
    return {};
  }
  if (rename_no_replace(source.c_str(), target.c_str()) != 0) return std::unexpected(io_from_errno(errno, target));
  return {};
}

// Whether the rename surely did not happen: the source is still there and either the target was
// taken or nothing is at the target.
bool relocation_surely_failed(const fs::path& source, const fs::path& target, const AppError& failure) {
  // The order of the tests matters. With the source gone the rename may have happened, so the
  // answer is false whatever the error says. An "already exists" failure is then proof enough,
  // although the target is present. Otherwise only ENOENT at the target counts; another lstat
  // error leaves doubt and gives false.
  if (!present(source)) return false;
  if (is_already_exists(failure)) return true;
  struct stat st {};
  return ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
}

// Untouched means either no text at all or exactly the outliner front matter; one extra character
// makes the note the user's own.
bool is_fresh_note_text(std::string_view text) { return text.empty() || text == kOutlinerFrontMatter; }

// Writes the title heading of the destination's name into an untouched note, under the lock the
// relocation holds. Never fails the relocation.
std::optional<TitledContent> title_relocated_note(const FilesContext& ctx, std::string_view vault_id,
                                                  const fs::path& root, std::string_view rel_path,
                                                  const fs::path& abs_path, std::string_view old_text) {
  const std::string title = note_title_of(rel_path);
  auto text = editor::set_title_heading(old_text, title);
  if (!text) {
    const std::string error =
        fmt::format("edit index {} out of bounds (document has {} blocks)", text.error().index, text.error().count);
    log::warn(kTarget, "the renamed note was not titled", {{"rel_path", rel_path}, {"error", error}});
    return std::nullopt;
  }
  // Text that already carries the heading is not written again, and the caller gets no titled
  // content.
  if (*text == old_text) return std::nullopt;
  // The hash is that of the text read before the rename. It goes with the write so that a note
  // changed since then can be refused instead of overwritten.
  const SaveTarget target{root, abs_path, fnv1a64(old_text)};
  auto written = write_and_capture(ctx, vault_id, rel_path, target, *text, "save", std::nullopt, WriteMode::MustExist);
  if (!written) {
    const std::string error = written.error().message();
    log::warn(kTarget, "the renamed note was not titled", {{"rel_path", rel_path}, {"error", error}});
    return std::nullopt;
  }
  if (std::holds_alternative<SaveRefusal>(*written)) {
    log::info(kTarget, "the renamed note moved under the title write; left as written", {{"rel_path", rel_path}});
    return std::nullopt;
  }
  return TitledContent{std::move(*text), hash_hex(std::get<std::uint64_t>(*written))};
}

// A note that is not valid UTF-8 is an error, so relocate_note stops on it before anything is
// recorded with sync or renamed.
Result<std::string> read_note_text(const fs::path& path) {
  auto bytes = read_bytes_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto bad = first_invalid_utf8(*bytes)) return std::unexpected(invalid_utf8_error(*bad));
  return std::move(*bytes);
}

}  // namespace

// Only the first component is judged, and the view returned points at the reserved name, not into
// rel. An exact match is closed at once. A match that differs only in case is closed if the
// reserved folder does not exist yet, or if both spellings reach the same folder. Where the file
// system keeps both as separate folders, the other spelling stays open.
std::optional<std::string_view> closed_folder_of(const fs::path& root, std::string_view rel) {
  std::string_view segment = rel.substr(0, rel.find('/'));
  if (segment.empty()) return std::nullopt;
  for (std::string_view reserved : kReservedTopFolders) {
    if (segment == reserved) return reserved;
    if (!ascii_iequal(segment, reserved)) continue;
    const fs::path reserved_path = root / std::string(reserved);
    struct stat st {};
    if (::lstat(reserved_path.c_str(), &st) != 0 && errno == ENOENT) return reserved;
    auto same = is_same_file(root / std::string(segment), reserved_path);
    if (same && *same) return reserved;
  }
  return std::nullopt;
}

bool has_hidden_component(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    // The end > start test skips empty components and also keeps rel[start] in range for an empty
    // path or a trailing slash. Since only the first character is looked at, "." and ".." count as
    // hidden too.
    if (end > start && rel[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

// Trailing slashes of the parent are dropped first: "notes//" and "a.md" give "notes/a.md", while
// "/" and "a.md" give just "a.md".
std::string join_parent_and_name(std::string_view parent, std::string_view name) {
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

// stat follows links, so a symbolic link equals the file it points to, and two hard links are
// equal as well. A path that cannot be read gives an error rather than false, and callers must
// handle that apart.
Result<bool> is_same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return std::unexpected(io_from_errno(errno, a));
  if (::stat(b.c_str(), &sb) != 0) return std::unexpected(io_from_errno(errno, b));
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Being the same file is not enough, because two hard links in one folder are the same file under
// two real names. The listing settles it: the source's spelling must be stored and the target's
// must not. If "Note.md" is stored, a rename to "note.md" passes; if both are listed, the target
// is a separate entry and the answer is false.
bool is_case_only_rename(const fs::path& source, const fs::path& target) {
  if (!source.has_parent_path() || !target.has_parent_path()) return false;
  if (source.parent_path() != target.parent_path()) return false;
  auto same = is_same_file(source, target);
  if (!same || !*same) return false;
  return exact_name_listed(source) && !exact_name_listed(target);
}

bool case_only_rename(const fs::path& source, const fs::path& target) {
  {
    std::lock_guard lock(g_case_hook_mutex);
    // The hook runs while the mutex is held, so it must not call case_only_rename or the setter
    // itself, which would lock the same mutex twice. An empty function brings back the real check.
    if (g_case_hook) return g_case_hook(source, target);
  }
  return is_case_only_rename(source, target);
}

void set_case_only_rename_check_for_tests(std::function<bool(const fs::path&, const fs::path&)> check) {
  std::lock_guard lock(g_case_hook_mutex);
  g_case_hook = std::move(check);
}

std::optional<std::string> history_page_identity_of(const FilesContext& ctx, std::string_view vault_id,
                                                    std::string_view rel_path) {
  if (!ctx.services.read_history_page_identity) return std::nullopt;
  return ctx.services.read_history_page_identity(vault_id, rel_path);
}

Result<RelocationOutcome> relocate_note(const FilesContext& ctx, const RelocationRequest& request) {
  const std::string_view vault_id = request.vault_id;
  const fs::path& root = *request.root;
  const bool undo = request.mode == RelocationMode::Undo;

  // 1-3. Journal days keep their names; both paths pass the vault guard; a relocation must move.
  // The paths are compared and recorded without empty or "." components ("notes//a.md" is "notes/a.md").
  const std::string from = normalised_rel(request.from);
  const std::string to = normalised_rel(request.to);
  if (is_journal_page_path(from) || is_journal_page_path(to)) return std::unexpected(AppError::journal_day_path());
  // The guard gets the paths as requested, while from and to serve for comparing and for the
  // records.
  auto source = resolve_vault_path(root, request.from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve_vault_path(root, request.to);
  if (!target) return std::unexpected(std::move(target.error()));
  if (from == to) return std::unexpected(AppError::already_there());
  const std::string title = note_title_of(to);

  // 4. Only the source itself under another spelling may stand at the destination.
  bool respelled = false;
  // An undo skips this test and makes its own under the lock, where a taken place gets a different
  // error.
  if (!undo && present(*target)) {
    if (!case_only_rename(*source, *target)) return std::unexpected(AppError::note_name_taken({.name = title}));
    respelled = true;
  }

  // 5. Held until the note has its new name and its records followed it.
  auto locked = ctx.write_lock->lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Kept in an optional so that it can be released by hand before the index update. An earlier
  // return releases it through the destructor.
  std::optional<FileWriteLock::Guard> guard(std::move(*locked));

  // 6. Sync follows a file by its path, so a vault it engaged keeps its spellings.
  if (respelled && case_rename_blocked_by_sync(ctx, vault_id, root)) {
    return std::unexpected(AppError::note_name_taken({.name = title}));
  }

  // 7. What the note carries now, read without failing.
  std::optional<std::string> identity = history_page_identity_of(ctx, vault_id, from);
  const bool slot_at_source = ctx.services.recovery_slot_exists && ctx.services.recovery_slot_exists(vault_id, from);
  const bool slot_at_target = ctx.services.recovery_slot_exists && ctx.services.recovery_slot_exists(vault_id, to);
  const bool target_has_history = history_page_identity_of(ctx, vault_id, to).has_value();

  // 8. An undo moves back only the note that was moved, only into a free place.
  if (undo) {
    if (!present(*source)) return std::unexpected(AppError::move_undo_stale());
    // Without an expected identity the presence of the file is enough. With one, a note that has
    // no identity now is refused just like one with another identity.
    if (request.expected_identity && (!identity || *identity != *request.expected_identity)) {
      return std::unexpected(AppError::move_undo_stale());
    }
    if (present(*target)) return std::unexpected(AppError::move_undo_blocked());
    std::error_code ec;
    // The folder the note came from may have been removed since the move. Folders that already
    // exist are no error.
    fs::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(AppError::io(io_error_with_context(IoError::from_error_code(ec), *target)));
  }

  // 9. The note's text, for the title and the index.
  auto text = read_note_text(*source);
  if (!text) return std::unexpected(std::move(text.error()));

  // 10-11. Sync learns of the move before it happens.
  auto lifecycle = begin_lifecycle(ctx, vault_id, root);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  // A missing lifecycle and an inactive one both become null, so one test covers them below. The
  // pointer is borrowed from lifecycle, which therefore has to stay in scope until finish was
  // called.
  InAppLifecycle* sync = (*lifecycle && (*lifecycle)->active()) ? lifecycle->get() : nullptr;
  if (sync != nullptr) {
    if (auto r = sync->record_move_intent(from, to); !r) return std::unexpected(std::move(r.error()));
  }

  // 12. The watcher takes the change of spelling as this rename.
  if (respelled && ctx.services.announce_move) {
    struct stat st {};
    // Device and inode stay the same across a rename, so they are taken from the source
    // beforehand. If stat fails, only the announcement is left out.
    if (::stat(source->c_str(), &st) == 0) {
      ctx.services.announce_move(vault_id, from, to, static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino));
    }
  }

  // 13. The rename itself.
  auto renamed = rename_never_replacing(*source, *target, respelled);
  if (!renamed) {
    ctx.exhaustion->note_store_result(renamed, vault_id);
    if (respelled && ctx.services.withdraw_move) ctx.services.withdraw_move(vault_id, from);
    if (sync != nullptr) {
      // The intent is withdrawn only when the file surely did not move; in doubt it stays
      // recorded. finish is called in both cases.
      if (relocation_surely_failed(*source, *target, renamed.error())) sync->withdraw_move_intent(from, to);
      sync->finish(from);
    }
    // This also catches a file that appeared at the target after the earlier presence test, so the
    // caller gets the same error as if it had been there from the start.
    if (is_already_exists(renamed.error())) {
      return std::unexpected(undo ? AppError::move_undo_blocked() : AppError::note_name_taken({.name = title}));
    }
    return std::unexpected(std::move(renamed.error()));
  }

  // 14. The note's records follow it.
  if (ctx.services.move_recovery_slot) ctx.services.move_recovery_slot(vault_id, from, to);
  if (sync != nullptr) {
    auto recorded = sync->record_rename(from, to);
    // The file already has its new name here, so a failed record is logged and does not turn the
    // move into an error. The vault change is announced only after a successful record.
    if (!recorded) {
      const std::string error = recorded.error().message();
      log::warn(kTarget, "lifecycle register update failed", {{"error", error}});
    } else if (ctx.services.note_vault_changed) {
      ctx.services.note_vault_changed(vault_id);
    }
    sync->finish(from);
  }

  std::optional<TitledContent> titled;
  std::string indexed_text = std::move(*text);
  // A title is written only into a note that nobody else has a claim on: the caller says it is
  // quiesced, its text is untouched, the new path has no history, and neither path has a recovery
  // slot. Of the three callers below, only rename_note can pass quiesced as true.
  const bool title_wanted = request.quiesced && is_fresh_note_text(indexed_text) && !target_has_history &&
                            !slot_at_source && !slot_at_target;
  if (title_wanted) {
    titled = title_relocated_note(ctx, vault_id, root, to, *target, indexed_text);
    if (titled) {
      indexed_text = titled->content;
    } else {
      // The note may have changed under the attempt: the index takes what is there now.
      auto again = read_note_text(*target);
      if (!again) return std::unexpected(std::move(again.error()));
      indexed_text = std::move(*again);
    }
  }

  // 15-16. The index follows after the lock is released.
  guard.reset();
  if (ctx.cache != nullptr && ctx.cache->index() != nullptr) {
    // The index call takes lists, so this passes one move and its one text. The paths are the
    // normalised ones, which keeps the rows under the same form as the other records.
    const std::vector<std::pair<std::string, std::string>> moves{{from, to}};
    const std::vector<std::optional<std::string>> texts{indexed_text};
    reindex_moved_notes_in_cache_db(*ctx.cache, vault_id, root, moves, texts);
  }
  return RelocationOutcome{NoteEntry{to, title}, std::move(identity), std::move(titled)};
}

Result<RelocationOutcome> rename_note(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                      std::string_view new_name, bool quiesced) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto name = note_file_name(new_name);
  if (!name) return std::unexpected(std::move(name.error()));
  // The parent is taken from the old path, so the note stays in its folder and the checks on the
  // destination folder in move_note are not needed.
  const std::string to = join_parent_and_name(parent_of(rel_path), *name);
  return relocate_note(ctx, RelocationRequest{.vault_id = vault_id,
                                              .root = &*root,
                                              .from = rel_path,
                                              .to = to,
                                              .mode = RelocationMode::Plain,
                                              .expected_identity = std::nullopt,
                                              .quiesced = quiesced});
}

Result<RelocationOutcome> move_note(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                    std::string_view new_parent) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string to = join_parent_and_name(new_parent, file_name_of(rel_path));
  // The hidden test looks at the folder only, so a note whose own name starts with a dot is not
  // refused by it. An empty new_parent means the top of the vault: "notes/a.md" becomes "a.md".
  // Naming the folder the note is already in passes these checks and ends as already_there in
  // relocate_note.
  if (has_hidden_component(new_parent)) return std::unexpected(AppError::hidden_folder_target());
  if (is_closed_to_moves(*root, to)) return std::unexpected(AppError::folder_closed_to_moves());
  return relocate_note(ctx, RelocationRequest{.vault_id = vault_id,
                                              .root = &*root,
                                              .from = rel_path,
                                              .to = to,
                                              .mode = RelocationMode::Plain,
                                              .expected_identity = std::nullopt,
                                              .quiesced = false});
}

// from and to are those of the original move, so the request swaps them. After a move from "a.md"
// to "work/a.md", the undo relocates "work/a.md" to "a.md".
Result<NoteEntry> undo_note_move(const FilesContext& ctx, std::string_view vault_id, std::string_view from,
                                 std::string_view to, std::optional<std::string_view> identity) {
  if (file_name_of(from) != file_name_of(to)) {
    return std::unexpected(AppError::invalid_path(
        fmt::format("an undo moves a note back under its own name, not from {} to {}", to, from)));
  }
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto outcome = relocate_note(ctx, RelocationRequest{.vault_id = vault_id,
                                                      .root = &*root,
                                                      .from = to,
                                                      .to = from,
                                                      .mode = RelocationMode::Undo,
                                                      .expected_identity = identity,
                                                      .quiesced = false});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Only the entry is passed on. With quiesced false no title was written, so there is no titled
  // content to lose.
  return std::move(outcome->entry);
}

}  // namespace tovel::files
