// The JSON forms of the recorder's replies and of the `voice://recording` payload.
#pragma once

#include <optional>

#include "features/voice/recorder/recording_view.hpp"
#include "kernel/command/command.hpp"

namespace tovel::voice {

Json to_json(const JournalUpdate& update);
Json to_json(const RecordingView& view);
Json to_json(const StoppedRecording& stopped);
Json to_json(const OpenRecordingReply& reply);
Json to_json(const CancelReply& reply);
Json recording_event(const RecordingView& view, const StoppedRecording* stopped);

}  // namespace tovel::voice
