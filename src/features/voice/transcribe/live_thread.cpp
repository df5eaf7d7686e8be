/*
 * Takes one recording from its start to a settled live transcript, or to the file queue.
 * start_live_transcription claims the Transcriber and starts a thread; the recorder then sends
 * samples over the link with forward_live_samples, and the stop sends Finish with
 * hand_recording_to_live. On the thread, LiveRun opens the session, pushes the samples and, on
 * Finish, checks the segments against the recorded file and writes the sidecar. The Transcriber's
 * live record, guarded by its mutex, tells both sides whether the stop has claimed the recording,
 * and the link carries failures across threads.
 */
#include "features/voice/transcribe/live_thread.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <variant>

#include "features/activity/activity.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/save.hpp"
#include "features/vaults/folders.hpp"
#include "features/voice/engine/language.hpp"
#include "features/voice/engine/vocabulary.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/player.hpp"
#include "features/voice/transcribe/live_whisper.hpp"
#include "features/voice/transcribe/quiet_scan.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcribe/worker_steps.hpp"
#include "features/voice/transcript/guard.hpp"
#include "features/voice/transcript/jobs.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "features/voice/transcript/spoken_punctuation.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::live";

// Live threads still running: the exit and the tests wait for them.
CountedThreads& live_threads() {
  // The one counter that start_live_transcription spawns through and wait_live_threads_ended waits
  // on; a function-local static is initialised once even when first calls race.
  static CountedThreads threads;
  return threads;
}

// Why a live transcript was not settled.
struct LiveFailure {
  enum class Kind : std::uint8_t { Cancelled, Unavailable, Failed };
  Kind kind = Kind::Cancelled;
  // Unavailable and Failed must carry a reason, since text() and settle() dereference it; a
  // default LiveFailure is Cancelled and has none.
  std::optional<VoiceReasonSpec> reason;

  std::string text() const {
    switch (kind) {
      case Kind::Cancelled: return "Cancelled";
      case Kind::Unavailable: return "Unavailable(" + reason->message() + ")";
      case Kind::Failed: return "Failed(" + reason->message() + ")";
    }
    return {};
  }
  static LiveFailure failed(VoiceReasonSpec reason) { return {Kind::Failed, std::move(reason)}; }
};

// How an activity ends: done, cancelled, or failed with a reason.
struct EndDone {};
struct EndCancelled {};
using ActivityEndAs = std::variant<EndDone, EndCancelled, VoiceReasonSpec>;

void finish_live_activity(ActivityHandle& activity, const ActivityEndAs& end) {
  if (std::holds_alternative<EndDone>(end)) {
    activity.finish(ActivityOutcome::Ok);
  } else if (std::holds_alternative<EndCancelled>(end)) {
    activity.finish(ActivityOutcome::Cancelled);
  } else {
    activity.fail(AppError::transcription_failed(std::get<VoiceReasonSpec>(end)));
  }
}

// The link's reason as an activity end: nothing stored, or given up, counts as cancelled.
ActivityEndAs link_outcome(const LiveLink& link) {
  const auto reason = link.reason();
  // Example: falling behind fails the link with LiveGivenUp and ends as cancelled, while a
  // NoEngine reason from try_open is passed on and shows as a failed activity.
  if (!reason || std::holds_alternative<LiveGivenUp>(*reason)) return EndCancelled{};
  return std::get<VoiceReasonSpec>(*reason);
}

std::string shortened_name(std::string_view path) { return ellipsize_middle(vaults::last_path_segment(path)); }

// How settling ended. settle() queues the file for NothingHeard and LiveFailure; SidecarThere and
// GivenUpWhileSettling only remove the running row, and Settled needs neither.
struct Settled {};
struct SidecarThere {};
struct GivenUpWhileSettling {};
struct NothingHeard {};
using SettleOutcome = std::variant<Settled, SidecarThere, GivenUpWhileSettling, NothingHeard, LiveFailure>;

// One job on its thread. It keeps a reference to the context, which must outlive it, and begins
// the activity as soon as it is constructed.
class LiveRun {
 public:
  explicit LiveRun(LiveContext& c)
      : c_(c),
        app_(*c.app),
        activity_(activity_begin(ActivitySource::Transcribe, activity_label::Listening{shortened_name(c.path)},
                                 ActivityKind::Indeterminate, activity_notifier(*c.app))) {
    // The same id stands in the Transcriber's live record, so the activity and the record name one
    // operation.
    activity_.set_cancellable(c.operation_id);
  }

  void run() {
    bool has_session = false;
    {
      // Held only for the look: try_open locks the same non-recursive mutex to store the session.
      std::lock_guard lock(c_.slot->mutex);
      has_session = c_.slot->session != nullptr;
    }
    // A failed open does not end the run; the failure sits on the link and the loop acts on it at
    // the next message.
    if (!has_session) open();
    receive_loop();
  }

 private:
  void open() {
    auto failure = try_open();
    if (!failure) return;
    log::warn(kTarget, "a live transcription did not open; the recording is transcribed when it stops");
    c_.link->fail(std::move(*failure));
  }

  // Returns nothing on success. Any reason goes onto the link through open(), after which
  // forward_live_samples refuses further samples.
  std::optional<LiveReason> try_open() {
    auto t = app_.states().get<Transcriber>();
    auto state = app_.states().get<AppState>();
    auto cache = app_.states().get<CacheDb>();
    if (!t || !t->engine() || !state || !cache) return VoiceReasonSpec::unit(VoiceReasonSpec::Kind::NoEngine);
    SpeechEngine& engine = *t->engine();
    std::string language;
    // A language already in the context is used as it is; otherwise one is chosen from the setting
    // and the interface locales and must be supported by the engine.
    if (c_.language) {
      language = *c_.language;
    } else {
      const auto candidates = list_interface_locales(*state, t->locales());
      const ChosenLanguage chosen = choose_transcription_language(engine, c_.settings.language, candidates);
      if (!chosen.supported) return VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::UnsupportedLanguage, chosen.text);
      language = chosen.text;
    }
    {
      std::lock_guard lock(t->mutex);
      // The capture id is compared because the record may be gone or belong to another recording
      // by now.
      if (t->live && t->live->capture_id == c_.capture_id) t->live->language = language;
      t->changed.notify_all();
    }
    if (!engine.live()) return VoiceReasonSpec::unit(VoiceReasonSpec::Kind::NoEngine);
    const auto vocabulary = collect_vault_vocabulary(engine, *cache, c_.vault_id, c_.note_path);
    auto session = c_.open(engine, language, c_.settings.model, vocabulary, c_.settings.vad, *c_.sink);
    if (!session) {
      // A cancelled open becomes LiveGivenUp, so the activity ends as cancelled and not as failed.
      if (session.error().kind() == EngineError::Kind::Cancelled) return LiveGivenUp{};
      return session.error().reason();
    }
    {
      // Opening ran without the slot's lock; only putting the session in place is guarded.
      std::lock_guard lock(c_.slot->mutex);
      c_.slot->session = std::move(*session);
    }
    // Stored once the session is in place; settle_session reads it for spoken punctuation and the
    // sidecar header.
    c_.language = std::move(language);
    return std::nullopt;
  }

  void receive_loop() {
    LiveLink& link = *c_.link;
    while (true) {
      auto message = link.receive();
      // No message means that none will follow, Finish included, so a job not yet given up is
      // given up here.
      if (!message) {
        if (!c_.abandoned) abandon_live(EndCancelled{});
        return;
      }
      // Looked at before the message itself, and acted on once. If the recording is still running,
      // abandon_live returns false and the thread ends; if the stop has claimed it, the loop goes
      // on to Finish, where settle() finds no session and queues the file.
      if (link.failed() && !c_.abandoned && !abandon_live(link_outcome(link))) return;
      if (auto* samples = std::get_if<live_message::Samples>(&*message)) {
        // Balances the fetch_add in forward_live_samples, even when a failed link means the
        // samples are dropped.
        link.pending_samples.fetch_sub(samples->samples.size());
        if (!link.failed()) {
          std::lock_guard lock(c_.slot->mutex);
          if (c_.slot->session) c_.slot->session->push(samples->samples);
        }
      } else if (std::holds_alternative<live_message::Abandon>(*message)) {
        if (!c_.abandoned && !abandon_live(EndCancelled{})) return;
      } else if (auto* finish = std::get_if<live_message::Finish>(&*message)) {
        settle(finish->path);
        return;
      }
    }
  }

  // Gives the live path up. True when the recording has stopped and its Finish is on the way.
  bool abandon_live(const ActivityEndAs& outcome) {
    // Set first, so the loop does not give up a second time while it waits for Finish.
    c_.abandoned = true;
    std::unique_ptr<LiveSession> session;
    {
      std::lock_guard lock(c_.slot->mutex);
      // Taken out and told to stop under the lock, but destroyed only when this function returns,
      // with the lock released.
      session = std::move(c_.slot->session);
      if (session) session->abandon();
    }
    bool settling = false;
    if (auto t = app_.states().get<Transcriber>()) {
      std::lock_guard lock(t->mutex);
      settling = t->live && t->live->capture_id == c_.capture_id && t->live->settling;
    }
    // With the stop's claim in place the activity stays open, because settle() will end it when
    // Finish arrives.
    if (!settling) finish_live_activity(activity_, outcome);
    auto record = finish_live_capture(app_, c_.capture_id);
    if (!record) return false;
    // For a claimed recording hand_recording_to_live emits the event itself, under the final path.
    if (!record->settling) emit_transcript_changed(app_, record->vault_id, record->path);
    return record->settling;
  }

  // Ends the job for a stopped recording. Each branch ends the activity first and then the live
  // record or running row; where the file is queued, that comes last.
  void settle(const std::string& final_path) {
    activity_.set_label(activity_label::Transcribing{shortened_name(final_path)});
    std::unique_ptr<LiveSession> session;
    {
      std::lock_guard lock(c_.slot->mutex);
      session = std::move(c_.slot->session);
    }
    // The session never opened or was given up, so the link's reason decides how the activity ends
    // and the file queue does the transcription.
    if (!session) {
      finish_live_activity(activity_, link_outcome(*c_.link));
      finish_live_capture(app_, c_.capture_id);
      queue_claimed_recording(app_, c_.vault_id, final_path, c_.note_path);
      return;
    }
    const SettleOutcome outcome = settle_session(std::move(session), final_path);
    if (std::holds_alternative<Settled>(outcome)) {
      finish_live_activity(activity_, EndDone{});
      finish_live_capture(app_, c_.capture_id);
    } else if (std::holds_alternative<SidecarThere>(outcome)) {
      // Another sidecar stands, which counts as done: nothing is queued, and the running row from
      // the hand-over is removed.
      finish_live_activity(activity_, EndDone{});
      remove_live_running_row(app_, c_.vault_id, final_path, c_.capture_id);
    } else if (std::holds_alternative<GivenUpWhileSettling>(outcome)) {
      finish_live_activity(activity_, EndCancelled{});
      remove_live_running_row(app_, c_.vault_id, final_path, c_.capture_id);
    } else if (std::holds_alternative<NothingHeard>(outcome)) {
      finish_live_activity(activity_, EndDone{});
      finish_live_capture(app_, c_.capture_id);
      queue_claimed_recording(app_, c_.vault_id, final_path, c_.note_path);
    } else {
      const auto& failure = std::get<LiveFailure>(outcome);
      // Cancelled has no reason to dereference, so it is told apart before the reason is read.
      if (failure.kind == LiveFailure::Kind::Cancelled) {
        finish_live_activity(activity_, EndCancelled{});
      } else {
        finish_live_activity(activity_, *failure.reason);
      }
      log::warn(kTarget, "a live transcript was not settled; the file is transcribed instead",
                {{"error", failure.text()}, {"rel_path", final_path}});
      finish_live_capture(app_, c_.capture_id);
      queue_claimed_recording(app_, c_.vault_id, final_path, c_.note_path);
    }
  }

  // Waits for the last utterance, decodes the recorded file to learn where it is quiet and where
  // it ends, filters the segments by that, and writes the sidecar. Failures are returned and not
  // handled here; settle() turns them into a queued file.
  SettleOutcome settle_session(std::unique_ptr<LiveSession> session, const std::string& final_path) {
    auto finished = session->finish();
    // Lets the session go before the whole recording is decoded below.
    session.reset();
    switch (finished.outcome) {
      case DecoderState::Outcome::Done: break;
      case DecoderState::Outcome::Failed: return LiveFailure::failed(*finished.reason);
      case DecoderState::Outcome::Stopped:
      // An unfinished outcome becomes the default LiveFailure, which is Cancelled, so the file is
      // still queued.
      case DecoderState::Outcome::Running: return LiveFailure{};
    }
    std::vector<TranscriptSegment> segments = std::move(finished.segments);
    // Asked again before each window and after the sidecar is written, so giving up takes effect
    // between steps and not in the middle of one.
    if (c_.link->is_given_up()) return GivenUpWhileSettling{};

    auto ctx = files::files_context(app_);
    if (!ctx) return LiveFailure::failed(reason_from_error(ctx.error()));
    auto root = files::resolve_writable_vault_root(*ctx, c_.vault_id);
    if (!root) return LiveFailure::failed(reason_from_error(root.error()));
    auto abs = resolve_vault_path(*root, final_path);
    if (!abs) return LiveFailure::failed(reason_from_error(abs.error()));
    auto fd = open_recording_file(*abs);
    if (!fd) return LiveFailure::failed(reason_from_error(fd.error()));
    auto opened = open_ogg_opus_reader(std::move(*fd));
    if (!opened) return LiveFailure::failed(reason_from_error(opened.error()));
    // Two layers: an error means the open failed, while an empty optional means the file is not
    // Ogg Opus.
    if (!*opened) return LiveFailure::failed(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::NotOggOpus));
    OggOpusReader reader = std::move(**opened);
    const std::uint64_t duration = reader.duration_ms();
    // A recording of exactly the longest length still passes.
    if (duration > kLongestRecordingMs) return LiveFailure::failed(VoiceReasonSpec::too_long(kTooLongMinutes));

    // The sound map of the non-speech guard, one flag per 100 ms.
    QuietWindowScan scan;
    // One window at a time, so the whole recording's samples are never held at once; a duration of
    // zero decodes nothing.
    for (std::uint64_t start = 0; start < duration; start += kDecodeWindowMs) {
      if (c_.link->is_given_up()) return GivenUpWhileSettling{};
      auto window = decode_ogg_opus_window(reader, start, kDecodeWindowMs);
      if (!window) return LiveFailure::failed(reason_from_error(window.error()));
      scan.push(*window);
    }
    const QuietScanResult sound = scan.finish();

    // Nothing heard past the end of the recording counts.
    const std::uint64_t end_ms = sound.total * 1000 / 48'000;
    // Dropping comes before cutting; otherwise a segment that starts past the end would get an end
    // before its start.
    std::erase_if(segments, [&](const TranscriptSegment& s) { return s.start_ms >= end_ms; });
    for (auto& s : segments) s.end_ms = std::min(s.end_ms, end_ms);

    const auto kept = keep_speech_segments(segments, sound.quiet);
    const auto shaped = apply_spoken_punctuation(kept, c_.language, c_.settings.spoken_punctuation);
    // No text survived the filters, so the file queue gets to hear the recording for itself.
    if (shaped.empty()) return NothingHeard{};

    auto t = app_.states().get<Transcriber>();
    SidecarHeader header;
    // Without a Transcriber or engine the sidecar is still written, with these engine fields left
    // at their defaults.
    if (t && t->engine()) {
      SpeechEngine& engine = *t->engine();
      header.engine = engine.name();
      // The model is named only for an engine without a built-in one, though the digest is asked
      // for in both cases.
      if (!engine.has_builtin_model()) header.model = c_.settings.model;
      header.digest = engine.model_digest(c_.settings.model);
      header.os = engine.os_label();
    }
    header.language = c_.language;
    header.captured_here = true;
    header.live = true;
    auto written = write_transcript_sidecar(*ctx->write_lock, *root, final_path, header, shaped);
    if (!written) return LiveFailure::failed(reason_from_error(written.error()));
    // Any result but Written means this transcript was not stored, so no commit row may be made
    // for it.
    if (*written != SidecarWrite::Written) return SidecarThere{};
    if (c_.link->is_given_up()) return GivenUpWhileSettling{};
    const TranscriptJob row{TranscriptPhase::AwaitingCommit, std::nullopt, std::nullopt, true, false};
    // Takes the place of the running row that the hand-over wrote under the same path. Failing to
    // keep it is only logged, because the sidecar is already on disk.
    if (auto kept_row = upsert_transcript_job(*ctx->cache, *ctx->state, c_.vault_id, final_path, row); !kept_row) {
      log::warn(kTarget, "a live transcript's commit claim was not kept",
                {{"error", kept_row.error().message()}, {"rel_path", final_path}});
    }
    emit_transcript_changed(app_, c_.vault_id, final_path);
    return Settled{};
  }

  LiveContext& c_;
  AppHandle& app_;
  ActivityHandle activity_;
};

}  // namespace

std::expected<std::unique_ptr<LiveSession>, EngineError> open_engine_live_session(
    SpeechEngine& engine, const std::string& language, std::string_view model,
    const std::vector<std::string>& vocabulary, bool vad, LiveReports& sink) {
  // Only the whisper engine can be opened here; any other engine gets NoEngine, which try_open
  // puts on the link.
  auto* whisper = dynamic_cast<WhisperEngine*>(&engine);
  if (!whisper) {
    return std::unexpected(EngineError::unavailable(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::NoEngine)));
  }
  return open_live_session(*whisper, language, model, vocabulary, vad, sink);
}

void run_live_transcription(LiveContext context) {
  {
    // The inner scope destroys the run and its activity handle before the link is closed.
    LiveRun run(context);
    run.run();
  }
  context.link->close();
}

std::optional<LiveCapture> register_live_capture(AppHandle& app, std::string_view vault_id, std::string_view path,
                                                 std::optional<std::string> note_path,
                                                 std::optional<std::string> language, bool spoken_punctuation,
                                                 std::shared_ptr<LiveLink> link) {
  auto t = app.states().get<Transcriber>();
  if (!t) return std::nullopt;
  std::lock_guard lock(t->mutex);
  // The worker or another live job holds the engine.
  if (t->busy) return std::nullopt;
  // Tested and set under one lock, so of two recordings starting together only one gets the
  // engine.
  t->busy = true;
  LiveCapture out{next_capture_id(), {}};
  // Capture id 7 gives "listen-7".
  out.operation_id = "listen-" + std::to_string(out.capture_id);
  LiveRecord record;
  record.vault_id = std::string(vault_id);
  record.path = std::string(path);
  record.operation_id = out.operation_id;
  record.note_path = std::move(note_path);
  record.language = std::move(language);
  record.link = std::move(link);
  record.capture_id = out.capture_id;
  record.spoken_punctuation = spoken_punctuation;
  t->live = std::move(record);
  t->changed.notify_all();
  return out;
}

std::shared_ptr<LiveLink> start_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view path,
                                                   std::optional<std::string> note_path, LiveSettings settings,
                                                   LiveSessionOpener open) {
  auto link = std::make_shared<LiveLink>();
  // The note path is copied here because the context takes the original below; the link must exist
  // already, as the live record keeps it.
  auto capture = register_live_capture(app, vault_id, path, note_path, std::nullopt, settings.spoken_punctuation, link);
  if (!capture) return nullptr;
  LiveContext context;
  // Only a pointer is kept, so the app must outlive the thread; the exit path waits with
  // wait_live_threads_ended.
  context.app = &app;
  context.vault_id = std::string(vault_id);
  context.path = std::string(path);
  context.note_path = std::move(note_path);
  context.operation_id = capture->operation_id;
  context.settings = std::move(settings);
  context.link = link;
  context.sink = std::make_shared<LiveSink>(app, link, capture->capture_id);
  context.capture_id = capture->capture_id;
  context.open = std::move(open);
  if (!live_threads().spawn("voice-live", [context = std::move(context)]() mutable {
        run_live_transcription(std::move(context));
      })) {
    log::warn(kTarget, "the live transcription thread did not start", {{"error", "no thread could be started"}});
    // Registration has already filled the live record, so a thread that did not start must end
    // that capture here.
    finish_live_capture(app, capture->capture_id);
    return nullptr;
  }
  return link;
}

bool forward_live_samples(LiveLink& link, std::span<const std::int16_t> samples) {
  if (link.failed()) return false;
  if (samples.empty()) return true;
  // fetch_add returns the count before the addition, so the block is added again: 48,000 waiting
  // and a block of 960 make 48,960. The receive loop subtracts each block as it takes it.
  const std::uint64_t pending = link.pending_samples.fetch_add(samples.size()) + samples.size();
  if (pending > kLiveLagLimitSamples) {
    log::warn(kTarget, "the live transcription fell a minute behind; the recording is transcribed when it stops");
    link.fail(LiveGivenUp{});
    return false;
  }
  // Copied because the span only borrows the caller's buffer, while the thread reads the samples
  // later.
  return link.send(live_message::Samples{std::vector<std::int16_t>(samples.begin(), samples.end())});
}

bool hand_recording_to_live(AppHandle& app, std::string_view vault_id, std::string_view opened_path,
                            std::string_view final_path) {
  auto t = app.states().get<Transcriber>();
  auto cache = app.states().get<CacheDb>();
  auto state = app.states().get<AppState>();
  if (!t || !cache || !state) return false;
  std::shared_ptr<LiveLink> link;
  std::uint64_t capture = 0;
  {
    std::lock_guard lock(t->mutex);
    auto& live = t->live;
    // A record that is already settling does not match, so a second stop of the same recording
    // gets false.
    if (live && same_transcription_job(live->vault_id, live->path, vault_id, opened_path) && !live->settling) {
      live->path = std::string(final_path);
      // Set under the lock before Finish is sent: a thread giving up in between sees it and keeps
      // waiting for Finish instead of ending.
      live->settling = true;
      const TranscriptJob row{TranscriptPhase::Running, std::nullopt, std::nullopt, true, false};
      if (auto kept = upsert_transcript_job(*cache, *state, vault_id, final_path, row); !kept) {
        log::warn(kTarget, "a live transcript's running row was not kept",
                  {{"error", kept.error().message()}, {"claimed_path", final_path}});
      }
      // Copied out so that the event and the send below happen without the Transcriber's lock.
      link = live->link;
      capture = live->capture_id;
    }
    t->changed.notify_all();
  }
  if (!link) return false;
  emit_transcript_changed(app, vault_id, final_path);
  if (link->send(live_message::Finish{std::string(final_path)})) return true;
  // The thread has closed the link and will not settle anything, so the capture ends here and
  // false leaves the recording to the caller.
  finish_live_capture(app, capture);
  return false;
}

void wait_live_threads_ended() {
  // Must not be called from a live thread, which would then wait for its own end.
  live_threads().wait_all();
  wait_held_drafts_ended();
}

}  // namespace tovel::voice
