// The transcription worker over real recordings with a scripted engine: outcomes and their rows,
// parking for a missing model, progress steps, queueing twice, cancelling and resumed runs.
#include <gtest/gtest.h>

#include <fstream>

#include "../support.hpp"
#include "features/voice/transcribe/quiet_scan.hpp"
#include "features/voice/transcribe/worker_steps.hpp"
#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/player.hpp"
#include "support/file_bytes.hpp"
#include "transcribe_support.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;
using Kind = VoiceReasonSpec::Kind;

// A window is 4,800 samples, 100 ms at 48 kHz. A constant signal has an RMS equal to its value, so
// 32 and 33 sit on the two sides of the quiet limit.
TEST(QuietScan, JudgesEachWindowAndTheLastPartOne) {
  QuietWindowScan scan;
  std::vector<std::int16_t> samples(4'800, 0);                   // quiet
  samples.insert(samples.end(), 4'800, 33);                       // RMS 33: loud
  samples.insert(samples.end(), 4'800, 32);                       // RMS 32: quiet
  // Pushed in uneven pieces: the windows do not follow the pieces.
  scan.push(std::span(samples).subspan(0, 7'000));
  // The first piece ended 2,200 samples into the second window, so the scan has to carry the
  // partial window over to this push.
  scan.push(std::span(samples).subspan(7'000));
  const std::vector<std::int16_t> tail(100, 1'000);               // a short loud last window
  scan.push(tail);
  // Finishing judges the 100 samples left over as a fourth window, and the total is 3 x 4,800 +
  // 100 = 14,500.
  const auto result = scan.finish();
  EXPECT_EQ(result.quiet, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(result.total, 14'500u);
  // The span runs from the first loud window to the end of the last one, so the quiet window
  // between them stays inside. Windows 1 to 3 would end at 19,200, hence the cut to 14,500.
  const auto span = speech_span(result);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->start, 4'800u);
  EXPECT_EQ(span->end, 14'500u);  // cut to the samples there are
  // All windows quiet, or no windows at all, give no span.
  EXPECT_FALSE(speech_span(QuietScanResult{{true, true}, 9'600}));
  EXPECT_FALSE(speech_span(QuietScanResult{}));
}

TEST(WorkerSteps, ProgressStepsAndReasons) {
  // Percentages are rounded down to a multiple of five: 1 of 3 is 33 percent and gives 30, and 99
  // gives 95, so 100 means finished. Counts past the total are held at 100, and a total of 0 gives
  // 0 instead of dividing by it.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cases = {
      {0, 100, 0}, {4, 100, 0}, {5, 100, 5}, {99, 100, 95}, {100, 100, 100}, {150, 100, 100}, {3, 0, 0}, {1, 3, 30}};
  for (const auto& [done, total, step] : cases) EXPECT_EQ(progress_step(done, total), step) << done << "/" << total;
  // A missing file gets its own reason; the vault error becomes a HostError that still carries the
  // underlying error.
  EXPECT_EQ(reason_from_error(AppError::io(IoError::with_message(IoErrorKind::NotFound, "gone"))).kind(),
            Kind::RecordingNotHere);
  const auto other = reason_from_error(AppError::vault("unknown vault: x"));
  EXPECT_EQ(other.kind(), Kind::HostError);
  EXPECT_NE(other.error(), nullptr);
}

TEST(WorkerSteps, TheSpanIsCutInPlace) {
  const std::vector<std::int16_t> all = {1, 2, 3, 4, 5, 6};
  // The end is exclusive, so 2..4 keeps the samples 3 and 4. An end past the data is cut back, and
  // a start past it gives an empty result.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::vector<std::int16_t>>> cases = {
      {0, 6, {1, 2, 3, 4, 5, 6}}, {2, 4, {3, 4}}, {5, 9, {6}}, {7, 9, {}}};
  for (const auto& [start, end, want] : cases) {
    // take_span consumes the vector it is given, so each case works on its own copy and leaves the
    // source whole for the next.
    auto copy = all;
    EXPECT_EQ(take_span(std::move(copy), start, end), want) << start << ".." << end;
  }
}

TEST(WorkerSteps, DecodingStopsAtTheCancelFlag) {
  TempDir dir("tovel-decode");
  write_recording(dir.path() / "a.ogg", speech_like(48'000 * 2));
  for (const bool cancelled : {false, true}) {
    // Each pass opens the recording again, because decoding moves the reader forward through the
    // file.
    auto fd = open_recording_file(dir.path() / "a.ogg");
    ASSERT_TRUE(fd);
    auto reader = open_ogg_opus_reader(std::move(*fd));
    ASSERT_TRUE(reader && *reader);
    // The flag is set before decoding starts, so the cancelled pass returns no samples. Cancelling
    // is not an error: the call succeeds and complete tells the two apart.
    std::atomic<bool> flag{cancelled};
    auto decoded = decode_recording(**reader, (*reader)->duration_ms(), flag, true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->complete, !cancelled);
    EXPECT_EQ(decoded->samples.size(), cancelled ? 0u : 96'000u);
  }
}

// One run of the worker and what must be left afterwards. The reason is compared when a row is
// expected to remain; the engine calls and the sidecar are checked in every case.
struct OutcomeCase {
  const char* name;
  std::function<void(TranscribeApp&)> setup;
  TranscriptJob row;
  std::optional<TranscriptPhase> phase;  // of the row afterwards; none: deleted
  std::optional<VoiceReasonSpec> reason;
  int engine_calls;
  bool sidecar;
};

TEST(TranscriptionWorker, OutcomesAndTheirRows) {
  const auto not_here = VoiceReasonSpec::unit(Kind::RecordingNotHere);
  const auto not_ogg = VoiceReasonSpec::unit(Kind::NotOggOpus);
  const TranscriptJob here{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false};
  // The last value turns the silence guard off for this job, so a recording that is quiet
  // throughout still reaches the engine. The value before it is captured_here, which the check
  // below expects to survive into the row.
  const TranscriptJob guard_off{TranscriptPhase::Pending, std::nullopt, std::nullopt, false, true};
  const std::vector<OutcomeCase> cases = {
      {"all quiet: no speech, no engine", [](auto& a) { a.write_silence("assets/a.ogg"); }, {},
       TranscriptPhase::NoSpeech, std::nullopt, 0, false},
      {"all quiet with the guard off: the engine runs", [](auto& a) { a.write_silence("assets/a.ogg"); }, guard_off,
       std::nullopt, std::nullopt, 1, true},
      {"speech, made elsewhere: the row goes", [](auto& a) { a.write_speech("assets/a.ogg"); }, {}, std::nullopt,
       std::nullopt, 1, true},
      {"speech made here: awaits its commit", [](auto& a) { a.write_speech("assets/a.ogg"); }, here,
       TranscriptPhase::AwaitingCommit, std::nullopt, 1, true},
      {"a text file", [](auto& a) { tovel::testing::spit(a.root / "assets/a.ogg", "just words\n"); }, here,
       TranscriptPhase::Failed, not_ogg, 0, false},
      {"deleted after queueing", [](auto&) {}, {}, TranscriptPhase::Failed, not_here, 0, false},
      {"the engine hears nothing",
       [](auto& a) {
         // Setup runs after the loop has given the engine its default segment, so this clear takes
         // effect and the engine answers with nothing.
         a.write_speech("assets/a.ogg");
         a.engine->segments.clear();
       },
       {}, TranscriptPhase::NoSpeech, std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    // A fresh application for each case keeps rows, files and the engine's call count from
    // carrying over.
    TranscribeApp app;
    app.engine->segments = {speech("Hello there.", 0, 1'500)};
    c.setup(app);
    app.run("assets/a.ogg", c.row);
    const auto row = app.row("assets/a.ogg");
    // First whether a row remains at all, then its contents, so a deleted row is compared without
    // being read.
    EXPECT_EQ(row.has_value(), c.phase.has_value()) << c.name;
    if (row && c.phase) {
      EXPECT_EQ(row->phase, *c.phase) << c.name;
      EXPECT_EQ(row->reason, c.reason) << c.name;
      EXPECT_EQ(row->captured_here, c.row.captured_here) << c.name;
    }
    EXPECT_EQ(app.engine->calls, c.engine_calls) << c.name;
    EXPECT_EQ(fs::exists(app.root / "assets/a.vtt"), c.sidecar) << c.name;
  }
}

// The recording has 96,000 samples, half of them quiet. The engine is sent the speech span and
// answers with times relative to it, 0 to 800 ms; the worker then adds the span's start, about
// 1,000 ms.
TEST(TranscriptionWorker, TheEngineHearsTheSpeechSpanAndItsTimesCountFromTheStart) {
  TranscribeApp app;
  std::vector<std::int16_t> samples(48'000, 0);  // one quiet second, then speech
  const auto voice = speech_like(48'000);
  samples.insert(samples.end(), voice.begin(), voice.end());
  write_recording(app.root / "assets/a.ogg", samples);
  app.engine->segments = {speech("Hello there.", 0, 800)};
  app.run("assets/a.ogg");
  ASSERT_EQ(app.engine->sample_counts.size(), 1u);
  EXPECT_LT(app.engine->sample_counts[0], 60'000u);  // the quiet second is not sent
  auto sidecar = read_transcript_sidecar(app.root, "assets/a.ogg");
  ASSERT_TRUE(sidecar && *sidecar);
  ASSERT_EQ((*sidecar)->cues.size(), 1u);
  // The lower limit of 900 ms leaves room for a span that begins one 100 ms window early. Both
  // ends are shifted by the same amount, so the length stays exactly 800 ms.
  EXPECT_GE((*sidecar)->cues[0].start_ms, 900u);
  EXPECT_EQ((*sidecar)->cues[0].end_ms - (*sidecar)->cues[0].start_ms, 800u);
}

TEST(TranscriptionWorker, AnExistingSidecarIsKept) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.write_sidecar("assets/a.ogg", {TranscriptSegment{"Written before.", std::nullopt, std::nullopt, 0, 900, false}});
  const std::string before = tovel::testing::slurp(app.root / "assets/a.vtt");
  // The engine's text differs from the stored cue, so an overwrite would show in the byte
  // comparison below.
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  app.run("assets/a.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false});
  EXPECT_EQ(tovel::testing::slurp(app.root / "assets/a.vtt"), before);
  // The job was captured here, but with the sidecar already present the row is deleted instead of
  // waiting for a commit.
  EXPECT_FALSE(app.row("assets/a.ogg"));
}

// The limit is 6,553,600 ms, itself accepted; one millisecond more is refused. The reason gives
// whole minutes: 6,553,600 / 60,000 is 109.2, shown as 109.
TEST(TranscriptionWorker, TheLongestRecordingIsAccepted) {
  const std::vector<std::pair<std::uint64_t, bool>> cases = {{6'553'601, true}, {6'553'600, false}};
  for (const auto& [ms, too_long] : cases) {
    TranscribeApp app;
    write_claimed_length(app.root / "assets/a.ogg", ms);
    app.run("assets/a.ogg");
    const auto row = app.row("assets/a.ogg");
    // Looks for this one reason, so an accepted length may end in any other outcome without
    // affecting the test.
    const bool refused = row && row->reason && *row->reason == VoiceReasonSpec::too_long(109);
    EXPECT_EQ(refused, too_long) << ms;
    if (too_long) {
      const auto state = app.state("assets/a.ogg");
      EXPECT_EQ(state.value["phase"]["reason_spec"]["kind"], "too_long");
      EXPECT_EQ(state.value["phase"]["reason_spec"]["minutes"], 109);
    }
  }
}

// A parked job stays at the front of the queue while the worker counts as idle, which is why run()
// returns although the job is not done. It keeps its operation id, so it can still be addressed
// while it waits.
TEST(TranscriptionWorker, AMissingModelParksTheJobUntilTheModelsChange) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.engine->answer = ModelCheck{ModelCheck::Kind::NotReady, "", "tiny", ModelReadiness::missing(), {}};
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  app.run("assets/a.ogg");
  {
    // The queue and its flags are shared with the worker and read under its mutex. The block
    // releases the lock before the calls below go back into the application.
    std::lock_guard lock(app.transcriber->mutex);
    ASSERT_EQ(app.transcriber->queue.size(), 1u);
    EXPECT_EQ(app.transcriber->queue.front().path, "assets/a.ogg");
    EXPECT_TRUE(app.transcriber->listening);
    EXPECT_FALSE(app.transcriber->busy);
  }
  // Parking also asked the engine to fetch the model, and the recording was not transcribed.
  EXPECT_FALSE(app.engine->fetched.empty());
  EXPECT_EQ(app.engine->calls, 0);
  const auto state = app.state("assets/a.ogg");
  EXPECT_EQ(state.value["phase"], (Json{{"phase", "pending"}, {"awaiting_model", true}}));
  EXPECT_TRUE(state.value["operationId"].is_string());

  {
    std::lock_guard lock(app.engine->mutex);
    // A default ModelCheck means ready. It has to be set before the wake, or the job would find
    // the model missing and park again.
    app.engine->answer = ModelCheck{};
  }
  wake_parked_transcriber(app.h.app());  // what "voice://models" does
  app.transcriber->wait_until_idle();
  EXPECT_EQ(app.engine->calls, 1);
  EXPECT_TRUE(fs::exists(app.root / "assets/a.vtt"));
}

TEST(TranscriptionWorker, ProgressRowsGoUpInStepsOfFive) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  // Progress is reported for long clips; for a short one the row would have no progress and the
  // check in the hook would fail.
  app.engine->long_clip = true;
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  std::vector<std::uint32_t> seen;
  std::size_t events = 0;
  // The hook runs inside transcribe while the test waits in run(), so the locals it fills are read
  // after the job has ended.
  app.engine->during = [&](TranscriptionSink& sink) {
    // Drops the events of queueing and starting, leaving those caused by progress to be counted.
    app.h.take_events();
    for (std::uint32_t done = 0; done <= 100; ++done) {
      sink.report_progress(done, 100);
      const auto row = app.row("assets/a.ogg");
      ASSERT_TRUE(row && row->progress);
      // Records a value when it differs from the last, so 101 reports shrink to the 21 steps 0, 5,
      // ... 100. A step backwards would appear here as an extra entry.
      if (seen.empty() || seen.back() != *row->progress) seen.push_back(*row->progress);
    }
    events = app.transcript_events();
  };
  app.run("assets/a.ogg");
  std::vector<std::uint32_t> expected;
  for (std::uint32_t p = 0; p <= 100; p += 5) expected.push_back(p);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(events, 20u);  // one per new step; 0 was written before the engine started
}

TEST(TranscriptionWorker, TheRunningStateShowsTheDraft) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  Json running;
  std::size_t events = 0;
  app.engine->during = [&](TranscriptionSink& sink) {
    app.h.take_events();
    sink.report_segments({speech("[Music]", 0, 500)});  // nothing to show: no emit
    // The spoken word "comma" becomes a punctuation mark, so the draft shows the cleaned text and
    // not the engine's raw words.
    sink.report_segments({speech("hello comma there", 0, 900)});
    events = app.transcript_events();
    // The state is asked for inside the hook because the job is in its running phase just until
    // transcribe returns and the worker moves on.
    running = app.state("assets/a.ogg").value;
  };
  app.run("assets/a.ogg");
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(running["phase"]["phase"], "running");
  EXPECT_TRUE(running["phase"]["progress"].is_null());  // short speech reports no progress
  EXPECT_TRUE(running["phase"]["elapsed_ms"].is_number_unsigned());
  EXPECT_EQ(running["phase"]["draft"], Json::array({"hello, there"}));
  EXPECT_TRUE(running["operationId"].get<std::string>().starts_with("transcribe-"));
  EXPECT_FALSE(running["canTranscribe"]);
}

// Covers the three places where a recording can already be known: a.ogg is running, b.ogg is
// queued and c.ogg is being recorded live. Queueing each again succeeds without a new row, event
// or queue entry.
TEST(TranscriptionWorker, QueueingAgainChangesNothing) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.write_speech("assets/b.ogg");
  Gate gate;
  app.engine->during = [&](TranscriptionSink&) { gate.arrive(); };
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  ASSERT_TRUE(enqueue_transcription(app.h.app(), app.id, "assets/a.ogg", std::nullopt, {}));
  // Waits until a.ogg is inside the engine. From then on the gate holds the worker there, so b.ogg
  // has to stay in the queue.
  gate.wait_arrived();
  ASSERT_TRUE(enqueue_transcription(app.h.app(), app.id, "assets/b.ogg", std::nullopt, {}));
  {
    std::lock_guard lock(app.transcriber->mutex);
    app.transcriber->live = LiveRecord{.vault_id = app.id, .path = "assets/c.ogg", .operation_id = "listen-1"};
  }
  app.h.take_events();
  // A row with a phase no normal queueing uses: if the second call wrote its row, the Failed phase
  // would give it away.
  const TranscriptJob failed_row{TranscriptPhase::Failed, std::nullopt, std::nullopt, false, false};
  for (const char* rel : {"assets/a.ogg", "assets/b.ogg", "assets/c.ogg"}) {
    ASSERT_TRUE(enqueue_transcription(app.h.app(), app.id, rel, std::nullopt, failed_row));
    EXPECT_NE(app.row(rel).value_or(TranscriptJob{}).phase, TranscriptPhase::Failed) << rel;
  }
  EXPECT_EQ(app.transcript_events(), 0u);
  {
    std::lock_guard lock(app.transcriber->mutex);
    EXPECT_EQ(app.transcriber->queue.size(), 1u);
    // Ends the pretended live session, under the lock, before the worker is let go.
    app.transcriber->live.reset();
  }
  gate.open();
  app.transcriber->wait_until_idle();
  // One call for a.ogg and one for b.ogg; the repeated requests added none.
  EXPECT_EQ(app.engine->calls, 2);
}

TEST(TranscriptionWorker, CancellingQueuedRunningAndUnknownJobs) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.write_speech("assets/b.ogg");
  Gate gate;
  app.engine->during = [&](TranscriptionSink&) { gate.arrive(); };
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  ASSERT_TRUE(enqueue_transcription(app.h.app(), app.id, "assets/a.ogg", std::nullopt, {}));
  gate.wait_arrived();
  ASSERT_TRUE(enqueue_transcription(app.h.app(), app.id, "assets/b.ogg", std::nullopt, {}));
  // Both ids are read while the gate holds the first job, since a finished job could no longer be
  // looked up.
  const auto running_id = app.transcriber->operation_id(app.id, "assets/a.ogg");
  const auto queued_id = app.transcriber->operation_id(app.id, "assets/b.ogg");
  ASSERT_TRUE(running_id && queued_id);
  app.h.take_events();

  // An id that matches no job is answered with success and changes nothing.
  EXPECT_TRUE(app.h.invoke("voice_transcribe_cancel", {{"operationId", "transcribe-999999"}}).ok);
  EXPECT_EQ(app.transcript_events(), 0u);

  // A queued job is removed at once, row included, and that is announced with one event.
  EXPECT_TRUE(app.h.invoke("voice_transcribe_cancel", {{"operationId", *queued_id}}).ok);
  EXPECT_FALSE(app.row("assets/b.ogg"));
  EXPECT_EQ(app.transcript_events(), 1u);

  EXPECT_TRUE(app.h.invoke("voice_transcribe_cancel", {{"operationId", *running_id}}).ok);
  EXPECT_EQ(app.transcript_events(), 0u);  // the running job only has its flag set
  EXPECT_EQ(app.row("assets/a.ogg").value().phase, TranscriptPhase::Running);
  // The engine returns its segments normally after the gate opens, but the worker sees the cancel
  // flag and drops them: no sidecar is written and the row is deleted.
  gate.open();
  app.transcriber->wait_until_idle();
  EXPECT_FALSE(app.row("assets/a.ogg"));
  EXPECT_FALSE(fs::exists(app.root / "assets/a.vtt"));
  EXPECT_EQ(app.engine->calls, 1);  // the cancelled queued job never ran
}

// A job resumed from a Running row carries the reason HelperStopped while it runs, so a process
// that stops without an orderly exit leaves the mark in the row. The orderly exit clears it. The
// parts share one application and depend on their order, because the shutting-down state set in
// the second still holds in the third.
TEST(TranscriptionWorker, ResumedRunsAndTheOrderlyExit) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.write_speech("assets/b.ogg");
  const TranscriptJob running{TranscriptPhase::Running, std::nullopt, std::nullopt, true, false};
  std::vector<std::optional<VoiceReasonSpec>> marks;
  std::string current = "assets/a.ogg";
  bool exit_midway = true;
  app.engine->segments = {speech("Hello there.", 0, 1'500)};
  app.engine->during = [&](TranscriptionSink&) {
    // Reads the row while the engine is running, when the mark is present; after the run the row
    // has moved on.
    marks.push_back(app.row(current).value().reason);
    if (exit_midway) {
      mark_transcriber_shutting_down(app.h.app());
      marks.push_back(app.row(current).value().reason);
    }
  };

  // The expected phase no longer matches the row: nothing is queued.
  app.put_row("assets/a.ogg", TranscriptJob{TranscriptPhase::Failed, std::nullopt, std::nullopt, true, false});
  // The last argument is the phase the row must still have for the job to be queued. The row says
  // Failed, not Running, so the call succeeds but leaves the row and the engine alone.
  app.run("assets/a.ogg", {}, TranscriptPhase::Running);
  EXPECT_EQ(app.engine->calls, 0);
  EXPECT_EQ(app.row("assets/a.ogg").value().phase, TranscriptPhase::Failed);

  // Now the row is Running, as expected, and the job is taken up as a resumed run.
  app.put_row("assets/a.ogg", running);
  app.run("assets/a.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false},
          TranscriptPhase::Running);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0], VoiceReasonSpec::unit(Kind::HelperStopped));
  EXPECT_EQ(marks[1], std::nullopt);  // the exit cleared it

  marks.clear();
  exit_midway = false;
  // The hook reads this variable by reference, so it must name the new recording before the job
  // starts.
  current = "assets/b.ogg";
  app.put_row("assets/b.ogg", running);
  app.run("assets/b.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false},
          TranscriptPhase::Running);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], std::nullopt);  // shutting down: a resumed run is not marked
}

}  // namespace
}  // namespace tovel::voice
