// What the recorder answers: the replies of the recording commands and the view that every
// `voice://recording` event carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::voice {

struct JournalUpdate {
  std::string rel_path;
  std::string content;
  std::string content_hash;  // 16 lower-case hexadecimal digits
  friend bool operator==(const JournalUpdate&, const JournalUpdate&) = default;
};

enum class RecordingOutcome : std::uint8_t { Claimed, NoSound, HeadersOnly, Failed };
std::string_view outcome_name(RecordingOutcome outcome);

struct StoppedRecording {
  std::string vault_id;
  std::string opened_path;
  std::string asset_path;
  RecordingOutcome outcome = RecordingOutcome::Failed;
  std::uint64_t duration_ms = 0;
  std::optional<JournalUpdate> journal;
};

struct CancelReply {
  std::string vault_id;
  std::optional<JournalUpdate> journal;
};

struct OpenRecordingReply {
  std::string asset_path;
  std::optional<std::string> journal_rel_path;
  std::optional<JournalUpdate> journal;
};

struct Placement {
  enum class Kind : std::uint8_t { Caret, Journal } kind = Kind::Journal;
  std::string rel_path;  // caret only
};

// What `voice_record_state` answers and every `voice://recording` event carries.
struct RecordingView {
  enum class Phase : std::uint8_t { Idle, Opened, Recording, Stopping } phase = Phase::Idle;
  std::string asset_path;
  std::uint64_t elapsed_ms = 0;
  float level = 0.0f;
  std::optional<std::uint64_t> remaining_ms;
  bool confirm_cancel() const { return elapsed_ms > 4999; }
};

}  // namespace tovel::voice
