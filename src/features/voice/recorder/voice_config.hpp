// The `[voice]` settings of "config.toml": what the recorder and transcription read, and the
// setter the front end writes them with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
}

namespace tovel::voice {

enum class RecordingLine : std::uint8_t { Above, Below };

struct VoiceConfig {
  std::optional<std::string> language;  // trimmed; never empty
  std::string model = "small-q5_1";
  bool transcribe_on_record = true;
  std::optional<bool> live;  // unset: the live transcriber's own default
  bool spoken_punctuation = true;
  bool vad = false;
  RecordingLine recording_line = RecordingLine::Above;
  friend bool operator==(const VoiceConfig&, const VoiceConfig&) = default;
};

std::string_view recording_line_name(RecordingLine line);

// White space at both ends removed (ASCII and the Unicode spaces); nothing for an empty result.
std::optional<std::string> trimmed_language(std::string_view text);

// The settings from the held configuration document. A missing table or key gives the defaults;
// a key of the wrong type or an unknown `recording_line` is a Config error.
Result<VoiceConfig> load_voice_config(AppState& state);

// Writes all seven keys into the `[voice]` table (`language` and `live` are removed when unset);
// other keys and comments stay. Config "`voice` is not a table" when `voice` is anything else.
Result<void> write_voice_config(AppState& state, const VoiceConfig& config);

}  // namespace tovel::voice
