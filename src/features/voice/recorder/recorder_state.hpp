// The managed state `VoiceRecorder`: the recording in progress (Idle, Opened, Recording, Stopping),
// the microphone, the size cap, the recording sequence and the clock names and days are read from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "features/voice/ogg_opus/recording_writer.hpp"
#include "features/voice/recorder/capture_channel.hpp"
#include "features/voice/recorder/handoff.hpp"
#include "features/voice/recorder/microphone.hpp"
#include "features/voice/recorder/recording_view.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

inline constexpr std::uint64_t kRecordingSizeCap = 26'214'400;
inline constexpr std::string_view kRecordingEvent = "voice://recording";

struct RecordingMeter {
  std::mutex mutex;
  std::optional<std::uint64_t> remaining_ms;
  std::uint64_t elapsed_ms = 0;
  float level = 0.0f;
};

// The vault a recording belongs to.
struct VaultDestination {
  std::string vault_id;
  std::filesystem::path root;
};

// The device-level voice inbox: its folder and the recording's id there.
struct InboxDestination {
  std::filesystem::path folder;
  std::string id;
};

// A recording's fields besides its writer.
struct RecordingFields {
  std::string asset_path;
  std::filesystem::path staging_path;
  VaultDestination destination;  // empty for an inbox recording
  std::optional<InboxDestination> inbox;
  std::string note_path;
  std::optional<std::string> journal_path;
  std::chrono::system_clock::time_point opened_at;
};

// What the recorder thread hands back when joined.
struct RecorderThreadResult {
  std::uint64_t samples = 0;
  RecordingVerdict verdict = RecordingVerdict::Quiet;
  std::optional<AppError> error;  // an encoding or write failure
};

// The meter numbers for the writer's state: elapsed time, and the time left before the size cap
// once it is under a minute.
struct MeterReading {
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> remaining_ms;
};
MeterReading meter_reading(std::uint64_t samples, std::uint64_t samples_at_flush, std::uint64_t bytes_at_flush,
                           std::uint64_t size_cap, bool capped);

class VoiceRecorder {
 public:
  struct Idle {};
  struct Opened {
    RecordingFields fields;
    RecordingWriter writer;
  };
  struct Recording {
    CaptureSender sender;
    RecordingFields fields;
    std::shared_ptr<RecordingMeter> meter;
    std::thread thread;
    std::future<RecorderThreadResult> result;
  };
  struct Stopping {
    RecordingFields fields;
  };
  using State = std::variant<Idle, Opened, Recording, Stopping>;

  explicit VoiceRecorder(std::unique_ptr<Microphone> microphone, std::uint64_t size_cap = kRecordingSizeCap,
                         std::shared_ptr<const Clock> clock = nullptr);
  ~VoiceRecorder();
  VoiceRecorder(const VoiceRecorder&) = delete;
  VoiceRecorder& operator=(const VoiceRecorder&) = delete;

  // The view of the current state (recorder lock, then the meter's).
  RecordingView view();
  // The staging file of the recording in progress, if any.
  std::optional<std::filesystem::path> active_staging_path();
  std::chrono::system_clock::time_point now() const;

  // Test seams: what the start-up registration fixes.
  void replace_microphone(std::unique_ptr<Microphone> microphone);
  void set_size_cap(std::uint64_t cap);
  void set_clock(std::shared_ptr<const Clock> clock);

 private:
  friend struct RecorderAccess;
  RecordingView view_locked();
  std::mutex mutex_;
  State state_ = Idle{};
  std::unique_ptr<Microphone> microphone_;
  std::uint64_t size_cap_;
  std::uint64_t sequence_ = 0;
  std::shared_ptr<const Clock> clock_;
  // Set at teardown: the recorder thread emits nothing more.
  std::shared_ptr<std::atomic<bool>> quiet_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether the voice module is on and the settings say to transcribe after recording.
bool transcribe_on_record_enabled(AppHandle& app);

}  // namespace tovel::voice

namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::voice::VoiceRecorder> {
  static constexpr std::string_view value = "VoiceRecorder";
};
