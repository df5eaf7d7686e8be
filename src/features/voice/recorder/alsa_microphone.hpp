// The default ALSA capture device as the recorder's microphone. Capture runs on its own thread
// ("voice-capture") reading one period at a time; overruns and suspends are recovered, any other
// read failure goes to the fault sink.
#pragma once

#include <memory>
#include <mutex>

#include "features/voice/recorder/microphone.hpp"

namespace tovel::voice {

class AlsaMicrophone final : public Microphone {
 public:
  AlsaMicrophone();
  ~AlsaMicrophone() override;

  std::optional<MicrophoneError> probe() override;
  std::optional<MicrophoneError> open(const std::filesystem::path& staging, SampleSink samples,
                                      FaultSink fault) override;
  void close() override;

  struct Stream;

 private:
  std::mutex mutex_;
  std::shared_ptr<Stream> stream_;
};

// Drops the sound library's cached configuration, so that the next open reads the files again
// (after HOME or ALSA_CONFIG_PATH changed).
void forget_alsa_configuration();

}  // namespace tovel::voice
