// The link between a recording and its live dictation: the voice-live channel's messages, the reason
// the live path was given up (the first one wins), and the sink the engine's live side reports to,
// which keeps the draft in the Transcriber's live record and announces it at a bounded rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "features/voice/transcribe/decoder_state.hpp"
#include "features/voice/transcribe/draft.hpp"
#include "features/voice/transcript/segment.hpp"
#include "kernel/error/voice_reason.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

// 60 s of 48 kHz audio: the recorder gives the live path up when it falls this far behind.
inline constexpr std::uint64_t kLiveLagLimitSamples = 2'880'000;

namespace live_message {
struct Samples {
  std::vector<std::int16_t> samples;
};
struct Wake {};
struct Finish {
  std::string path;  // the recording's final vault-relative path
};
struct Abandon {};
}  // namespace live_message
using LiveMessage = std::variant<live_message::Samples, live_message::Wake, live_message::Finish,
                                 live_message::Abandon>;

// Why the live path was given up: by a cancel or the recorder's lag (GivenUp), or with a reason.
struct LiveGivenUp {
  friend bool operator==(const LiveGivenUp&, const LiveGivenUp&) = default;
};
using LiveReason = std::variant<LiveGivenUp, VoiceReasonSpec>;

class LiveLink {
 public:
  // False once the channel is closed (the voice-live thread has gone).
  bool send(LiveMessage message);
  // The next message; nothing once the channel is closed and empty.
  std::optional<LiveMessage> receive();
  void close();

  // Stores the reason when none is stored yet, sets the failed flag and wakes the thread.
  void fail(LiveReason reason);
  bool failed() const { return failed_.load(); }
  std::optional<LiveReason> reason() const;
  // A cancel or the recorder's lag gave the live path up.
  bool is_given_up() const;

  std::atomic<std::uint64_t> pending_samples{0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LiveMessage> queue_;
  bool closed_ = false;
  mutable std::mutex reason_mutex_;
  std::optional<LiveReason> reason_;
  std::atomic<bool> failed_{false};
};

// Where a live session reports. Calls after the link failed, or for a live record that is no longer
// this job's, change nothing and announce nothing.
class LiveSink final : public LiveReports {
 public:
  LiveSink(AppHandle& app, std::shared_ptr<LiveLink> link, std::uint64_t capture_id,
           const Clock& clock = system_clock(), DraftLimiter::Spawn spawn = {}, DraftLimiter::SleepUntil sleep = {});

  void heard(const std::vector<TranscriptSegment>& segments) override;
  void partial(std::string_view text);
  void busy(bool busy) override;
  // Logs and gives the live link up with the reason.
  void failed(const VoiceReasonSpec& reason) override;

 private:
  AppHandle& app_;
  std::shared_ptr<LiveLink> link_;
  std::uint64_t capture_id_;
  std::shared_ptr<DraftLimiter> segments_limiter_;
  std::shared_ptr<DraftLimiter> partial_limiter_;
};

// Emits "voice://transcript" for the recording through the limiter.
void emit_live_draft(DraftLimiter& limiter, AppHandle& app, std::string_view vault_id, std::string_view path);

// Asks the live job of the recording to give up and waits until its live record is released (at most
// `wait`). Returns at once without a live job of the recording, or while its transcript is settling.
void stop_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view path,
                             std::chrono::milliseconds wait = std::chrono::seconds(5));

// A stopped recording the live path did not settle goes to the file transcription queue.
void queue_claimed_recording(AppHandle& app, std::string_view vault_id, std::string_view path,
                             std::optional<std::string> note_path);
// Deletes the running row that the stop wrote (the live transcript was settled otherwise), releases
// the live record of the capture and announces the recording.
void remove_live_running_row(AppHandle& app, std::string_view vault_id, std::string_view path,
                             std::uint64_t capture_id);

// The live record's capture ids come from this process-wide counter (first 1).
std::uint64_t next_capture_id();

}  // namespace tovel::voice
