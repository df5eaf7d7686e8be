/*
 * Puts note, folder and journal operations behind named commands: register_file_commands ties a
 * name, a run mode and parameter names to a handler, which makes one call into the feature code
 * and shapes the result as the reply. Note and journal handlers first build a FilesContext from
 * the states registered on the app, while folder handlers use vaults::folder_context and the file
 * hash takes AppState alone. An error ends the handler and is returned as it came; a bulk delete
 * also lists notes that could not be deleted inside a successful reply. files_context has external
 * linkage, so code elsewhere can build the same context.
 */
#include "features/files/commands/commands.hpp"

#include <array>

#include "features/files/commands/save_cause.hpp"
#include "features/files/conflict_copy.hpp"
#include "features/files/folders.hpp"
#include "features/files/journal.hpp"
#include "features/files/listing.hpp"
#include "features/files/notes.hpp"
#include "features/files/relocation.hpp"
#include "features/files/save.hpp"
#include "features/files/titled_note.hpp"
#include "features/settings/appearance.hpp"
#include "features/settings/commands.hpp"
#include "features/settings/editor.hpp"
#include "features/vaults/folders.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/time/clock.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel {

namespace files {

namespace {

// Reports a state that was not registered before a command needed it, as an ordinary error so the
// command fails instead of following a null pointer.
AppError missing_state(std::string_view type) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "state() called before manage() for " + std::string(type)));
}

// The one shape in which these commands describe a note, shared by listing, creating, renaming,
// moving and undoing; a new key here shows up in all those replies.
Json note_entry_json(const NoteEntry& entry) { return Json{{"rel_path", entry.rel_path}, {"name", entry.name}}; }

// The wall clock commands read: a managed Clock when one is registered (tests move it by hand), else the system's.
std::uint64_t now_unix_seconds(AppHandle& app) {
  if (auto clock = app.states().get<Clock>()) return unix_now_secs(*clock);
  return unix_now_secs(system_clock());
}

// The reply carries the source together with the `decodable` and `writable` flags, so a file that
// was read but cannot be decoded or written is still a success here.
Result<Json> cmd_read_file(std::string vault_id, std::string rel_path, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto reply = read_file(*ctx, vault_id, rel_path);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Member by member: a braced list would copy the note's text (its items are const).
  Json out = Json::object();
  out["source"] = std::move(reply->source);
  // The key is present even without a default mode, with null as its value.
  out["default_mode"] = reply->default_mode ? Json(*reply->default_mode) : Json(nullptr);
  out["decodable"] = reply->decodable;
  out["writable"] = reply->writable;
  return out;
}

// Needs just AppState, so it skips files_context and does not depend on the write lock or the
// cache being registered.
Result<std::string> cmd_file_hash(std::string vault_id, std::string rel_path, AppState& state) {
  return file_hash(state, vault_id, rel_path);
}

Result<Json> cmd_list_markdown(std::string vault_id, std::optional<bool> tree_only, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // An omitted `treeOnly` means false.
  auto entries = list_markdown(*ctx, vault_id, tree_only.value_or(false));
  if (!entries) return std::unexpected(std::move(entries.error()));
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(note_entry_json(entry));
  return out;
}

// Works through the folder context of the vaults feature, so the states files_context insists on
// are not checked here.
Result<Json> cmd_folder_contents(std::string vault_id, std::string rel_path, AppHandle& app) {
  auto contents = vaults::folder_contents(vaults::folder_context(app), vault_id, rel_path);
  if (!contents) return std::unexpected(std::move(contents.error()));
  return Json{{"notes", std::move(contents->notes)}, {"other_files", contents->other_files}};
}

// Saves over an existing note: MustExist is fixed here, so this command asks for no new file.
// `expected_hash` goes down unchanged for the save to compare, and the string the save returns is
// the reply.
Result<std::string> cmd_save_document(std::string vault_id, std::string rel_path, std::vector<std::uint8_t> contents,
                                      std::string expected_hash, SaveCause cause, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // The cause is reduced to a revision kind here; the save itself does not see the cause.
  const std::string_view kind = revision_kind_of(cause);
  // A view of the received bytes, without a copy. It points into `contents`, which lives until the
  // handler returns, so it must not be kept beyond this call.
  const std::string_view bytes(reinterpret_cast<const char*>(contents.data()), contents.size());
  return save_document_locked(*ctx, vault_id, rel_path, bytes, expected_hash, kind, std::nullopt,
                              WriteMode::MustExist);
}

// The unnamed state parameters are not used in the body; they match the "state", "cache" and
// "exhaustion" names in the registration. The states actually worked with come from files_context,
// so removing one here means changing the table row too.
Result<Json> cmd_create_file(std::string vault_id, std::string name, AppState&, CacheDb&, ExhaustionState&,
                             AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto entry = create_titled_note(*ctx, vault_id, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return note_entry_json(*entry);
}

// Success has no value. Unlike cmd_delete_files, a note that cannot be deleted makes the whole
// command fail.
Result<void> cmd_delete_file(std::string vault_id, std::string rel_path, AppState&, CacheDb&, ExhaustionState&,
                             AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return delete_file(*ctx, vault_id, rel_path);
}

// Has two levels of failure: an error means the batch as a whole failed, while a successful reply
// lists each note that could not be deleted with its reason. An empty array means no failure was
// reported.
Result<Json> cmd_delete_files(std::string vault_id, std::vector<std::string> rel_paths, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto failures = delete_files(*ctx, vault_id, rel_paths);
  if (!failures) return std::unexpected(std::move(failures.error()));
  Json out = Json::array();
  for (const auto& failure : *failures) {
    // The spec is serialized and parsed again so that it sits in the reply as nested JSON and not
    // as a string holding JSON.
    Json entry{{"rel_path", failure.rel_path}, {"reason_spec", Json::parse(failure.reason.to_spec().serialize())}};
    // A reply quotes a long path only shortened, as an error reply does; each entry against its own
    // path, so the work stays linear in the paths.
    shorten_quoted_arguments(entry, long_argument_texts(Json(failure.rel_path)));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Json> cmd_save_conflict_copy(std::string vault_id, std::string rel_path, std::string contents, AppHandle& app) {
  // Read through now_unix_seconds and passed down, so a managed Clock decides the time of the copy
  // as well.
  const std::uint64_t now = now_unix_seconds(app);
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // Stays empty when no DeviceOffset is registered; the copy is then made without a known offset
  // and the command does not fail.
  std::optional<std::int32_t> offset;
  if (auto device = app.states().get<DeviceOffset>()) offset = device->current();
  auto entry = save_conflict_copy(*ctx, vault_id, rel_path, contents, now, offset);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return note_entry_json(*entry);
}

// `quiesced` is the caller's statement and is passed on without a check. The reply has the entry
// under its new name and, in `titled`, the note's content with its hash if the rename produced
// one.
Result<Json> cmd_rename_file(std::string vault_id, std::string rel_path, std::string new_name, bool quiesced,
                             AppState&, CacheDb&, ExhaustionState&, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto outcome = rename_note(*ctx, vault_id, rel_path, new_name, quiesced);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Null tells the caller that there is no new content to take over; content and hash come
  // together or not at all.
  Json titled = nullptr;
  if (outcome->titled) {
    titled = Json{{"content", std::move(outcome->titled->content)},
                  {"content_hash", std::move(outcome->titled->content_hash)}};
  }
  return Json{{"entry", note_entry_json(outcome->entry)}, {"titled", std::move(titled)}};
}

// Replies with the moved entry and an `identity` that is null when the move reports none.
Result<Json> cmd_move_file(std::string vault_id, std::string rel_path, std::string new_parent, AppState&, CacheDb&,
                           ExhaustionState&, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto outcome = move_note(*ctx, vault_id, rel_path, new_parent);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  Json identity = nullptr;
  if (outcome->identity) identity = *outcome->identity;
  return Json{{"entry", note_entry_json(outcome->entry)}, {"identity", std::move(identity)}};
}

Result<Json> cmd_undo_move(std::string vault_id, std::string from, std::string to, std::optional<std::string> identity,
                           AppState&, CacheDb&, ExhaustionState&, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // A view into `identity`, which outlives the call below. Without an identity it stays empty, so
  // undo_note_move can tell "none given" from an empty string.
  std::optional<std::string_view> expected;
  if (identity) expected = *identity;
  auto entry = undo_note_move(*ctx, vault_id, from, to, expected);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return note_entry_json(*entry);
}

// The error or the resulting string goes back as it is. Its registration has no "exhaustion"
// entry, so the parameter list has none either.
Result<std::string> cmd_create_folder(std::string vault_id, std::string parent, std::string name, AppState&, CacheDb&,
                                      AppHandle& app) {
  return vaults::create_vault_folder(vaults::folder_context(app), vault_id, parent, name);
}

// The caller chooses just the parent folder; create_untitled_note picks the name, which the caller
// learns from the returned entry.
Result<Json> cmd_create_note_in_folder(std::string vault_id, std::string parent, AppState&, CacheDb&, ExhaustionState&,
                                       AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto entry = create_untitled_note(*ctx, vault_id, parent);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return note_entry_json(*entry);
}

// Shared by folder rename and folder move. A result with path `b` and the pair `a/x.md`, `b/x.md`
// becomes {"rel_path": "b", "notes": [{"from": "a/x.md", "to": "b/x.md"}]}, which lets the caller
// carry over whatever it keeps by note path.
Json folder_relocation_json(const vaults::FolderMoveResult& moved) {
  Json notes = Json::array();
  for (const auto& pair : moved.notes) notes.push_back(Json{{"from", pair.from}, {"to", pair.to}});
  return Json{{"rel_path", moved.rel_path}, {"notes", std::move(notes)}};
}

Result<Json> cmd_rename_folder(std::string vault_id, std::string rel_path, std::string new_name, AppHandle& app) {
  auto moved = vaults::rename_folder(vaults::folder_context(app), vault_id, rel_path, new_name);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return folder_relocation_json(*moved);
}

// Same reply as a rename, so a caller can handle both in one way.
Result<Json> cmd_move_folder(std::string vault_id, std::string rel_path, std::string new_parent, AppHandle& app) {
  auto moved = vaults::move_folder(vaults::folder_context(app), vault_id, rel_path, new_parent);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return folder_relocation_json(*moved);
}

// The list of strings from the folder code is the reply, with no JSON built by hand.
Result<std::vector<std::string>> cmd_delete_folder(std::string vault_id, std::string rel_path, AppHandle& app) {
  return vaults::delete_folder(vaults::folder_context(app), vault_id, rel_path);
}

Result<std::string> cmd_open_journal_day(std::string vault_id, std::string date, AppState&, CacheDb&, ExhaustionState&,
                                         AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // `respect_deletions` is fixed to true and is not a parameter of the command, so a caller cannot
  // switch it off.
  return ensure_journal_day(*ctx, vault_id, date, /*respect_deletions=*/true);
}

// Existing days pass through as they are. Deleted ones are listed apart with their page id and
// revision count, so the two groups cannot be mixed up.
Result<Json> cmd_list_journal_days(std::string vault_id, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto days = list_journal_days(*ctx, vault_id);
  if (!days) return std::unexpected(std::move(days.error()));
  Json deleted = Json::array();
  for (const auto& day : days->deleted) {
    deleted.push_back(Json{{"date", day.date}, {"page_id", day.page_id}, {"revisions", day.revisions}});
  }
  return Json{{"days", std::move(days->days)}, {"deleted", std::move(deleted)}};
}

// Goes through an "ensure" call and replies with the template's entry like the other commands that
// create a note.
Result<Json> cmd_create_journal_template(std::string vault_id, AppState&, CacheDb&, ExhaustionState&, AppHandle& app) {
  auto ctx = files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto entry = ensure_journal_template(*ctx, vault_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return note_entry_json(*entry);
}

}  // namespace

// Collects what the note operations need. AppState, FileWriteLock, ExhaustionState and CacheDb are
// required and checked in that order, the first one missing being the error. NoteServices and
// VaultServices are optional. The context holds plain pointers and owns none of these states, so
// it must not outlive them.
Result<FilesContext> files_context(AppHandle& app) {
  StateRegistry& states = app.states();
  FilesContext ctx;
  ctx.state = states.get<AppState>().get();
  if (ctx.state == nullptr) return std::unexpected(missing_state("AppState"));
  ctx.write_lock = states.get<FileWriteLock>().get();
  if (ctx.write_lock == nullptr) return std::unexpected(missing_state("FileWriteLock"));
  ctx.exhaustion = states.get<ExhaustionState>().get();
  if (ctx.exhaustion == nullptr) return std::unexpected(missing_state("ExhaustionState"));
  auto cache = states.get<CacheDb>();
  if (cache == nullptr) return std::unexpected(missing_state("CacheDb"));
  ctx.cache = cache.get();
  ctx.data_root = cache->data_root();
  // A copy, so the defaults filled in below belong to this context and leave the registered
  // NoteServices as it was.
  if (auto services = states.get<NoteServices>()) ctx.services = *services;
  // The lambdas below capture this pointer by value. Capturing `ctx` by reference would leave them
  // pointing at a local that is gone once the function returns.
  AppState* state = ctx.state;
  // Fills the gap only, so a service registered by the app wins over the setting.
  if (!ctx.services.new_file_mode) {
    ctx.services.new_file_mode = [state]() -> Result<markdown::NoteMode> {
      // Read when the service is called and not when the context is built, so building a context
      // does not fail on unreadable editor settings; the error reaches whoever asks for the mode.
      auto editor = read_editor_config(*state);
      if (!editor) return std::unexpected(std::move(editor.error()));
      // Any setting other than Outliner gives Document.
      return editor->new_file_mode == NewFileMode::Outliner ? markdown::NoteMode::Outliner
                                                            : markdown::NoteMode::Document;
    };
  }
  if (!ctx.services.files_shown_folders) {
    ctx.services.files_shown_folders = [state] { return read_files_shown_folders(*state); };
  }
  // A note follows the same recovery-slot and watcher services as the notes of a moved folder.
  if (auto folder_services = states.get<vaults::VaultServices>()) {
    // Each of the three is filled on its own, so a service already set in NoteServices stays while
    // the others still come from the folder side.
    if (!ctx.services.move_recovery_slot) ctx.services.move_recovery_slot = folder_services->move_recovery_slot;
    if (!ctx.services.announce_move) ctx.services.announce_move = folder_services->expect_folder_rename;
    if (!ctx.services.withdraw_move) ctx.services.withdraw_move = folder_services->drop_expected_folder_rename;
  }
  return ctx;
}

}  // namespace files

// The names in a row follow the handler's parameters one for one: "rename_file" lists eight names
// and cmd_rename_file takes eight parameters. Adding, dropping or reordering a parameter means
// editing both. The command names and the camelCase argument names are what callers use, so
// renaming one breaks them.
void register_file_commands(CommandTable& table) {
  using namespace files;
  constexpr auto kInPlace = CommandRun::InPlace;
  // Used for reading, saving, listing, bulk deletion and for renaming, moving or deleting a
  // folder. Changes to a single note, creating a folder, hashing and opening a journal day run in
  // place.
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  table.add("read_file", kBlocking, {"vaultId", "relPath", "app"}, &cmd_read_file);
  table.add("file_hash", kInPlace, {"vaultId", "relPath", "state"}, &cmd_file_hash);
  table.add("list_markdown", kBlocking, {"vaultId", "treeOnly", "app"}, &cmd_list_markdown);
  table.add("folder_contents", kBlocking, {"vaultId", "relPath", "app"}, &cmd_folder_contents);
  // `contents` arrives as raw bytes here, whereas "save_conflict_copy" takes its contents as a
  // string.
  table.add("save_document", kBlocking, {"vaultId", "relPath", "contents", "expectedHash", "cause", "app"},
            &cmd_save_document);
  table.add("create_file", kInPlace, {"vaultId", "name", "state", "cache", "exhaustion", "app"}, &cmd_create_file);
  table.add("delete_file", kInPlace, {"vaultId", "relPath", "state", "cache", "exhaustion", "app"}, &cmd_delete_file);
  table.add("delete_files", kBlocking, {"vaultId", "relPaths", "app"}, &cmd_delete_files);
  table.add("save_conflict_copy", kInPlace, {"vaultId", "relPath", "contents", "app"}, &cmd_save_conflict_copy);
  table.add("rename_file", kInPlace, {"vaultId", "relPath", "newName", "quiesced", "state", "cache", "exhaustion", "app"},
            &cmd_rename_file);
  table.add("move_file", kInPlace, {"vaultId", "relPath", "newParent", "state", "cache", "exhaustion", "app"},
            &cmd_move_file);
  // `identity` may be left out, since the handler takes it as an optional.
  table.add("undo_move", kInPlace, {"vaultId", "from", "to", "identity", "state", "cache", "exhaustion", "app"},
            &cmd_undo_move);
  table.add("create_folder", kInPlace, {"vaultId", "parent", "name", "state", "cache", "app"}, &cmd_create_folder);
  table.add("create_note_in_folder", kInPlace, {"vaultId", "parent", "state", "cache", "exhaustion", "app"},
            &cmd_create_note_in_folder);
  table.add("rename_folder", kBlocking, {"vaultId", "relPath", "newName", "app"}, &cmd_rename_folder);
  table.add("move_folder", kBlocking, {"vaultId", "relPath", "newParent", "app"}, &cmd_move_folder);
  table.add("delete_folder", kBlocking, {"vaultId", "relPath", "app"}, &cmd_delete_folder);
  table.add("open_journal_day", kInPlace, {"vaultId", "date", "state", "cache", "exhaustion", "app"},
            &cmd_open_journal_day);
  table.add("list_journal_days", kBlocking, {"vaultId", "app"}, &cmd_list_journal_days);
  table.add("create_journal_template", kInPlace, {"vaultId", "state", "cache", "exhaustion", "app"},
            &cmd_create_journal_template);
}

}  // namespace tovel
