// Transcription jobs left "pending" or "running" by an earlier run are taken up again when their vault
// becomes active: queued once more, or, for a run that was interrupted by an orderly exit, marked
// "failed" with the reason that exit stored. The queue itself lives elsewhere; it is reached through
// `TranscriptionQueue`, registered as a managed state of that exact type.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "features/voice/transcript/jobs.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

// What the resumption needs of the transcriber.
class TranscriptionQueue {
 public:
  // The queue as seen while its lock is held.
  class Locked {
   public:
    // Whether the job (vault id, recording path) waits in the queue or is the one being transcribed.
    virtual bool is_queued(std::string_view vault_id, std::string_view path) const = 0;

   protected:
    ~Locked() = default;
  };

  virtual ~TranscriptionQueue() = default;
  // Queues the job with the given row (no note path). With an expected phase, a job whose stored row
  // is missing or in another phase is left alone; a job already queued or running is left alone too.
  // The error is the row's store error.
  virtual Result<void> enqueue(AppHandle& app, std::string_view vault_id, std::string_view path,
                               const TranscriptJob& row, std::optional<TranscriptPhase> expected) = 0;
  // Runs `step` while the queue's lock is held, so that nothing is picked up or queued meanwhile.
  virtual void with_lock(const std::function<void(const Locked&)>& step) = 0;
  // Tells the front end that the job's state changed ("voice://transcript").
  virtual void emit_changed(AppHandle& app, std::string_view vault_id, std::string_view path) = 0;
};

// Requeues the vault's "pending" jobs and its "running" jobs without a reason; a "running" job with a
// reason that nothing queues or runs becomes "failed" with that reason. Every failure is logged and
// the next job is handled. Without a registered `TranscriptionQueue` nothing is read.
void resume_transcription_jobs(AppHandle& app, std::string_view vault_id);

}  // namespace tovel::voice
