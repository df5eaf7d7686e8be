// The whisper.cpp engine's answers that need no trained model: its slots, model checks, the failures
// before decoding, the decoding parameters, the thread count and the relay channel.
#include "features/voice/engine/whisper_engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine_support.hpp"
#include "features/voice/engine/relay.hpp"
#include "features/voice/engine/whisper_params.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;
using K = VoiceReasonSpec::Kind;

// Records what the engine reported.
class RecordingSink final : public TranscriptionSink {
 public:
  // Takes the same mutex as report_segments, so both lists stay whole if reports come from
  // different threads. The tests read progress without the lock, after transcribe has returned.
  void report_progress(std::uint32_t done, std::uint32_t total) override {
    std::lock_guard lock(mutex);
    progress.emplace_back(done, total);
  }
  bool is_cancelled() override { return cancelled; }
  // Appends each batch to the ones before it, so partial holds the segments in the order the
  // reports arrived.
  void report_segments(std::vector<SpeechSegment> segments) override {
    std::lock_guard lock(mutex);
    for (auto& s : segments) partial.push_back(std::move(s));
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  std::vector<SpeechSegment> partial;
  bool cancelled = false;
};

// An engine over a temporary model folder and a three-row catalogue. The rows share the same
// bytes, so one buffer serves as an intact file for any of them. The folder starts empty, so a
// model counts as missing until a test writes its file.
class WhisperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = pattern_bytes(4'096, 99);
    catalog_ = {catalog_row("small-q5_1", bytes_, "http://127.0.0.1:9/"),
                catalog_row("tiny", bytes_, "http://127.0.0.1:9/"),
                catalog_row("silero-v5.1.2", bytes_, "http://127.0.0.1:9/", ModelKind::SpeechDetector)};
    engine_ = std::make_unique<WhisperEngine>(ModelStore::create(catalog_, temp_.path()), 2);
  }
  // Builds a request of silent samples in English. Zero samples is a valid request and has its own
  // test below.
  TranscriptionRequest request(std::size_t samples, std::string model = "tiny") {
    TranscriptionRequest r;
    r.samples.assign(samples, 0);
    r.language = "en";
    r.model = std::move(model);
    return r;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the engine is
  // gone before its model folder is.
  tovel::testing::TempDir temp_{"tovel-whisper"};
  std::string bytes_;
  std::vector<ModelCatalogEntry> catalog_;
  std::unique_ptr<WhisperEngine> engine_;
};

// The detector row is in the catalogue, yet it has no digest here, just like the unknown id "x":
// the engine answers for speech models alone. A clip of exactly 1,440,000 samples is not yet long;
// one more sample makes it long.
TEST_F(WhisperEngineTest, FixedAnswersOfTheSlots) {
  EXPECT_EQ(engine_->name(), "whisper.cpp");
  EXPECT_FALSE(engine_->reads_recording_file());
  EXPECT_EQ(engine_->os_label(), std::nullopt);
  EXPECT_FALSE(engine_->has_builtin_model());
  EXPECT_TRUE(engine_->accepts_vocabulary());
  ASSERT_NE(engine_->live(), nullptr);
  EXPECT_EQ(engine_->live()->live_mode(), 1);
  EXPECT_FALSE(engine_->live()->needs_language_before_recording());
  EXPECT_EQ(engine_->model_digest("tiny"), catalog_[1].expected_digest);
  EXPECT_EQ(engine_->model_digest("silero-v5.1.2"), std::nullopt);
  EXPECT_EQ(engine_->model_digest("x"), std::nullopt);
  EXPECT_FALSE(engine_->is_long_clip(1'440'000));
  EXPECT_TRUE(engine_->is_long_clip(1'440'001));
  EXPECT_EQ(engine_->languages(), whisper_language_codes());

  // Three catalogue rows give two entries, in catalogue order, because the detector is left out.
  // The size comes from the catalogue, since no file exists yet.
  const auto list = engine_->model_readiness_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "small-q5_1");
  EXPECT_EQ(list[1].id, "tiny");
  EXPECT_EQ(list[1].size_bytes, 4'096u);
  EXPECT_EQ(list[1].readiness, ModelReadiness::missing());
}

// The first row pairs a bad language with a missing model and expects the language answer, so the
// language is judged before readiness. The detector's id is reported as unknown rather than
// missing, although the catalogue lists it.
TEST_F(WhisperEngineTest, ModelChecksForALanguage) {
  struct Case {
    std::string language, model;
    ModelCheck::Kind kind;
    ModelReadiness readiness;
  };
  const std::vector<Case> cases = {
      {"english", "tiny", ModelCheck::Kind::LanguageNotAccepted, {}},
      {"en", "silero-v5.1.2", ModelCheck::Kind::NotReady,
       ModelReadiness::failed(VoiceReasonSpec::with_text(K::UnknownModel, "silero-v5.1.2"))},
      {"en", "tiny", ModelCheck::Kind::NotReady, ModelReadiness::missing()},
  };
  for (const auto& c : cases) {
    const ModelCheck check = engine_->check_model_for_language(c.language, c.model);
    EXPECT_EQ(check.kind, c.kind) << c.language << " " << c.model;
    if (c.kind == ModelCheck::Kind::NotReady) {
      EXPECT_EQ(check.model, c.model);
      EXPECT_EQ(check.readiness, c.readiness);
    }
  }
  // The file appears after the engine was built and after it answered "missing", so readiness must
  // be looked up again on each check. "en-GB" also shows that a region suffix does not stop a
  // language from being accepted.
  write_file(temp_.path() / "ggml-tiny.bin", bytes_);
  EXPECT_EQ(engine_->check_model_for_language("en-GB", "tiny").kind, ModelCheck::Kind::Ready);
}

// Four causes give one reason: a file of 4,000 bytes instead of 4,096, a file that is absent, a
// detector, and an id outside the catalogue. Unlike check_model_for_language, transcribe does not
// tell an unknown model apart. The empty progress list shows that the refusal comes before the
// first report.
TEST_F(WhisperEngineTest, AModelThatIsNotThereIsUnavailableBeforeAnythingLoads) {
  write_file(temp_.path() / "ggml-tiny.bin", bytes_.substr(0, 4'000));  // wrong size
  for (const std::string model : {"tiny", "small-q5_1", "silero-v5.1.2", "nope"}) {
    RecordingSink sink;
    auto result = engine_->transcribe(request(48'000, model), sink);
    ASSERT_FALSE(result) << model;
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Unavailable);
    EXPECT_EQ(result.error().reason(), VoiceReasonSpec::unit(K::ModelNotDownloaded));
    EXPECT_TRUE(sink.progress.empty());
  }
}

TEST_F(WhisperEngineTest, NoSamplesGiveOneProgressReportAndNoSegmentsWithoutLoading) {
  // The file is intact by the catalogue but is no model: loading it would fail.
  write_file(temp_.path() / "ggml-tiny.bin", bytes_);
  // The file must be present even for an empty clip, because the model's presence is checked
  // first. The single report of 0 out of 100 is the opening one; no closing 100 follows.
  RecordingSink sink;
  auto result = engine_->transcribe(request(0), sink);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(sink.progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 100}}));
}

// The bytes match the catalogue, so the presence check passes and whisper.cpp is the one to reject
// them. The opening report has already gone out by then, so a failed load leaves one progress
// entry, unlike a missing model.
TEST_F(WhisperEngineTest, AFileThatIsNoModelFailsToLoad) {
  write_file(temp_.path() / "ggml-tiny.bin", bytes_);
  RecordingSink sink;
  auto result = engine_->transcribe(request(48'000), sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Failed);
  EXPECT_EQ(result.error().reason(),
            VoiceReasonSpec::with_text(K::ModelLoadFailed, "Failed to create a new whisper context."));
  // The message is built in layers: the error kind adds "transcription failed: ", the reason adds
  // "the model did not load: ", and the loader's own text ends it.
  EXPECT_EQ(result.error().message(), "transcription failed: the model did not load: Failed to create a new whisper context.");
  EXPECT_EQ(sink.progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 100}}));
}

// An unavailable error shows its reason alone, a failed one puts a prefix before the reason, and a
// cancelled one carries no reason.
TEST(EngineErrors, TheirTexts) {
  EXPECT_EQ(EngineError::unavailable(VoiceReasonSpec::unit(K::ModelNotDownloaded)).message(),
            "the model is not downloaded yet");
  EXPECT_EQ(EngineError::failed(VoiceReasonSpec::with_text(K::EngineFailed, "boom")).message(),
            "transcription failed: the speech engine failed: boom");
  EXPECT_EQ(EngineError::cancelled().message(), "transcription was cancelled");
}

TEST(DecodeParams, GreedyInTheGivenLanguageWithThePromptAndNothingPrinted) {
  const std::string language = "de";
  const PromptTokens prompt = {50'360, 11, 12};
  const whisper_full_params p = build_decode_params(language, 6, prompt);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 5);
  EXPECT_EQ(p.n_threads, 6);
  EXPECT_FALSE(p.translate);
  EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
  // The parameters point into the caller's vector instead of holding a copy, so the prompt must
  // outlive the decoding that uses them.
  EXPECT_EQ(p.prompt_tokens, prompt.data());
  EXPECT_EQ(p.prompt_n_tokens, 3);
  EXPECT_STREQ(p.language, "de");
  EXPECT_FALSE(p.vad);
  // Earlier text is not carried over as context. The vocabulary arrives as token ids, so
  // initial_prompt, which whisper.cpp would tokenize itself, stays null.
  EXPECT_TRUE(p.no_context);
  EXPECT_FALSE(p.no_timestamps);
  EXPECT_EQ(p.initial_prompt, nullptr);
  EXPECT_EQ(p.audio_ctx, 0);
  // An empty prompt must become a null pointer with a count of zero.
  const whisper_full_params empty = build_decode_params(language, 1, {});
  EXPECT_EQ(empty.prompt_tokens, nullptr);
  EXPECT_EQ(empty.prompt_n_tokens, 0);

  // The context runs on the CPU, with flash attention and per-token alignment times switched off.
  const whisper_context_params c = build_context_params();
  EXPECT_FALSE(c.use_gpu);
  EXPECT_FALSE(c.flash_attn);
  EXPECT_FALSE(c.dtw_token_timestamps);
  EXPECT_EQ(c.dtw_n_top, -1);
}

// Package 0 is listed by two processors but its 4 cores count once, so the total is 4 + 6 = 10,
// even with 3 logical processors given. Without usable package and core lines, as in the arm and
// "many" rows, the logical count is the answer. Empty text with a count of 0 still gives 1, the
// lowest result.
TEST(ThreadCount, PhysicalCoresSummedOverPackagesElseLogicalProcessors) {
  const std::string two_packages =
      "processor\t: 0\nphysical id\t: 0\ncpu cores\t: 4\n\n"
      "processor\t: 1\nphysical id\t: 0\ncpu cores\t: 4\n\n"
      "processor\t: 2\nphysical id\t: 1\ncpu cores\t: 6\n\n";
  struct Case {
    std::string cpuinfo;
    unsigned logical;
    std::int32_t threads;
  };
  const std::vector<Case> cases = {
      {two_packages, 3, 10},
      {"processor\t: 0\nphysical id\t: 0\ncpu cores\t: 8\n", 16, 8},
      {"processor\t: 0\nmodel name\t: arm\n\nprocessor\t: 1\n", 2, 2},
      {"", 0, 1},
      {"physical id : 0\ncpu cores : many\n", 4, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(physical_core_count(c.cpuinfo, c.logical), c.threads) << c.cpuinfo;
  // The real machine's count varies, so just the lower bound can be checked.
  EXPECT_GE(machine_thread_count(), 1);
}

// One thread sends 200 numbers while another receives them. All 200 are expected although the
// close directly follows the last send, so closing must not drop a value already sent.
TEST(Relay, MessagesArriveInOrderAndClosingEndsTheChannel) {
  Rendezvous<int> channel;
  std::vector<int> received;
  std::thread receiver([&] {
    while (auto m = channel.receive()) received.push_back(*m);
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(channel.send(i));
  // Closing makes receive return nothing, which ends the receiver's loop; without it the join
  // would wait forever. The join in turn has to come before received is read, since the other
  // thread fills it.
  channel.close();
  receiver.join();
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(received, expected);
  // After the close both ends answer at once: a send is refused and a receive gives nothing,
  // instead of waiting for a partner.
  EXPECT_FALSE(channel.send(7));
  EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace tovel::voice
