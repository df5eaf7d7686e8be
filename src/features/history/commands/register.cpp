/*
 * Connects each history command name to the function that answers it, so a call by name reaches
 * the handler with its arguments decoded. Every row asks for a spawned blocking run, which suits
 * handlers that wait on locks and do database and file work.
 */
#include "features/history/commands/register.hpp"

#include "features/history/commands/deleted.hpp"
#include "features/history/commands/health.hpp"
#include "features/history/commands/label.hpp"
#include "features/history/commands/list.hpp"
#include "features/history/commands/read.hpp"
#include "features/history/commands/restore.hpp"
#include "kernel/command/command.hpp"

namespace tovel {

// The argument names stand in the order of the handler's parameters and must move with them. "app"
// takes the place of the AppHandle parameter.
void register_history_commands(CommandTable& table) {
  table.add("history_health", CommandRun::SpawnedBlocking, {"vaultId", "app"}, &history::history_health);
  table.add("history_list", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "cursor", "limit", "app"},
            &history::history_list);
  table.add("history_origin", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &history::history_origin);
  table.add("history_page_probe", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"},
            &history::history_page_probe);
  table.add("history_content", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "revisionId", "app"},
            &history::history_content);
  // revisionId and anchorId are both plain strings in the handler, so swapping the two names would
  // still compile and would exchange the values.
  table.add("history_diff", CommandRun::SpawnedBlocking,
            {"vaultId", "relPath", "revisionId", "anchorId", "versus", "app"}, &history::history_diff);
  table.add("history_set_label", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "revisionId", "label", "app"},
            &history::history_set_label);
  table.add("history_deleted", CommandRun::SpawnedBlocking, {"vaultId", "app"}, &history::history_deleted);
  table.add("history_forget", CommandRun::SpawnedBlocking, {"vaultId", "pageId", "app"}, &history::history_forget);
  table.add("history_forget_all", CommandRun::SpawnedBlocking, {"vaultId", "pageIds", "app"},
            &history::history_forget_all);
  table.add("history_restore", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "revisionId", "app"},
            &history::history_restore);
  // The items inside "pages" are decoded by the RestoreTarget traits, which look for page_id and
  // rel_path in snake case, unlike the argument names here.
  table.add("history_restore_all", CommandRun::SpawnedBlocking, {"vaultId", "pages", "app"},
            &history::history_restore_all);
  table.add("history_restore_deleted", CommandRun::SpawnedBlocking, {"vaultId", "pageId", "relPath", "app"},
            &history::history_restore_deleted);
  table.add("history_copy_to_note", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "revisionId", "app"},
            &history::history_copy_to_note);
}

}  // namespace tovel
