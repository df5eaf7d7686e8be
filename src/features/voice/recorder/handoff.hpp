// Where a recording meets transcription. The transcription side registers an implementation as
// managed state; without one every hand-off does nothing and recordings are simply kept.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

// The live side of one recording: the recorder thread feeds it the samples it wrote.
class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // False once the live side gave up or fell too far behind: the recorder then stops feeding it.
  virtual bool feed(std::span<const std::int16_t> samples) = 0;
};

struct LiveStart {
  std::string vault_id;
  std::string asset_path;
  std::string note_path;
};

class TranscriptionHandoff {
 public:
  virtual ~TranscriptionHandoff() = default;
  // Before a start: live transcription for the recording, when the settings and the engine want it.
  virtual std::shared_ptr<LiveFeed> prepare_live(AppHandle& app, const LiveStart& start) = 0;
  // Abandons a live transcription of the recording (a cancel, a start that failed, a recording not
  // transcribed).
  virtual void stop_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view asset_path) = 0;
  // A claimed recording: true when its live session takes it (and settles its transcript).
  virtual bool hand_to_live(AppHandle& app, std::string_view vault_id, std::string_view opened_path,
                            std::string_view final_path) = 0;
  virtual Result<void> enqueue_transcription(AppHandle& app, std::string_view vault_id, std::string_view asset_path,
                                             std::string_view note_path) = 0;
  // The speech-detector model was switched on: make sure it is (being) fetched.
  virtual void ensure_detector(AppHandle& app) = 0;
  // The voice settings were written: jobs waiting for a model picked now may run (writing the
  // settings announces no model or settings change).
  virtual void settings_written(AppHandle&) {}
};

}  // namespace tovel::voice

namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::voice::TranscriptionHandoff> {
  static constexpr std::string_view value = "TranscriptionHandoff";
};
