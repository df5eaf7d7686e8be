// The voice-live thread over real recordings, with a live session whose decoder answers what the test
// sets (whisper.cpp cannot be made to say given words at given times): settling the transcript as the
// sidecar, the outcomes that hand the file to the queue instead, and the ways the live path gives up.
#include "features/voice/transcribe/live_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../support.hpp"
#include "features/activity/activity.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcribe_support.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovel::voice::testing;

constexpr std::string_view kRel = "assets/a.ogg";

TranscriptSegment seg(std::string text, std::uint64_t start_ms, std::uint64_t end_ms) {
  return TranscriptSegment{std::move(text), std::nullopt, std::nullopt, start_ms, end_ms, false};
}

// `S` a loud frame, `.` a silent one (100 ms each).
std::vector<std::int16_t> frames(std::string_view pattern) {
  std::vector<std::int16_t> out;
  for (const char c : pattern) {
    // Alternating between 3,000 and -3,000 gives a frame RMS of 3,000, far above the 98.304 at
    // which the loudness cutter hears speech when its floor is at the minimum.
    for (std::size_t i = 0; i < kLiveFrameSamples; ++i) out.push_back(c == 'S' ? (i % 2 ? 3'000 : -3'000) : 0);
  }
  return out;
}

struct FakeLiveSide final : LiveEngine {
  std::uint8_t live_mode() const override { return 1; }
  bool needs_language_before_recording() const override { return false; }
};

// Every utterance decodes to the same segments, at the times given; with a gate, after it opens.
struct ScriptedDecoder final : UtteranceDecoder {
  std::vector<TranscriptSegment> segments;
  std::shared_ptr<Gate> gate;
  std::expected<std::vector<TranscriptSegment>, VoiceReasonSpec> decode(const std::vector<float>&,
                                                                        std::uint64_t) override {
    // Holds the decoder here until the test opens the gate; wait_arrived tells the test that an
    // utterance has got this far.
    if (gate) gate->arrive();
    return segments;
  }
};

// Registers a capture and builds the live thread's context by hand, so a test can choose the
// decoded words, the file on disk and the moment the recording stops. Set heard, gate and
// context.open before start(), because the thread reads them.
struct LiveRig {
  TranscribeApp app;
  FakeLiveSide live_side;
  std::vector<TranscriptSegment> heard;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<LiveLink> link = std::make_shared<LiveLink>();
  LiveContext context;
  std::thread thread;

  LiveRig() {
    // The registry is shared by the whole process, and activity() takes the first matching
    // finished entry, so one left by an earlier test would be mistaken for this rig's.
    ActivityRegistry::global().reset_for_tests();
    app.engine->live_side = &live_side;
    // The answer for file jobs from the queue, worded differently from the live segments so the
    // two sources can be told apart.
    app.engine->segments = {speech("From the file.", 0, 900)};
    // Creates the live record. The ids it returns must be the ones in the context and the sink, or
    // their calls would not match the record.
    auto capture = register_live_capture(app.h.app(), app.id, kRel, "notes/a.md", std::nullopt, true, link);
    EXPECT_TRUE(capture);
    context.app = &app.h.app();
    context.vault_id = app.id;
    context.path = std::string(kRel);
    context.note_path = "notes/a.md";
    context.operation_id = capture->operation_id;
    context.settings.model = "tiny";
    context.link = link;
    // Held drafts go out at once on the caller's thread, so none outlives the test.
    context.sink = std::make_shared<LiveSink>(
        app.h.app(), link, capture->capture_id, system_clock(),
        [](std::function<void()> body) {
          body();
          return true;
        },
        [](DraftLimiter::Instant) {});
    context.capture_id = capture->capture_id;
    // Runs on the live thread when it opens its session and copies heard at that moment; later
    // changes to heard would not reach the decoder and would race with the thread.
    context.open = [this](SpeechEngine&, const std::string&, std::string_view, const std::vector<std::string>&, bool,
                          LiveReports& sink) -> std::expected<std::unique_ptr<LiveSession>, EngineError> {
      auto decoder = std::make_unique<ScriptedDecoder>();
      decoder->segments = heard;
      decoder->gate = gate;
      return std::make_unique<LiveSession>(std::make_unique<LoudnessCutter>(), std::move(decoder), sink);
    };
  }
  ~LiveRig() {
    // Joined before the members go, because the thread uses them and destroying a joinable
    // std::thread ends the program. The wait for idle comes second, since the live job may have
    // queued a file job just before it ended.
    if (thread.joinable()) thread.join();
    app.transcriber->wait_until_idle();
  }

  std::string operation() const { return context.operation_id; }
  void start() {
    // The context is copied on the calling thread, so the rig keeps its own for operation() and
    // the capture id. The link and the sink are shared between the two copies.
    thread = std::thread([this, c = context]() mutable { run_live_transcription(std::move(c)); });
  }
  void join() { thread.join(); }
  // True means the live job has taken over the file; false leaves the queueing to the caller.
  bool stop() { return hand_recording_to_live(app.h.app(), app.id, kRel, kRel); }

  bool live_record_gone() {
    std::lock_guard lock(app.transcriber->mutex);
    return !app.transcriber->live && !app.transcriber->busy;
  }
  // The engine's file transcriptions once the transcriber is idle (the file jobs the live job queued).
  int file_transcriptions() {
    // The wait comes first, because a job still queued or running might not have reached the
    // engine yet and the count would be too low.
    app.transcriber->wait_until_idle();
    return app.engine->calls;
  }
  // The live job's activity once it ended.
  std::optional<ActivityEntry> activity() {
    const auto contents = ActivityRegistry::global().copy();
    // The first: a file transcription after it has its own.
    for (auto it = contents.finished.begin(); it != contents.finished.end(); ++it) {
      // The job starts as Listening and becomes Transcribing when it settles, so its last label
      // depends on how far it got.
      if (std::holds_alternative<activity_label::Listening>(it->label) ||
          std::holds_alternative<activity_label::Transcribing>(it->label)) {
        return *it;
      }
    }
    return std::nullopt;
  }
  // Empty when there is no finished live activity or when it ended without an error, so comparing
  // it with a message also checks that the job failed.
  std::optional<std::string> failure_text() {
    auto a = activity();
    if (!a || !a->end || !a->end->failure.error) return std::nullopt;
    return a->end->failure.error->message();
  }
};

TEST(LiveThread, AStoppedRecordingSettlesItsTranscriptAsTheSidecar) {
  LiveRig rig;
  rig.app.write_speech(kRel);  // 2 s
  // Decoded past the recording's end: the second is cut to it, the third dropped.
  rig.heard = {seg("Hello there.", 0, 800), seg("And more.", 900, 3'000), seg("Past the end.", 2'500, 2'800)};
  rig.start();
  // The seven silent frames close the utterance while the recording still runs, so the decoder
  // answers before any stop.
  ASSERT_TRUE(forward_live_samples(*rig.link, frames("SSSS.......")));
  {
    // The draft reaches the live record; the state answers "listening" with it.
    std::unique_lock lock(rig.app.transcriber->mutex);
    // The draft keeps all three lines; cutting to the length of the file happens only when the
    // transcript settles. The 60 s only bounds a failing run.
    ASSERT_TRUE(rig.app.transcriber->changed.wait_for(lock, 60s, [&] {
      return rig.app.transcriber->live && rig.app.transcriber->live->transcript.lines.size() == 3;
    }));
  }
  const auto state = rig.app.state(kRel).value;
  EXPECT_EQ(state["phase"]["phase"], "listening");
  EXPECT_EQ(state["phase"]["heard"], (Json{"Hello there.", "And more.", "Past the end."}));
  EXPECT_EQ(state["operationId"], rig.operation());
  EXPECT_EQ(rig.operation().rfind("listen-", 0), 0u);

  ASSERT_TRUE(rig.stop());
  rig.join();
  auto sidecar = read_transcript_sidecar(rig.app.root, kRel);
  // The outer check is that the read succeeded, the inner one that a sidecar was found.
  ASSERT_TRUE(sidecar && *sidecar);
  ASSERT_TRUE((*sidecar)->header);
  EXPECT_TRUE((*sidecar)->header->live);
  EXPECT_TRUE((*sidecar)->header->captured_here);
  EXPECT_EQ((*sidecar)->header->model, "tiny");
  // With a 2,000 ms recording, the segment from 900 to 3,000 ends at 2,000 and the one starting at
  // 2,500 is left out, so two of three remain.
  ASSERT_EQ((*sidecar)->cues.size(), 2u);
  EXPECT_EQ((*sidecar)->cues[0].text, "Hello there.");
  EXPECT_EQ((*sidecar)->cues[1].end_ms, 2'000u);
  EXPECT_EQ(rig.app.row(kRel).value().phase, TranscriptPhase::AwaitingCommit);
  EXPECT_TRUE(rig.live_record_gone());
  EXPECT_EQ(rig.file_transcriptions(), 0);  // nothing queued
  ASSERT_TRUE(rig.activity() && rig.activity()->end);
  EXPECT_EQ(rig.activity()->end->outcome, ActivityOutcome::Ok);
  EXPECT_TRUE(std::holds_alternative<activity_label::Transcribing>(rig.activity()->label));
}

TEST(LiveThread, WithTheModelMissingTheLivePathGivesUpAndTheStopQueues) {
  LiveRig rig;
  tovel::testing::TempDir models("tovel-live-models");
  ModelCatalogEntry row{"tiny", "ggml-tiny.bin", std::string(64, '0'), "http://127.0.0.1:9/", 1,
                        ModelKind::SpeechModel};
  // Replaces the test engine with a real one whose model directory is new and empty, so opening a
  // session finds no model.
  rig.app.transcriber->set_engine(std::make_shared<WhisperEngine>(ModelStore::create({row}, models.path()), 1));
  // The rig's own open would succeed whatever the model's state, so the real one is put in its
  // place.
  rig.context.open = open_engine_live_session;
  rig.app.h.take_events();
  tovel::testing::LogCapture log;
  rig.start();
  rig.join();  // the open fails, the Wake makes the thread give up and end
  EXPECT_EQ(log.count("a live transcription did not open; the recording is transcribed when it stops"), 1u);
  EXPECT_EQ(rig.link->reason(), LiveReason{VoiceReasonSpec::unit(VoiceReasonSpec::Kind::ModelNotDownloaded)});
  ASSERT_TRUE(rig.activity() && rig.activity()->end);
  EXPECT_EQ(rig.activity()->end->outcome, ActivityOutcome::Failed);
  EXPECT_TRUE(rig.live_record_gone());
  EXPECT_GE(rig.app.transcript_events(), 1u);
  EXPECT_FALSE(rig.stop());  // the stop finds no live job and queues the file itself
}

TEST(LiveThread, ACancelOrTheRecordersLagGivesUpWithTheActivityCancelled) {
  for (const bool lag : {false, true}) {
    LiveRig rig;
    rig.start();
    tovel::testing::LogCapture log;
    if (lag) {
      // Ten samples short of the limit, so a single further frame crosses it and no minute of
      // audio has to be sent.
      rig.link->pending_samples = kLiveLagLimitSamples - 10;  // the thread stopped taking samples
      EXPECT_FALSE(forward_live_samples(*rig.link, frames("S")));
      EXPECT_EQ(log.count("the live transcription fell a minute behind; the recording is transcribed when it stops"),
                1u);
    } else {
      ASSERT_TRUE(rig.app.h.invoke("voice_transcribe_cancel", {{"operationId", rig.operation()}}).ok);
    }
    rig.join();
    // Both ways leave the same reason, which is why the activity ends as Cancelled and not as
    // Failed.
    EXPECT_EQ(rig.link->reason(), LiveReason{LiveGivenUp{}}) << lag;
    ASSERT_TRUE(rig.activity() && rig.activity()->end) << lag;
    EXPECT_EQ(rig.activity()->end->outcome, ActivityOutcome::Cancelled) << lag;
    EXPECT_TRUE(rig.live_record_gone()) << lag;
    EXPECT_FALSE(forward_live_samples(*rig.link, frames("S"))) << lag;  // the recorder stops feeding
    EXPECT_FALSE(rig.stop()) << lag;
  }
}

// The link is filled before the thread starts, which fixes the order: the failure's Wake, then
// Finish. Because the stop was told that the live job has the file, the thread must queue it
// itself or the recording would get no transcript.
TEST(LiveThread, AFailureAfterTheStopMarkedItSettlingQueuesTheFile) {
  LiveRig rig;
  rig.app.write_speech(kRel);
  rig.link->fail(engine_failed("the decoder broke"));  // its Wake waits behind the open
  ASSERT_TRUE(rig.stop());                             // settling; Finish follows the Wake
  rig.start();
  rig.join();
  EXPECT_EQ(rig.file_transcriptions(), 1);
  EXPECT_EQ(rig.app.row(kRel).value().phase, TranscriptPhase::AwaitingCommit);
  // The activity carries the decoder's own reason, even though the file job afterwards succeeded.
  EXPECT_EQ(rig.failure_text(), AppError::transcription_failed(engine_failed("the decoder broke")).message());
  EXPECT_TRUE(rig.live_record_gone());
}

TEST(LiveThread, OutcomesThatHandTheFileToTheQueue) {
  struct Case {
    const char* name;
    // Puts the recording on disk before the thread starts; the live words are the same in each
    // case, so the file and the doubt about the words decide the outcome.
    std::function<void(TranscribeApp&)> write;
    float no_speech_prob;
    ActivityOutcome activity;
    // Whether the log must say that the transcript was not settled; an empty result from the guard
    // is no failure and is not logged as one.
    bool warned;
  };
  const std::vector<Case> cases = {
      // Words the model doubts, with only quiet under them in the file: the guard leaves nothing.
      {"guard empties", [](TranscribeApp& app) { app.write_silence(kRel); }, 0.9f, ActivityOutcome::Ok, false},
      {"too long", [](TranscribeApp& app) { write_claimed_length(app.root / kRel, 6'553'601); }, 0.0f,
       ActivityOutcome::Failed, true},
      {"not ogg", [](TranscribeApp& app) { tovel::testing::spit(app.root / kRel, "plain text"); }, 0.0f,
       ActivityOutcome::Failed, true},
  };
  for (const auto& c : cases) {
    LiveRig rig;
    c.write(rig.app);
    rig.heard = {seg("Hello there.", 0, 800)};
    rig.heard[0].no_speech_prob = c.no_speech_prob;
    tovel::testing::LogCapture log;
    rig.start();
    // No pause follows the speech, so the utterance is still open at the stop and is decoded only
    // when the session finishes.
    ASSERT_TRUE(forward_live_samples(*rig.link, frames("SSS")));
    ASSERT_TRUE(rig.stop()) << c.name;
    rig.join();
    // The row checked below comes from the queued job, so that job has to be over first.
    rig.app.transcriber->wait_until_idle();
    ASSERT_TRUE(rig.activity() && rig.activity()->end) << c.name;
    EXPECT_EQ(rig.activity()->end->outcome, c.activity) << c.name;
    EXPECT_EQ(log.count("a live transcript was not settled; the file is transcribed instead"), c.warned ? 1u : 0u)
        << c.name;
    EXPECT_FALSE(fs::exists(rig.app.root / "assets/a.vtt")) << c.name;
    // The queued job ran: its row is the worker's.
    const auto row = rig.app.row(kRel);
    ASSERT_TRUE(row) << c.name;
    EXPECT_NE(row->phase, TranscriptPhase::Running) << c.name;
    // Compared as a string_view because == on two const char pointers compares addresses, not
    // text.
    if (std::string_view(c.name) == "too long") {
      // The claimed length of 6,553,601 is reported as 109, both in the live activity's error and
      // in the row the file job leaves.
      EXPECT_EQ(rig.failure_text(), AppError::transcription_failed(VoiceReasonSpec::too_long(109)).message());
      EXPECT_EQ(row->reason, VoiceReasonSpec::too_long(109));
    }
    EXPECT_TRUE(rig.live_record_gone()) << c.name;
  }
}

TEST(LiveThread, ASidecarAlreadyThereIsKeptAndTheRunningRowGoes) {
  LiveRig rig;
  rig.app.write_speech(kRel);
  rig.app.write_sidecar(kRel, {seg("Written before.", 0, 900)});
  // Comparing the whole file shows that neither the cues nor the header were rewritten.
  const std::string before = tovel::testing::slurp(rig.app.root / "assets/a.vtt");
  rig.heard = {seg("Hello there.", 0, 800)};
  rig.start();
  ASSERT_TRUE(forward_live_samples(*rig.link, frames("SSS")));
  ASSERT_TRUE(rig.stop());
  rig.join();
  EXPECT_EQ(tovel::testing::slurp(rig.app.root / "assets/a.vtt"), before);
  // The stop had put a Running row there; with nothing left to commit or queue, leaving it would
  // show a job that no longer exists.
  EXPECT_FALSE(rig.app.row(kRel));
  EXPECT_EQ(rig.activity()->end->outcome, ActivityOutcome::Ok);
  EXPECT_TRUE(rig.live_record_gone());
  EXPECT_EQ(rig.file_transcriptions(), 0);
}

TEST(LiveThread, ACancelWhileTheTranscriptSettlesRemovesTheRunningRow) {
  LiveRig rig;
  rig.app.write_speech(kRel);
  rig.heard = {seg("Hello there.", 0, 800)};
  rig.gate = std::make_shared<Gate>();
  rig.start();
  // The silence closes the utterance, so the decoder gets it and blocks at the gate before the
  // stop arrives.
  ASSERT_TRUE(forward_live_samples(*rig.link, frames("SSS.......")));
  rig.gate->wait_arrived();  // the decoder holds the utterance
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.app.row(kRel).value().phase, TranscriptPhase::Running);
  // The thread settles (its activity says so) and waits for the decoder.
  for (;;) {
    // The cancel has to arrive while the job settles; sent earlier, it would take the path of
    // giving up during the recording. The label is the sign to wait for, and the loop has no time
    // limit of its own.
    const bool settling = ActivityRegistry::global().read([](const ActivityRegistry::Contents& c) {
      return !c.running.empty() && std::holds_alternative<activity_label::Transcribing>(c.running.front().label);
    });
    if (settling) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(rig.app.h.invoke("voice_transcribe_cancel", {{"operationId", rig.operation()}}).ok);
  // Opened only after the cancel, so the decoded words come too late to be written. Without it the
  // decoder would stay blocked.
  rig.gate->open();
  rig.join();
  EXPECT_FALSE(rig.app.row(kRel));
  EXPECT_FALSE(fs::exists(rig.app.root / "assets/a.vtt"));
  EXPECT_EQ(rig.activity()->end->outcome, ActivityOutcome::Cancelled);
  EXPECT_TRUE(rig.live_record_gone());
  EXPECT_EQ(rig.file_transcriptions(), 0);
}

TEST(LiveThread, TheChannelClosingWithoutFinishAbandonsAndQueuesNothing) {
  LiveRig rig;
  rig.app.write_speech(kRel);
  rig.start();
  ASSERT_TRUE(forward_live_samples(*rig.link, frames("SSS")));
  // No stop was called, so there is no Finish in the link; the end of the messages alone must make
  // the thread abandon the job, even with speech already sent.
  rig.link->close();
  rig.join();
  EXPECT_EQ(rig.activity()->end->outcome, ActivityOutcome::Cancelled);
  EXPECT_TRUE(rig.live_record_gone());
  EXPECT_FALSE(rig.app.row(kRel));
  EXPECT_EQ(rig.file_transcriptions(), 0);
}

TEST(LiveThread, OnlyOneJobHoldsTheEngine) {
  LiveRig rig;  // holds it
  // The path and the link both differ from the rig's, so the refusal can only come from the engine
  // being held.
  auto other = register_live_capture(rig.app.h.app(), rig.app.id, "assets/b.ogg", std::nullopt, std::nullopt, true,
                                     std::make_shared<LiveLink>());
  EXPECT_FALSE(other);
  // No thread was started in this test, so the record is released by hand, under the capture id it
  // was registered with.
  finish_live_capture(rig.app.h.app(), rig.context.capture_id);
  EXPECT_TRUE(rig.live_record_gone());
}

}  // namespace
}  // namespace tovel::voice
