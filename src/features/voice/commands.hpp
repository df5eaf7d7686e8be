// The playback commands (`voice_audio_open`, `voice_audio_window`, `voice_audio_close`) and the
// remembered listening positions (`voice_position_get`, `voice_position_set`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
class CacheDb;
class CommandTable;
}  // namespace tovel

namespace tovel::voice {

// The remembered position of a recording, as its path was given (not normalised); nothing when
// none is stored. An unknown vault id fails before any database is opened.
Result<std::optional<std::uint64_t>> get_audio_position(CacheDb& cache, AppState& state, std::string_view vault_id,
                                                        std::string_view rel_path);
// Stores the position, limited to the largest signed 64-bit value; a path no note of a vault could
// have (check_vault_relative_path) is refused before anything is stored.
Result<void> set_audio_position(CacheDb& cache, AppState& state, std::string_view vault_id,
                                std::string_view rel_path, std::uint64_t position_ms);

void register_voice_commands(CommandTable& table);

}  // namespace tovel::voice
