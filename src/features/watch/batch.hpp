#pragma once
// The watch batch handler: what other programs did to the configuration file,
// the capture inbox and the armed vault becomes the application's reactions:
// a configuration reload, a capture drain, a degraded episode, and for the
// vault the index, page history, recovery slots, the sync lifecycle register
// and "vault://changed". It never fails: problems are logged and the batch
// goes on or stops at a safe point.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/watch/classify.hpp"
#include "features/watch/events.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::watch {

struct WatchHandlerContext;

// The sync subsystem's parts of a batch; an empty slot skips its step.
struct BatchServices {
  // The live pages registered for sync in the vault.
  std::function<Result<std::vector<std::string>>(std::string_view vault_id)> registered_live_pages;
  // The id the vault's sync store holds; nothing when the vault never synced.
  std::function<Result<std::optional<std::string>>(std::string_view vault_id)> stored_vault_id;
  // Records the change list's removals and renames in the vault's sync lifecycle register.
  std::function<Result<void>(std::string_view vault_id, const std::filesystem::path& root, const ChangeList& changes)>
      record_file_lifecycle;
};

// Chunk size of the history captures, each chunk but the last followed by an interim event.
inline constexpr std::size_t kCaptureChunk = 32;

void on_watch_batch(const WatchHandlerContext& ctx, const WatchBatch& batch);

// Reloads "config.toml" after an outside edit: "config://changed" (null) or "config://error".
void reload_config_after_external_edit(AppHandle& app);

// Starts the capture drain of the armed vault on the blocking pool.
void wake_capture_drain(AppHandle& app, const std::optional<std::string>& vault_id,
                        const std::optional<std::filesystem::path>& inbox);

}  // namespace tovel::watch
