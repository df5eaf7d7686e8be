/*
 * Runs one live dictation across two threads. The session's caller cuts audio into utterances and
 * sends them through a channel, while a decoder thread turns each into segments and adds them to
 * the shared state. The stop flag means that remaining work is to be thrown away; closing the
 * channel without it means that the work is to be completed. The shared block is owned by both
 * sides, so the decoder thread can outlive the session.
 */
#include "features/voice/transcribe/live_session.hpp"

#include <chrono>
#include <system_error>

#include "features/voice/engine/audio.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::voice {

namespace {
constexpr std::string_view kTarget = "tovel::voice::live";
}

void run_live_decoder(DecoderState& state, Backlog& backlog, UtteranceChannel& channel, UtteranceDecoder& decoder) {
  while (auto next = channel.receive()) {
    // Taken off as soon as the utterance is picked up, so the one being decoded no longer counts
    // as waiting.
    backlog.pending_samples.fetch_sub(next->samples.size());
    if (backlog.stop.load()) break;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<float> samples = pad_for_whisper(decimate_samples(next->samples));
    // Multiplied before dividing to keep milliseconds: an offset of 72,000 samples gives 1,500.
    const std::uint64_t offset_ms = next->offset * 1000 / 48'000;
    auto segments = decoder.decode(samples, offset_ms);
    if (!segments) {
      state.fail(segments.error());
      break;
    }
    std::uint64_t chars = 0;
    for (const auto& s : *segments) chars += s.text.size();
    log::info(kTarget, "whisper heard a live utterance",
              {{"offset_ms", offset_ms},
               {"length_ms", static_cast<std::uint64_t>(next->samples.size() * 1000 / 48'000)},
               {"decode_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - started)
                                                            .count())},
               {"segments", static_cast<std::uint64_t>(segments->size())},
               {"chars", chars}});
    // Decoding can take long, so the flag is read again; a result that arrives after a stop is
    // discarded.
    if (backlog.stop.load()) break;
    state.add_segments(*segments);
    state.utterance_done();
  }
  // Must come before the failure below, which would otherwise be the first outcome set and turn a
  // normal end into an error.
  if (!backlog.stop.load()) state.mark_done();
  // A decoder that ends while the session still runs has stopped; changes nothing once an outcome is set.
  state.fail(engine_failed("the decoder stopped"));
}

LiveSession::LiveSession(std::unique_ptr<UtteranceCutter> cutter, std::unique_ptr<UtteranceDecoder> decoder,
                         LiveReports& reports, const Clock& clock)
    : framer_(std::move(cutter)), shared_(std::make_shared<Shared>(reports)), clock_(clock) {
  try {
    // Captures the shared block and the decoder but not the session itself, which is what allows
    // the thread to be detached.
    decoder_ = std::thread([shared = shared_, decoder = std::shared_ptr<UtteranceDecoder>(std::move(decoder))] {
      set_current_thread_name("voice-whisper");
      run_live_decoder(*shared->state, shared->backlog, shared->channel, *decoder);
    });
  } catch (const std::system_error& e) {
    shared_->state->fail(engine_failed(std::string("the decoder thread did not start: ") + e.what()));
  }
}

LiveSession::~LiveSession() {
  // Destroying a std::thread that is still joinable would terminate the program.
  if (decoder_.joinable()) decoder_.detach();
}

void LiveSession::fail_cut(const VoiceReasonSpec& reason) {
  shared_->state->fail(reason);
  // The flag is set before the channel closes, so a decoder woken by the close already sees it and
  // does not mark the session done.
  shared_->backlog.stop.store(true);
  shared_->channel.close();
}

void LiveSession::push(std::span<const std::int16_t> samples) {
  // Once an outcome is set, further audio is ignored without being cut.
  if (shared_->state->outcome() != DecoderState::Outcome::Running) return;
  auto cut = framer_.push(samples);
  if (!cut) return fail_cut(cut.error());
  for (auto& u : *cut) send_utterance(*shared_->state, shared_->backlog, shared_->channel, std::move(u));
}

DecoderState::Finished LiveSession::finish() {
  if (shared_->state->outcome() == DecoderState::Outcome::Running) {
    auto last = framer_.finish();
    if (!last) {
      fail_cut(last.error());
    } else {
      for (auto& u : *last) send_utterance(*shared_->state, shared_->backlog, shared_->channel, std::move(u));
    }
  }
  // Closed after the last utterance is sent and without the stop flag, so the decoder can leave
  // its loop and mark itself done. It is also closed when the session had already ended, to
  // release a waiting decoder.
  shared_->channel.close();
  auto out = shared_->state->await(clock_, clock_.steady_now() + kLiveFinishWait, shared_->backlog);
  if (decoder_.joinable()) {
    // A decoder still in whisper.cpp ends at its next look at the stop flag; nobody waits for it.
    if (out.outcome == DecoderState::Outcome::Done) {
      // Done is set after the decoding loop, so this join waits only for the thread's last few
      // steps.
      decoder_.join();
    } else {
      decoder_.detach();
    }
  }
  return out;
}

void LiveSession::abandon() {
  // The outcome is recorded first, so the decoder's closing failure report changes nothing. Unlike
  // finishing, this does not wait for the decoder.
  shared_->state->mark_stopped();
  shared_->backlog.stop.store(true);
  shared_->channel.close();
  if (decoder_.joinable()) decoder_.detach();
}

}  // namespace tovel::voice
