/*
 * Shapes heard segments into draft lines and limits how often changes are announced. The limiter
 * emits at once when the interval has passed; otherwise one call starts a thread that sleeps until
 * the due time, and further calls before then return without doing anything. The last emit time
 * and the held due time are shared between callers and held threads under one mutex, which is
 * released before a callback runs or a thread is started.
 */
#include "features/voice/transcribe/draft.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "features/voice/transcript/guard.hpp"
#include "features/voice/transcript/spoken_punctuation.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::live";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Held emits still waiting: the exit and the tests wait for them.
CountedThreads& held_emits() {
  static CountedThreads emits;
  return emits;
}

bool spawn_detached(std::function<void()> body) { return held_emits().spawn("voice-draft-emit", std::move(body)); }

}  // namespace

void wait_held_drafts_ended() { held_emits().wait_all(); }

bool LiveTranscript::append(const std::vector<TranscriptSegment>& added, std::optional<std::string_view> language,
                            bool spoken_punctuation, bool guard_off) {
  bool any = false;
  for (const auto& s : added) {
    const std::string_view text = trimmed(s.text);
    // Trimming serves only this test; the segment is stored with its text as it came.
    if (text.empty() || (!guard_off && is_only_bracketed_tags(text))) continue;
    segments.push_back(s);
    any = true;
  }
  if (!any) return false;
  lines.clear();
  for (const auto& s : apply_spoken_punctuation(segments, language, spoken_punctuation)) {
    const std::string_view text = trimmed(s.text);
    if (!text.empty()) lines.emplace_back(text);
  }
  return true;
}

std::shared_ptr<DraftLimiter> DraftLimiter::create(std::chrono::milliseconds interval, const Clock& clock, Spawn spawn,
                                                   SleepUntil sleep) {
  if (!spawn) spawn = spawn_detached;
  if (!sleep) {
    // The clock is captured by reference, here and in the limiter, so it must outlive any held
    // emit.
    sleep = [&clock](Instant due) {
      const auto now = clock.steady_now();
      if (due > now) std::this_thread::sleep_for(due - now);
    };
  }
  return std::shared_ptr<DraftLimiter>(new DraftLimiter(interval, clock, std::move(spawn), std::move(sleep)));
}

DraftLimiter::DraftLimiter(std::chrono::milliseconds interval, const Clock& clock, Spawn spawn, SleepUntil sleep)
    : interval_(interval), clock_(clock), spawn_(std::move(spawn)), sleep_(std::move(sleep)) {}

void DraftLimiter::emit(std::function<void()> emit_now) {
  std::optional<Instant> hold;
  {
    std::lock_guard lock(mutex_);
    const Instant now = clock_.steady_now();
    // A clock reading at or before the last emit counts as no time passed, so it leads to a hold.
    const auto elapsed = last_ && now > *last_ ? now - *last_ : Instant::duration::zero();
    if (!last_ || elapsed >= interval_) {
      last_ = now;
      // Cancels a held emit whose time has come but whose thread has not run yet; that thread then
      // finds no matching due time and leaves, which avoids a double announcement.
      held_.reset();
    } else {
      const Instant due = *last_ + interval_;
      // With a 1,000 ms interval and an emit at 5,000, a call at 5,300 is held for 6,000 and one
      // at 5,600 returns here. The later callback is dropped, so callbacks should read the current
      // state when they run and not carry the change itself.
      if (held_ == due) return;  // rides along with the held emit
      held_ = due;
      hold = due;
    }
  }
  if (!hold) {
    emit_now();
    return;
  }
  // A held emit that cannot get its thread stays held: later changes in the interval are absorbed and
  // the first change after it emits at once.
  auto self = shared_from_this();
  // The thread holds a shared pointer to the limiter, which therefore lives until the held emit
  // has ended even if its owner lets go.
  if (!spawn_([self, due = *hold, emit_now = std::move(emit_now)] { self->emit_held(due, emit_now); })) {
    log::debug(kTarget, "a held draft waits for the next emit", {{"error", "the emitter thread did not start"}});
  }
}

void DraftLimiter::emit_held(Instant due, const std::function<void()>& emit_now) {
  sleep_(due);
  {
    std::lock_guard lock(mutex_);
    // The due time identifies the hold: if it was cleared or replaced during the sleep, this emit
    // is out of date.
    if (held_ != due) return;
    held_.reset();
    last_ = clock_.steady_now();
  }
  emit_now();
}

}  // namespace tovel::voice
