#pragma once
// What the note-file operations work against: the vault registry, the file
// write lock, the cache database and the disk-full state, plus the calls into
// subsystems that follow a write (page history, notifications, sync
// bookkeeping). Those calls are plain function slots: an empty slot means the
// subsystem is not wired in, and the operation then simply does not call it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/frontmatter.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

class AppState;
class CacheDb;
class ExhaustionState;
class FileWriteLock;

namespace files {

// What a write states about where its bytes came from, when it is more than
// an observation: a history restore (with the coordinate of the revision it
// restored) or a recovery-slot replay.
struct RevisionSource {
  enum class Kind : std::uint8_t { Restore, Recovery } kind = Kind::Restore;
  std::array<std::uint8_t, 16> page{};  // restore only: the restored revision's page, actor and seq
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
};

// One revision capture after a successful write into a vault.
struct HistoryCapture {
  std::string_view vault_id;
  std::string_view rel_path;
  std::string_view contents;
  std::string_view revision_kind;  // "save", "mode-change", "restore", "recovery", "created", …
  std::optional<RevisionSource> revision_source;  // none: the bytes were simply observed
  // The contributing actors; none: this device (a local write).
  std::optional<std::span<const std::uint64_t>> actors;
};

// A note that page history remembers as deleted.
struct DeletedNote {
  std::string last_path;
  std::int64_t deleted_ms = 0;
  std::array<std::uint8_t, 16> page_id{};
  std::uint64_t revisions = 0;
};

// The sync bookkeeping of in-app deletes for one vault. An active lifecycle
// records intents before the file goes and the delete after it went.
class InAppLifecycle {
 public:
  virtual ~InAppLifecycle() = default;
  // Whether the vault takes part in sync; an inactive lifecycle records nothing.
  virtual bool active() const = 0;
  // Records a "delete" intent for the path, remembering the path's previous intents.
  virtual Result<void> record_delete_intent(std::string_view rel_path) = 0;
  // Puts back the intents remembered by the last record_delete_intent of the path.
  virtual void withdraw_delete_intent(std::string_view rel_path) = 0;
  // Drops a pending identity question of the path (failures are logged by the store).
  virtual void retire_identity_question(std::string_view rel_path) = 0;
  // Records the delete in the vault's sync lifecycle register.
  virtual Result<void> record_delete(std::string_view rel_path) = 0;
  // Completes the bookkeeping of one path.
  virtual void finish(std::string_view rel_path) = 0;

  // Records a standing "move" intent from `from` to `to`, remembering what both paths held.
  virtual Result<void> record_move_intent(std::string_view from, std::string_view to) = 0;
  // Puts back what `from` and `to` held before the last record_move_intent of the pair.
  virtual void withdraw_move_intent(std::string_view from, std::string_view to) = 0;
  // Records the relocation in the vault's sync lifecycle register.
  virtual Result<void> record_rename(std::string_view from, std::string_view to) = 0;
};

// A note found new or changed by a reconcile, with the bytes read under the file write lock.
struct ObservedNote {
  std::string_view rel_path;
  std::string_view bytes;
};

// Calls into the subsystems around the note files, each filled in by its owner.
struct NoteServices {
  // Page history: captures the written bytes (collecting this device's actors itself); logs its own failures.
  std::function<void(const HistoryCapture&)> capture_history_after_write;
  // Page history: captures reconciled notes in one transaction, each as an outside change
  // ("external" or "adopted"); logs its own failures. Empty slot = one capture per note.
  std::function<void(std::string_view vault_id, std::span<const ObservedNote> notes)> capture_observed_notes;
  // Page history: before a write replaces a note, the bytes on disk, recorded when history's newest
  // revision of the note holds other bytes ("external" on a live page, "adopted" otherwise): a save
  // killed between its write and its capture, or an edit nothing saw, is not lost when they go.
  // Logs its own failures.
  std::function<void(std::string_view vault_id, std::string_view rel_path, std::string_view on_disk)>
      capture_history_before_write;
  // Page history: the gated retention pass of a vault.
  std::function<void(std::string_view vault_id)> schedule_history_retention;
  // Page history: retires the history page of a note deleted through the program (its recovery
  // slot goes too).
  std::function<void(std::string_view vault_id, std::string_view rel_path)> history_retire_deleted_path;
  // Page history: retires the history page of a note found removed by another program or while this
  // one was closed; its recovery slot stays, so the text shows among the orphaned drafts.
  std::function<void(std::string_view vault_id, std::string_view rel_path)> history_retire_observed_removal;
  // Page history: the id of the live history page bound to a vault-relative path, or nothing.
  // Fails when the history store cannot be read. Empty slot = the program has no history store.
  std::function<Result<std::optional<std::array<std::uint8_t, 16>>>(std::string_view vault_id,
                                                                    std::string_view rel_path)>
      history_page_by_path;
  // Page history: the vault's deleted notes. Empty slot = the vault has no history store.
  std::function<Result<std::vector<DeletedNote>>(std::string_view vault_id)> deleted_notes;
  // Notifications: re-plans the scheduled task notifications after a change.
  std::function<void(std::string_view vault_id)> reconcile_notifications_after_change;
  // Sync: opens the in-app lifecycle of a vault; a refusal (unreadable sync store) is an error.
  std::function<Result<std::unique_ptr<InAppLifecycle>>(std::string_view vault_id, const std::filesystem::path& root)>
      begin_in_app_lifecycle;
  // Sync: asks for a round of the vault.
  std::function<void(std::string_view vault_id)> note_vault_changed;
  // Editor settings: the configured `new_file_mode` (Document or Outliner). Empty slot = document.
  std::function<Result<markdown::NoteMode>()> new_file_mode;
  // Appearance settings: `files_shown_folders`. Empty slot = nothing shown.
  std::function<Result<std::vector<std::string>>()> files_shown_folders;

  // Relocations of a note (rename, move, undo).
  // Page history: the page id of the path's live history page as 32 lower-case hexadecimal digits,
  // or nothing (a read failure is logged by the store and reads as nothing). Empty slot = no history.
  std::function<std::optional<std::string>(std::string_view vault_id, std::string_view rel_path)>
      read_history_page_identity;
  // Crash recovery: whether the path has a readable recovery slot. Empty slot = never.
  std::function<bool(std::string_view vault_id, std::string_view rel_path)> recovery_slot_exists;
  // Page history and crash recovery: the live history page of `from` takes `to` unless a timeline
  // holds `to` already, and the recovery slot follows it then. Failures are logged, never answered.
  std::function<void(std::string_view vault_id, std::string_view from, std::string_view to)> move_recovery_slot;
  // File watcher: expects the case-only rename of the file (device, inode) from `from` to `to`, or
  // stops expecting it.
  std::function<void(std::string_view vault_id, std::string_view from, std::string_view to, std::uint64_t dev,
                     std::uint64_t ino)>
      announce_move;
  std::function<void(std::string_view vault_id, std::string_view from)> withdraw_move;
};

// The application as the note-file operations see it. `state`, `write_lock`
// and `exhaustion` are required; without `cache` no page is reindexed.
struct FilesContext {
  AppState* state = nullptr;
  FileWriteLock* write_lock = nullptr;
  CacheDb* cache = nullptr;
  ExhaustionState* exhaustion = nullptr;
  // Where the vaults' cache.db files live: the presence witness is read from there.
  std::filesystem::path data_root;
  NoteServices services;
};

}  // namespace files
}  // namespace tovel
