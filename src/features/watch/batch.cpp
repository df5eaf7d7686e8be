/*
 * Turns a batch of filesystem events into config reloads, capture drains and vault updates.
 * on_watch_batch sorts the touched paths into those three groups and hands vault work to
 * process_vault_paths. There the events become a list of renames and removals, checked against the
 * pages known before the batch, and a scope that says how much to reindex and announce. The steps
 * run in a fixed order: announced moves, change list, scope, index, history, recovery slots,
 * lifecycle records, then the final change event. A step that fails is logged and the later ones
 * still run.
 */
#include "features/watch/batch.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "features/activity/activity_commands.hpp"
#include "features/derived/reconcile.hpp"
#include "features/files/context.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/keybindings/keybindings.hpp"
#include "features/recovery/follow.hpp"
#include "features/recovery/slots.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/services.hpp"
#include "features/watch/episode.hpp"
#include "features/watch/observed.hpp"
#include "features/watch/state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/command_error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/presence.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::watch::batch";

// The plain comparison comes first, so same_root is asked only about paths that are spelled
// differently.
bool same_path(const fs::path& a, const fs::path& b) { return a == b || same_root(a, b); }

// Compares whole components, so "/v2/a.md" does not lie under "/v", as a string prefix test would
// claim. The root counts as lying under itself. The test is purely lexical and never touches the
// disk.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Access: return "Access";
    case EventKind::Create: return "Create";
    case EventKind::Modify: return "Modify";
    case EventKind::Remove: return "Remove";
    case EventKind::Any: return "Any";
    case EventKind::Other: return "Other";
  }
  return "Other";
}

// The old-name half of a rename counts as a removal, because that event alone does not say where
// the file went.
bool is_removal_event(const WatchEvent& event) {
  return event.kind == EventKind::Remove || (event.kind == EventKind::Modify && event.detail == EventDetail::NameFrom);
}

bool is_both_rename(const WatchEvent& event) {
  return event.kind == EventKind::Modify && event.detail == EventDetail::NameBoth;
}

// Folder rename and single-file changes from the event kinds, over the working set `w`.
void change_list_from_events(const std::vector<WatchEvent>& events, const fs::path& root, PathSet& w,
                             ChangeList& changes) {
  // Events are applied in order and each one updates w, so a later event sees the result of an
  // earlier one. After "a" becomes "b", a recorded "a/x.md" is also known as "b/x.md", and a
  // following rename of "b" to "c" finds it.
  for (const auto& event : events) {
    if (is_both_rename(event)) {
      if (event.paths.empty()) continue;
      auto rel_from = vault_rel_path_string(event.paths[0], root);
      std::optional<std::string> rel_to;
      std::optional<std::string> note_to;
      if (event.paths.size() > 1) {
        rel_to = vault_rel_path_string(event.paths[1], root);
        note_to = note_rel_path_of(event.paths[1], root);
      }
      // Whether the source was a folder is judged from the recorded paths below it, not from the
      // disk, where the old name may already be gone.
      const bool folder = rel_from && has_recorded_path_below(*rel_from, w);
      auto note_from = note_rel_path_of(event.paths[0], root);
      bool folder_rename = false;
      if (folder) {
        folder_rename = true;
      } else if (note_from) {
        if (note_to && *note_to != *note_from) {
          w.insert(*note_to);
          changes.entries.emplace_back(Rename{*note_from, *note_to, false});
        } else {
          // A note renamed to something that is not a note has left the set of pages, so it is
          // listed as a removal.
          w.erase(*note_from);
          changes.entries.emplace_back(Removal{*note_from, false});
        }
      } else if (!note_to) {
        folder_rename = true;
      }
      if (folder_rename && rel_from && rel_to && *rel_from != *rel_to) {
        for (auto& rename : next_renamed_descendant(recorded_paths_under(*rel_from, w), *rel_from, *rel_to)) {
          w.insert(rename.to);
          changes.entries.emplace_back(std::move(rename));
        }
      }
      // Set even when no usable target was found and no rename entries were made, so a folder that
      // held recorded pages still forces the full scope.
      if (folder) changes.full_reconcile = true;
      continue;
    }
    if (!is_removal_event(event)) continue;
    const bool folder_kind = event.kind == EventKind::Remove && event.detail == EventDetail::Folder;
    for (const auto& path : event.paths) {
      auto rel = vault_rel_path_string(path, root);
      if (!rel) continue;
      // Must be read before the loop below erases these paths from w, or the full reconcile at the
      // end would never be requested.
      const bool below = has_recorded_path_below(*rel, w);
      if (!folder_kind && !below) {
        if (note_rel_path_of(path, root)) {
          w.erase(*rel);
          changes.entries.emplace_back(Removal{*rel, false});
        }
        continue;
      }
      // One folder event stands for every recorded page beneath it, so each page gets its own
      // removal entry.
      for (auto& removal : removals_under_folder(recorded_paths_under(*rel, w))) {
        w.erase(removal.path);
        changes.entries.emplace_back(std::move(removal));
      }
      if (below) changes.full_reconcile = true;
    }
  }
}

// Runs `step` under the file write lock when there is one; a lock that cannot be taken logs
// `failure` and skips the step.
template <class Step>
bool under_write_lock(FileWriteLock* lock, std::string_view failure, Step&& step) {
  // Without a lock object the step runs unguarded. Otherwise the guard is held until the step
  // returns, and false means the step did not run.
  if (lock == nullptr) {
    step();
    return true;
  }
  auto guard = lock->lock();
  if (!guard) {
    log::warn(kTarget, failure, {{"error", guard.error().message()}});
    return false;
  }
  step();
  return true;
}

// Reads one changed note and passes its bytes to the history callback, then records the name in
// captured. A name that does not resolve, a missing file and a failed read each end the capture
// without an entry.
void capture_note(const files::NoteServices* services, history::HistoryDb* history,
                  FileWriteLock* lock, std::string_view vault_id, const fs::path& root, const std::string& rel,
                  std::vector<std::string>& captured) {
  auto path = try_resolve_vault_path(root, rel);
  if (!path) return;
  // Reading and capturing share one hold of the lock, so no other holder can change the file
  // between the two.
  under_write_lock(lock, "history capture could not take the file write lock", [&] {
    auto bytes = read_file_if_present(*path);
    if (!bytes) {
      log::warn(kTarget, "history capture could not read an externally changed page",
                {{"error", bytes.error().message()}});
      return;
    }
    if (!*bytes) return;
    // The kind stays "adopted" when there is no history database or the lookup finds something
    // other than a page. A lookup that fails counts as "external", the same as a page that was
    // found.
    std::string_view kind = "adopted";
    if (history != nullptr) {
      auto found = history->page_by_path(vault_id, rel);
      if (!found || found->kind == history::HistoryDb::PageLookupKind::Page) kind = "external";
    }
    if (services != nullptr && services->capture_history_after_write) {
      services->capture_history_after_write(
          files::HistoryCapture{vault_id, rel, **bytes, kind, std::nullopt, std::nullopt});
    }
    captured.push_back(rel);
  });
}

void process_vault_paths(const WatchHandlerContext& ctx, const std::vector<WatchEvent>& kept,
                         std::vector<fs::path> changed) {
  AppHandle& app = *ctx.app;
  const std::string& vault_id = *ctx.vault_id;
  const fs::path& root = *ctx.vault_root;
  auto state = app.states().get<WatchState>();
  auto services = state ? state->batch_services() : nullptr;

  // Announced moves.
  if (state) {
    std::vector<std::string> moved;
    // A move stays in the list only while follow_announced_move returns true for it. The call also
    // receives the changed paths and the list of followed sources.
    if (auto moves = state->announced_moves.lock()) {
      auto& list = **moves;
      std::erase_if(list, [&](const AnnouncedMove& move) {
        return !follow_announced_move(root, vault_id, changed, moved, move);
      });
    }
    if (!moved.empty()) {
      // Drops repeated paths but keeps the first of each in its original order.
      std::vector<fs::path> unique;
      for (auto& path : changed) {
        if (std::find(unique.begin(), unique.end(), path) == unique.end()) unique.push_back(std::move(path));
      }
      changed = std::move(unique);
      if (auto observed = state->observed.lock()) {
        auto& map = **observed;
        if (map && map->vault_id == vault_id) {
          for (const auto& source : moved) {
            // The slash keeps neighbours out: for source "a" the prefix "a/" matches "a/x.md" but
            // not "ab.md". Since the map is sorted, the matches form one run starting at
            // lower_bound.
            const std::string prefix = source + "/";
            std::vector<std::string> gone{source};
            for (auto it = map->by_path.lower_bound(prefix);
                 it != map->by_path.end() && it->first.starts_with(prefix); ++it) {
              gone.push_back(it->first);
            }
            // The names were collected first because forgetting an entry during the walk could
            // invalidate the iterator.
            for (const auto& path : gone) forget_observed_path(*map, path);
          }
        }
      }
    }
  }

  // Known pages: the live registered ones and the indexed ones.
  PathSet known;
  // Set when a source of known pages exists but cannot be read. The known set is then incomplete
  // and a folder change could go unnoticed, so the scope is widened to everything.
  bool fail_open = false;
  if (services && services->registered_live_pages) {
    if (auto pages = services->registered_live_pages(vault_id)) {
      known.insert(pages->begin(), pages->end());
    } else {
      log::warn(kTarget, "registered-page evidence unreadable; the batch fails open to All",
                {{"error", pages.error().message()}});
      fail_open = true;
    }
  }
  auto cache = app.states().get<CacheDb>();
  if (cache) {
    std::vector<std::string> indexed;
    auto read = cache->with_conn_recovering(vault_id, root, [&](sqlite::Connection& conn) -> Result<void> {
      auto paths = derived::list_indexed_paths(conn);
      if (!paths) return std::unexpected(std::move(paths.error()));
      // Assigned as a whole and merged into known only after success, so a failed read adds
      // nothing to the known pages.
      indexed = std::move(*paths);
      return {};
    });
    if (read) {
      known.insert(indexed.begin(), indexed.end());
    } else {
      log::warn(kTarget, "indexed-page evidence unreadable; the batch fails open to All",
                {{"error", read.error().message()}});
      fail_open = true;
    }
  }

  // The event pass edits this copy. The presence pass further down still needs known as it stood
  // before the batch.
  PathSet working = known;
  ChangeList changes;
  change_list_from_events(kept, root, working, changes);

  if (state) {
    const std::uint64_t generation = ctx.generation_cell ? ctx.generation_cell->load() : kNoGeneration;
    auto more = presence_and_identity_pass(*state, generation, vault_id, root, changed, known, changes);
    // Paths found by the presence pass join the changed ones, so scope and history capture cover
    // them too.
    changed.insert(changed.end(), more.begin(), more.end());
  }

  // Scope.
  VaultChangeScope scope;
  bool folder_seen = false;
  for (const auto& event : kept) {
    for (const auto& path : event.paths) {
      if (!lies_under(path, root) || same_path(path, root)) continue;
      const bool folder_event =
          (event.kind == EventKind::Create || event.kind == EventKind::Remove) && event.detail == EventDetail::Folder;
      // The error code overload yields false for a path that has vanished instead of throwing. A
      // deleted folder is therefore recognised by its event detail, not by this check.
      std::error_code ec;
      if (folder_event || fs::is_directory(path, ec)) folder_seen = true;
    }
  }
  if (changes.full_reconcile || fail_open || folder_seen) {
    scope = VaultChangeScope::everything();
  } else {
    WireChanges wire = filter_batch_at_wire(root, changes);
    scope = classify_changed_paths(changed, std::move(wire.removed), std::move(wire.renamed), root);
  }

  std::set<std::string> changed_notes;
  for (const auto& path : changed) {
    if (auto note = note_rel_path_of(path, root)) changed_notes.insert(std::move(*note));
  }

  if (cache) {
    // Runs while scope is still intact; the final event moves it away.
    if (auto done = reindex_paths_in_cache_db(*cache, vault_id, root, reindex_scope_of(scope)); !done) {
      log::warn(kTarget, "index reconcile after external change failed", {{"error", done.error().message()}});
    }
  }

  FileWriteLock* lock = app.states().get<FileWriteLock>().get();
  // Sources of renames that are really absent from disk. If the lock cannot be taken the set stays
  // empty, and neither history nor recovery slots follow any rename of this batch.
  std::set<std::string> gone_sources;
  under_write_lock(lock, "the rename presence verdict could not take the file write lock", [&] {
    for (const auto& change : changes.entries) {
      if (const auto* rename = std::get_if<Rename>(&change); rename && !vault_path_is_present(root, rename->from)) {
        gone_sources.insert(rename->from);
      }
    }
  });

  // History follows each rename once; the slot step gets that outcome.
  auto history = app.states().get<history::HistoryDb>();
  // Runs parallel to changes.entries by index, so the entries must not be reordered or resized
  // until the slot step is done. An empty outcome means the rename was not followed.
  std::vector<std::optional<history::HistoryRenameOutcome>> outcomes(changes.entries.size());
  for (std::size_t i = 0; i < changes.entries.size(); ++i) {
    const auto* rename = std::get_if<Rename>(&changes.entries[i]);
    if (rename == nullptr || !gone_sources.contains(rename->from)) continue;
    under_write_lock(lock, "history rename could not take the file write lock", [&] {
      // Without a history database the outcome is NoSource rather than empty, so the slot step
      // still runs for this rename.
      outcomes[i] = history ? history::rename_history_after_move(*history, vault_id, rename->from, rename->to)
                            : history::HistoryRenameOutcome::NoSource;
    });
  }

  auto note_services = app.states().get<files::NoteServices>();
  const std::vector<std::string> notes(changed_notes.begin(), changed_notes.end());
  // Captures in chunks so listeners hear of progress during a large batch. With a chunk of 2, five
  // notes run as 0 to 2, 2 to 4 and 4 to 5; the first two chunks may announce themselves, and the
  // last is left to the final event.
  for (std::size_t start = 0; start < notes.size(); start += kCaptureChunk) {
    const std::size_t end = std::min(notes.size(), start + kCaptureChunk);
    std::vector<std::string> captured;
    for (std::size_t i = start; i < end; ++i) {
      capture_note(note_services.get(), history.get(), lock, vault_id, root, notes[i], captured);
    }
    if (end < notes.size() && !captured.empty()) {
      emit_vault_changed(app, vault_id, VaultChangeScope::paths(std::move(captured), {}, {}, {}));
    }
  }
  if (note_services && note_services->schedule_history_retention) note_services->schedule_history_retention(vault_id);

  auto store = app.states().get<recovery::RecoveryStore>();
  for (std::size_t i = 0; i < changes.entries.size(); ++i) {
    if (const auto* removal = std::get_if<Removal>(&changes.entries[i])) {
      // Checked again at this point because a removal event may have been followed by a new file
      // of the same name, whose history must not be retired.
      if (!vault_path_is_present(root, removal->path)) {
        recovery::history_retire_deleted_path(app, vault_id, removal->path, recovery::DeleteOrigin::Observed);
      }
      continue;
    }
    const auto& rename = std::get<Rename>(changes.entries[i]);
    if (!outcomes[i]) continue;
    under_write_lock(lock, "rename follow could not take the file write lock", [&] {
      recovery::follow_slot_after_rename(*outcomes[i], store.get(), vault_id, rename.from, rename.to,
                                         activity_notifier(app));
    });
  }

  if (!changes.entries.empty() && services && services->stored_vault_id && services->record_file_lifecycle) {
    // Both the lookup and its value must hold: a failed lookup or a vault without a stored id
    // skips the lifecycle record silently.
    if (auto stored = services->stored_vault_id(vault_id); stored && *stored) {
      if (auto recorded = services->record_file_lifecycle(vault_id, root, changes); !recorded) {
        log::warn(kTarget, "lifecycle register update failed", {{"error", recorded.error().message()}});
      }
    }
  }

  // Stays quiet when the batch touched no note, change entry or asset and the scope is not
  // everything.
  if (!changed_notes.empty() || !changes.entries.empty() || scope.all || !scope.assets.empty()) {
    if (note_services && note_services->note_vault_changed) note_services->note_vault_changed(vault_id);
    emit_vault_changed(app, vault_id, std::move(scope));
  }
}

}  // namespace

void reload_config_after_external_edit(AppHandle& app) {
  auto config = app.states().get<AppState>();
  if (!config) return;
  if (auto reloaded = config->reload_from_disk(); !reloaded) {
    log::warn(kTarget, "failed to reload config after external edit", {{"error", reloaded.error().message()}});
    app.emit("config://error", Json::parse(CommandError::from_app_error(reloaded.error()).serialize()));
    return;
  }
  keybindings::load_keybindings_at_startup(*config);
  if (app.states().get<vaults::ActiveVaultState>()) {
    if (auto done = vaults::reconcile_active_vault_after_reload(app); !done) {
      log::warn(kTarget, "failed to reconcile active vault after config reload", {{"error", done.error().message()}});
    }
  }
  app.emit("config://changed", Json(nullptr));
  log::debug(kTarget, "emitted config://changed");
}

void wake_capture_drain(AppHandle& app, const std::optional<std::string>& vault_id,
                        const std::optional<fs::path>& inbox) {
  if (!vault_id || !inbox) {
    log::debug(kTarget, "capture staged with no vault open; it waits for an activation");
    return;
  }
  // The task may run after this call has returned, so it takes its own copy of the id and a
  // pointer to the app, which must outlive the task.
  AppHandle* handle = &app;
  std::string id = *vault_id;
  app.runtime().spawn_blocking([handle, id] {
    // Asked inside the task, since the active vault can change between queueing and running.
    if (active_vault_check(*handle, id) != ActiveVaultAnswer::Same) {
      log::debug(kTarget, "capture drain superseded: the vault changed before the batch was drained");
      return;
    }
    auto services = handle->states().get<vaults::VaultServices>();
    if (services && services->capture_drain_bookkeeping) services->capture_drain_bookkeeping(id);
  });
}

void on_watch_batch(const WatchHandlerContext& ctx, const WatchBatch& batch) {
  if (ctx.app == nullptr) return;
  AppHandle& app = *ctx.app;
  // An error batch carries no paths to work on, so the degraded episode is the whole response.
  if (const auto* errors = std::get_if<std::vector<WatchError>>(&batch)) {
    Json kinds = Json::array();
    for (const auto& error : *errors) kinds.push_back(watch_error_class_name(error));
    log::warn(kTarget, "filesystem watch error batch; entering a degraded episode", {{"kinds", kinds.dump()}});
    enter_degraded_episode(app, ctx.vault_id, ctx.vault_root);
    return;
  }
  const auto& events = std::get<std::vector<WatchEvent>>(batch);
  // The lists are built only when debug logging is on, which spares large batches the cost.
  if (log::enabled(kTarget, log::Level::Debug)) {
    Json kinds = Json::array();
    Json paths = Json::array();
    for (const auto& event : events) {
      kinds.push_back(kind_name(event.kind));
      if (!ctx.vault_root) continue;
      for (const auto& path : event.paths) {
        if (auto rel = vault_rel_path_string(path, *ctx.vault_root)) paths.push_back(*rel);
      }
    }
    log::debug(kTarget, "watch batch received",
               {{"count", events.size()}, {"kinds", kinds.dump()}, {"paths", paths.dump()}});
  }

  // Access events report no change. A batch made only of them leaves kept empty and ends without
  // any work.
  std::vector<WatchEvent> kept;
  for (const auto& event : events) {
    if (event.kind != EventKind::Access) kept.push_back(event);
  }
  const bool overflowed = std::any_of(kept.begin(), kept.end(), [](const WatchEvent& e) { return e.rescan; });
  std::vector<fs::path> changed;
  for (const auto& event : kept) changed.insert(changed.end(), event.paths.begin(), event.paths.end());

  bool config_changed = false;
  bool capture_touched = false;
  bool vault_touched = false;
  for (const auto& path : changed) {
    // Scratch files set none of the flags, so a batch of nothing else stops before the vault work.
    // Their paths do remain in changed.
    if (is_scratch_file_name(path.filename().string())) continue;
    // The first match wins: a config file inside the vault counts as config and does not by itself
    // mark the vault as touched. For the inbox only direct children count.
    if (same_path(path, ctx.config_path)) {
      config_changed = true;
    } else if (ctx.inbox && same_path(path.parent_path(), *ctx.inbox)) {
      capture_touched = true;
    } else if (ctx.vault_root && lies_under(path, *ctx.vault_root)) {
      vault_touched = true;
    }
  }

  // After an overflow events may be missing, so config and captures are treated as touched even if
  // no path names them.
  if (config_changed || overflowed) reload_config_after_external_edit(app);
  if (capture_touched || overflowed) wake_capture_drain(app, ctx.vault_id, ctx.inbox);
  if (overflowed) {
    log::warn(kTarget, "filesystem watch queue overflowed; entering a degraded episode", {{"events", kept.size()}});
    enter_degraded_episode(app, ctx.vault_id, ctx.vault_root);
  }
  if (!vault_touched || !ctx.vault_id || !ctx.vault_root) return;
  // Comes after the config reload on purpose, because the reload reconciles the active vault and
  // may leave this batch belonging to another one.
  if (active_vault_check(app, *ctx.vault_id) != ActiveVaultAnswer::Same) return;
  process_vault_paths(ctx, kept, std::move(changed));
}

}  // namespace tovel::watch
