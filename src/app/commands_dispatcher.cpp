// Commands whose bodies are part of the dispatcher.
#include "app/dispatcher.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/assets/commands.hpp"
#include "features/capture/drain/routes.hpp"
#include "features/clipboard/commands.hpp"
#include "features/clipper/commands.hpp"
#include "features/derived/commands.hpp"
#include "features/diagnostics/commands.hpp"
#include "features/embeds/embeds.hpp"
#include "features/export/commands.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/paste/commands.hpp"
#include "features/history/commands/register.hpp"
#include "features/keybindings/commands.hpp"
#include "features/notifications/commands.hpp"
#include "features/recovery/commands.hpp"
#include "features/session/commands.hpp"
#include "features/settings/commands.hpp"
#include "features/sync/asset_status/commands/asset_commands.hpp"
#include "features/sync/commands/commands.hpp"
#include "features/sync/commands/decisions.hpp"
#include "features/sync/commands/kit_commands.hpp"
#include "features/sync/commands/kit_reset.hpp"
#include "features/sync/commands/register.hpp"
#include "features/sync/commands/reset.hpp"
#include "features/sync/commands/vault_reset.hpp"
#include "features/sync/devices/commands/device_commands.hpp"
#include "features/sync/recovery/commands/recovery_commands.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/status/account_status.hpp"
#include "features/sync/transfer/commands.hpp"
#include "features/tasks/commands.hpp"
#include "features/updates/config/updates_commands.hpp"
#include "features/updates/install/update_commands.hpp"
#include "features/vaults/commands.hpp"
#include "features/voice/commands.hpp"
#include "features/voice/engine/models_commands.hpp"
#include "features/voice/transcribe/commands.hpp"
#include "kernel/command/log_intake.hpp"
#include "kernel/store/view_state.hpp"
#include "kernel/warnings/warnings.hpp"

namespace tovel::app {

namespace {

// Returns a string of its own, so the answer does not depend on how long the handle's text lives.
std::string get_app_version(AppHandle& app) { return std::string(app.version()); }

}  // namespace

// Has the same shape as the features' registrars, taking the table by reference and adding to it,
// so that build_command_table can treat the dispatcher's own command like the others.
void register_dispatcher_commands(CommandTable& table) {
  // The name list mirrors the handler's parameter list, here the single app; keep the two in step
  // when the signature changes.
  table.add("get_app_version", CommandRun::InPlace, {"app"}, &get_app_version);
}

// Creates an empty table, passes it to one registrar after another and returns it as a pointer to
// const, so registration is over before a caller sees the table and nothing can be added through
// the result. A new group of commands needs its header above and a call here.
std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  // The calls share only the table within this function. No result is looked at, so a registrar
  // can stop the build only by throwing.
  register_dispatcher_commands(*table);
  register_view_state_commands(*table);
  register_warning_commands(*table);
  register_log_intake_commands(*table);
  register_activity_commands(*table);
  register_settings_commands(*table);
  register_keybinding_commands(*table);
  register_session_commands(*table);
  register_vault_commands(*table);
  register_file_commands(*table);
  register_history_commands(*table);
  register_derived_commands(*table);
  // Registrars that live in a namespace of their own need the qualifier; the plain names are
  // looked up outwards from tovel::app.
  embeds::register_embed_commands(*table);
  register_recovery_commands(*table);
  voice::register_voice_commands(*table);
  voice::register_voice_engine_commands(*table);
  voice::register_transcript_commands(*table);
  clipboard::register_clipboard_commands(*table);
  register_clipper_commands(*table);
  paste::register_paste_commands(*table);
  assets::register_asset_commands(*table);
  capture::register_capture_commands(*table);
  register_task_commands(*table);
  register_export_commands(*table);
  register_notification_commands(*table);
  register_diagnostics_commands(*table);
  updates::register_updates_config_commands(*table);
  updates::register_update_install_commands(*table);
  sync::register_sync_scheduler_commands(*table);
  sync::register_device_commands(*table);
  // Not the same function as the unqualified register_recovery_commands called earlier. Without
  // the qualifier this line would call that one a second time and leave the sync recovery commands
  // out.
  sync::register_recovery_commands(*table);
  sync::register_sync_account_commands(*table);
  sync::register_sync_repair_commands(*table);
  sync::register_sign_in_commands(*table);
  sync::register_recovery_kit_commands(*table);
  sync::register_reset_commands(*table);
  sync::register_kit_reset_commands(*table);
  sync::register_sync_status_commands(*table);
  sync::register_asset_sync_commands(*table);
  sync::register_transfer_commands(*table);
  sync::register_page_decision_commands(*table);
  // The conversion to a pointer to const shares the table just filled; nothing is copied.
  return table;
}

}  // namespace tovel::app
