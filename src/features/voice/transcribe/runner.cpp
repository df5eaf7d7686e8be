// The worker thread's loop: take the next job, resolve the language, decode the recording with the
// quiet scan, run the engine on the speech span, filter and shape the segments, write the sidecar and
// record the outcome in the job row and the activity feed.
#include <algorithm>
#include <variant>

#include "features/activity/activity.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/save.hpp"
#include "features/vaults/folders.hpp"
#include "features/voice/engine/models_commands.hpp"
#include "features/voice/engine/vocabulary.hpp"
#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/player.hpp"
#include "features/voice/transcribe/live.hpp"
#include "features/voice/transcribe/quiet_scan.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcribe/worker_steps.hpp"
#include "features/voice/transcript/clean.hpp"
#include "features/voice/transcript/guard.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "features/voice/transcript/spoken_punctuation.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::transcribe";

// The job ended without an error. Written and NoSpeech can leave a row behind; SidecarPresent
// means the write did not replace a sidecar, and the job's row is deleted.
struct Finished {
  enum class Kind { Written, SidecarPresent, NoSpeech } kind;
};
struct Cancelled {};
struct Unavailable {
  VoiceReasonSpec reason;
};
struct Failed {
  VoiceReasonSpec reason;
};
using Outcome = std::variant<Finished, Cancelled, Unavailable, Failed>;

// Fetched once per worker thread. Each pointer may be null until the check at the head of the
// worker's loop has passed.
struct Services {
  std::shared_ptr<AppState> state;
  std::shared_ptr<CacheDb> cache;
  std::shared_ptr<FileWriteLock> write_lock;
};

// An empty row means the job has no state left to show, and the stored one is deleted. A failed
// write is logged and the worker goes on.
void keep_job_state(const Services& s, const QueuedJob& job, const std::optional<TranscriptJob>& row) {
  auto done = row ? upsert_transcript_job(*s.cache, *s.state, job.vault_id, job.path, *row)
                  : delete_transcript_job(*s.cache, *s.state, job.vault_id, job.path);
  if (!done) {
    log::warn(kTarget, "a transcription's state was not kept",
              {{"error", done.error().message()}, {"rel_path", job.path}});
  }
}

// Unreadable settings do not hold up the queue: the job then runs with the default model and the
// struct's own defaults for the rest.
TranscriptionSettings settings_or_default(AppState& state) {
  auto settings = read_transcription_settings(state);
  if (settings) return std::move(*settings);
  TranscriptionSettings fallback;
  fallback.model = std::string(kDefaultSpeechModel);
  return fallback;
}

// Call with the transcriber's mutex held, as it reads shutting_down. The callers write the row
// under the same lock, so a shutdown either comes later and clears the reason, or came first and
// makes this return nothing.
std::optional<VoiceReasonSpec> running_reason(Transcriber& t, const QueuedJob& job) {
  if (job.resumed && !t.shutting_down) return VoiceReasonSpec::unit(VoiceReasonSpec::Kind::HelperStopped);
  return std::nullopt;
}

// The sink the engine reports to while it runs the job.
class JobProgress final : public TranscriptionSink {
 public:
  // Keeps references to app and activity, so both must outlive the engine's run. Its copy of the
  // job points at the same cancel flag, so a later cancel is still seen.
  JobProgress(AppHandle& app, Services services, std::shared_ptr<Transcriber> transcriber, QueuedJob job,
              ActivityHandle& activity, bool report, std::string language, bool spoken_punctuation)
      : app_(app),
        services_(std::move(services)),
        transcriber_(std::move(transcriber)),
        job_(std::move(job)),
        activity_(activity),
        report_(report),
        language_(std::move(language)),
        spoken_punctuation_(spoken_punctuation) {}

  void report_progress(std::uint32_t done, std::uint32_t total) override {
    // Short clips keep an indeterminate activity and store no progress, though their segments
    // still reach the draft.
    if (!report_) return;
    activity_.report_progress(done, total);
    const std::uint32_t step = progress_step(done, total);
    {
      std::lock_guard lock(mutex_);
      // last_ starts at 0, which matches the progress already stored for a long clip, so step 0
      // writes nothing. Repeated steps are dropped too, which spares a database write and an event
      // at each engine callback. The lock covers only this comparison, not the write.
      if (step == last_) return;
      last_ = step;
    }
    auto kept = set_running_transcript_progress(*services_.cache, *services_.state, job_.vault_id, job_.path, step);
    if (!kept) log::debug(kTarget, "a transcription's progress was not kept", {{"error", kept.error().message()}});
    emit_transcript_changed(app_, job_.vault_id, job_.path);
  }

  bool is_cancelled() override { return job_.cancel->load(); }

  void report_segments(std::vector<SpeechSegment> segments) override {
    std::vector<TranscriptSegment> partial;
    for (auto& s : segments) partial.push_back(to_transcript_segment(std::move(s)));
    bool added = false;
    {
      // The worker resets the draft under this mutex, so appending takes it too. The event goes
      // out after the lock is released.
      std::lock_guard lock(transcriber_->mutex);
      added = transcriber_->draft.append(partial, language_, spoken_punctuation_, job_.guard_off);
    }
    if (added) emit_live_draft(*limiter_, app_, job_.vault_id, job_.path);
  }

 private:
  AppHandle& app_;
  Services services_;
  std::shared_ptr<Transcriber> transcriber_;
  QueuedJob job_;
  ActivityHandle& activity_;
  bool report_;
  std::string language_;
  bool spoken_punctuation_;
  std::shared_ptr<DraftLimiter> limiter_ = DraftLimiter::create(std::chrono::seconds(1));
  std::mutex mutex_;
  std::uint32_t last_ = 0;
};

// Takes one job from its path to a written sidecar and returns how it ended; the final row is left
// to record_outcome. The path, the format and the length are checked before the costly decoding,
// and the decoding comes before the engine because the quiet scan decides what the engine gets.
Outcome transcribe_job(AppHandle& app, const Services& s, const std::shared_ptr<Transcriber>& t, const QueuedJob& job,
                       const TranscriptionSettings& settings, const std::string& language,
                       ActivityHandle& activity) {
  SpeechEngine& engine = *t->engine();
  auto ctx = files::files_context(app);
  if (!ctx) return Failed{reason_from_error(ctx.error())};
  auto root = files::resolve_writable_vault_root(*ctx, job.vault_id);
  if (!root) return Failed{reason_from_error(root.error())};
  auto abs = resolve_vault_path(*root, job.path);
  if (!abs) return Failed{reason_from_error(abs.error())};
  const bool reads_file = engine.reads_recording_file();
  auto fd = open_recording_file(*abs);
  if (!fd) return Failed{reason_from_error(fd.error())};
  auto opened = open_ogg_opus_reader(std::move(*fd));
  if (!opened) return Failed{reason_from_error(opened.error())};
  // Two layers: an error above means that opening the reader failed, an empty optional here that
  // the file is not Ogg Opus.
  if (!*opened) return Failed{VoiceReasonSpec::unit(VoiceReasonSpec::Kind::NotOggOpus)};
  OggOpusReader reader = std::move(**opened);

  const std::uint64_t duration = reader.duration_ms();
  if (duration > kLongestRecordingMs) return Failed{VoiceReasonSpec::too_long(kTooLongMinutes)};

  // Decoding runs even when the engine reads the file itself, because the quiet scan comes from
  // it. The samples are used only in the other case.
  auto decoded = decode_recording(reader, duration, *job.cancel, !reads_file);
  if (!decoded) return Failed{reason_from_error(decoded.error())};
  // A decode that stopped early counts as cancelled, not as failed, so no reason is stored.
  if (!decoded->complete || job.cancel->load()) return Cancelled{};

  // This full span stays in force when the guard is off, so even a recording with only quiet
  // windows reaches the engine.
  SpeechSpan span{0, decoded->scan.total};
  if (!job.guard_off) {
    auto found = speech_span(decoded->scan);
    if (!found) return Finished{Finished::Kind::NoSpeech};
    span = *found;
  }

  const bool long_clip = engine.is_long_clip(span.end - span.start);
  if (long_clip) {
    activity.set_determinate();
    {
      std::lock_guard lock(t->mutex);
      // Repeats the Running row the worker wrote before the job, now with progress 0 in place of
      // none.
      keep_job_state(s, job,
                     TranscriptJob{TranscriptPhase::Running, running_reason(*t, job), 0, job.captured_here,
                                   job.guard_off});
    }
    emit_transcript_changed(app, job.vault_id, job.path);
  }

  TranscriptionRequest request;
  request.path = utf8_lossy(abs->string());
  if (!reads_file) {
    // Only the samples are moved out; decoded->scan is read again when the segments are shaped.
    request.samples = take_span(std::move(decoded->samples), span.start, span.end);
  }
  request.language = language;
  request.model = settings.model;
  request.vocabulary = collect_vault_vocabulary(engine, *s.cache, job.vault_id, job.note_path);

  JobProgress progress(app, s, t, job, activity, long_clip, language, settings.spoken_punctuation);
  auto result = engine.transcribe(request, progress);
  if (!result) {
    switch (result.error().kind()) {
      case EngineError::Kind::Unavailable: return Unavailable{result.error().reason()};
      case EngineError::Kind::Failed: return Failed{result.error().reason()};
      case EngineError::Kind::Cancelled: return Cancelled{};
    }
  }
  // The engine can return a result although a cancel came in meanwhile. Checking again keeps the
  // sidecar from being written.
  if (job.cancel->load()) return Cancelled{};

  // Times measured within the span must move back to the recording's clock: a span starting at
  // sample 96,000 adds 96,000 / 48 = 2,000 ms. An engine that read the file itself was given the
  // untrimmed recording, so its offset is 0.
  auto segments = shape_segments(std::move(*result), reads_file ? 0 : span.start / 48, job.guard_off,
                                 decoded->scan.quiet, language, settings.spoken_punctuation);
  // Loud windows do not guarantee a transcript: shaping can leave no segment, and then no sidecar
  // is written.
  if (segments.empty()) return Finished{Finished::Kind::NoSpeech};

  SidecarHeader header;
  header.engine = engine.name();
  if (!engine.has_builtin_model()) header.model = settings.model;
  header.digest = engine.model_digest(settings.model);
  header.language = language;
  header.os = engine.os_label();
  header.captured_here = job.captured_here;
  header.live = false;
  auto written = write_transcript_sidecar(*s.write_lock, *root, job.path, header, segments);
  if (!written) return Failed{reason_from_error(written.error())};
  return Finished{*written == SidecarWrite::Written ? Finished::Kind::Written : Finished::Kind::SidecarPresent};
}

// Ends the activity, stores the row and only then emits, so a listener that reads the row on the
// event finds the final state. The row is deleted for a cancelled job, for a sidecar already
// present, and for one written from a recording not captured here.
void record_outcome(AppHandle& app, const Services& s, const QueuedJob& job, const Outcome& outcome,
                    ActivityHandle& activity) {
  std::optional<TranscriptJob> row;
  if (const auto* f = std::get_if<Finished>(&outcome)) {
    activity.finish(ActivityOutcome::Ok);
    if (f->kind == Finished::Kind::Written && job.captured_here) {
      row = TranscriptJob{TranscriptPhase::AwaitingCommit, std::nullopt, std::nullopt, true, false};
    } else if (f->kind == Finished::Kind::NoSpeech) {
      row = TranscriptJob{TranscriptPhase::NoSpeech, std::nullopt, std::nullopt, job.captured_here, false};
    }
  } else if (std::holds_alternative<Cancelled>(outcome)) {
    activity.finish(ActivityOutcome::Cancelled);
  } else if (const auto* u = std::get_if<Unavailable>(&outcome)) {
    activity.fail(AppError::transcription_failed(u->reason));
    row = TranscriptJob{TranscriptPhase::Unavailable, u->reason, std::nullopt, job.captured_here, false};
  } else if (const auto* e = std::get_if<Failed>(&outcome)) {
    activity.fail(AppError::transcription_failed(e->reason));
    row = TranscriptJob{TranscriptPhase::Failed, e->reason, std::nullopt, job.captured_here, false};
  }
  keep_job_state(s, job, row);
  emit_transcript_changed(app, job.vault_id, job.path);
}

// A model must be fetched first: the language resolution names it (or a language the engine must obtain).
std::optional<std::string> model_to_fetch(const LanguageResolution& r) {
  // For Ready the text is the language handed to the engine; for the other kinds it is what has to
  // be fetched.
  if (r.kind == LanguageResolution::Kind::Ready) return std::nullopt;
  return r.text;
}

}  // namespace

// One worker runs at a time: ensure_worker sets busy before it starts the thread, and busy is
// cleared under the mutex before the thread leaves. It leaves when the queue is empty or when a
// job must wait for a model; a later ensure_worker starts a new one.
void run_transcription_worker(AppHandle& app, std::shared_ptr<Transcriber> t) {
  Services s{app.states().get<AppState>(), app.states().get<CacheDb>(), app.states().get<FileWriteLock>()};
  while (true) {
    QueuedJob job;
    {
      std::lock_guard lock(t->mutex);
      if (t->queue.empty() || !s.state || !s.cache || !s.write_lock || !t->engine()) {
        // Cleared under the same lock that found the queue empty. A job added afterwards meets
        // busy false and gets a new worker, so it is not stranded.
        t->busy = false;
        t->changed.notify_all();
        return;
      }
      job = t->queue.front();
      t->queue.erase(t->queue.begin());
      // Stays set until the outcome has been stored, so is_queued keeps a second job for the same
      // recording out during the whole run.
      t->running = job;
      t->started_at = std::chrono::steady_clock::now();
      t->draft = {};
      t->changed.notify_all();
    }

    bool park = false;
    // Read afresh for each job, so a change of language or model applies from the next job on.
    const TranscriptionSettings settings = settings_or_default(*s.state);
    // The cancel came while the job was waiting: its row is deleted and no activity is begun.
    if (job.cancel->load()) {
      keep_job_state(s, job, std::nullopt);
      emit_transcript_changed(app, job.vault_id, job.path);
    } else {
      const auto candidates = list_interface_locales(*s.state, t->locales());
      auto resolved = resolve_engine_language(*t->engine(), settings.language, settings.model, candidates);
      if (!resolved) {
        // A language that cannot be resolved ends this job with the reason stored, and the loop
        // goes on to the next one.
        keep_job_state(s, job,
                       TranscriptJob{TranscriptPhase::Unavailable, resolved.error(), std::nullopt, job.captured_here,
                                     false});
        emit_transcript_changed(app, job.vault_id, job.path);
      } else if (auto fetch = model_to_fetch(*resolved)) {
        // Needing a model is not a failure: the row stays as it is and the job is parked.
        t->engine()->fetch_model(*fetch);
        park = true;
      } else {
        {
          std::lock_guard lock(t->mutex);
          keep_job_state(s, job,
                         TranscriptJob{TranscriptPhase::Running, running_reason(*t, job), std::nullopt,
                                       job.captured_here, job.guard_off});
        }
        emit_transcript_changed(app, job.vault_id, job.path);
        const std::string name = ellipsize_middle(vaults::last_path_segment(job.path));
        ActivityHandle activity = activity_begin(ActivitySource::Transcribe, activity_label::Transcribing{name},
                                                 ActivityKind::Indeterminate, activity_notifier(app));
        activity.set_cancellable(job.operation_id);
        const Outcome outcome = transcribe_job(app, s, t, job, settings, resolved->text, activity);
        record_outcome(app, s, job, outcome, activity);
      }
    }

    bool was_listening = false;
    {
      std::lock_guard lock(t->mutex);
      t->running.reset();
      t->started_at.reset();
      t->draft = {};
      if (park) {
        // Back to the front, so the job keeps its turn. The jobs behind it wait as well, since
        // this thread ends below.
        t->queue.insert(t->queue.begin(), job);
        t->busy = false;
        was_listening = std::exchange(t->listening, true);
      }
      t->changed.notify_all();
    }
    if (!park) continue;
    (void)was_listening;  // the wake-up on model and settings changes is wake_parked_transcriber
    // The model may have arrived after the first resolution but before listening was set, when a
    // wake-up would have been ignored. Resolving once more closes that gap. An error starts a
    // worker too, which then stores it as the job's reason.
    const TranscriptionSettings again = settings_or_default(*s.state);
    const auto candidates = list_interface_locales(*s.state, t->locales());
    auto resolved = resolve_engine_language(*t->engine(), again.language, again.model, candidates);
    if (!resolved || !model_to_fetch(*resolved)) t->ensure_worker(app);
    return;
  }
}

}  // namespace tovel::voice
