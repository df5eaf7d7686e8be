/*
 * Creates single notes and moves notes to the trash, keeping page history, the sync lifecycle and
 * the view cache in step with the disk. The file change and its history record happen under the
 * shared write lock, while the cache is updated after the lock is released. The two delete
 * commands resolve the vault and begin one lifecycle, pass each path to delete_note_file, and then
 * ask for a sync round. Service hooks are optional and tested before each call.
 */
#include "features/files/notes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "features/files/reindex.hpp"
#include "features/files/save.hpp"
#include "features/files/trash.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::files {

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

// Only ENOENT and ENOTDIR prove absence; any other failure, such as a denied search of a parent
// folder, counts as present. A dangling link is present too, since lstat looks at the link itself.
bool path_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Only a regular note file is ever sent to the trash: never the vault folder, a folder or a link.
Result<void> require_regular_file(const std::filesystem::path& path, std::string_view rel_path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), rel_path)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::invalid_path("not a note: " + std::string(rel_path)));
  return {};
}

}  // namespace

Result<CreatedNote> create_note_file(const FilesContext& ctx, std::string_view vault_id,
                                     const std::filesystem::path& vault_root, std::string_view rel_path,
                                     std::string_view contents) {
  auto abs = resolve_vault_path(vault_root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  {
    // The lock spans the create and its history capture, so no other holder of the lock can write
    // between them.
    auto guard = ctx.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto created = create_new_file(*abs, contents);
    // Reported before the error check, so that a success reaches the disk-full state as well as a
    // failure.
    ctx.exhaustion->note_store_result(created, vault_id);
    if (!created) {
      const IoError* io = created.error().find_io_error();
      const auto slash = rel_path.rfind('/');
      // The create makes the file itself, so NotFound points to a missing parent: "a/b/n.md"
      // reports folder "a/b". A path without a slash has no folder to name and keeps the Io error.
      if (io != nullptr && io->kind == IoErrorKind::NotFound && slash != std::string_view::npos) {
        return std::unexpected(AppError::parent_folder_gone({.folder = std::string(rel_path.substr(0, slash))}));
      }
      return std::unexpected(std::move(created.error()));
    }
    if (ctx.services.capture_history_after_write) {
      ctx.services.capture_history_after_write(HistoryCapture{vault_id, rel_path, contents, "created", std::nullopt});
    }
  }
  // Runs after the guard's scope has ended, so indexing does not hold up other writers.
  reindex_page_after_mutation(ctx.cache, vault_id, vault_root, rel_path, contents);
  if (ctx.services.schedule_history_retention) ctx.services.schedule_history_retention(vault_id);
  return CreatedNote{std::string(rel_path), note_title_of(rel_path)};
}

Result<void> delete_note_file(const FilesContext& ctx, std::string_view vault_id,
                              const std::filesystem::path& vault_root, std::string_view rel_path,
                              InAppLifecycle* lifecycle) {
  auto abs = resolve_note_path(vault_root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  // Checked before the lock and before any intent is recorded, so a refused path leaves no trace
  // in the lifecycle.
  if (auto r = require_regular_file(*abs, rel_path); !r) return r;
  const bool syncing = lifecycle != nullptr && lifecycle->active();
  {
    auto guard = ctx.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (syncing) {
      // The intent has to be on record before the file moves; if it cannot be recorded, the delete
      // stops with the note still in place.
      if (auto r = lifecycle->record_delete_intent(rel_path); !r) return r;
    }
    auto trashed = move_to_trash(*abs);
    if (!trashed) {
      ctx.exhaustion->note_store_result(trashed, vault_id);
      // The intent is withdrawn only while something is still at the path. If the move reported an
      // error but the note is gone, the intent stays.
      if (syncing && path_present(*abs)) lifecycle->withdraw_delete_intent(rel_path);
      return trashed;
    }
    if (ctx.services.history_retire_deleted_path) ctx.services.history_retire_deleted_path(vault_id, rel_path);
    if (syncing) {
      lifecycle->retire_identity_question(rel_path);
      // The note is already in the trash at this point, so a failed register update is logged and
      // the delete still counts as done.
      if (auto r = lifecycle->record_delete(rel_path); !r) {
        const std::string text = r.error().message();
        log::warn(kTarget, "lifecycle register update failed", {{"error", text}});
      }
      lifecycle->finish(rel_path);
    }
  }
  forget_view_state_after_delete(ctx.cache, vault_id, vault_root, rel_path);
  return {};
}

namespace {

// Success with a null pointer means that there is no lifecycle service; callers must keep this
// apart from an error, which ends the command before any delete.
Result<std::unique_ptr<InAppLifecycle>> begin_lifecycle(const FilesContext& ctx, std::string_view vault_id,
                                                        const std::filesystem::path& root) {
  if (!ctx.services.begin_in_app_lifecycle) return std::unique_ptr<InAppLifecycle>();
  return ctx.services.begin_in_app_lifecycle(vault_id, root);
}

void request_round(const FilesContext& ctx, std::string_view vault_id, const InAppLifecycle* lifecycle) {
  if (lifecycle != nullptr && lifecycle->active() && ctx.services.note_vault_changed) {
    ctx.services.note_vault_changed(vault_id);
  }
}

}  // namespace

Result<std::vector<DeleteFailure>> delete_files(const FilesContext& ctx, std::string_view vault_id,
                                                const std::vector<std::string>& rel_paths) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto lifecycle = begin_lifecycle(ctx, vault_id, *root);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));

  std::vector<DeleteFailure> failures;
  // All paths share one lifecycle, but the write lock is taken and released for each path, so
  // other writers can run in between.
  for (const std::string& rel_path : rel_paths) {
    auto r = delete_note_file(ctx, vault_id, *root, rel_path, lifecycle->get());
    if (r) continue;
    // The message is copied out first because the error itself is moved into the failure entry
    // below.
    const std::string text = r.error().message();
    log::warn(kTarget, "bulk delete: one path failed; continuing", {{"path", rel_path}, {"error", text}});
    failures.push_back(DeleteFailure{rel_path, std::move(r.error())});
  }
  // One request covers the whole batch, and it is made even if some or all paths failed.
  request_round(ctx, vault_id, lifecycle->get());
  return failures;
}

Result<void> delete_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto lifecycle = begin_lifecycle(ctx, vault_id, *root);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  auto r = delete_note_file(ctx, vault_id, *root, rel_path, lifecycle->get());
  // The round is requested before the result is returned, also after a failed delete.
  request_round(ctx, vault_id, lifecycle->get());
  return r;
}

}  // namespace tovel::files
