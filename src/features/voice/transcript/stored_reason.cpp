/*
 * Turns a voice reason into the text kept in a job row and reads it back, with a failed parse
 * ending as an absent reason.
 */
#include "features/voice/transcript/stored_reason.hpp"

#include "kernel/error/serialized_error.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {
constexpr std::string_view kTarget = "tovel::features::voice::transcript";
}  // namespace

std::string stored_reason_text(const VoiceReasonSpec& reason) { return voice_reason_text(reason, false); }

// The path goes only into the warning and has no effect on the result.
std::optional<VoiceReasonSpec> read_stored_reason(std::optional<std::string_view> stored, std::string_view path) {
  if (!stored) return std::nullopt;
  auto reason = parse_voice_reason(*stored);
  if (!reason) {
    log::warn(kTarget, "a transcription's stored reason was not read",
              {{"error", reason.error().message}, {"path", path}});
    return std::nullopt;
  }
  return std::move(*reason);
}

}  // namespace tovel::voice
