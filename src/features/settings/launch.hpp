// What the application shows at start: the last session or the journal, the key `open_at_launch` of
// the `session` section. The stored choice falls back to the last session while the journal module
// is switched off.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

enum class LaunchPreference : std::uint8_t { LastSession, Journal };
inline constexpr std::array<std::string_view, 2> kLaunchPreferenceNames = {"last_session", "journal"};
inline std::string_view launch_preference_name(LaunchPreference v) {
  return kLaunchPreferenceNames[static_cast<std::size_t>(v)];
}

inline constexpr std::string_view kSessionKey = "session";

struct SessionConfig {
  LaunchPreference open_at_launch = LaunchPreference::LastSession;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// The stored choice; an unknown value reads as last_session. Fails only when `session` holds a plain
// value (or the lock is poisoned).
Result<SessionConfig> read_session_config(AppState& state);

struct OpenAtLaunch {
  LaunchPreference preference = LaunchPreference::LastSession;
  LaunchPreference resolved = LaunchPreference::LastSession;
};

// The stored choice and the one that applies now (journal only while the journal module is on).
Result<OpenAtLaunch> read_open_at_launch(AppState& state);

// Writes `open_at_launch`; the module switches are not consulted.
Result<void> write_open_at_launch(AppState& state, LaunchPreference preference);

}  // namespace tovel
