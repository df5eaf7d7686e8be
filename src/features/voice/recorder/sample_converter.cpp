/*
 * Collects interleaved samples into frames, averages each frame to mono and interpolates the
 * result onto the 48 kHz grid. The push overloads differ only in how they scale to float before
 * take and resample. The unfinished frame, the previous mono sample and the counters carry over
 * between calls, so the output does not depend on where buffers are cut.
 */
#include "features/voice/recorder/sample_converter.hpp"

#include <cmath>

namespace tovel::voice {

SampleConverter::SampleConverter(std::uint64_t channels, std::uint64_t device_rate)
    : channels_(channels == 0 ? 1 : channels), rate_(device_rate == 0 ? 1 : device_rate) {
  frame_.reserve(channels_);
  out_.reserve(4096);
}

std::span<const std::int16_t> SampleConverter::push(std::span<const float> samples) {
  out_.clear();
  for (float x : samples) take(x);
  return out_;
}

std::span<const std::int16_t> SampleConverter::push(std::span<const std::int16_t> samples) {
  out_.clear();
  for (std::int16_t x : samples) take(static_cast<float>(x) * 3.0517578125e-05f);
  return out_;
}

std::span<const std::int16_t> SampleConverter::push(std::span<const std::uint16_t> samples) {
  out_.clear();
  for (std::uint16_t x : samples) take(static_cast<float>(static_cast<std::int32_t>(x) - 32768) * 3.0517578125e-05f);
  return out_;
}

void SampleConverter::take(float x) {
  frame_.push_back(x);
  if (frame_.size() < channels_) return;
  float sum = -0.0f;
  for (float v : frame_) sum += v;
  frame_.clear();
  resample(sum / static_cast<float>(channels_));
}

void SampleConverter::resample(float m) {
  // The first sample only opens an interval; output begins with the second.
  if (!has_previous_) {
    previous_ = m;
    has_previous_ = true;
    return;
  }
  const float b = previous_;
  const float c = m;
  const std::uint64_t i = input_index_;
  input_index_ = i + 1;
  previous_ = c;
  // Output k lies at k * rate / 48000 input steps. At 24000 Hz, i = 0 emits k = 0 and 1, with t =
  // 0 and 0.5; integer counters keep rounding errors from adding up.
  while (rate_ * output_count_ < (i + 1) * kOutRate) {
    const float t = static_cast<float>(rate_ * output_count_ - i * kOutRate) / 48000.0f;
    const float value = std::round((t * (c - b) + b) * 32768.0f);
    // A NaN from a float device reads as silence rather than an undefined conversion.
    const float limited = std::isnan(value) ? 0.0f : value < -32768.0f ? -32768.0f : (value > 32767.0f ? 32767.0f : value);
    out_.push_back(static_cast<std::int16_t>(limited));
    ++output_count_;
  }
}

}  // namespace tovel::voice
