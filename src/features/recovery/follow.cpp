/*
 * Keeps recovery slots and page history in step with notes that are renamed or deleted. A rename
 * updates history first, and its outcome then decides whether the slot may follow; a delete
 * retires the history page and, depending on who removed the note, discards the slot. The core
 * functions take raw store pointers that may be null, and thin wrappers supply the application's
 * managed stores. The last function packs the same operations into callbacks for the note and
 * folder services. Failures end in the log, not with the caller.
 */
#include "features/recovery/follow.hpp"

#include "features/activity/activity_commands.hpp"
#include "features/files/context.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/managed.hpp"
#include "features/recovery/slots.hpp"
#include "features/vaults/services.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::recovery {
namespace {

constexpr std::string_view kSlotsTarget = "tovel::features::recovery::slots";
constexpr std::string_view kLifecycleTarget = "tovel::features::sync::lifecycle";
constexpr std::string_view kReadsTarget = "tovel::features::history::db::reads";

// Writes the high half of each byte first, so 0x3f becomes 3f and 16 bytes give 32 digits.
std::string identity_hex(const std::array<std::uint8_t, 16>& page) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : page) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Returning void lets callers log and leave in a single return statement.
void log_follow_failure(std::string_view vault_id, const AppError& error) {
  log::warn(kSlotsTarget, "recovery slot could not follow a rename", {{"vault_id", vault_id}, {"error", error.message()}});
}

}  // namespace

std::optional<std::string> read_page_identity_stamp(history::HistoryDb* db, std::string_view vault_id,
                                                    std::string_view rel_path) {
  if (db == nullptr) return std::nullopt;
  auto found = db->page_by_path(vault_id, rel_path);
  if (!found) {
    log::warn(kReadsTarget, "the history page identity could not be read; the recovery stamp question degrades to no evidence",
              {{"vault_id", vault_id}, {"path", rel_path}, {"error", found.error().message()}});
    return std::nullopt;
  }
  // A lookup that works but finds no live page is an ordinary answer, so unlike the failure above
  // it is not logged.
  if (found->kind != history::HistoryDb::PageLookupKind::Page) return std::nullopt;
  return identity_hex(found->page);
}

void follow_slot_after_rename(history::HistoryRenameOutcome outcome, const RecoveryStore* store,
                              std::string_view vault_id, std::string_view from, std::string_view to,
                              const ActivityNotifier& notify) {
  if (outcome == history::HistoryRenameOutcome::DestinationOccupied) {
    log::debug(kLifecycleTarget, "the recovery slot stays at the source: another document's timeline holds the destination",
               {{"local_id", vault_id}, {"from", from}, {"to", to}});
    // The user is told only when a slot really exists at the source; otherwise the debug line is
    // the only trace. The entry carries the source note's title, since that is where the text
    // remains.
    if (store != nullptr && recovery_slot_exists(store->data_root(), vault_id, from)) {
      push_activity_entry(ActivitySource::Recovery,
                          activity_label::UnsavedChangesFound{ellipsize_middle(note_title_of(from))}, notify);
    }
    return;
  }
  // Rewriting a slot onto itself and then clearing the source would clear the only copy.
  if (store == nullptr || from == to) return;
  const auto& root = store->data_root();
  auto source = read_recovery_slot(root, vault_id, from);
  if (!source) return log_follow_failure(vault_id, source.error());
  if (!*source) return;
  // The destination is read before anything is written. If it cannot be read the move stops,
  // because overwriting it could destroy unsaved text that nobody has seen.
  auto destination = read_recovery_slot(root, vault_id, to);
  if (!destination) return log_follow_failure(vault_id, destination.error());
  const RecoverySlot& s = **source;
  // The move is blocked only when both slots carry an identity and the two differ. With source
  // page A and destination page B the source stays put; if either identity is absent there is no
  // proof of a second document, and the destination is overwritten.
  if (*destination && s.page_identity && (*destination)->page_identity &&
      *s.page_identity != *(*destination)->page_identity) {
    log::warn(kSlotsTarget, "a recovery slot did not follow a rename: the destination holds another document's unsaved work",
              {{"vault_id", vault_id}});
    return;
  }
  // Baseline hash and identity travel with the text, so the moved slot still describes the same
  // document and the version it was edited from.
  auto written = write_recovery_slot(root, vault_id, to, s.contents, s.baseline_hash, s.page_identity);
  if (!written) return log_follow_failure(vault_id, written.error());
  // Cleared only after the copy is written: an interruption in between leaves two slots and not
  // none. The stamp is the one read together with the copied text.
  if (auto cleared = clear_replayed_slot(root, vault_id, from, s.stamp); !cleared) {
    log_follow_failure(vault_id, cleared.error());
  }
}

void move_recovery_slot(history::HistoryDb* db, const RecoveryStore* store, std::string_view vault_id,
                        std::string_view from, std::string_view to, const ActivityNotifier& notify) {
  // Without a history store the outcome is NoSource, which does not block the move, so the slot
  // still follows its note.
  const auto outcome = db != nullptr ? history::rename_history_after_move(*db, vault_id, from, to)
                                     : history::HistoryRenameOutcome::NoSource;
  follow_slot_after_rename(outcome, store, vault_id, from, to, notify);
}

void move_recovery_slot_for_path(AppHandle& app, std::string_view vault_id, std::string_view from,
                                 std::string_view to) {
  // The local handles keep both stores alive while the raw pointers are in use.
  auto db = app.states().get<history::HistoryDb>();
  auto store = app.states().get<RecoveryStore>();
  move_recovery_slot(db.get(), store.get(), vault_id, from, to, activity_notifier(app));
}

void retire_history_after_delete(history::HistoryDb* db, const RecoveryStore* store, std::string_view vault_id,
                                 std::string_view rel_path, DeleteOrigin origin) {
  if (db != nullptr) history::retire_history_page_after_delete(*db, vault_id, rel_path);
  // An observed removal stops here with its slot untouched, as does any delete when there is no
  // slot store.
  if (store == nullptr || origin != DeleteOrigin::InApp) return;
  if (auto cleared = clear_recovery_slot(store->data_root(), vault_id, rel_path); !cleared) {
    log::warn(kSlotsTarget, "recovery slot could not be discarded after a delete",
              {{"vault_id", vault_id}, {"error", cleared.error().message()}});
  }
}

void history_retire_deleted_path(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                 DeleteOrigin origin) {
  auto db = app.states().get<history::HistoryDb>();
  auto store = app.states().get<RecoveryStore>();
  retire_history_after_delete(db.get(), store.get(), vault_id, rel_path, origin);
}

void fill_recovery_services(files::NoteServices& notes, vaults::VaultServices* folders,
                            std::shared_ptr<history::HistoryDb> db, std::shared_ptr<RecoveryStore> store,
                            AppHandle& app) {
  ActivityNotifier notify = activity_notifier(app);
  // The callbacks hold their own shared pointers, so the stores live at least as long as the
  // services that keep them. A null store may be captured too, since the functions called here
  // check for it.
  auto move = [db, store, notify](std::string_view vault_id, std::string_view from, std::string_view to) {
    move_recovery_slot(db.get(), store.get(), vault_id, from, to, notify);
  };
  // Deletes through the file and folder commands are the user's own: the slot goes too.
  auto retire = [db, store](std::string_view vault_id, std::string_view rel_path) {
    retire_history_after_delete(db.get(), store.get(), vault_id, rel_path, DeleteOrigin::InApp);
  };
  notes.move_recovery_slot = move;
  notes.history_retire_deleted_path = retire;
  notes.history_retire_observed_removal = [db, store](std::string_view vault_id, std::string_view rel_path) {
    retire_history_after_delete(db.get(), store.get(), vault_id, rel_path, DeleteOrigin::Observed);
  };
  notes.read_history_page_identity = [db](std::string_view vault_id, std::string_view rel_path) {
    return read_page_identity_stamp(db.get(), vault_id, rel_path);
  };
  // Set only with a store, because this callback dereferences it directly where the others pass a
  // possibly null pointer on. Without one the member keeps its earlier value.
  if (store) {
    notes.recovery_slot_exists = [store](std::string_view vault_id, std::string_view rel_path) {
      return recovery_slot_exists(store->data_root(), vault_id, rel_path);
    };
  }
  // Folder operations share the rename and delete callbacks with the notes, so both treat slots
  // alike. The folder services are optional, and null skips them.
  if (folders != nullptr) {
    folders->move_recovery_slot = move;
    folders->history_retire_deleted_path = retire;
  }
}

}  // namespace tovel::recovery
