#pragma once
// The recovery kit as the user handles it: its 24 words shown, saved to a file only the owner can
// read, acknowledged as kept, set up for an account without one, and replaced. Every copy of the
// seed, the words and the file text is wiped once its step is done.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kRevealRecoveryKitTag = 33;
inline constexpr std::uint8_t kSaveRecoveryKitTag = 34;
inline constexpr std::uint8_t kAcknowledgeRecoveryKitTag = 35;
inline constexpr std::uint8_t kRotateRecoveryKitTag = 36;
inline constexpr std::uint8_t kSetUpRecoveryKitTag = 37;

inline constexpr std::string_view kRecoveryKitFileHeader = "tovel-recovery-kit v1\n";

// The kit's words; the caller wipes them (`wipe_words`) when done.
Result<std::vector<std::string>> handle_reveal_recovery_kit_request(AccountStore& store, SessionKeys& session_keys,
                                                                   AppState& config,
                                                                   const Clock& clock = system_clock());
void wipe_words(std::vector<std::string>& words);

// The header line and the words, one per line, each line ended by a line feed.
std::string recovery_kit_file_text(const std::vector<std::string>& words);

// `dest` is a plain path or a local file URL; nothing is created or truncated in the log folder.
Result<void> handle_save_recovery_kit_request(std::string_view dest, const std::filesystem::path& log_dir,
                                              AccountStore& store, SessionKeys& session_keys, AppState& config,
                                              const Clock& clock = system_clock());

Result<void> handle_acknowledge_recovery_kit_request(AccountStore& store);

struct SaveKitArguments final : RequestArguments {
  explicit SaveKitArguments(std::string d) : dest(std::move(d)) {}
  std::string dest;
};

DispatchRow reveal_recovery_kit_row();
DispatchRow save_recovery_kit_row();
DispatchRow acknowledge_recovery_kit_row();
DispatchRow rotate_recovery_kit_row();
DispatchRow set_up_recovery_kit_row();
// The internal sweep that brings every root under the kit in force, queued after unlocks and kit changes.
DispatchRow kit_cover_sweep_row();

// `sync_reveal_recovery_kit`, `sync_save_recovery_kit`, `sync_acknowledge_recovery_kit`,
// `sync_rotate_recovery_kit`, `sync_set_up_recovery_kit`.
Result<nlohmann::ordered_json> sync_reveal_recovery_kit(SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_save_recovery_kit(std::string dest, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_acknowledge_recovery_kit(SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_rotate_recovery_kit(SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_set_up_recovery_kit(SyncScheduler& scheduler);

void register_recovery_kit_commands(CommandTable& table);

}  // namespace tovel::sync
