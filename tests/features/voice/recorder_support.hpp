// Fixtures of the recorder tests: a microphone the test plays into, a harness whose vault and trash
// live on one filesystem, and waiting for the recorder's events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/voice/recorder/microphone.hpp"
#include "features/voice/recorder/recorder.hpp"
#include "harness/harness.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::voice::testing {

// The trash folder of this test program (GIO's home trash, set up before main).
std::filesystem::path trash_files_dir();

// What a FakeMicrophone answers and what it was given.
struct MicControl {
  std::mutex mutex;
  std::optional<MicrophoneError> probe_error;
  std::optional<MicrophoneError> open_error;
  SampleSink samples;
  FaultSink fault;
  int opens = 0;
  int closes = 0;

  // Plays samples into the open stream, as a capture callback would; false without a stream.
  bool play(std::span<const std::int16_t> block);
  bool unplug();
};

class FakeMicrophone final : public Microphone {
 public:
  explicit FakeMicrophone(std::shared_ptr<MicControl> control) : control_(std::move(control)) {}
  std::optional<MicrophoneError> probe() override;
  std::optional<MicrophoneError> open(const std::filesystem::path&, SampleSink samples, FaultSink fault) override;
  void close() override;

 private:
  std::shared_ptr<MicControl> control_;
};

// A harness with one registered vault and the events it collected so far.
class RecorderHarness {
 public:
  RecorderHarness();
  ~RecorderHarness();

  tovel::testing::Reply call(std::string_view name, Json args = Json::object()) { return h.invoke(name, std::move(args)); }
  tovel::testing::Reply open_journal() { return call("voice_record_open", {{"vaultId", id}, {"placement", {{"kind", "journal"}}}}); }
  tovel::testing::Reply open_caret(std::string_view rel) {
    return call("voice_record_open", {{"vaultId", id}, {"placement", {{"kind", "caret"}, {"relPath", rel}}}});
  }

  // Waits (up to a generous bound) for the next `voice://recording` event, after the last match,
  // that satisfies `pred`; the match.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred);
  // Every `voice://recording` payload collected so far.
  const std::vector<Json>& events();
  VoiceRecorder& recorder() { return *h.app().states().get<VoiceRecorder>(); }
  std::vector<std::string> assets() const;  // file names in the vault's assets folder, sorted
  std::string read(std::string_view rel) const;

  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;

 private:
  void collect();
  std::vector<Json> events_;
  std::size_t cursor_ = 0;
};

// 2026-03-01T09:15:00Z.
std::chrono::system_clock::time_point recording_morning();

}  // namespace tovel::voice::testing
