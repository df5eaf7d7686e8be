/*
 * Connects a recording to its live transcription and handles the recording when that path ends.
 * The recorder's side sends messages through a locked queue, and a receiver takes them in order
 * until the queue is closed and empty. The sink writes heard text, partial text and the busy state
 * into the live record under the transcriber's mutex, then announces the change after releasing
 * it. Capture ids tie each sink and each waiter to one recording, so a late report cannot touch
 * the record of a newer one. A failed link silences the sink.
 */
#include "features/voice/transcribe/live.hpp"

#include "features/voice/engine/language.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::live";
std::atomic<std::uint64_t> g_capture_counter{0};

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether the chosen model would have to be downloaded before a transcription could run.
bool model_must_be_fetched(AppHandle& app) {
  auto t = app.states().get<Transcriber>();
  auto state = app.states().get<AppState>();
  if (!t || !state) return false;
  // A resolution that fails or gives nothing counts as no download needed, so the recording is
  // still queued.
  auto resolved = resolve_chosen_language(*state, *t);
  return resolved && *resolved && (*resolved)->kind == LanguageResolution::Kind::NeedsModel;
}

}  // namespace

void emit_live_draft(DraftLimiter& limiter, AppHandle& app, std::string_view vault_id, std::string_view path) {
  // The callback may run later on another thread, so it owns copies of both strings. The app is
  // held by reference and must outlive held emits.
  limiter.emit([&app, vault = std::string(vault_id), rel = std::string(path)] {
    emit_transcript_changed(app, vault, rel);
  });
}

void stop_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view path,
                             std::chrono::milliseconds wait) {
  auto t = app.states().get<Transcriber>();
  if (!t) return;
  std::shared_ptr<LiveLink> link;
  std::uint64_t capture = 0;
  {
    std::lock_guard lock(t->mutex);
    const auto& live = t->live;
    if (!live || !same_transcription_job(live->vault_id, live->path, vault_id, path) || live->settling) return;
    // The link and id are copied under the lock because the live record may be released as soon as
    // the lock is dropped; the shared pointer keeps the link usable.
    link = live->link;
    capture = live->capture_id;
  }
  if (link) link->send(live_message::Abandon{});
  std::unique_lock lock(t->mutex);
  // A different capture id also ends the wait: the old job is gone even if a new recording has
  // already taken its place.
  const bool released = t->changed.wait_for(lock, wait, [&] { return !t->live || t->live->capture_id != capture; });
  if (!released) {
    log::warn(kTarget, "a live transcription did not stop in time; the next recording may not be heard live");
  }
}

void queue_claimed_recording(AppHandle& app, std::string_view vault_id, std::string_view path,
                             std::optional<std::string> note_path) {
  // A model download is large and needs the user's yes, which the window asks for when it sees the
  // recording stop; a queued job would start that download on its own.
  if (model_must_be_fetched(app)) {
    log::info(kTarget, "a claimed recording waits for its model to be downloaded", {{"rel_path", path}});
    return;
  }
  const TranscriptJob row{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false};
  if (auto queued = enqueue_transcription(app, vault_id, path, std::move(note_path), row); !queued) {
    log::warn(kTarget, "a claimed recording was not queued for transcription",
              {{"error", queued.error().message()}, {"rel_path", path}});
  }
}

void remove_live_running_row(AppHandle& app, std::string_view vault_id, std::string_view path,
                             std::uint64_t capture_id) {
  auto cache = app.states().get<CacheDb>();
  auto state = app.states().get<AppState>();
  if (cache && state) {
    if (auto deleted = delete_transcript_job(*cache, *state, vault_id, path); !deleted) {
      log::warn(kTarget, "a live transcript's running row was not removed",
                {{"error", deleted.error().message()}, {"rel_path", path}});
    }
  }
  // Reached even when the row could not be deleted or a state is absent, so a database error does
  // not keep the live record occupied. The announcement comes last, after the row and the record
  // have been dealt with.
  finish_live_capture(app, capture_id);
  emit_transcript_changed(app, vault_id, path);
}

// The counter's old value plus one, so the first id is 1 and concurrent callers get different ids.
std::uint64_t next_capture_id() { return g_capture_counter.fetch_add(1) + 1; }

bool LiveLink::send(LiveMessage message) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(message));
  ready_.notify_one();
  return true;
}

std::optional<LiveMessage> LiveLink::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Closing does not discard messages: what was queued before is still handed out, and nothing is
  // returned only once the queue is empty.
  if (queue_.empty()) return std::nullopt;
  LiveMessage out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void LiveLink::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Wakes every waiting receiver, since no further message will come to wake them.
  ready_.notify_all();
}

void LiveLink::fail(LiveReason reason) {
  {
    std::lock_guard lock(reason_mutex_);
    // Later failures keep the first reason, so a cancel followed by an engine error still reads as
    // given up.
    if (!reason_) reason_ = std::move(reason);
  }
  // Set after the reason is stored, so whoever sees the flag also finds a reason. The wake message
  // then gets a receiver out of its wait; on a closed link it is simply not queued.
  failed_.store(true);
  send(live_message::Wake{});
}

std::optional<LiveReason> LiveLink::reason() const {
  std::lock_guard lock(reason_mutex_);
  return reason_;
}

bool LiveLink::is_given_up() const {
  std::lock_guard lock(reason_mutex_);
  return reason_ && std::holds_alternative<LiveGivenUp>(*reason_);
}

// Two limiters keep quick partial updates, at most one per 250 ms, from using up the one-second
// allowance of finished segments. Both get the same spawn and sleep functions.
LiveSink::LiveSink(AppHandle& app, std::shared_ptr<LiveLink> link, std::uint64_t capture_id, const Clock& clock,
                   DraftLimiter::Spawn spawn, DraftLimiter::SleepUntil sleep)
    : app_(app),
      link_(std::move(link)),
      capture_id_(capture_id),
      segments_limiter_(DraftLimiter::create(std::chrono::seconds(1), clock, spawn, sleep)),
      partial_limiter_(DraftLimiter::create(std::chrono::milliseconds(250), clock, spawn, sleep)) {}

void LiveSink::heard(const std::vector<TranscriptSegment>& segments) {
  if (link_->failed()) return;
  auto t = app_.states().get<Transcriber>();
  if (!t) return;
  std::optional<std::pair<std::string, std::string>> announce;
  {
    std::lock_guard lock(t->mutex);
    if (t->live && t->live->capture_id == capture_id_) {
      LiveRecord& r = *t->live;
      // Finished segments replace the partial text. Its removal alone is worth announcing, even
      // when no segment was added, as the shown draft would otherwise keep the old words.
      const bool had_partial = !r.partial.empty();
      r.partial.clear();
      const bool added = r.transcript.append(segments, r.language, r.spoken_punctuation, false);
      if (had_partial || added) announce.emplace(r.vault_id, r.path);
    }
    // Waiters are woken even if nothing changed here; they test their own condition again.
    t->changed.notify_all();
  }
  // The limiter may run the announcement on this very thread, so it is called after the
  // transcriber's mutex is released, with copies of the id and path.
  if (announce) emit_live_draft(*segments_limiter_, app_, announce->first, announce->second);
}

void LiveSink::partial(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (link_->failed()) return;
  auto t = app_.states().get<Transcriber>();
  if (!t) return;
  std::optional<std::pair<std::string, std::string>> announce;
  {
    std::lock_guard lock(t->mutex);
    // Repeated identical text is not announced again.
    if (t->live && t->live->capture_id == capture_id_ && t->live->partial != trimmed) {
      t->live->partial = std::string(trimmed);
      announce.emplace(t->live->vault_id, t->live->path);
    }
    t->changed.notify_all();
  }
  if (announce) emit_live_draft(*partial_limiter_, app_, announce->first, announce->second);
}

// Shares the limiter with partial text: a busy change and a new partial within 250 ms can go out
// as one announcement, which names only the recording and so loses nothing.
void LiveSink::busy(bool busy) {
  if (link_->failed()) return;
  auto t = app_.states().get<Transcriber>();
  if (!t) return;
  std::optional<std::pair<std::string, std::string>> announce;
  {
    std::lock_guard lock(t->mutex);
    if (t->live && t->live->capture_id == capture_id_ && t->live->busy != busy) {
      t->live->busy = busy;
      announce.emplace(t->live->vault_id, t->live->path);
    }
    t->changed.notify_all();
  }
  if (announce) emit_live_draft(*partial_limiter_, app_, announce->first, announce->second);
}

void LiveSink::failed(const VoiceReasonSpec& reason) {
  log::warn(kTarget, "the live transcription failed; the recording is transcribed when it stops",
            {{"reason", reason.message()}});
  // From here on the sink's other reports return early, so the draft stays as it was at the
  // failure.
  link_->fail(reason);
}

}  // namespace tovel::voice
