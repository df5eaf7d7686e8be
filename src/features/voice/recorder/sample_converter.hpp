// Turns interleaved device samples of any rate and channel count into 48 kHz mono 16-bit samples:
// channels averaged, then linear interpolation between neighbouring mono samples (no filtering),
// rounded half away from zero and limited to the 16-bit range.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovel::voice {

class SampleConverter {
 public:
  static constexpr std::uint64_t kOutRate = 48'000;

  SampleConverter(std::uint64_t channels, std::uint64_t device_rate);

  // One callback's buffer; the output samples it produced (valid until the next call). A frame cut
  // by the end of a buffer is completed by the next one.
  std::span<const std::int16_t> push(std::span<const float> samples);
  std::span<const std::int16_t> push(std::span<const std::int16_t> samples);
  std::span<const std::int16_t> push(std::span<const std::uint16_t> samples);

  std::uint64_t output_count() const { return output_count_; }

 private:
  void take(float x);
  void resample(float m);

  std::vector<float> frame_;
  std::vector<std::int16_t> out_;
  bool has_previous_ = false;
  float previous_ = 0.0f;
  std::uint64_t channels_;
  std::uint64_t rate_;
  std::uint64_t input_index_ = 0;
  std::uint64_t output_count_ = 0;
};

}  // namespace tovel::voice
