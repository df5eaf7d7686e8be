#pragma once
// What the vault, folder, explorer and storage operations need from the rest
// of the program, gathered in one managed state. The desktop (opener, file
// manager, trash) sits behind `Desktop` so that tests record calls instead of
// starting programs. The subsystems that are built elsewhere (sync
// bookkeeping, recovery slots, page history, the file watcher, the asset
// lane) are plain function slots: an empty slot means that subsystem is not
// wired in, and the operation then skips that step.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::vaults {

// The desktop's opener, file manager and trash.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens an absolute path with the desktop's default application for it.
  virtual Result<void> open_with_default_app(const std::filesystem::path& path) = 0;
  // Shows an existing item selected in its folder in the file manager.
  virtual Result<void> reveal_in_file_manager(const std::filesystem::path& path) = 0;
  // Moves a file or a whole folder to the desktop trash in one call.
  virtual Result<void> move_to_trash(const std::filesystem::path& path) = 0;
};

// The desktop of a freedesktop session: GIO for the trash, D-Bus
// org.freedesktop.FileManager1 (then the portal's OpenDirectory) for reveals,
// GAppInfo (then "xdg-open" started with an argument vector) for opening.
std::shared_ptr<Desktop> make_system_desktop();

// One note of a moved folder: its old and new vault-relative paths.
struct NotePair {
  std::string from;
  std::string to;
  friend bool operator==(const NotePair&, const NotePair&) = default;
};

// The sync bookkeeping of in-app folder moves and deletes for one vault. An
// active lifecycle records intents before the files change and the events after.
class FolderLifecycle {
 public:
  virtual ~FolderLifecycle() = default;
  // Whether the vault takes part in sync; an inactive lifecycle records nothing.
  virtual bool active() const = 0;
  // One standing "move" intent per pair, remembering the previous intents.
  virtual Result<void> record_move_intents(const std::vector<NotePair>& pairs) = 0;
  // One standing "delete" intent per path, remembering the previous intents.
  virtual Result<void> record_delete_intents(const std::vector<std::string>& paths) = 0;
  // Puts back the intents remembered for these paths (the old paths of moves).
  virtual void withdraw_intents(const std::vector<std::string>& paths) = 0;
  // The lifecycle register: one rename per pair, or one delete per path.
  virtual Result<void> record_renames(const std::vector<NotePair>& pairs) = 0;
  virtual Result<void> record_deletes(const std::vector<std::string>& paths) = 0;
  // Drops a pending identity question of a deleted path (the store logs its failures).
  virtual void retire_identity_question(std::string_view rel_path) = 0;
  // Completes the bookkeeping once the file operation is over.
  virtual void finish() = 0;
};

// The standing of one asset as the asset lane reports it.
struct AssetStatus {
  std::string path;
  std::string asset_id;  // 32 lower-case hexadecimal digits
  std::string state;     // "loaded", "missing", "pending", "transferring", "failed", "local-only", "removed"
  std::optional<std::string> cause;
  std::uint64_t size_bytes = 0;
  std::uint64_t cap_bytes = 0;
  bool restorable = false;
  bool deletable = false;
  bool owed_up = false;
  bool bytes_local = false;
  bool held = false;
  friend bool operator==(const AssetStatus&, const AssetStatus&) = default;
};

// One asset record as the storage figures hold it.
struct AssetRecordView {
  bool has_origin = false;
  std::uint64_t origin = 0;  // the actor that wrote the registered revision
  AssetStatus status;
};

// What the storage figures gather from the sync side for one vault.
struct StorageSyncView {
  bool enabled = false;
  // Note path → whether this device holds unconfirmed frames for it; none when unknown.
  std::optional<std::map<std::string, bool, std::less<>>> registry;
  std::map<std::string, AssetRecordView, std::less<>> owners;  // path → owning record
  std::vector<AssetRecordView> records;                         // every record, in store order
};

// This device's actors and the account's device roster, from page history.
struct HistoryActors {
  std::vector<std::uint64_t> own;
  std::vector<std::pair<std::uint64_t, std::string>> roster;  // actor, device name
};

enum class DeleteScope : std::uint8_t { Everywhere, LocalOnly };

// What a successful asset delete applied.
struct AssetDeleteOutcome {
  DeleteScope applied = DeleteScope::LocalOnly;
  // The recording's transcript, when it was deleted too, with its applied scope.
  std::optional<std::pair<std::string, DeleteScope>> transcript;
};

struct AssetDeleteRequest {
  std::string_view vault_id;
  const std::filesystem::path* root = nullptr;
  std::string_view rel_path;
  DeleteScope scope = DeleteScope::LocalOnly;
  std::optional<DeleteScope> transcript_scope;
  // Whether a vault-relative path is still referenced by some note.
  std::function<bool(std::string_view)> still_referenced;
};

struct VaultServices {
  // The environment the program started with (home, data root, models folder).
  Env env;
  // The web clipper's native-messaging host name (its manifest is "<name>.json").
  std::string clipper_host_name;
  std::shared_ptr<Desktop> desktop;

  // Sync scheduler: names the active vault (none clears it) and wakes the sync thread.
  std::function<void(const std::optional<std::string>&)> set_active_vault;
  // Sync scheduler: asks for a round of the vault.
  std::function<void(std::string_view vault_id)> note_vault_changed;
  // Sync: opens the in-app lifecycle of a vault; a refusal (unreadable sync store) is an error.
  std::function<Result<std::unique_ptr<FolderLifecycle>>(std::string_view vault_id, const std::filesystem::path& root)>
      begin_in_app_lifecycle;
  // Crash recovery: moves a note's recovery slot, if any.
  std::function<void(std::string_view vault_id, std::string_view from, std::string_view to)> move_recovery_slot;
  // File watcher: expects (or stops expecting) a case-only folder rename.
  std::function<void(std::string_view vault_id, std::string_view from, std::string_view to, std::uint64_t dev,
                     std::uint64_t ino)>
      expect_folder_rename;
  std::function<void(std::string_view vault_id, std::string_view from)> drop_expected_folder_rename;
  // Page history: retires the history page of a deleted note.
  std::function<void(std::string_view vault_id, std::string_view rel_path)> history_retire_deleted_path;
  // Sync store and asset lane: the vault's sync view for the storage figures. Called only when the
  // vault has a sync store file; an empty slot then gives no view (every file "sync-off").
  std::function<Result<std::optional<StorageSyncView>>(std::string_view vault_id)> storage_sync_view;
  // Page history: this device's actors and the roster.
  std::function<HistoryActors(std::string_view vault_id)> history_actors;
  // Asset lane: deletes an asset with a scope. An empty slot deletes on this device only and
  // refuses "everywhere".
  std::function<Result<AssetDeleteOutcome>(const AssetDeleteRequest&)> delete_asset_with_scope;

  // Activation and the registry commands. (History capture and retention and the notification
  // re-plan are the note services' slots, shared with the note commands.)
  // File watcher: follows the vault (id, root), or no vault, together with the configuration file.
  // An empty slot arms nothing.
  std::function<Result<void>(const std::optional<std::pair<std::string, std::filesystem::path>>& vault,
                             const std::filesystem::path& config_path)>
      arm_vault_watch;
  // Shell: lets the web view load every file beneath the root (grants are never withdrawn).
  std::function<Result<void>(const std::filesystem::path& root)> grant_asset_scope;
  // Page history: adds this device's actors to the vault's history health record, writing the
  // sidecar for each actor that was new.
  std::function<void(std::string_view vault_id)> register_device_actors;
  // Sync store: the vault's sync vault id as 32 lower-case hexadecimal digits, none when sync never
  // ran for it. An empty slot reads every vault as never synced.
  std::function<Result<std::optional<std::string>>(std::string_view vault_id)> read_sync_vault_id;
  // Capture: drains the capture inbox into the vault.
  std::function<void(std::string_view vault_id)> capture_drain_bookkeeping;
  // Work resumed at activation: interrupted recordings, then (voice module on) transcription jobs.
  std::function<void(std::string_view vault_id, const std::filesystem::path& root)> recover_recordings;
  std::function<void(std::string_view vault_id, const std::filesystem::path& root)> resume_transcriptions;
  // Page history and sync store: close every connection of a vault id and keep it from being
  // opened again while the returned hold lives (a store folder is being moved).
  std::function<std::shared_ptr<void>(std::string_view vault_id)> hold_history_store;
  std::function<std::shared_ptr<void>(std::string_view vault_id)> hold_sync_store;
};

}  // namespace tovel::vaults
