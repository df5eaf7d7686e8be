// A job row's reason column: the reason's stored form (its reply form without "failure") and reading it
// back. A reason that does not read is never an error: it is logged and taken as no reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/voice_reason.hpp"

namespace tovel::voice {

// {"kind":"too_long","minutes":120}
std::string stored_reason_text(const VoiceReasonSpec& reason);

// Nothing for a NULL column (silently) and for text that is no reason (with a warn record naming the
// recording's path); the reply form reads as well, its "failure" ignored.
std::optional<VoiceReasonSpec> read_stored_reason(std::optional<std::string_view> stored, std::string_view path);

}  // namespace tovel::voice
