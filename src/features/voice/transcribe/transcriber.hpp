// The transcription queue: one worker thread ("tovel-transcribe") transcribes queued recordings one at
// a time; the queue, the running job, the live record and the engine's single-user token sit behind
// one lock with one condition variable that every change wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/engine/language.hpp"
#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/transcribe/draft.hpp"
#include "features/voice/transcript/jobs.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
class AppState;
}  // namespace tovel

namespace tovel::voice {

inline constexpr std::string_view kTranscriptEvent = "voice://transcript";

struct QueuedJob {
  std::string vault_id;
  std::string path;
  std::string operation_id;  // "transcribe-" + sequence number
  std::optional<std::string> note_path;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool captured_here = false;
  bool guard_off = false;
  bool resumed = false;  // queued with the expected phase running: an earlier process did not finish it
};

class LiveLink;

// The live dictation job of a recording, while one runs: what it heard so far and how to give it up.
struct LiveRecord {
  std::string vault_id;
  std::string path;
  std::string operation_id;  // "listen-" + sequence number
  std::optional<std::string> note_path;
  LiveTranscript transcript;
  std::string partial;  // the utterance being heard
  std::optional<std::string> language;
  std::shared_ptr<LiveLink> link;
  std::uint64_t capture_id = 0;  // the record is this job's while it holds the job's capture id
  bool spoken_punctuation = true;
  bool busy = false;      // utterances wait for or are in decoding
  bool settling = false;  // the recording stopped and the live transcript is being settled
};

// The next number of the process-wide operation counter (first 1), shared by file and live jobs.
std::uint64_t next_operation_number();

class Transcriber {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  Transcriber(std::shared_ptr<SpeechEngine> engine, LocaleEnv locales);

  const std::shared_ptr<SpeechEngine>& engine() const { return engine_; }
  // Swaps the engine; only while no job is queued or running (tests put their engines in this way).
  void set_engine(std::shared_ptr<SpeechEngine> engine) { engine_ = std::move(engine); }
  const LocaleEnv& locales() const { return locales_; }

  // Everything below is guarded by `mutex`; `changed` is notified at every change.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueuedJob> queue;  // first in, first out
  LiveTranscript draft;  // of the running job: the partial segments the engine reported
  std::optional<QueuedJob> running;
  std::optional<Instant> started_at;
  std::optional<LiveRecord> live;
  bool busy = false;
  bool listening = false;
  bool shutting_down = false;

  // A queued job, the running job or the live record has this identity. Call under `mutex`.
  bool is_queued(std::string_view vault_id, std::string_view path) const;
  // The running job's, else the first queued job's, else the live record's operation id.
  std::optional<std::string> operation_id(std::string_view vault_id, std::string_view path);
  // Starts the worker when none runs, no live job holds the engine and the queue is not empty.
  void ensure_worker(AppHandle& app);
  // Waits until no worker runs (tests and the exit path).
  void wait_until_idle();

 private:
  std::shared_ptr<SpeechEngine> engine_;
  LocaleEnv locales_;
};

// The [voice] settings transcription reads; absent keys take their defaults.
struct TranscriptionSettings {
  std::optional<std::string> language;
  std::string model;
  bool transcribe_on_record = true;
  bool spoken_punctuation = true;
};
Result<TranscriptionSettings> read_transcription_settings(AppState& state);
// The language and model the settings choose, resolved against the engine; none without an engine or
// readable settings.
std::optional<std::expected<LanguageResolution, VoiceReasonSpec>> resolve_chosen_language(AppState& state,
                                                                                         Transcriber& t);

// Queues a recording: nothing when it is already queued, running or live, or when an expected phase is
// given and the row no longer shows it; else the row is written, the job appended, the event emitted
// and the worker started.
Result<void> enqueue_transcription(AppHandle& app, std::string_view vault_id, std::string_view path,
                                   std::optional<std::string> note_path, const TranscriptJob& row,
                                   std::optional<TranscriptPhase> expected_phase = std::nullopt);

// Emits "voice://transcript" {"vaultId","relPath"}; a failed emission is logged.
void emit_transcript_changed(AppHandle& app, std::string_view vault_id, std::string_view path);

// The worker thread's body.
void run_transcription_worker(AppHandle& app, std::shared_ptr<Transcriber> transcriber);

// Wakes a parked worker: call after "voice://models" or "config://changed" went out, and after the
// voice settings were written (setting them emits neither event, yet a model picked then may already
// be on disk). Does nothing before a worker parked or without a `Transcriber`.
void wake_parked_transcriber(AppHandle& app);

// After the voice settings were written: starts the worker when jobs wait (a model picked then may
// already be on disk, and writing the settings announces no model or settings change).
void ensure_transcription_worker(AppHandle& app);

// The end of a live dictation job: the live record goes when it holds the capture id, the engine is
// free again and a waiting queue is served. The record taken, or nothing.
std::optional<LiveRecord> finish_live_capture(AppHandle& app, std::uint64_t capture_id);

// At an orderly exit: marks the transcriber shutting down and clears a resumed running job's mark.
void mark_transcriber_shutting_down(AppHandle& app);

// The Transcriber over the registered engine, built at start-up.
std::shared_ptr<Transcriber> make_transcriber(AppHandle& app);

}  // namespace tovel::voice

namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::voice::Transcriber> {
  static constexpr std::string_view value = "Transcriber";
};
