// The thread "voice-live" of one recording heard live: it opens the engine's live session, feeds it
// the recorder's samples, and when the recording stops settles the live transcript as the recording's
// sidecar. Whenever the live path cannot finish, the stopped recording goes to the file queue instead.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/transcribe/live.hpp"
#include "features/voice/transcribe/live_session.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

// What of the [voice] settings a live job reads.
struct LiveSettings {
  std::string model;
  std::optional<std::string> language;
  bool spoken_punctuation = true;
  bool vad = false;
};

// Opens the engine's live session; the whisper engine's by default.
using LiveSessionOpener = std::function<std::expected<std::unique_ptr<LiveSession>, EngineError>(
    SpeechEngine& engine, const std::string& language, std::string_view model,
    const std::vector<std::string>& vocabulary, bool vad, LiveReports& sink)>;
std::expected<std::unique_ptr<LiveSession>, EngineError> open_engine_live_session(
    SpeechEngine& engine, const std::string& language, std::string_view model,
    const std::vector<std::string>& vocabulary, bool vad, LiveReports& sink);

// The open session of a live job; pushes and the abandon happen under its lock, the finish without it.
struct LiveSessionSlot {
  std::mutex mutex;
  std::unique_ptr<LiveSession> session;
};

struct LiveContext {
  AppHandle* app = nullptr;
  std::string vault_id;
  std::string path;  // the recording's vault-relative path while it is made
  std::optional<std::string> note_path;
  std::string operation_id;  // "listen-" + sequence number
  LiveSettings settings;
  std::optional<std::string> language;  // resolved
  std::shared_ptr<LiveLink> link;
  std::shared_ptr<LiveSink> sink;
  std::shared_ptr<LiveSessionSlot> slot = std::make_shared<LiveSessionSlot>();
  std::uint64_t capture_id = 0;
  bool opened_at_start = false;
  bool abandoned = false;
  LiveSessionOpener open = open_engine_live_session;
};

// The body of "voice-live"; every outcome goes to the activity, the job row, the sidecar, the events
// and the log. The link is closed when it returns, so later sends on it fail.
void run_live_transcription(LiveContext context);

// Fills the Transcriber's live record for a recording unless the worker or another live job holds the
// engine; the capture id, or nothing.
struct LiveCapture {
  std::uint64_t capture_id = 0;
  std::string operation_id;
};
std::optional<LiveCapture> register_live_capture(AppHandle& app, std::string_view vault_id, std::string_view path,
                                                 std::optional<std::string> note_path,
                                                 std::optional<std::string> language, bool spoken_punctuation,
                                                 std::shared_ptr<LiveLink> link);

// Registers a live job for a recording about to start and starts its thread; the link the recorder
// feeds, or nothing (the recording then runs without live transcription).
std::shared_ptr<LiveLink> start_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view path,
                                                   std::optional<std::string> note_path, LiveSettings settings,
                                                   LiveSessionOpener open = open_engine_live_session);

// The recorder loop's forwarding of the samples it wrote: false once the link failed, the send failed
// or the live side fell a minute behind (the link is then given up); the recorder stops feeding it.
bool forward_live_samples(LiveLink& link, std::span<const std::int16_t> samples);

// The stop's hand-over of a claimed recording: marks the live record settling, writes the running row
// under the final path and sends Finish. True when the live job took the recording.
bool hand_recording_to_live(AppHandle& app, std::string_view vault_id, std::string_view opened_path,
                            std::string_view final_path);

// Waits until no live thread runs and no held draft waits (tests and the exit path).
void wait_live_threads_ended();

}  // namespace tovel::voice
