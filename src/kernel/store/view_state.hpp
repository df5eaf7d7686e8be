#pragma once
// Collapsed blocks: per-device view state in the vault's cache.db (table
// `view_state`), never in the note and never synced. Block keys are opaque
// texts of the front end; a row's presence means the block is collapsed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {

class AppState;
class CacheDb;
class CommandTable;

// The longest block key a collapsed block row stores; its path meets the vault path rules.
inline constexpr std::size_t kLongestBlockKey = 1024;

// The note's collapsed block keys, in no promised order. An unknown vault id
// fails before any folder or file is made.
Result<std::vector<std::string>> read_collapsed_blocks(CacheDb& cache, AppState& state, std::string_view vault_id,
                                                       std::string_view path);
// Idempotent; a change (or a failure) is reported to the disk-full state.
Result<void> write_collapsed_block(CacheDb& cache, AppState& state, std::string_view vault_id, std::string_view path,
                                   std::string_view block_key, bool collapsed);

// get_collapsed and set_collapsed, run in place.
void register_view_state_commands(CommandTable& table);

}  // namespace tovel
