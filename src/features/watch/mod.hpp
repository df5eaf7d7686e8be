#pragma once
// The application's one file watcher: its managed state, arming it on the
// configuration folder, the capture inbox and (while a vault is active) the
// vault tree, and the moves the vault layer announces before it makes them.
//
// Arming is public for the setup step (no vault) and for vault activation and
// closing (`arm_vault_watch`). Every debounced batch goes to one handler
// callback, set with `WatchState::set_batch_handler`; the state made here installs `on_watch_batch`.

#include <filesystem>
#include <memory>
#include <optional>

#include "features/watch/state.hpp"

namespace tovel {
class AppHandle;
struct Env;
}  // namespace tovel

namespace tovel::vaults {
struct VaultServices;
}

namespace tovel::watch {

// The configuration file path a batch names it by: the folder resolved to its canonical form joined
// with the file name (a bare file name lies in the current folder); the path as given when the
// folder cannot be resolved or the path has no file name.
std::filesystem::path recognised_config_path(const std::filesystem::path& config_path);

// Io "filesystem watch setup failed: <class>".
AppError watch_setup_error(const WatchError& error);

// Arms the watcher again: the configuration file's folder, the inbox and, with a vault, the vault tree.
// A failure leaves the previous watcher, its generation and its map as they were.
Result<void> arm_vault_watch(AppHandle& app, const std::optional<WatchedVault>& vault,
                             const std::filesystem::path& config_path);

// The arm itself, for a caller that holds the watcher slot. Answers the replaced watcher, which the
// caller drops once it has released the slot (its batch may be waiting for that lock).
Result<std::unique_ptr<DebouncedWatcher>> start_vault_watch(AppHandle& app, const std::optional<WatchedVault>& vault,
                                                            const std::filesystem::path& config_path, WatchState& state,
                                                            std::unique_ptr<DebouncedWatcher>& slot);

// The setup step's arm without a vault. A failure (a reached per-user inotify limit, say) is logged
// at error level and the program starts without a watcher; activating a vault tries again.
void arm_watch_at_startup(AppHandle& app, const std::filesystem::path& config_path);

// A stand-in handler for tests of arming alone: error batches and rescan-flagged events of the armed vault enter
// its degraded episode; other batches are left alone.
void handle_batch_degraded_only(const WatchHandlerContext& ctx, const WatchBatch& batch);

// Fills the vault layer's watcher slots: activation's arm (`arm_vault_watch` on `app`) and the
// move announcements (`record_announced_move`, `withdraw_move`).
void connect_vault_services(AppHandle& app, vaults::VaultServices& services, const std::shared_ptr<WatchState>& state);

// The exit step: `WatchState::shutdown` of the managed state, when there is one.
void shutdown_watch(AppHandle& app);

// The state with its inbox resolved from `env`, the default handler installed.
std::shared_ptr<WatchState> make_watch_state(const Env& env);

}  // namespace tovel::watch
