// The microphone as the recorder sees it: probe, open with a sample sink and a fault sink, close.
// Whatever the device delivers reaches the sample sink as 48 kHz mono 16-bit samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::voice {

inline constexpr std::uint64_t kRecordingRate = 48'000;

// No default input device, or a device that could not be used (with the capture layer's text).
struct MicrophoneError {
  enum class Kind : std::uint8_t { NoDevice, Open } kind = Kind::Open;
  std::string text;
  static MicrophoneError no_device() { return {Kind::NoDevice, {}}; }
  static MicrophoneError open(std::string text) { return {Kind::Open, std::move(text)}; }
  std::string message() const;
  // NoCaptureDevice "no microphone is available", or CaptureFailed "the microphone could not be opened: …".
  AppError to_app_error() const;
};

using SampleSink = std::function<void(std::span<const std::int16_t>)>;
using FaultSink = std::function<void()>;

class Microphone {
 public:
  virtual ~Microphone() = default;
  // The default input exists and a capture configuration can be chosen; opens no stream.
  virtual std::optional<MicrophoneError> probe() = 0;
  // Starts capturing into the sinks; at most one stream is kept.
  virtual std::optional<MicrophoneError> open(const std::filesystem::path& staging, SampleSink samples,
                                              FaultSink fault) = 0;
  // Stops the stream; no sink is called once it returns. Never hangs. Without a stream: nothing.
  virtual void close() = 0;
  virtual void release() {}
};

// The sample formats a capture callback may deliver.
enum class SampleFormat : std::uint8_t { I16, U16, F32, Other };
std::string_view sample_format_name(SampleFormat format);

// One supported input configuration range of a device.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::Other;
  std::string format_name;  // the capture layer's name, for messages
};

struct CaptureConfig {
  std::uint16_t channels = 1;
  std::uint32_t rate = 48'000;
  SampleFormat format = SampleFormat::I16;
  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

// The configuration to capture with: the first mono range with an accepted format that holds
// 48 kHz; otherwise the best ranked range (accepted formats first, then fewer channels) at 48 kHz,
// else 44.1 kHz, else its highest rate. Open("No supported configuration") without ranges, and
// Open("unsupported input {channels} × {format}") when the choice cannot be converted.
std::variant<CaptureConfig, MicrophoneError> choose_capture_config(std::span<const ConfigRange> ranges);

}  // namespace tovel::voice
