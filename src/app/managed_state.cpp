#include "app/managed_state.hpp"

#include <cstdlib>

#include "features/sync/devices/devices.hpp"
#include "features/capture/drain/drain.hpp"
#include "features/capture/drain/routes.hpp"
#include "features/clipboard/secret/expiry.hpp"
#include "features/clipboard/system_clipboard.hpp"
#include "features/clipper/host/names.hpp"
#include "features/derived/index_state.hpp"
#include "features/derived/reconcile.hpp"
#include "features/export/commands.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/paste/commands.hpp"
#include "features/history/capture.hpp"
#include "features/history/commands/deleted.hpp"
#include "features/history/commands/list.hpp"
#include "features/history/db/mod.hpp"
#include "features/notifications/reconcile.hpp"
#include "features/recovery/follow.hpp"
#include "features/recovery/slots.hpp"
#include "features/vaults/commands.hpp"
#include "features/vaults/managed.hpp"
#include "features/voice/player.hpp"
#include "features/voice/recorder/recovery.hpp"
#include "features/voice/resume/resume.hpp"
#include "features/vaults/services.hpp"
#include "features/updates/check/check_record.hpp"
#include "features/updates/core/updates_state.hpp"
#include "features/watch/managed.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::app {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

void register_managed_state(AppHandle& app, const EnvLookup& env) {
  // Each subsystem's state joins here, in start-up order, as the subsystem is built:
  //  1 WatchState, 2 ActiveVaultState, 3 FileWriteLock, 4 CacheDb, 5 WitnessLatch, 6 HistoryDb,
  //  7 RecoveryStore, 8 IndexState, 9 ExportJobs, 10 PasteHold, 11 Drops, 12 PendingRoute,
  //  13 MainWindowFocus, 14 VoicePlayers, 15 UpdatesState, 16 ExhaustionState, 17 SecretClipboard.
  // The shared disk-full state is made first: CacheDb and HistoryDb take it too.
  Env kernel_env = Env::process();
  kernel_env.var = env;
  const auto data_root = resolve_data_root(data_root_sources(kernel_env), kernel_env);
  auto exhaustion = std::make_shared<ExhaustionState>();
  auto watch_state = watch::make_watch_state(kernel_env);
  app.states().manage(watch_state);
  app.states().manage(std::make_shared<vaults::ActiveVaultState>());
  app.states().manage(std::make_shared<FileWriteLock>());
  // The derived index is what a recreated cache.db is rebuilt with, and what saves write through.
  app.states().manage(std::make_shared<CacheDb>(data_root, exhaustion, derived::make_derived_index()));
  app.states().manage(std::make_shared<WitnessLatch>());
  auto history_db = std::make_shared<history::HistoryDb>(data_root, exhaustion);
  app.states().manage(history_db);
  auto recovery_store = std::make_shared<recovery::RecoveryStore>(data_root);
  app.states().manage(recovery_store);
  auto index_state = std::make_shared<derived::IndexState>();
  index_state->capture_drain_bookkeeping = &capture::capture_drain_bookkeeping;
  app.states().manage(index_state);
  app.states().manage(std::make_shared<exports::ExportJobs>());
  app.states().manage(std::make_shared<paste::PasteHold>());
  app.states().manage(std::make_shared<paste::Drops>());
  app.states().manage(std::make_shared<capture::PendingRoute>());
  app.states().manage(std::make_shared<paste::MainWindowFocus>());
  app.states().manage(std::make_shared<voice::VoicePlayers>());
  app.states().manage(
      std::make_shared<updates::UpdatesState>(updates::check_record_path(workspace_session_path(kernel_env))));
  app.states().manage(exhaustion);
  auto vault_services = vaults::make_vault_services(kernel_env, std::string(clipper::kClipperHostName));
  // A vault whose store folder moves (adoption) first closes its history store and keeps it shut.
  vault_services->hold_history_store = [history_db](std::string_view vault_id) {
    return history_db->hold_vault_store(vault_id);
  };
  // Activation (and the watcher's wake-up) drain the capture inbox into the vault.
  AppHandle* handle = &app;
  vault_services->capture_drain_bookkeeping = [handle](std::string_view vault_id) {
    capture::capture_drain_bookkeeping(*handle, vault_id);
  };
  // Activation then takes up the voice work an earlier run left: interrupted recordings, then (voice
  // module on) the transcription jobs, through the `TranscriptionQueue` the transcriber registers.
  vault_services->recover_recordings = [handle](std::string_view vault_id, const std::filesystem::path&) {
    (void)voice::recover_interrupted_recordings(*handle, vault_id);
  };
  vault_services->resume_transcriptions = [handle](std::string_view vault_id, const std::filesystem::path&) {
    voice::resume_transcription_jobs(*handle, vault_id);
  };
  watch::connect_vault_services(app, *vault_services, watch_state);
  // The account's devices as last listed, for the device list and for naming history's devices.
  auto device_roster = std::make_shared<sync::DeviceRosterCache>();
  app.states().manage(device_roster);
  // The history commands' view of this device and its account; the account stays empty until the
  // account store is wired in.
  auto history_reads = std::make_shared<history::HistoryReadServices>();
  history_reads->roster = [device_roster]() -> std::optional<std::vector<history::RosterEntry>> {
    auto roster = sync::cached_device_roster(*device_roster);
    if (!roster) return std::nullopt;
    std::vector<history::RosterEntry> entries;
    for (const auto& device : roster->others) entries.push_back({device.actor, device.label});
    return entries;
  };
  app.states().manage(history_reads);
  vault_services->history_actors = [&app](std::string_view vault_id) {
    auto lists = history::history_actors_for(app, vault_id);
    return vaults::HistoryActors{std::move(lists.machine), std::move(lists.known)};
  };
  app.states().manage(vault_services);
  // The note services' slots are filled by their subsystems as those are wired in. Page history
  // runs without the account and sync stores until they are managed: zero plane, local coordinates.
  auto note_services = std::make_shared<files::NoteServices>();
  history::fill_note_history_services(*note_services, history::HistoryServices{history_db, nullptr, nullptr});
  history::fill_deleted_notes_slot(*note_services, history_db);
  history::fill_page_by_path_slot(*note_services, history_db);
  // Page identity, moves and in-app deletes carry the recovery slot along with the history page.
  recovery::fill_recovery_services(*note_services, vault_services.get(), history_db, recovery_store, app);
  // Saves, activations and a new day start ask for a reconcile of the vault's reminders.
  note_services->reconcile_notifications_after_change = [handle](std::string_view vault_id) {
    notifications::reconcile_notifications_after_change(*handle, vault_id);
  };
  app.states().manage(note_services);
  // The clipboard plug-in connects it once the window's toolkit is up; until then (and without a
  // display) it answers that no clipboard can be reached. SecretClipboard stays the last state.
  auto system_clipboard = std::make_shared<clipboard::SystemClipboard>();
  app.states().manage(system_clipboard);
  app.states().manage(std::make_shared<clipboard::SecretClipboard>(
      std::make_shared<clipboard::SecretSlot>(), clipboard::kSecretExpiry, clipboard::LiveBoard(system_clipboard)));
}

}  // namespace tovel::app
