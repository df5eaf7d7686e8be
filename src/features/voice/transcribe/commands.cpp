/*
 * Serves the front end's transcript commands by combining the transcriber's in-memory queue, the
 * job rows in the cache store and the transcript sidecar. The handlers take owned arguments and
 * pass them on; most of the work starts with `services`, which fetches the shared states or fails.
 * Where a recording stands is decided in a fixed order: a live session first, then a pending or
 * running row, then the sidecar, then what another row or a probe of the settings says. The
 * transcriber's fields are read and changed under its mutex, and cancelling a queued job or
 * releasing a claim keeps that mutex until the row is deleted.
 */
#include "features/voice/transcribe/commands.hpp"

#include <algorithm>
#include <limits>

#include "features/files/commands/commands.hpp"
#include "features/files/save.hpp"
#include "features/settings/modules.hpp"
#include "features/voice/transcribe/live.hpp"
#include "features/voice/transcribe/placement.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::voice {

namespace {

struct Services {
  std::shared_ptr<AppState> state;
  std::shared_ptr<CacheDb> cache;
  std::shared_ptr<Transcriber> transcriber;
};

// One missing state fails the whole lookup, so callers use all three pointers without testing them
// again. Holding them as shared pointers keeps the states alive until the command returns.
Result<Services> services(AppHandle& app) {
  Services s{app.states().get<AppState>(), app.states().get<CacheDb>(), app.states().get<Transcriber>()};
  if (!s.state || !s.cache || !s.transcriber) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, "the transcription queue is not set up")));
  }
  return s;
}

// The reason is written by the shared text writer and parsed back, so its JSON shape is defined in
// one place only.
Json reason_json(const VoiceReasonSpec& reason) {
  std::string text;
  write_voice_reason(reason, true, text);
  return Json::parse(text);
}

Json phase_json(std::string_view phase) {
  Json out = Json::object();
  out["phase"] = std::string(phase);
  return out;
}

Json reason_phase(std::string_view phase, const VoiceReasonSpec& reason) {
  Json out = phase_json(phase);
  out["reason_spec"] = reason_json(reason);
  return out;
}

// Whether a start would run, and what keeps it from running.
struct Probe {
  bool usable = false;
  std::optional<VoiceReasonSpec> reason;
  bool cannot_run = false;
  bool needs_model = false;
};

// Leaves `usable` false, because only the caller knows the recording. When no choice comes back at
// all, the probe stays empty, and an empty probe does not block a start. A refused choice gives
// its reason and a pending language sets `cannot_run`; both withhold the offer. A missing model
// sets `needs_model`, which does not withhold it.
Probe resolve_probe(AppState& state, Transcriber& t) {
  Probe out;
  auto chosen = resolve_chosen_language(state, t);
  if (!chosen) return out;
  auto& resolved = *chosen;
  if (!resolved) {
    out.reason = resolved.error();
  } else if (resolved->kind == LanguageResolution::Kind::LanguagePending) {
    out.cannot_run = true;
  } else if (resolved->kind == LanguageResolution::Kind::NeedsModel) {
    out.needs_model = true;
  }
  return out;
}

// A path that does not resolve, a failed read and an absent file all count as "not a recording"
// here, so the state reply still succeeds and merely offers no transcription.
bool starts_with_ogg(const std::filesystem::path& root, std::string_view rel_path) {
  auto abs = resolve_vault_path(root, rel_path);
  if (!abs) return false;
  auto bytes = read_file_if_present(*abs);
  return bytes && *bytes && (*bytes)->starts_with("OggS");
}

// Answers false on every failure, so an unreadable or missing note shows the transcript as "ready"
// rather than failing the state reply. Lossy decoding is enough because the text is only compared;
// `commit_transcript`, which writes the note back, insists on valid UTF-8.
bool transcript_in_note(const std::filesystem::path& root, std::string_view note_rel_path,
                        std::string_view rel_path, const std::vector<TranscriptSegment>& kept) {
  auto abs = resolve_vault_path(root, note_rel_path);
  if (!abs) return false;
  auto bytes = read_file_if_present(*abs);
  if (!bytes || !*bytes) return false;
  const auto blocks = note_blocks(utf8_lossy(**bytes));
  const auto embed = find_recording_embed(blocks, rel_path);
  return embed && transcript_already_placed(blocks, *embed, kept);
}

Json segments_json(const std::vector<TranscriptSegment>& kept) {
  Json out = Json::array();
  const auto numbers = number_paragraphs(kept);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Json s = Json::object();
    s["text"] = kept[i].text;
    s["start_ms"] = kept[i].start_ms;
    s["end_ms"] = kept[i].end_ms;
    // A segment without a probability is not marked. With one, the bound is strict: 0.49 is
    // doubtful, 0.5 is not.
    s["doubtful"] = kept[i].token_prob.has_value() && *kept[i].token_prob < 0.5f;
    s["paragraph"] = numbers[i];
    out.push_back(std::move(s));
  }
  return out;
}

Json lines_json(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line);
  return out;
}

Result<void> voice_transcribe_start(std::string vault_id, std::string rel_path, std::optional<std::string> note,
                                    AppHandle& app) {
  return start_transcription(app, vault_id, rel_path, std::move(note));
}

// `read_transcript_state` returns JSON text, so it is parsed again here to become the command's
// reply value.
Result<Json> voice_transcript_state(std::string vault_id, std::string rel_path, std::string note, AppHandle& app) {
  auto text = read_transcript_state(app, vault_id, rel_path, note);
  if (!text) return std::unexpected(std::move(text.error()));
  return Json::parse(*text);
}

Result<void> voice_transcribe_cancel(std::string operation_id, AppHandle& app) {
  return cancel_transcription(app, operation_id);
}

Result<void> voice_transcript_settle(std::string vault_id, std::string rel_path, AppHandle& app) {
  return settle_transcript(app, vault_id, rel_path);
}

Result<Json> voice_transcript_commit(std::string vault_id, std::string rel_path, std::string note,
                                     std::string expected_page_hash, AppHandle& app) {
  auto done = commit_transcript(app, vault_id, rel_path, note, expected_page_hash);
  if (!done) return std::unexpected(std::move(done.error()));
  Json out = Json::object();
  out["content"] = std::move(done->content);
  out["content_hash"] = std::move(done->content_hash);
  out["advanced_from"] = nullptr;
  return out;
}

}  // namespace

// The checks run from general to particular, and nothing is queued until all have passed. An
// existing sidecar is an error, while a job that the transcriber already knows, or whose row is
// pending or running, counts as success, so starting twice does not queue twice.
Result<void> start_transcription(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                 std::optional<std::string> note_rel_path) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!modules_config_or_default(*s->state).voice) return std::unexpected(AppError::module_off());
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto root = files::resolve_writable_vault_root(*ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto sidecar = read_transcript_sidecar(*root, rel_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  if (*sidecar) return std::unexpected(AppError::already_transcribed());
  if (s->transcriber->operation_id(vault_id, rel_path)) return {};
  auto row = read_transcript_job(*s->cache, *s->state, vault_id, rel_path);
  if (!row) return std::unexpected(std::move(row.error()));
  TranscriptJob job;
  if (*row) {
    // What the old row passes on depends on its phase. After "no speech" the new job runs with
    // `guard_off` set and also keeps `captured_here` through the fallthrough; the other finished
    // phases keep `captured_here` alone. Without a row the job has its default values.
    switch ((*row)->phase) {
      case TranscriptPhase::Pending:
      case TranscriptPhase::Running: return {};
      case TranscriptPhase::NoSpeech: job.guard_off = true; [[fallthrough]];
      case TranscriptPhase::Failed:
      case TranscriptPhase::Unavailable:
      case TranscriptPhase::AwaitingCommit: job.captured_here = (*row)->captured_here; break;
    }
  }
  return enqueue_transcription(app, vault_id, rel_path, std::move(note_rel_path), job);
}

Result<std::string> read_transcript_state(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                          std::string_view note_rel_path) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  auto settings = read_transcription_settings(*s->state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const bool module_on = modules_config_or_default(*s->state).voice;
  auto root = find_registered_vault(*s->state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  Transcriber& t = *s->transcriber;

  Json out = Json::object();
  // Both exits of the function go through this lambda, so the reply has the same keys whether a
  // live session or the stored state answers. The recording time comes from the file name and is
  // null when the name has none.
  auto finish = [&](Json phase, Json segments, Json provenance, Json operation, bool can_transcribe,
                    bool can_insert, bool auto_commit) {
    out["phase"] = std::move(phase);
    out["segments"] = std::move(segments);
    out["provenance"] = std::move(provenance);
    const auto recorded = recording_time_from_name(rel_path);
    out["recordedAtMs"] = recorded ? Json(*recorded) : Json(nullptr);
    out["operationId"] = std::move(operation);
    out["canTranscribe"] = can_transcribe;
    out["canInsert"] = can_insert;
    out["autoCommit"] = auto_commit;
    return out.dump();
  };

  // A session that is still listening answers at once, before any row or sidecar is read. One that
  // is settling falls through to the stored state, but `live_here` stays true and keeps
  // `canTranscribe` false until the session is gone.
  bool live_here = false;
  if (module_on) {
    std::lock_guard lock(t.mutex);
    if (t.live && same_transcription_job(t.live->vault_id, t.live->path, vault_id, rel_path)) {
      live_here = true;
      if (!t.live->settling) {
        Json phase = phase_json("listening");
        phase["heard"] = lines_json(t.live->transcript.lines);
        phase["volatile"] = t.live->partial;
        phase["pending"] = t.live->busy;
        const std::string operation = t.live->operation_id;
        return finish(std::move(phase), Json::array(), nullptr, operation, false, false, false);
      }
    }
  }

  // With the module off the row stays empty, so no job phase is reported. The sidecar is read all
  // the same, which keeps an existing transcript visible while every action flag is false.
  std::optional<TranscriptJob> row;
  if (module_on) {
    auto read = read_transcript_job(*s->cache, *s->state, vault_id, rel_path);
    if (!read) return std::unexpected(std::move(read.error()));
    row = std::move(*read);
  }
  auto sidecar = read_transcript_sidecar(*root, rel_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));

  const auto phase_is = [&](std::initializer_list<TranscriptPhase> phases) {
    return row && std::find(phases.begin(), phases.end(), row->phase) != phases.end();
  };
  Probe probe;
  // The probe matters only where a start could be offered: no sidecar, and no row or one whose job
  // has ended. Elsewhere it keeps its defaults, and `usable` being false is what withholds
  // `canTranscribe` for pending and running jobs and for recordings that have a transcript.
  if (module_on && !*sidecar &&
      (!row || phase_is({TranscriptPhase::Failed, TranscriptPhase::Unavailable, TranscriptPhase::NoSpeech,
                         TranscriptPhase::AwaitingCommit}))) {
    const bool usable = starts_with_ogg(*root, rel_path);
    probe = resolve_probe(*s->state, t);
    // Set after the assignment above, which replaces the whole struct and would reset it to false.
    probe.usable = usable;
  }

  Json phase;
  Json segments = Json::array();
  Json provenance = nullptr;
  // The order of these branches is the precedence. A pending or running row hides a sidecar, while
  // a sidecar hides a failed, unavailable, no-speech or awaiting-commit row.
  if (phase_is({TranscriptPhase::Pending})) {
    phase = phase_json("pending");
    // The earlier probe is skipped for pending rows, so the model question is asked here.
    phase["awaiting_model"] = resolve_probe(*s->state, t).needs_model;
  } else if (phase_is({TranscriptPhase::Running})) {
    phase = phase_json("running");
    phase["progress"] = row->progress ? Json(*row->progress) : Json(nullptr);
    Json elapsed = nullptr;
    std::vector<std::string> draft;
    {
      // The row and the transcriber are read at different moments, so the job may already have
      // left `running`; elapsed time then stays null. A live session that is settling is not
      // `running` either, and its own lines serve as the draft. The lines are copied out so that
      // the JSON is built without the lock.
      std::lock_guard lock(t.mutex);
      if (t.running && same_transcription_job(t.running->vault_id, t.running->path, vault_id, rel_path)) {
        if (t.started_at) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                *t.started_at);
          elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
        }
        draft = t.draft.lines;
      } else if (t.live && same_transcription_job(t.live->vault_id, t.live->path, vault_id, rel_path)) {
        draft = t.live->transcript.lines;
      }
    }
    phase["elapsed_ms"] = std::move(elapsed);
    phase["draft"] = lines_json(draft);
  } else if (*sidecar) {
    const auto kept = collect_kept_cues((*sidecar)->cues);
    phase = phase_json(transcript_in_note(*root, note_rel_path, rel_path, kept) ? "done" : "ready");
    segments = segments_json(kept);
    if (const auto& header = (*sidecar)->header) {
      provenance = Json::object();
      provenance["engine"] = header->engine;
      provenance["model"] = header->model ? Json(*header->model) : Json(nullptr);
      provenance["capturedHere"] = header->captured_here;
    }
  } else if (!row) {
    phase = probe.reason ? reason_phase("unavailable", *probe.reason) : phase_json("none");
  } else if (row->phase == TranscriptPhase::Failed) {
    phase = row->reason ? reason_phase("failed", *row->reason) : phase_json("none");
  } else if (row->phase == TranscriptPhase::Unavailable) {
    // The reason stored with the job wins; the probe's present reason fills in when the row has
    // none. With neither, the phase falls back to "none".
    const auto& reason = row->reason ? row->reason : probe.reason;
    phase = reason ? reason_phase("unavailable", *reason) : phase_json("none");
  } else if (row->phase == TranscriptPhase::NoSpeech) {
    phase = phase_json("no-speech");
  } else {
    phase = phase_json("none");
  }

  const bool can_transcribe = module_on && !live_here && probe.usable && !probe.reason && !probe.cannot_run;
  const bool can_insert = module_on && phase["phase"] == "ready";
  // Needs the awaiting-commit row on top of "ready". Once `release_transcript_claim` has deleted
  // that row, the transcript can still be inserted by hand but is no longer offered for automatic
  // commit.
  const bool auto_commit = can_insert && settings->transcribe_on_record && phase_is({TranscriptPhase::AwaitingCommit});
  Json operation = nullptr;
  if (phase_is({TranscriptPhase::Pending, TranscriptPhase::Running})) {
    // The id exists only in the transcriber's memory. A pending row that it does not know yields a
    // null operation, and such a job cannot be cancelled by id.
    if (auto id = t.operation_id(vault_id, rel_path)) operation = *id;
  }
  return finish(std::move(phase), std::move(segments), std::move(provenance), std::move(operation), can_transcribe,
                can_insert, auto_commit);
}

// Looks for the id in the live session, then the queue, then the running job. An id found nowhere
// is a success, since the job may have ended before the request arrived.
Result<void> cancel_transcription(AppHandle& app, std::string_view operation_id) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  Transcriber& t = *s->transcriber;
  std::unique_lock lock(t.mutex);
  if (t.live && t.live->operation_id == operation_id) {
    // The link is copied so that it can be used after unlocking; `fail` then runs without the
    // transcriber's mutex held.
    auto link = t.live->link;
    lock.unlock();
    if (link) link->fail(LiveGivenUp{});
    return {};
  }
  const auto it = std::find_if(t.queue.begin(), t.queue.end(),
                               [&](const QueuedJob& job) { return job.operation_id == operation_id; });
  if (it != t.queue.end()) {
    // Copied before the erase, which would leave a reference dangling; the vault id and path are
    // still needed for the row and the event.
    const QueuedJob job = *it;
    t.queue.erase(it);
    t.changed.notify_all();
    // The row goes while the mutex is still held, so `release_transcript_claim` and other holders
    // of it do not see the job gone from the queue with its row still there. The event waits until
    // the lock is released.
    auto deleted = delete_transcript_job(*s->cache, *s->state, job.vault_id, job.path);
    lock.unlock();
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    emit_transcript_changed(app, job.vault_id, job.path);
    return {};
  }
  // Only raises a flag: the row is left as it is, and the command returns without waiting for the
  // job to end.
  if (t.running && t.running->operation_id == operation_id) t.running->cancel->store(true);
  return {};
}

Result<bool> release_transcript_claim(AppHandle& app, std::string_view vault_id, std::string_view rel_path) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  // Held over both the read and the delete, so that the phase just checked cannot be changed in
  // between by code that takes the same mutex. A missing row or another phase gives false and
  // deletes nothing.
  std::lock_guard lock(s->transcriber->mutex);
  auto row = read_transcript_job(*s->cache, *s->state, vault_id, rel_path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->phase != TranscriptPhase::AwaitingCommit) return false;
  auto deleted = delete_transcript_job(*s->cache, *s->state, vault_id, rel_path);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return true;
}

// The vault's state directory is checked before the job row is touched. The change is announced
// only when a row was really deleted, so settling the same recording again succeeds silently.
Result<void> settle_transcript(AppHandle& app, std::string_view vault_id, std::string_view rel_path) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  auto dir = vault_state_dir(s->cache->data_root(), vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto known = ensure_known_vault_state_dir(*s->state, *dir, vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  auto released = release_transcript_claim(app, vault_id, rel_path);
  if (!released) return std::unexpected(std::move(released.error()));
  if (*released) emit_transcript_changed(app, vault_id, rel_path);
  return {};
}

// Argument names are listed in the order of each handler's parameters, and `noteRelPath` fills the
// one called `note`. A parameter added to or moved in a handler needs the same change in its list.
void register_transcript_commands(CommandTable& table) {
  table.add("voice_transcribe_start", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "noteRelPath", "app"},
            &voice_transcribe_start);
  table.add("voice_transcript_state", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "noteRelPath", "app"},
            &voice_transcript_state);
  table.add("voice_transcribe_cancel", CommandRun::SpawnedBlocking, {"operationId", "app"}, &voice_transcribe_cancel);
  table.add("voice_transcript_settle", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"},
            &voice_transcript_settle);
  table.add("voice_transcript_commit", CommandRun::SpawnedBlocking,
            {"vaultId", "relPath", "noteRelPath", "expectedPageHash", "app"}, &voice_transcript_commit);
}

}  // namespace tovel::voice
