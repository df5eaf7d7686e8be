// Live drafts: the transcript heard so far, shaped into draft lines, and the limiters that announce
// its changes at a bounded rate (a burst inside an interval costs one held announcement).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/transcript/segment.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::voice {

struct LiveTranscript {
  std::vector<TranscriptSegment> segments;  // as decoded
  std::vector<std::string> lines;           // the draft: one line per shaped segment

  // Adds the segments with text (with the guard on, not those that are only bracketed tags) and, when
  // one was added, shapes all of them again into the lines. Whether one was added.
  bool append(const std::vector<TranscriptSegment>& added, std::optional<std::string_view> language,
              bool spoken_punctuation, bool guard_off);
};

class DraftLimiter : public std::enable_shared_from_this<DraftLimiter> {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Runs a held emit's body on its own thread ("voice-draft-emit"); false when it cannot start.
  using Spawn = std::function<bool(std::function<void()>)>;
  // Waits until the clock reaches the instant.
  using SleepUntil = std::function<void(Instant)>;

  static std::shared_ptr<DraftLimiter> create(std::chrono::milliseconds interval, const Clock& clock = system_clock(),
                                              Spawn spawn = {}, SleepUntil sleep = {});

  // Emits now when the last emit is an interval old (or there was none); otherwise holds one emit for
  // an interval after the last, which later changes inside the interval ride along with.
  void emit(std::function<void()> emit_now);

 private:
  DraftLimiter(std::chrono::milliseconds interval, const Clock& clock, Spawn spawn, SleepUntil sleep);
  void emit_held(Instant due, const std::function<void()>& emit_now);

  std::mutex mutex_;
  std::optional<Instant> last_;
  std::optional<Instant> held_;
  std::chrono::milliseconds interval_;
  const Clock& clock_;
  Spawn spawn_;
  SleepUntil sleep_;
};

// Waits until every held emit's thread has ended (the exit and the tests).
void wait_held_drafts_ended();

}  // namespace tovel::voice
