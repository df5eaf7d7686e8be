// The transcription job rows of a vault's cache database (table transcript_job): one row per recording
// that has a job, kept across restarts. Each operation runs one statement under the cache-db lock; a
// row's stored values that do not read are no error (an unknown phase reads as no job, an unreadable
// reason as no reason, a progress out of range as no progress).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/error/voice_reason.hpp"

namespace tovel {
class AppState;
class CacheDb;
}  // namespace tovel

namespace tovel::voice {

enum class TranscriptPhase : std::uint8_t {
  Pending,         // queued, waits for the worker
  Running,         // being transcribed, or was when the process stopped
  Failed,          // the attempt broke; the reason says why
  Unavailable,     // transcription cannot run as things stand; the reason says why
  NoSpeech,        // the transcription found no speech
  AwaitingCommit,  // a transcript waits to be committed into the note
};

// "pending", "running", "failed", "unavailable", "no_speech", "awaiting_commit".
std::string_view transcript_phase_label(TranscriptPhase phase);
// The phase whose label equals `label` byte for byte.
std::optional<TranscriptPhase> parse_transcript_phase(std::string_view label);

struct TranscriptJob {
  TranscriptPhase phase = TranscriptPhase::Pending;
  std::optional<VoiceReasonSpec> reason;
  std::optional<std::uint32_t> progress;  // percent while running
  bool captured_here = false;             // the recording was made on this device
  bool guard_off = false;                 // the job runs without the non-speech guard

  friend bool operator==(const TranscriptJob&, const TranscriptJob&) = default;
};

// Two jobs are the same when vault ids and paths are equal byte for byte (no case or separator folding).
bool same_transcription_job(std::string_view vault_a, std::string_view path_a, std::string_view vault_b,
                            std::string_view path_b);

// The job of the recording at `path` (relative to the vault, as the commands receive it); nothing when
// there is no row or its phase label is unknown.
Result<std::optional<TranscriptJob>> read_transcript_job(CacheDb& cache, AppState& state, std::string_view vault_id,
                                                         std::string_view path);
// Inserts the row or updates it in place (its row id, and so its place in the queue order, stays).
Result<void> upsert_transcript_job(CacheDb& cache, AppState& state, std::string_view vault_id, std::string_view path,
                                   const TranscriptJob& job);
// Removes the row; a path without one succeeds.
Result<void> delete_transcript_job(CacheDb& cache, AppState& state, std::string_view vault_id,
                                   std::string_view path);

// The running job's progress in percent; a row in any other phase is left as it is.
Result<void> set_running_transcript_progress(CacheDb& cache, AppState& state, std::string_view vault_id,
                                             std::string_view path, std::uint32_t percent);
// At an orderly exit: a resumed run's "running" row loses its standing reason, so that the next activation
// queues it again instead of failing it. A row in any other phase is left as it is.
Result<void> clear_running_transcript_reason(CacheDb& cache, AppState& state, std::string_view vault_id,
                                             std::string_view path);

// A row of the resume scan at vault activation.
struct ResumableTranscriptJob {
  std::string path;
  TranscriptPhase phase = TranscriptPhase::Pending;
  std::optional<VoiceReasonSpec> reason;
  bool captured_here = false;
  bool guard_off = false;
};
// The "pending" and "running" rows in the order they were first written; rows with an unknown phase
// label are passed over.
Result<std::vector<ResumableTranscriptJob>> list_resumable_transcript_jobs(CacheDb& cache, AppState& state,
                                                                           std::string_view vault_id);

}  // namespace tovel::voice
