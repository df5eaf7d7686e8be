// Task reminders follow the notes: after every change that can move one (a save, a sync round's
// entry, a vault's activation, a new start of the day) the core runs one reconcile entry point. On
// this desktop platform the window shows the reminders itself, so a planning step does no work of
// its own: it only serialises with other planning steps. What lasts is the device's UTC offset,
// which the front end sends and local dates elsewhere are computed with.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "kernel/command/command.hpp"

namespace tovel::notifications {

// Held for the length of one planning step, so that steps never overlap. Taken alone: no other lock
// of the system is held with it.
class NotificationLock {
 public:
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
};

// The planning step: takes and releases NotificationLock when it is registered.
void plan_vault_notifications(AppHandle& app);

// After a change in the vault: nothing at all until the device's offset is known, then a planning step.
void reconcile_notifications_after_change(AppHandle& app, std::string_view vault_id);

// A planning step when the saved workspace session names an active vault; nothing otherwise.
void reconcile_active_vault_notifications(AppHandle& app);

// Stores the offset the front end reported (unchanged), then reconciles the active vault.
void report_device_offset(AppHandle& app, std::int32_t utc_offset_minutes);

}  // namespace tovel::notifications
