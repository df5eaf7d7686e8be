#pragma once
// The recovery slot's ties to page history: the page identity a slot is
// stamped with, the slot following its note when the note moves, and the
// slot's fate when the note is deleted. Nothing here fails its caller: a note
// move or delete never fails because a slot or a timeline could not follow.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/activity/activity.hpp"
#include "features/history/db/pages.hpp"

namespace tovel {
class AppHandle;
namespace files {
struct NoteServices;
}
namespace vaults {
struct VaultServices;
}
namespace history {
class HistoryDb;
}
}  // namespace tovel

namespace tovel::recovery {

class RecoveryStore;

// The id of the path's live history page as 32 lower-case hex digits; nothing
// without a store, without a live page, or when the lookup fails (logged).
std::optional<std::string> read_page_identity_stamp(history::HistoryDb* db, std::string_view vault_id,
                                                    std::string_view rel_path);

// The slot's half of a move whose history outcome the caller holds. When
// another timeline holds the destination, the slot stays at the source (and
// the activity feed learns that unsaved changes were found there); otherwise
// the source's slot takes the destination unless the destination holds
// another document's unsaved work. The source slot is cleared by its stamp.
void follow_slot_after_rename(history::HistoryRenameOutcome outcome, const RecoveryStore* store,
                              std::string_view vault_id, std::string_view from, std::string_view to,
                              const ActivityNotifier& notify);

// History follows the move first, then the slot. Either store may be absent.
void move_recovery_slot(history::HistoryDb* db, const RecoveryStore* store, std::string_view vault_id,
                        std::string_view from, std::string_view to, const ActivityNotifier& notify);
// The same with the application's managed stores and its "activity://changed" notifier.
void move_recovery_slot_for_path(AppHandle& app, std::string_view vault_id, std::string_view from,
                                 std::string_view to);

// Who found the note gone, which decides whether its unsaved text survives.
enum class DeleteOrigin : std::uint8_t {
  // The program's own delete: the user threw the note away, and its slot with it.
  InApp,
  // Seen gone by the watcher or the index reconcile (another program, another
  // device, or while this program was closed): the slot stays, so that the
  // orphaned-drafts list can offer the text back.
  Observed,
};

// Retires the deleted note's page and, for an in-app delete, discards its slot
// (even when the retirement failed). Either store may be absent.
void retire_history_after_delete(history::HistoryDb* db, const RecoveryStore* store, std::string_view vault_id,
                                 std::string_view rel_path, DeleteOrigin origin);
// The same with the application's managed stores.
void history_retire_deleted_path(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                 DeleteOrigin origin);

// Fills the note and folder operations' slots for page identity, slot
// presence, slot moves and delete retirement. `app` must outlive the slots.
void fill_recovery_services(files::NoteServices& notes, vaults::VaultServices* folders,
                            std::shared_ptr<history::HistoryDb> db, std::shared_ptr<RecoveryStore> store,
                            AppHandle& app);

}  // namespace tovel::recovery
