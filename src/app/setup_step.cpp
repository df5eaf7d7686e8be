#include "app/setup_step.hpp"

#include "app/sync_store_wiring.hpp"
#include "app/voice_wiring.hpp"

#include <iostream>

#include "features/files/context.hpp"
#include "features/files/device_offset.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/mod.hpp"
#include "features/keybindings/keybindings.hpp"
#include "features/notifications/reconcile.hpp"
#include "features/session/store.hpp"
#include "features/history/commands/list.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/keyring/secret_service.hpp"
#include "app/version.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/drive/run/legs_out/placement.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/drive/heartbeat/calls.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/recovery/slots.hpp"
#include "features/sync/transition/services.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/sync/scheduler/rounds/rounds.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/sync/db/history_registry.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/settings/appearance.hpp"
#include "features/settings/modules.hpp"
#include "features/updates/check/update_check.hpp"
#include "features/updates/config/updates_config.hpp"
#include "features/updates/core/build_identity.hpp"
#include "features/voice/engine/models_commands.hpp"
#include "features/voice/recorder/alsa_microphone.hpp"
#include "features/voice/recorder/recorder.hpp"
#include "features/watch/mod.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/vaults/services.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/foreign_fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/start_trace.hpp"

namespace tovel::app {

namespace {

SetupOutcome refuse_launch(const LaunchRefusal& refusal, MainWindowControl* main_window, const Env& env) {
  const std::size_t language = pick_ui_language(0, preferred_locales(env));
  SetupOutcome outcome;
  outcome.refused = true;
  outcome.dialog_title = instance_lock_dialog_title(refusal.error, language);
  outcome.dialog_body = instance_lock_dialog_body(refusal.error, language);
  log::error("tovel::kernel::instance_lock", "refusing this launch", {{"kind", refusal.kind_name()}});
  // Standard error always gets the English text, whatever the dialog's language.
  std::cerr << instance_lock_dialog_title(refusal.error, kUiLanguageEnglish) << ": "
            << instance_lock_dialog_body(refusal.error, kUiLanguageEnglish) << std::endl;
  if (main_window && main_window->exists()) main_window->hide();
  return outcome;
}

// A configuration that does not load stops the launch; the error names the file, so that the dialog
// and the log say which file to mend. The load's own words follow the path.
AppError config_load_failure(const AppError& error, const Result<std::filesystem::path>& file) {
  if (!file) return error;
  const std::string words = error.is(AppError::Variant::Config) && error.innermost().text()
                                ? *error.innermost().text()
                                : error.message();
  return AppError::config(file->string() + ": " + words);
}

}  // namespace

std::array<std::uint8_t, 4> window_background(std::string_view color_scheme, std::optional<bool> window_is_dark) {
  constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
  constexpr std::array<std::uint8_t, 4> kDark{0x30, 0x34, 0x46, 0xff};
  if (color_scheme == "dark") return kDark;
  if (color_scheme == "auto") return window_is_dark.value_or(false) ? kDark : kWhite;
  return kWhite;
}

Result<SetupOutcome> setup_app(AppHandle& app, MainWindowControl* main_window, const SetupOptions& options) {
  const Env& env = options.env ? *options.env : Env::process();
  const auto data_root = resolve_data_root(data_root_sources(env), env);

  // 1. The instance lock, held for the life of the process (the registry keeps it).
  auto lock = options.take_instance_lock ? options.take_instance_lock(data_root) : acquire_instance_lock(data_root);
  if (!lock) return refuse_launch(lock.error(), main_window, env);
  app.states().manage(std::make_shared<InstanceLock>(std::move(*lock)));
  log::startup_stage("instance lock held");

  // 2. The data root's filesystem (the check logs its own warning).
  app.states().manage(std::make_shared<DataRootMount>(check_data_root_filesystem(data_root)));

  // 3. The configuration; a missing file means a fresh install.
  const auto config_file = config_file_path(config_dir(env).override_path, config_dir(env).base);
  std::error_code config_probe;
  const bool fresh_install = config_file && !std::filesystem::exists(*config_file, config_probe) && !config_probe;
  auto config = load_config(env);
  if (!config) return std::unexpected(config_load_failure(config.error(), config_file));
  log::startup_stage("configuration loaded");

  // Leftovers of atomic writes a killed process left in the configuration
  // and data folders (each removal is logged). An empty data root is the
  // working folder: only its own entries are looked at, never a walk of it.
  const auto config_folder = (*config)->config_path().parent_path();
  sweep_stale_temp_files(config_folder.empty() ? std::filesystem::path(".") : config_folder, false);
  sweep_stale_temp_files(data_root.empty() ? std::filesystem::path(".") : data_root, !data_root.empty());

  // 4. A fresh install records this version as seen, so a first launch shows no release notes.
  const auto build_version = updates::update_build().version();
  if (fresh_install && build_version) {
    if (auto recorded = updates::record_seen_version(**config, *build_version); !recorded) {
      log::warn("tovel::features::updates", "could not record this version as seen on a fresh install",
                {{"error", recorded.error().message()}});
    }
  }

  // 5. The key bindings are resolved once so that a bad entry shows in the log from the start.
  keybindings::load_keybindings_at_startup(**config);
  log::startup_stage("key bindings resolved");

  // 6. The window background, from the appearance's colour scheme so the first frame is not a flash
  // of the wrong colour; an unreadable setting follows the desktop.
  if (main_window && main_window->exists()) {
    std::string_view scheme = "auto";
    if (auto stored = read_appearance_for_window(**config)) {
      scheme = color_scheme_name(*stored);
    } else {
      log::warn("tovel::app", "could not read the colour scheme; following the desktop",
                {{"err", stored.error().message()}});
    }
    const auto [r, g, b, a] = window_background(scheme, main_window->prefers_dark());
    if (auto error = main_window->set_background(r, g, b, a)) {
      log::warn("tovel::app", "failed to set window background", {{"err", *error}});
    }
  }

  // 7-16. Seams, in this order, as their subsystems land: sync settings and the relay-address notice;
  // the account database (open, quarantine and rebuild, or degraded); AccountStore; then SyncDb (below),
  // UnlockedKeys, SessionKeys, SyncState; WorkspaceSessionStore, DeviceOffset; VoiceFloor;
  // VoiceRecorder; Transcriber and VoiceEngine; the notification planner's lock and
  // Reachability; the sync thread and SyncScheduler.
  // The vaults' sync stores open lazily, each on its vault's first sync access.
  auto exhaustion = app.states().get<ExhaustionState>();
  if (!exhaustion) {
    exhaustion = std::make_shared<ExhaustionState>();
    app.states().manage(exhaustion);
  }
  // The sync settings, read once. A local-first program never refuses to open notes over a sync
  // setting: an unreadable section only keeps sync off (later readers still get its error).
  std::string relay_address;
  auto sync_settings = sync::sync_config(**config);
  if (!sync_settings) {
    log::warn("tovel::app", "the sync settings could not be read; sync is off until they are fixed",
              {{"error", sync_settings.error().message()}});
  } else if (auto notice = sync::sync_off_notice_for_relay_address(*sync_settings)) {
    log::warn("tovel::app", *notice);
  } else {
    relay_address = sync_settings->relay_url.value_or("");
  }
  // The account store: opened (set aside and rebuilt when corrupt, or left without a connection
  // for the session) before anything that uses it starts.
  auto account = sync::AccountStore::open(
      data_root, exhaustion,
      std::make_shared<sync::SecretServiceKeyring>(std::string(sync::kSessionKeyringService)));
  // A session made for another relay ends here, before anything can use it. With the settings
  // unreadable the configured relay is unknown, and the session is left alone.
  if (sync_settings) {
    std::optional<std::string> origin;
    if (!relay_address.empty()) {
      if (auto parsed = sync::relay_origin(relay_address)) origin = std::move(*parsed);
    }
    if (auto dropped = sync::drop_session_of_other_relay(*account, origin); !dropped) {
      log::warn("tovel::app", "could not check the installed session against the relay",
                {{"error", dropped.error().message()}});
    }
  }
  app.states().manage(account);
  app.states().manage(std::make_shared<sync::UnlockedKeys>());
  app.states().manage(std::make_shared<sync::SessionKeys>(
      std::make_shared<sync::SecretServiceKeyring>(std::string(sync::kSessionKeysService))));
  auto account_coordinates = std::make_shared<sync::AccountHistoryCoordinates>(account);
  if (auto reads = app.states().get<history::HistoryReadServices>()) reads->account = account_coordinates;
  if (auto vault_services = app.states().get<vaults::VaultServices>()) {
    if (auto history_db = app.states().get<history::HistoryDb>()) {
      // Activation lists this device's actor in the vault's history health record.
      vault_services->register_device_actors = [history_db, account_coordinates](std::string_view vault_id) {
        auto actor = account_coordinates->device_actor_id();
        if (!actor) return;
        const std::uint64_t actors[] = {*actor};
        history_db->register_machine_actors(vault_id, actors);
      };
    }
  }
  // The one relay client, on the configured address (none while sync is off); its agent reads the
  // proxy settings of this environment once.
  auto relay_client = std::make_shared<sync::SharedRelayClient>(
      sync::RelayClient(relay_address, sync::build_relay_agent(client_version_string(), env)));
  app.states().manage(relay_client);
  log::startup_stage("account store ready");
  auto sync_db = std::make_shared<sync::SyncDb>(data_root, std::move(exhaustion), false);
  app.states().manage(sync_db);
  wire_sync_store(app, sync_db);
  // Page history's capture now reads a note's sync page id from the page registry.
  if (auto notes = app.states().get<files::NoteServices>()) {
    if (auto history_db = app.states().get<history::HistoryDb>()) {
      history::fill_note_history_services(
          *notes, history::HistoryServices{history_db, account_coordinates,
                                                 std::make_shared<sync::SyncDbPageRegistry>(sync_db)});
    }
  }

  log::startup_stage("sync store ready");
  // The workspace session store, its path computed here once. A store already registered is kept.
  if (!app.states().has<WorkspaceSessionStore>()) {
    app.states().manage(std::make_shared<WorkspaceSessionStore>(workspace_session_path(env)));
  }
  app.states().manage(std::make_shared<files::DeviceOffset>());
  // The speech engine: its models folder, catalogue, thread count and host hooks.
  if (!app.states().has<voice::VoiceEngine>()) app.states().manage(voice::build_voice_engine(app, env));
  // The transcription queue over the same engine.
  if (!app.states().has<voice::Transcriber>()) app.states().manage(voice::make_transcriber(app));
  wire_voice(app);
  log::startup_stage("voice engine ready");

  // The voice floor (always met on this platform), then the recorder over the default ALSA input.
  log::info("tovel::app", "voice floor", {{"floor_met", true}});
  app.states().manage(std::make_shared<VoiceFloor>(VoiceFloor{true}));
  app.states().manage(std::make_shared<voice::VoiceRecorder>(std::make_unique<voice::AlsaMicrophone>()));
  // The notification planner's lock; the planner keeps nothing else on this platform.
  app.states().manage(std::make_shared<notifications::NotificationLock>());

  // The sync thread's side: the in-memory sync state, the relay's reachability (unknown until
  // something reaches the relay), the scheduler over the one relay client, the active vault named
  // to it on activation, and "tovel-sync" itself.
  app.states().manage(std::make_shared<sync::SyncState>());
  // What the rejoin and recovery requests reach the lineage transitions and the picker's lookups by.
  app.states().manage(sync::make_recovery_services(app));
  app.states().manage(std::make_shared<sync::SharedReachability>(sync::Reachability::Unknown));
  auto scheduler = std::make_shared<sync::SyncScheduler>(relay_client);
  app.states().manage(scheduler);
  if (auto vault_services = app.states().get<vaults::VaultServices>()) {
    vault_services->set_active_vault = [weak = std::weak_ptr<sync::SyncScheduler>(scheduler)](
                                           const std::optional<std::string>& vault) {
      if (auto live = weak.lock()) live->set_active_vault(vault);
    };
  }
  // The file commands and the watch batch ask for a round of a vault whose notes changed.
  const auto ask_round = [weak = std::weak_ptr<sync::SyncScheduler>(scheduler)](std::string_view vault) {
    if (auto live = weak.lock()) live->request_round(vault);
  };
  if (auto vault_services = app.states().get<vaults::VaultServices>()) vault_services->note_vault_changed = ask_round;
  if (auto notes = app.states().get<files::NoteServices>()) notes->note_vault_changed = ask_round;
  // Each waiting vault's round behind its gates, with every leg built so far; the loop's heartbeat
  // record lives as long as the thread.
  auto round_loop = std::make_shared<sync::RoundLoop>(system_clock());
  round_loop->legs = sync::round_legs({.recovery = app.states().get<recovery::RecoveryStore>().get(),
                                        .notify = activity_notifier(app)});
  round_loop->heartbeat_calls = sync::make_heartbeat_calls(relay_client);
  app.states().manage(std::make_shared<sync::DeviceJudgeSource>(sync::make_device_judge_source()));
  sync::start_sync_thread(app, scheduler, sync::system_sync_clock(), {.run_rounds = sync::make_round_runner(round_loop)});
  log::startup_stage("sync thread started");

  // 17. The configuration store, then the watcher armed without a vault on the configuration folder
  // and the capture inbox. A failed arm is logged and the program starts without a watcher, so the
  // window can show the error; activating a vault arms again.
  std::shared_ptr<AppState> config_store(std::move(*config));
  app.states().manage(config_store);
  watch::arm_watch_at_startup(app, config_store->config_path());
  log::startup_stage("watcher armed");

  // 18-20. Old update files, the update wake-up on "config://changed" and the thread
  // "tovel-update-check", for a build that carries a release version.
  if (build_version && options.start_update_checks) updates::start_update_checks(app, *build_version, env);
  return SetupOutcome{};
}

}  // namespace tovel::app
