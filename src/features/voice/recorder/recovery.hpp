// Recordings a crash, a failed recorder thread or a failed claim left behind in a vault's assets
// folder: at vault activation each staging file is repaired, given its final name and filed into
// today's journal when no note embeds it; a file without audio goes to the trash and raw capture
// files are deleted. Every step can be repeated after another crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

struct RecoveryOutcome {
  enum class Kind : std::uint8_t { Claimed, Trashed, Removed } kind = Kind::Claimed;
  std::string asset_path;              // Claimed: the final vault-relative path
  std::optional<std::string> filed_in;  // Claimed: the journal note it was embedded in
  std::string staging;                 // Trashed, Removed: the file name
  // `Claimed { asset_path: "…", filed_in: Some("…") }`, `Trashed { staging: "…" }`, …
  std::string debug() const;
  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

// For ".tovel-voice-<rest>.ogg": (the name, "voice-<rest>.ogg").
std::optional<std::pair<std::string, std::string>> recovery_staging_name(std::string_view name);

// Cuts the file after its last complete audio page of the first stream and marks that page as the
// stream's end: true. False when no audio page is there (the file is left as it is).
Result<bool> repair_ogg_tail(const std::filesystem::path& path);
// Sets the end-of-stream flag of the page and its checksum; a page that has it is left alone.
Result<void> mark_last_page_end_of_stream(int fd, std::uint64_t offset, std::uint64_t length);

// Whether a note of the vault links to or embeds "assets/<name>". A note that cannot be read is an error.
Result<bool> notes_reference_asset(const std::filesystem::path& root, std::string_view name);

// Recovers the vault's interrupted recordings; the outcomes, in the order they were made (each is
// also logged). Problems are logged, never returned.
std::vector<RecoveryOutcome> recover_interrupted_recordings(AppHandle& app, std::string_view vault_id);

}  // namespace tovel::voice
