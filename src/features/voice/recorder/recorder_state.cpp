/*
 * Holds the recorder's state behind one mutex and answers questions about it by visiting the state
 * variant. While recording, the live figures come from a meter with its own lock, and the
 * arithmetic for such figures is a free function that depends on its arguments alone. Destruction
 * also ends a recording thread that is still running.
 */
#include "features/voice/recorder/recorder_state.hpp"

#include "features/settings/modules.hpp"
#include "features/voice/recorder/voice_config.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"

namespace tovel::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSamplesPerMs = 48;
constexpr std::uint64_t kBytesPerSecond = 4077;
constexpr std::uint64_t kLastPageReserve = 81;

RecordingView phase_view(RecordingView::Phase phase, std::string asset_path = {}) {
  RecordingView view;
  view.phase = phase;
  view.asset_path = std::move(asset_path);
  return view;
}

}  // namespace

// `samples` must not be below `samples_at_flush`, or the unsigned subtraction wraps. With a cap of
// 100000, 50000 bytes flushed and 24000 samples since, room is 49919 bytes, which gives 12 whole
// seconds; less 500 ms unflushed, 11500 ms remain.
MeterReading meter_reading(std::uint64_t samples, std::uint64_t samples_at_flush, std::uint64_t bytes_at_flush,
                           std::uint64_t size_cap, bool capped) {
  MeterReading reading;
  reading.elapsed_ms = samples / kSamplesPerMs;
  const std::uint64_t used = bytes_at_flush + kLastPageReserve;
  const std::uint64_t room = size_cap > used ? size_cap - used : 0;
  // The floor of one second keeps the time left from reaching 0 on rounding alone; `capped` is
  // what forces 0.
  const std::uint64_t seconds = std::max<std::uint64_t>(room / kBytesPerSecond, 1);
  const std::uint64_t unflushed_ms = (samples - samples_at_flush) / kSamplesPerMs;
  std::uint64_t remaining = seconds * 1000 > unflushed_ms ? seconds * 1000 - unflushed_ms : 0;
  if (capped) remaining = 0;
  // Exactly 60000 still leaves the field empty; 59999 is the first value reported.
  if (remaining < 60'000) reading.remaining_ms = remaining;
  return reading;
}

VoiceRecorder::VoiceRecorder(std::unique_ptr<Microphone> microphone, std::uint64_t size_cap,
                             std::shared_ptr<const Clock> clock)
    : microphone_(std::move(microphone)), size_cap_(size_cap), clock_(std::move(clock)) {}

VoiceRecorder::~VoiceRecorder() {
  // At exit a running recording's thread is ended (its file is finished) before the state goes.
  quiet_->store(true);
  // Only this state owns a thread, and destroying a joinable std::thread would terminate the
  // process.
  if (auto* recording = std::get_if<Recording>(&state_)) {
    if (microphone_) microphone_->close();
    // Both the empty message and the dropped sender come before the join, which blocks until the
    // thread returns.
    recording->sender.send(CaptureMessage{});
    recording->sender.reset();
    if (recording->thread.joinable()) recording->thread.join();
  }
}

std::chrono::system_clock::time_point VoiceRecorder::now() const {
  return clock_ ? clock_->now() : std::chrono::system_clock::now();
}

void VoiceRecorder::replace_microphone(std::unique_ptr<Microphone> microphone) {
  std::lock_guard lock(mutex_);
  microphone_ = std::move(microphone);
}

void VoiceRecorder::set_size_cap(std::uint64_t cap) {
  std::lock_guard lock(mutex_);
  size_cap_ = cap;
}

void VoiceRecorder::set_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// The caller must already hold `mutex_`; it is not recursive, so locking it here again would
// deadlock.
RecordingView VoiceRecorder::view_locked() {
  return std::visit(
      [](auto& s) -> RecordingView {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, VoiceRecorder::Idle>) {
          return phase_view(RecordingView::Phase::Idle);
        } else if constexpr (std::is_same_v<S, VoiceRecorder::Opened>) {
          return phase_view(RecordingView::Phase::Opened, s.fields.asset_path);
        } else if constexpr (std::is_same_v<S, VoiceRecorder::Stopping>) {
          return phase_view(RecordingView::Phase::Stopping, s.fields.asset_path);
        } else {
          RecordingView view = phase_view(RecordingView::Phase::Recording, s.fields.asset_path);
          // One hold of the lock covers the three reads, so they cannot mix two updates made under
          // it.
          std::lock_guard meter(s.meter->mutex);
          view.elapsed_ms = s.meter->elapsed_ms;
          view.level = s.meter->level;
          view.remaining_ms = s.meter->remaining_ms;
          return view;
        }
      },
      state_);
}

RecordingView VoiceRecorder::view() {
  std::lock_guard lock(mutex_);
  return view_locked();
}

std::optional<fs::path> VoiceRecorder::active_staging_path() {
  std::lock_guard lock(mutex_);
  return std::visit(
      [](auto& s) -> std::optional<fs::path> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, VoiceRecorder::Idle>) {
          return std::nullopt;
        } else {
          // Stopping counts too, so the path is still reported until the state goes back to Idle.
          return s.fields.staging_path;
        }
      },
      state_);
}

bool transcribe_on_record_enabled(AppHandle& app) {
  auto state = app.states().get<AppState>();
  // Missing state, a disabled module or a config that fails to load all read as false, not as an
  // error.
  if (!state || !modules_config_or_default(*state).voice) return false;
  auto config = load_voice_config(*state);
  return config && config->transcribe_on_record;
}

}  // namespace tovel::voice
