// Moving the voice inbox's recordings into a vault, one step at a time: the record is rewritten
// before the files it describes move, so a drain stopped anywhere is resumed by the next one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

struct VoiceInboxChanges {
  std::vector<std::string> notes;   // journal notes written
  std::vector<std::string> assets;  // recordings placed
};

// Seams for what a test cannot make a disk do on demand.
struct DrainHooks {
  // Stands in for the no-replace rename of the inbox audio into the vault (0, or -1 with errno).
  std::function<int(const char* from, const char* to)> move_audio;
};

// Places the inbox's recordings (other than the one in progress) into the vault; never fails.
VoiceInboxChanges drain_voice_inbox(AppHandle& app, std::string_view vault_id, const std::filesystem::path& inbox,
                                    const DrainHooks& hooks = {});

// `vault://changed` for the notes (sorted, once each) and assets the drain placed.
void emit_voice_inbox_changes(const VoiceInboxChanges& changes, AppHandle& app, std::string_view vault_id);

// The first "assets/voice-<capture time>[-n].ogg" neither present in the vault nor reserved; it is
// reserved. The capture time is `captured_at` (RFC 3339) in UTC seconds, or `now` when it does not read.
Result<std::string> choose_inbox_asset_name(const std::filesystem::path& root, std::string_view captured_at,
                                            std::set<std::string>& reserved,
                                            std::chrono::system_clock::time_point now);

// Seconds since 1970 of an RFC 3339 date-time with an offset; nothing when it does not read.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace tovel::voice
