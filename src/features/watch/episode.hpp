#pragma once
// Degraded watch episodes: when the watcher reports errors or lost events,
// nothing inferred from its events can be trusted. The vault is marked
// degraded, its observed-files map dropped, and a monitor ("tovel-watch-episode")
// waits for 600 ms without errors, reconciles the whole vault, announces that
// everything may have changed and re-arms the watcher, at most 3 times between
// two arms by the application.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/watch/state.hpp"

namespace tovel::watch {

inline constexpr std::chrono::milliseconds kEpisodeQuiet{600};
inline constexpr std::chrono::milliseconds kEpisodePoll{200};
inline constexpr std::chrono::milliseconds kEpisodeBusyRetry{600};
inline constexpr int kEpisodeBusyTries = 3;
inline constexpr std::uint32_t kRearmBudget = 3;

enum class ActiveVaultAnswer { Same, Different, Busy };

// Tries the active-vault lock for a few milliseconds at most, never waiting behind a holder that keeps
// it (an activation). No active-vault state at all answers Same.
ActiveVaultAnswer active_vault_check(AppHandle& app, std::string_view vault_id);

// Starts or extends the episode of the vault; nothing without both a vault id and a root.
void enter_degraded_episode(AppHandle& app, const std::optional<std::string>& vault_id,
                            const std::optional<std::filesystem::path>& root);
void enter_degraded_episode(AppHandle& app, WatchState& state, const std::optional<std::string>& vault_id,
                            const std::optional<std::filesystem::path>& root);

// The monitor's body.
void run_episode_monitor(AppHandle& app, WatchState& state, const DegradedEpisode& episode);

// When the vault is still the active one: reconcile its whole index, then "vault://changed" with scope
// "all" (also after a failed reconcile).
void reconcile_after_watch_error(AppHandle& app, std::string_view vault_id, const std::filesystem::path& root);

// Clears the recorded episode when it is the same one (vault, root, generation); tells whether it did.
bool end_episode_if_current(WatchState& state, const DegradedEpisode& episode);

}  // namespace tovel::watch
