/*
 * Funnels the reminder triggers into one planning step, each behind its own gate: a vault change
 * needs a known device offset, the other route an active vault in the saved session.
 */
#include "features/notifications/reconcile.hpp"

#include "features/files/device_offset.hpp"
#include "features/session/store.hpp"
#include "features/settings/modules.hpp"

namespace tovel::notifications {

void plan_vault_notifications(AppHandle& app) {
  if (auto lock = app.states().get<NotificationLock>()) {
    auto held = lock->hold();
  }
}

void reconcile_notifications_after_change(AppHandle& app, std::string_view) {
  auto offset = app.states().get<files::DeviceOffset>();
  if (!offset || !offset->current()) return;
  plan_vault_notifications(app);
}

void reconcile_active_vault_notifications(AppHandle& app) {
  auto store = app.states().get<WorkspaceSessionStore>();
  if (!store) return;
  auto state = app.states().get<AppState>();
  const ModulesConfig modules = state ? modules_config_or_default(*state) : ModulesConfig{};
  if (!session::read_workspace_session(*store, modules).active_vault_id) return;
  plan_vault_notifications(app);
}

void report_device_offset(AppHandle& app, std::int32_t utc_offset_minutes) {
  // Without a registered DeviceOffset the value is dropped, yet the reconcile still runs, because
  // its gate is the active vault and not the offset.
  if (auto offset = app.states().get<files::DeviceOffset>()) offset->set(utc_offset_minutes);
  reconcile_active_vault_notifications(app);
}

}  // namespace tovel::notifications
