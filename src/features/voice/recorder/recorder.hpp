// The routines behind the recording commands: open (file, headers and placement), start
// (microphone and the "voice-recorder" thread), stop (claim under the final name), cancel (to the
// trash) and the state query. The `voice://recording` events are emitted here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "features/voice/recorder/recorder_state.hpp"

namespace tovel::voice {

// The routines behind the commands.
Result<OpenRecordingReply> open_recording(AppHandle& app, std::string_view vault_id, const Placement& placement);
Result<void> start_recording(AppHandle& app);
// Opens a recording into the voice inbox: its record (id, capturedAt) and its audio file with the
// header pages. Nothing of the front end files recordings there; the inbox's own writers do.
Result<void> open_inbox_recording(AppHandle& app, const std::filesystem::path& folder, std::string_view id,
                                  std::string_view captured_at);
// Nothing when `expected` is given and another recording (or none) is current.
Result<std::optional<StoppedRecording>> stop_recording(AppHandle& app, std::optional<std::uint64_t> expected);
Result<CancelReply> cancel_recording(AppHandle& app, bool embed_removed);
Result<RecordingView> recording_state(AppHandle& app);

// Milliseconds since the epoch at which the current recording began, or nothing while none records.
std::optional<std::uint64_t> recording_since();

}  // namespace tovel::voice
