// The voice inbox: a folder outside every vault holding recordings no vault has received yet, each
// an audio file ".tovel-voice-<id>.ogg" and a record "<id>.json" (`VoiceRecord`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::voice {

enum class VoiceRecordOutcome : std::uint8_t { Claimed, NoSound };

// Where a recording goes once a vault has been chosen for it.
struct Placed {
  std::string vault_id;
  std::string asset_path;  // "assets/voice-YYYYMMDD-HHMMSS[-n].ogg"
  std::string day;         // YYYY-MM-DD
  friend bool operator==(const Placed&, const Placed&) = default;
};

struct VoiceRecord {
  std::string id;
  std::string captured_at;  // RFC 3339, not checked here
  std::optional<VoiceRecordOutcome> outcome;
  std::optional<Placed> placed;
  friend bool operator==(const VoiceRecord&, const VoiceRecord&) = default;
};

// 1 to 64 characters of a-z and 0-9.
bool is_inbox_id(std::string_view id);
// The id of an inbox recording's audio name ".tovel-voice-<id>.ogg".
std::optional<std::string> inbox_staging_id(std::string_view name);
// ".tovel-voice-" … ".pcm".
bool is_raw_capture_name(std::string_view name);

std::filesystem::path voice_record_path(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path inbox_audio_path(const std::filesystem::path& folder, std::string_view id);

// The UTC time in a recording file name ("…/voice-YYYYMMDD-HHMMSS[-n].ogg") in milliseconds since
// 1970; nothing for any other name or a date or time out of range.
std::optional<std::int64_t> recording_time_from_name(std::string_view path);

// The compact JSON of a record: id, capturedAt, then outcome and placed only when present.
std::string serialize_voice_record(const VoiceRecord& record);

// The record of `id`: a not-found Io error when absent; InvalidPath "an unreadable voice record: …"
// for another shape; InvalidPath "a voice record named …, carrying the id …, is not one the drain
// wrote" for a record whose id, asset path or day the drain could not have written.
Result<VoiceRecord> read_voice_record(const std::filesystem::path& folder, std::string_view id);
// Replaces the record whole (atomically). Call with the file write lock held.
Result<void> write_voice_record(const std::filesystem::path& folder, const VoiceRecord& record);
// Deletes the record and syncs the folder.
Result<void> delete_voice_record_file(const std::filesystem::path& folder, std::string_view id);
// Deletes the audio, then the record; absent files count as deleted.
Result<void> delete_inbox_recording(const std::filesystem::path& folder, std::string_view id);
// Unlinks the file; an absent file is success.
Result<void> remove_file_if_present(const std::filesystem::path& path);

}  // namespace tovel::voice
