/*
 * Holds the queue of transcription jobs and decides when a worker thread runs over it.
 * enqueue_transcription stores the job's row, adds the job and calls ensure_worker, which starts
 * run_transcription_worker when jobs wait and nothing is busy. The busy flag also covers a live
 * capture: finish_live_capture clears it and lets the queue go on. The queue, the running job, the
 * live record and the flags are guarded by the transcriber's mutex, which must be released before
 * ensure_worker is called, as that locks it again.
 */
#include "features/voice/transcribe/transcriber.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "features/voice/engine/models_commands.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::transcribe";

std::atomic<std::uint64_t> g_operation_counter{0};

bool same(const QueuedJob& job, std::string_view vault_id, std::string_view path) {
  return same_transcription_job(job.vault_id, job.path, vault_id, path);
}

// An absent key gives the fallback, but a value of another type is an error and is not replaced by
// the fallback.
Result<bool> read_bool(const toml::Value& table, std::string_view key, bool fallback) {
  const auto* v = table.find(key);
  if (!v) return fallback;
  const auto* b = v->as_bool();
  if (!b) return std::unexpected(AppError::config("`voice." + std::string(key) + "` must be a boolean"));
  return *b;
}

}  // namespace

// fetch_add returns the old value, so the first number is 1. Numbers are unique within one run of
// the process and start again in the next.
std::uint64_t next_operation_number() { return g_operation_counter.fetch_add(1) + 1; }

Transcriber::Transcriber(std::shared_ptr<SpeechEngine> engine, LocaleEnv locales)
    : engine_(std::move(engine)), locales_(std::move(locales)) {}

// Takes no lock: the caller must hold the mutex, as enqueue_transcription does. The running job
// and the live record count too, so one recording is not taken twice.
bool Transcriber::is_queued(std::string_view vault_id, std::string_view path) const {
  for (const auto& job : queue) {
    if (same(job, vault_id, path)) return true;
  }
  if (running && same(*running, vault_id, path)) return true;
  return live && same_transcription_job(live->vault_id, live->path, vault_id, path);
}

// Locks the mutex itself, so it must be called without it.
std::optional<std::string> Transcriber::operation_id(std::string_view vault_id, std::string_view path) {
  std::lock_guard lock(mutex);
  if (running && same(*running, vault_id, path)) return running->operation_id;
  for (const auto& job : queue) {
    if (same(job, vault_id, path)) return job.operation_id;
  }
  if (live && same_transcription_job(live->vault_id, live->path, vault_id, path)) return live->operation_id;
  return std::nullopt;
}

void Transcriber::ensure_worker(AppHandle& app) {
  std::lock_guard lock(mutex);
  if (!busy && !queue.empty()) {
    // Set under the lock before the thread exists, so two callers cannot both start a worker.
    busy = true;
    auto self = app.states().get<Transcriber>();
    if (self.get() != this) {
      // Only the registered transcriber runs a worker: the thread keeps it alive through the registry.
      busy = false;
      log::warn(kTarget, "the transcription worker did not start", {{"error", "the transcriber is not registered"}});
    } else {
      try {
        // The detached thread shares ownership of the transcriber, but holds app by reference, so
        // app must outlive it.
        std::thread([&app, self] {
          set_current_thread_name("tovel-transcribe");
          run_transcription_worker(app, self);
        }).detach();
      } catch (const std::system_error& e) {
        log::warn(kTarget, "the transcription worker did not start", {{"error", e.what()}});
        // No thread will clear the flag after this failure. Left true, it would block
        // wait_until_idle and every later start.
        busy = false;
      }
    }
  }
  changed.notify_all();
}

// Idle means that nothing is busy, not that the queue is empty: a job parked for a model ends the
// wait too. Called on the worker thread during a job, it would not return.
void Transcriber::wait_until_idle() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return !busy; });
}

Result<TranscriptionSettings> read_transcription_settings(AppState& state) {
  auto model = read_voice_model_settings(state);
  if (!model) return std::unexpected(std::move(model.error()));
  TranscriptionSettings out;
  out.language = std::move(model->language);
  out.model = std::move(model->model);
  auto section = state.snapshot("voice");
  if (!section) return std::unexpected(std::move(section.error()));
  // Without a voice table the struct's own defaults stand; within one, an absent key counts as
  // true.
  if (*section && (*section)->as_table()) {
    auto record = read_bool(**section, "transcribe_on_record", true);
    if (!record) return std::unexpected(std::move(record.error()));
    auto punctuation = read_bool(**section, "spoken_punctuation", true);
    if (!punctuation) return std::unexpected(std::move(punctuation.error()));
    out.transcribe_on_record = *record;
    out.spoken_punctuation = *punctuation;
  }
  return out;
}

// The outer optional is empty when there is no engine or the settings cannot be read; the inner
// error is the engine's own reason.
std::optional<std::expected<LanguageResolution, VoiceReasonSpec>> resolve_chosen_language(AppState& state,
                                                                                         Transcriber& t) {
  if (!t.engine()) return std::nullopt;
  auto settings = read_transcription_settings(state);
  if (!settings) return std::nullopt;
  const auto candidates = list_interface_locales(state, t.locales());
  return resolve_engine_language(*t.engine(), settings->language, settings->model, candidates);
}

Result<void> enqueue_transcription(AppHandle& app, std::string_view vault_id, std::string_view path,
                                   std::optional<std::string> note_path, const TranscriptJob& row,
                                   std::optional<TranscriptPhase> expected_phase) {
  auto transcriber = app.states().get<Transcriber>();
  auto cache = app.states().get<CacheDb>();
  auto state = app.states().get<AppState>();
  if (!transcriber || !cache || !state) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, "the transcription queue is not set up")));
  }
  {
    std::lock_guard lock(transcriber->mutex);
    // A recording already waiting, running or live counts as success, and its row is left
    // untouched.
    if (transcriber->is_queued(vault_id, path)) return {};
    // Works as a compare-and-set: the job is added only if the stored phase is still the one the
    // caller saw. A row that is gone or has moved on makes the call succeed without doing
    // anything.
    if (expected_phase) {
      auto current = read_transcript_job(*cache, *state, vault_id, path);
      if (!current) return std::unexpected(std::move(current.error()));
      if (!*current || (*current)->phase != *expected_phase) return {};
    }
    // The row is written before the job is queued, so a failed write leaves the queue unchanged.
    if (auto written = upsert_transcript_job(*cache, *state, vault_id, path, row); !written) {
      return std::unexpected(std::move(written.error()));
    }
    QueuedJob job;
    job.vault_id = std::string(vault_id);
    job.path = std::string(path);
    job.operation_id = "transcribe-" + std::to_string(next_operation_number());
    job.note_path = std::move(note_path);
    job.captured_here = row.captured_here;
    job.guard_off = row.guard_off;
    // An empty expected_phase compares unequal, so only a call that expects Running marks the job
    // as resumed.
    job.resumed = expected_phase == TranscriptPhase::Running;
    transcriber->queue.push_back(std::move(job));
    transcriber->changed.notify_all();
  }
  emit_transcript_changed(app, vault_id, path);
  transcriber->ensure_worker(app);
  return {};
}

void emit_transcript_changed(AppHandle& app, std::string_view vault_id, std::string_view path) {
  Json payload = Json::object();
  payload["vaultId"] = std::string(vault_id);
  payload["relPath"] = std::string(path);
  // An exception that escaped on the worker thread would end the process, so a failed emit is only
  // logged.
  try {
    app.emit(kTranscriptEvent, payload);
  } catch (const std::exception& e) {
    log::warn(kTarget, "failed to emit voice://transcript", {{"error", e.what()}});
  }
}

// Does not check that the model has arrived: the worker resolves again and parks the job once more
// if it still has to be fetched.
void wake_parked_transcriber(AppHandle& app) {
  auto transcriber = app.states().get<Transcriber>();
  if (!transcriber) return;
  {
    std::lock_guard lock(transcriber->mutex);
    if (!transcriber->listening) return;
  }
  transcriber->ensure_worker(app);
}

void ensure_transcription_worker(AppHandle& app) {
  if (auto transcriber = app.states().get<Transcriber>()) transcriber->ensure_worker(app);
}

std::optional<LiveRecord> finish_live_capture(AppHandle& app, std::uint64_t capture_id) {
  auto transcriber = app.states().get<Transcriber>();
  if (!transcriber) return std::nullopt;
  std::optional<LiveRecord> taken;
  {
    std::lock_guard lock(transcriber->mutex);
    auto& live = transcriber->live;
    // The id of another capture leaves the current live record and the busy flag alone.
    if (!live || live->capture_id != capture_id) return std::nullopt;
    taken = std::move(live);
    // A moved-from optional still holds a value. Without the reset, is_queued and operation_id
    // would go on looking at the emptied record.
    live.reset();
    transcriber->busy = false;
    transcriber->changed.notify_all();
  }
  transcriber->ensure_worker(app);
  return taken;
}

// Sets the flag but does not stop the worker. Only a resumed job's Running row carries a reason,
// so only that one is cleared. The flag is set first, under the mutex, so a Running row written
// afterwards gets no reason.
void mark_transcriber_shutting_down(AppHandle& app) {
  auto transcriber = app.states().get<Transcriber>();
  if (!transcriber) return;
  std::optional<QueuedJob> resumed;
  {
    std::lock_guard lock(transcriber->mutex);
    transcriber->shutting_down = true;
    if (transcriber->running && transcriber->running->resumed) resumed = transcriber->running;
    transcriber->changed.notify_all();
  }
  if (!resumed) return;
  auto cache = app.states().get<CacheDb>();
  auto state = app.states().get<AppState>();
  if (!cache || !state) return;
  if (auto cleared = clear_running_transcript_reason(*cache, *state, resumed->vault_id, resumed->path); !cleared) {
    log::warn(kTarget, "a resumed transcription's mark was not changed",
              {{"error", cleared.error().message()}, {"rel_path", resumed->path}});
  }
}

std::shared_ptr<Transcriber> make_transcriber(AppHandle& app) {
  auto engine = app.states().get<VoiceEngine>();
  LocaleEnv locales = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating null, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  if (engine && engine->env.var) locales = engine->env.var;
  // Without an engine the transcriber still exists, but its worker ends without taking a job.
  return std::make_shared<Transcriber>(engine ? engine->engine : nullptr, std::move(locales));
}

}  // namespace tovel::voice
