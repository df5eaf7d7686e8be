#include "features/voice/resume/resume.hpp"

#include <string>
#include <utility>

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::voice {
namespace {

constexpr std::string_view kTarget = "tovel::voice::resume";

// A run an orderly exit interrupted: failed with the exit's reason, unless the job is still (or again)
// queued or running, or its row changed meanwhile. Whether the row was written.
Result<bool> fail_interrupted_run(CacheDb& cache, AppState& state, TranscriptionQueue& queue,
                                  std::string_view vault_id, const ResumableTranscriptJob& job) {
  Result<bool> written = false;
  queue.with_lock([&](const TranscriptionQueue::Locked& locked) {
    auto row = read_transcript_job(cache, state, vault_id, job.path);
    if (!row) {
      written = std::unexpected(std::move(row.error()));
      return;
    }
    if (!*row || (*row)->phase != TranscriptPhase::Running || locked.is_queued(vault_id, job.path)) return;
    TranscriptJob failed{TranscriptPhase::Failed, job.reason, std::nullopt, (*row)->captured_here, false};
    if (auto done = upsert_transcript_job(cache, state, vault_id, job.path, failed); !done) {
      written = std::unexpected(std::move(done.error()));
      return;
    }
    written = true;
  });
  return written;
}

}  // namespace

void resume_transcription_jobs(AppHandle& app, std::string_view vault_id) {
  auto queue = app.states().get<TranscriptionQueue>();
  if (!queue) {
    log::debug(kTarget, "no transcription queue; jobs stay as they are", {{"vault_id", std::string(vault_id)}});
    return;
  }
  auto cache = app.states().get<CacheDb>();
  auto state = app.states().get<AppState>();
  if (!cache || !state) {
    log::warn(kTarget, "transcription resume did not run",
              {{"error", std::string(!cache ? "CacheDb" : "AppState") + " is not managed"}});
    return;
  }
  auto jobs = list_resumable_transcript_jobs(*cache, *state, vault_id);
  if (!jobs) {
    log::warn(kTarget, "transcription resume did not run", {{"error", jobs.error().message()}});
    return;
  }
  for (const auto& job : *jobs) {
    if (job.phase == TranscriptPhase::Running && job.reason) {
      auto written = fail_interrupted_run(*cache, *state, *queue, vault_id, job);
      if (!written) {
        log::warn(kTarget, "a transcription was not resumed", {{"error", written.error().message()}});
      } else if (*written) {
        queue->emit_changed(app, vault_id, job.path);
      }
      continue;
    }
    // The phase read is the one expected: a row changed meanwhile (or a job queued by now) is left alone,
    // and a "running" row goes back in as a resumed run.
    const TranscriptJob row{TranscriptPhase::Pending, std::nullopt, std::nullopt, job.captured_here, job.guard_off};
    if (auto queued = queue->enqueue(app, vault_id, job.path, row, job.phase); !queued) {
      log::warn(kTarget, "a transcription was not resumed",
                {{"error", queued.error().message()}, {"rel_path", job.path}});
    }
  }
}

}  // namespace tovel::voice
