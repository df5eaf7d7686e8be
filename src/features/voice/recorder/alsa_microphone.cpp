/*
 * Captures from the default ALSA device on a thread of its own and passes the converted 16-bit
 * samples to a sink. open chooses a configuration, starts the device and hands it to the thread;
 * probe takes the same path as far as the choice. The thread and the microphone share a Stream,
 * which therefore survives if close gives up waiting. In it, stop ends the loop, active gates the
 * sinks, and ended tells close that the thread is done with the device.
 */
#include "features/voice/recorder/alsa_microphone.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <variant>
#include <vector>

#include "features/voice/recorder/sample_converter.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::capture";
// How long close waits for the capture thread before leaving it to end on its own: a read that
// blocks (a device that stopped answering) must not hold the recorder lock.
constexpr auto kCloseWait = std::chrono::seconds(2);

// alsa-lib calls this with printf-style arguments; text beyond 511 characters is cut off, and null
// names are logged as empty strings.
void alsa_error_to_log(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  log::info("tovel::voice::alsa", "the sound library reported a problem",
            {{"error", std::string_view(text)}, {"errno", err}, {"function", function ? function : ""},
             {"file", file ? file : ""}, {"line", line}});
}

void route_alsa_errors() {
  // The handler is global to the process, so installing it once is enough however many devices are
  // opened.
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_to_log); });
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    if (pcm) snd_pcm_close(pcm);
  }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Owns one ALSA parameter block; copying is deleted because two owners would free the same block.
struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  HwParams(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

std::string alsa_text(int err) { return snd_strerror(err); }

std::variant<PcmPtr, MicrophoneError> open_default() {
  route_alsa_errors();
  snd_pcm_t* raw = nullptr;
  // Non-blocking open: a device held by another program answers at once instead of waiting.
  const int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  // These two codes are told apart from other failures so that a missing device is not reported as
  // one that could not be opened.
  if (err == -ENOENT || err == -ENODEV) return MicrophoneError::no_device();
  if (err < 0) return MicrophoneError::open(alsa_text(err));
  return PcmPtr(raw);
}

// Formats the capture loop has no sample type for become Other, yet list_ranges still lists them
// with their ALSA name. The constants used here stand for the host's byte order, so samples can be
// read straight into native types.
SampleFormat format_of(snd_pcm_format_t f) {
  switch (f) {
    case SND_PCM_FORMAT_S16: return SampleFormat::I16;
    case SND_PCM_FORMAT_U16: return SampleFormat::U16;
    case SND_PCM_FORMAT_FLOAT: return SampleFormat::F32;
    default: return SampleFormat::Other;
  }
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::Other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// The device's input ranges: one per sample format and channel count it takes.
std::variant<std::vector<ConfigRange>, MicrophoneError> list_ranges(snd_pcm_t* pcm) {
  HwParams any;
  if (int err = snd_pcm_hw_params_any(pcm, any.p); err < 0) return MicrophoneError::open(alsa_text(err));
  std::vector<ConfigRange> ranges;
  for (snd_pcm_format_t f : {SND_PCM_FORMAT_S16, SND_PCM_FORMAT_U16, SND_PCM_FORMAT_FLOAT, SND_PCM_FORMAT_S32,
                             SND_PCM_FORMAT_S24, SND_PCM_FORMAT_U8}) {
    if (snd_pcm_hw_params_test_format(pcm, any.p, f) != 0) continue;
    // Setting a parameter narrows the block for good, so formats and channel counts are tried on
    // copies. A device taking S16 and FLOAT with one or two channels yields four ranges.
    HwParams with_format;
    snd_pcm_hw_params_copy(with_format.p, any.p);
    if (snd_pcm_hw_params_set_format(pcm, with_format.p, f) < 0) continue;
    unsigned cmin = 0, cmax = 0;
    snd_pcm_hw_params_get_channels_min(with_format.p, &cmin);
    snd_pcm_hw_params_get_channels_max(with_format.p, &cmax);
    // Limits the trials to 1 to 8 channels: a reported span of 0 to 32 is tried as 1 to 8.
    for (unsigned ch = std::max(cmin, 1u); ch <= std::min(cmax, 8u); ++ch) {
      HwParams with_channels;
      snd_pcm_hw_params_copy(with_channels.p, with_format.p);
      if (snd_pcm_hw_params_set_channels(pcm, with_channels.p, ch) < 0) continue;
      unsigned rmin = 0, rmax = 0;
      int dir = 0;
      // Asked after format and channel count are fixed, since the rates on offer can depend on
      // both.
      snd_pcm_hw_params_get_rate_min(with_channels.p, &rmin, &dir);
      snd_pcm_hw_params_get_rate_max(with_channels.p, &rmax, &dir);
      ranges.push_back(ConfigRange{static_cast<std::uint16_t>(ch), rmin, rmax, format_of(f),
                                   snd_pcm_format_name(f)});
    }
  }
  return ranges;
}

std::variant<CaptureConfig, MicrophoneError> choose_for(snd_pcm_t* pcm) {
  auto ranges = list_ranges(pcm);
  if (auto* e = std::get_if<MicrophoneError>(&ranges)) return *e;
  return choose_capture_config(std::get<std::vector<ConfigRange>>(ranges));
}

}  // namespace

// State shared by the capture thread and close. The mutex guards active and ended and is held
// during sink calls, so a sink must not call close itself: it would lock the same mutex again.
// stop is atomic because the loop reads it without the lock.
struct AlsaMicrophone::Stream {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool active = true;  // sinks may be called
  bool ended = false;
  std::atomic<bool> stop{false};
  SampleSink samples;
  FaultSink fault;
  std::thread thread;
};

namespace {

// Reads until stop is set or a fault cannot be recovered. T has to match config.format, as ALSA
// fills the buffer with raw interleaved samples. A period counts frames, so 1,024 frames of two
// channels need 2,048 elements.
template <class T>
void capture_loop(const std::shared_ptr<AlsaMicrophone::Stream>& stream, PcmPtr pcm, const CaptureConfig& config,
                  snd_pcm_uframes_t period) {
  SampleConverter converter(config.channels, config.rate);
  std::vector<T> buffer(period * config.channels);
  auto deliver = [&](std::span<const std::int16_t> out) {
    std::lock_guard lock(stream->mutex);
    if (stream->active) stream->samples(out);
  };
  while (!stream->stop.load()) {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm.get(), buffer.data(), period);
    // The read may have blocked while close was called; what it brought is then dropped.
    if (stream->stop.load()) break;
    if (n == 0) continue;  // nothing was captured: no callback's worth to hand on
    if (n > 0) {
      deliver(converter.push(std::span<const T>(buffer.data(), static_cast<std::size_t>(n) * config.channels)));
      continue;
    }
    const int err = static_cast<int>(n);
    // The wait is limited to 100 ms so that the loop soon looks at stop again.
    if (err == -EAGAIN) {
      snd_pcm_wait(pcm.get(), 100);
      continue;
    }
    if (err == -EPIPE || err == -ESTRPIPE) {
      log::warn(kTarget, "the microphone reported a recoverable fault", {{"error", alsa_text(err)}});
      // −ESTRPIPE means the device was suspended: resume is retried every 20 ms while it answers
      // −EAGAIN. An overrun, −EPIPE, starts with r = −1 and goes straight to prepare, which is
      // also the fallback when resume fails.
      int r = err == -ESTRPIPE ? snd_pcm_resume(pcm.get()) : -1;
      while (r == -EAGAIN && !stream->stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = snd_pcm_resume(pcm.get());
      }
      if (r < 0) r = snd_pcm_prepare(pcm.get());
      if (r >= 0) r = snd_pcm_start(pcm.get());
      // A stream already running after a resume can refuse the start with −EBADFD. That counts as
      // recovered, and the next read shows whether audio arrives.
      if (r >= 0 || r == -EBADFD) continue;
      log::warn(kTarget, "the microphone stopped delivering audio", {{"error", alsa_text(r)}});
    } else {
      log::warn(kTarget, "the microphone stopped delivering audio", {{"error", alsa_text(err)}});
    }
    // Followed by break, so the fault sink is called at most once per stream, and not at all after
    // close has cleared active.
    std::lock_guard lock(stream->mutex);
    if (stream->active) stream->fault();
    break;
  }
}

}  // namespace

AlsaMicrophone::AlsaMicrophone() = default;

AlsaMicrophone::~AlsaMicrophone() { close(); }

// The device is opened but not started, and PcmPtr closes it again on return.
std::optional<MicrophoneError> AlsaMicrophone::probe() {
  auto pcm = open_default();
  if (auto* e = std::get_if<MicrophoneError>(&pcm)) return *e;
  auto config = choose_for(std::get<PcmPtr>(pcm).get());
  if (auto* e = std::get_if<MicrophoneError>(&config)) return *e;
  return std::nullopt;
}

std::optional<MicrophoneError> AlsaMicrophone::open(const std::filesystem::path&, SampleSink samples,
                                                    FaultSink fault) {
  // Ends an earlier stream first, so its thread is joined or detached before stream_ is replaced.
  close();
  auto opened = open_default();
  if (auto* e = std::get_if<MicrophoneError>(&opened)) return *e;
  PcmPtr pcm = std::move(std::get<PcmPtr>(opened));
  auto chosen = choose_for(pcm.get());
  if (auto* e = std::get_if<MicrophoneError>(&chosen)) return *e;
  const CaptureConfig config = std::get<CaptureConfig>(chosen);

  HwParams params;
  // A step runs if those before it succeeded, so err keeps the first failure for the message
  // below.
  int err = snd_pcm_hw_params_any(pcm.get(), params.p);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm.get(), params.p, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm.get(), params.p, alsa_format(config.format));
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm.get(), params.p, config.channels);
  // Asks for the exact rate rather than the nearest one, because the converter is built with
  // config.rate and would misjudge the timing of any other.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm.get(), params.p, config.rate, 0);
  if (err >= 0) err = snd_pcm_hw_params(pcm.get(), params.p);
  snd_pcm_uframes_t period = 0;
  int dir = 0;
  if (err >= 0) err = snd_pcm_hw_params_get_period_size(params.p, &period, &dir);
  // Blocking reads from here on; close does not wait for a read that never returns.
  if (err >= 0) err = snd_pcm_nonblock(pcm.get(), 0);
  if (err >= 0) err = snd_pcm_prepare(pcm.get());
  if (err >= 0) err = snd_pcm_start(pcm.get());
  if (err < 0) return MicrophoneError::open(alsa_text(err));
  // A period of zero would give an empty buffer and reads of no frames.
  if (period == 0) period = 1024;

  auto stream = std::make_shared<Stream>();
  stream->samples = std::move(samples);
  stream->fault = std::move(fault);
  try {
    // The lambda holds its own reference to the stream and owns the device; it is mutable so that
    // pcm can be moved on into capture_loop.
    stream->thread = std::thread([stream, config, period, pcm = std::move(pcm)]() mutable {
      set_current_thread_name("voice-capture");
      run_guarded("voice capture", [&] {
        switch (config.format) {
          case SampleFormat::I16: capture_loop<std::int16_t>(stream, std::move(pcm), config, period); break;
          case SampleFormat::U16: capture_loop<std::uint16_t>(stream, std::move(pcm), config, period); break;
          case SampleFormat::F32: capture_loop<float>(stream, std::move(pcm), config, period); break;
          case SampleFormat::Other: break;
        }
      });
      // capture_loop closes the device when it returns; this covers the case where it was not
      // entered. Either way the device is closed before ended is set, so a close that saw the
      // thread end leaves it free for the next open.
      pcm.reset();
      std::lock_guard lock(stream->mutex);
      stream->ended = true;
      stream->ended_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // The failed thread's lambda owned the device, and destroying it has closed the device.
    return MicrophoneError::open(e.what());
  }
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
  return std::nullopt;
}

void AlsaMicrophone::close() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out leaves stream_ null, so a second close returns at once, and the wait
    // below happens without mutex_ held.
    stream = std::move(stream_);
  }
  if (!stream) return;
  stream->stop.store(true);
  std::unique_lock lock(stream->mutex);
  stream->active = false;  // taken under the lock: no sink call is running once this returns
  // Waiting releases the stream's mutex, which the thread needs in order to set ended.
  const bool ended = stream->ended_cv.wait_for(lock, kCloseWait, [&] { return stream->ended; });
  lock.unlock();
  // The thread must be joined or detached before the Stream goes, because destroying a joinable
  // std::thread terminates the process. When detached, the thread's own reference keeps the Stream
  // alive.
  if (ended) {
    stream->thread.join();
  } else {
    log::warn(kTarget, "the capture thread did not end in time; it is left to end on its own", {});
    stream->thread.detach();
  }
}

// Frees the configuration tree alsa-lib caches for the whole process; a later open loads it anew.
void forget_alsa_configuration() { snd_config_update_free_global(); }

}  // namespace tovel::voice
