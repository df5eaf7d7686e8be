// The transcript commands through the headless application: start, state, settle and commit.
#include <gtest/gtest.h>

#include "../support.hpp"
#include "components/markdown/model.hpp"
#include "features/voice/transcribe/placement.hpp"
#include "transcribe_support.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;
using tovel::testing::Reply;

// Each cue lasts 900 ms, so cues started 1,000 ms apart leave a short gap.
TranscriptSegment cue(std::string text, std::uint64_t start, bool paragraph = false,
                      std::optional<float> confidence = std::nullopt) {
  return TranscriptSegment{std::move(text), std::nullopt, confidence, start, start + 900, paragraph};
}

// The row of a finished job whose text is not yet in a note; settle and commit both remove it.
const TranscriptJob kAwaiting{TranscriptPhase::AwaitingCommit, std::nullopt, std::nullopt, true, false};

// Waits for the transcriber to go idle, so engine calls can be counted as soon as this returns.
// The reply is the command's own answer and says nothing of how the job ended.
Reply start(TranscribeApp& app, std::string_view rel) {
  Reply r = app.h.invoke("voice_transcribe_start", {{"vaultId", app.id}, {"relPath", rel}});
  app.transcriber->wait_until_idle();
  return r;
}

TEST(TranscriptStart, RetriesByTheLastOutcome) {
  struct Case {
    const char* name;
    TranscriptPhase stored;
    int engine_calls;  // on a silent recording: the guard stops the engine unless it is off
  };
  const std::vector<Case> cases = {
      {"after no speech the guard is off", TranscriptPhase::NoSpeech, 1},
      {"after a failure the guard is on", TranscriptPhase::Failed, 0},
      {"after unavailable the guard is on", TranscriptPhase::Unavailable, 0},
  };
  for (const auto& c : cases) {
    // A new app for each case, so the call count starts afresh and no row is left from the case
    // before.
    TranscribeApp app;
    app.write_silence("assets/a.ogg");
    // The engine would report speech even for this silent file, so its call count alone shows
    // whether the guard let the job through.
    app.engine->segments = {speech("Hello there.", 0, 900)};
    app.put_row("assets/a.ogg", TranscriptJob{c.stored, std::nullopt, std::nullopt, true, false});
    EXPECT_TRUE(start(app, "assets/a.ogg").ok) << c.name;
    EXPECT_EQ(app.engine->calls, c.engine_calls) << c.name;
  }
}

TEST(TranscriptStart, RefusesARecordingWithATranscript) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  app.write_sidecar("assets/a.ogg", {cue("Hello there.", 0)});
  // A failed row by itself allows another start, as the retry test shows; here the sidecar has to
  // outweigh it.
  app.put_row("assets/a.ogg", TranscriptJob{TranscriptPhase::Failed, std::nullopt, std::nullopt, true, false});
  const Reply r = start(app, "assets/a.ogg");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "this recording already has a transcript");
  EXPECT_EQ(app.engine->calls, 0);
}

TEST(TranscriptState, PhasesFlagsAndSegments) {
  TranscribeApp app("[voice]\ntranscribe_on_record = true\n");
  app.write_speech("assets/voice-20240501-123000.ogg");
  const std::string rel = "assets/voice-20240501-123000.ogg";

  // A failed row whose reason does not read: "none", and a start would run.
  app.put_row(rel, TranscriptJob{TranscriptPhase::Failed, std::nullopt, std::nullopt, true, false});
  Reply r = app.state(rel);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["phase"], (Json{{"phase", "none"}}));
  EXPECT_TRUE(r.value["canTranscribe"]);
  // The time comes from the file name: 2024-05-01 12:30:00 read as UTC, in milliseconds.
  EXPECT_EQ(r.value["recordedAtMs"], 1714566600000);
  EXPECT_TRUE(r.value["operationId"].is_null());

  // A finished transcript waiting for its commit.
  app.write_sidecar(rel, {cue("First.", 0, false, 0.49f), cue("Second.", 1000, false, 0.5f), cue(" ", 1500, true),
                          cue("Third.", 2000)});
  app.put_row(rel, kAwaiting);
  r = app.state(rel);
  EXPECT_EQ(r.value["phase"], (Json{{"phase", "ready"}}));
  // Four cues give three segments, as the blank one is dropped. The confidences 0.49 and 0.5 sit
  // on either side of the limit: only the value below one half is doubtful.
  ASSERT_EQ(r.value["segments"].size(), 3u);
  EXPECT_EQ(r.value["segments"][0], (Json{{"text", "First."}, {"start_ms", 0}, {"end_ms", 900}, {"doubtful", true},
                                          {"paragraph", 0}}));
  EXPECT_FALSE(r.value["segments"][1]["doubtful"]);
  EXPECT_FALSE(r.value["segments"][2]["doubtful"]);  // no confidence: never doubtful
  EXPECT_EQ(r.value["segments"][2]["paragraph"], 1);  // the dropped cue's start carried over
  EXPECT_EQ(r.value["provenance"], (Json{{"engine", "scripted"}, {"model", "tiny"}, {"capturedHere", true}}));
  EXPECT_FALSE(r.value["canTranscribe"]);
  EXPECT_TRUE(r.value["canInsert"]);
  EXPECT_TRUE(r.value["autoCommit"]);

  // The note holds it: "done".
  tovel::testing::spit(app.root / "notes/a.md", "![[" + rel + "]]\n\nFirst. Second.\n\nThird.\n");
  // The row still awaits its commit and the sidecar is unchanged, so "done" can come only from the
  // text now found in the note.
  r = app.state(rel);
  EXPECT_EQ(r.value["phase"], (Json{{"phase", "done"}}));
  EXPECT_FALSE(r.value["canInsert"]);

  // A live transcription of the recording shows what it heard.
  {
    // The live record is shared with the transcriber and is changed only under its mutex. The
    // scope ends before the state call, so a command that takes the same mutex can't deadlock.
    std::lock_guard lock(app.transcriber->mutex);
    app.transcriber->live =
        LiveRecord{.vault_id = app.id, .path = rel, .operation_id = "listen-7", .partial = "partial", .busy = true};
    app.transcriber->live->transcript.lines = {"heard one"};
  }
  r = app.state(rel);
  // The live record outranks the finished transcript, though the sidecar and the note's text are
  // both still there. Its lines appear as "heard", the partial as "volatile" and busy as
  // "pending".
  EXPECT_EQ(r.value["phase"],
            (Json{{"phase", "listening"}, {"heard", {"heard one"}}, {"volatile", "partial"}, {"pending", true}}));
  EXPECT_EQ(r.value["operationId"], "listen-7");
  {
    std::lock_guard lock(app.transcriber->mutex);
    app.transcriber->live.reset();
  }
}

TEST(TranscriptState, WithVoiceOffOnlyTheSidecarShows) {
  TranscribeApp app("[modules]\nvoice = false\n");
  app.write_speech("assets/a.ogg");
  // With the module off this pending row must not show: the phase stays "none" until a sidecar
  // exists, and then reads "ready" with every action flag off.
  app.put_row("assets/a.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false});
  Reply r = app.state("assets/a.ogg");
  EXPECT_EQ(r.value["phase"], (Json{{"phase", "none"}}));
  app.write_sidecar("assets/a.ogg", {cue("Hello there.", 0)});
  r = app.state("assets/a.ogg");
  EXPECT_EQ(r.value["phase"], (Json{{"phase", "ready"}}));
  for (const char* flag : {"canTranscribe", "canInsert", "autoCommit"}) EXPECT_FALSE(r.value[flag]) << flag;
  EXPECT_FALSE(start(app, "assets/a.ogg").ok);
}

TEST(TranscriptSettle, ReleasesOnlyAFinishedJob) {
  TranscribeApp app;
  // The case without a row has to come first: the loop shares one app, and a row put by a later
  // case would still be there.
  const std::vector<std::optional<TranscriptPhase>> untouched = {std::nullopt, TranscriptPhase::Pending,
                                                                 TranscriptPhase::Running, TranscriptPhase::Failed};
  for (const auto& phase : untouched) {
    if (phase) app.put_row("assets/a.ogg", TranscriptJob{*phase, std::nullopt, std::nullopt, true, false});
    // Empties the event queue, so the count below covers the two settle calls alone.
    app.h.take_events();
    // No row was ever put for b.ogg; settling it still succeeds and changes nothing.
    EXPECT_TRUE(app.h.invoke("voice_transcript_settle", {{"vaultId", app.id}, {"relPath", "assets/b.ogg"}}).ok);
    EXPECT_TRUE(app.h.invoke("voice_transcript_settle", {{"vaultId", app.id}, {"relPath", "assets/a.ogg"}}).ok);
    EXPECT_EQ(app.transcript_events(), 0u);
    EXPECT_EQ(app.row("assets/a.ogg").has_value(), phase.has_value());
  }
  app.put_row("assets/a.ogg", kAwaiting);
  EXPECT_TRUE(app.h.invoke("voice_transcript_settle", {{"vaultId", app.id}, {"relPath", "assets/a.ogg"}}).ok);
  EXPECT_EQ(app.transcript_events(), 1u);
  EXPECT_FALSE(app.row("assets/a.ogg"));
  // The id is looked up among the known vaults and not followed as a path, so it is refused as
  // unknown.
  const Reply bad = app.h.invoke("voice_transcript_settle", {{"vaultId", "../x"}, {"relPath", "assets/a.ogg"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["message"], "vault error: unknown vault: ../x");
}

// The note's blocks without its blank lines.
std::vector<markdown::Block> solid_blocks(std::string_view text) {
  auto blocks = note_blocks(text);
  // Blank lines come back as Raw blocks. A block of spaces and newlines, or an empty one, is
  // dropped; Raw text with anything else in it stays and is compared.
  std::erase_if(blocks, [](const markdown::Block& b) {
    return b.kind == markdown::BlockKind::Raw && b.text.find_first_not_of(" \n") == std::string::npos;
  });
  return blocks;
}

// The hash is that of the note as the caller last saw it; when the file on disk differs, the
// commit is refused.
Reply commit(TranscribeApp& app, std::string_view note, std::string_view hash) {
  return app.h.invoke("voice_transcript_commit", {{"vaultId", app.id},
                                                  {"relPath", "assets/a.ogg"},
                                                  {"noteRelPath", note},
                                                  {"expectedPageHash", hash}});
}

TEST(TranscriptCommit, PutsTheParagraphsNextToTheEmbed) {
  // The first two cues join into one paragraph, "One. Two.", and the flag on the third opens a new
  // one.
  const std::vector<TranscriptSegment> cues = {cue("One.", 0), cue("Two.", 1000), cue("Three.", 2000, true)};
  struct Case {
    const char* name;
    std::string note;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a bullet: indented bullets before its children", "- ![[assets/a.ogg]]\n  - child\n- next\n",
       "- ![[assets/a.ogg]]\n  - One. Two.\n  - Three.\n  - child\n- next\n"},
      {"a paragraph: paragraphs right after it", "![[assets/a.ogg]]\n\nnext\n",
       "![[assets/a.ogg]]\n\nOne. Two.\n\nThree.\n\nnext\n"},
      {"a quote: quotes of its depth", "> ![[assets/a.ogg]]\n", "> ![[assets/a.ogg]]\n\n> One. Two.\n\n> Three.\n"},
  };
  for (const auto& c : cases) {
    TranscribeApp app;
    app.write_speech("assets/a.ogg");
    app.write_sidecar("assets/a.ogg", cues);
    app.put_row("assets/a.ogg", kAwaiting);
    tovel::testing::spit(app.root / "notes/a.md", c.note);
    app.h.take_events();
    // The hash is taken from the same text that was just written to disk, so the commit counts as
    // up to date.
    const Reply r = commit(app, "notes/a.md", markdown::content_hash(c.note));
    ASSERT_TRUE(r.ok) << c.name << r.value.dump();
    const std::string written = tovel::testing::slurp(app.root / "notes/a.md");
    EXPECT_EQ(r.value["content"], written) << c.name;
    EXPECT_EQ(r.value["content_hash"], markdown::content_hash(written)) << c.name;
    EXPECT_TRUE(r.value["advanced_from"].is_null());
    // The exact layout of the new blocks is the renderer's; their texts, order and kinds are ours.
    const auto got = solid_blocks(written);
    const auto want = solid_blocks(c.expected);
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(got.size(), want.size()) << c.name << "\n" << written;
    // Checked on the raw text, because solid_blocks would hide two blank lines in a row.
    EXPECT_EQ(written.find("\n\n\n"), std::string::npos) << written;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, want[i].text) << c.name << " " << i;
      EXPECT_EQ(got[i].kind, want[i].kind) << c.name << " " << i;
      EXPECT_EQ(got[i].depth, want[i].depth) << c.name << " " << i;
      EXPECT_EQ(got[i].quote_depth, want[i].quote_depth) << c.name << " " << i;
    }
    EXPECT_FALSE(app.row("assets/a.ogg"));
    EXPECT_EQ(app.transcript_events(), 1u);
    // The row is gone by now, so this phase rests on the sidecar and the note.
    EXPECT_EQ(app.state("assets/a.ogg").value["phase"], (Json{{"phase", "done"}})) << c.name;

    // A second commit finds it placed: nothing written, nothing emitted.
    const Reply again = commit(app, "notes/a.md", markdown::content_hash(written));
    // The second commit carries the hash of the new text. It is therefore not refused as stale,
    // and it is the transcript already in place that keeps it from writing again.
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["content"], written);
    // The queue isn't emptied by hand in between, so this relies on the first commit's event
    // having been consumed when it was counted.
    EXPECT_EQ(app.transcript_events(), 0u);
  }
}

TEST(TranscriptCommit, RefusalsChangeNothing) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  const std::string note = "![[assets/a.ogg]]\n";
  tovel::testing::spit(app.root / "notes/a.md", note);

  // The steps share one app and build on each other. Here the note and its hash are right and only
  // the sidecar is missing, so the message can name nothing else.
  Reply r = commit(app, "notes/a.md", markdown::content_hash(note));
  EXPECT_EQ(r.value["message"], "this recording has no transcript yet");

  app.write_sidecar("assets/a.ogg", {cue("Hello there.", 0)});
  // This row stays through the refusals that follow and is checked again at the end.
  app.put_row("assets/a.ogg", TranscriptJob{TranscriptPhase::Failed, std::nullopt, std::nullopt, true, false});
  r = commit(app, "notes/a.md", "0000000000000000");
  // The transcript and the embed are both in place, so the mismatched hash alone causes this
  // refusal.
  EXPECT_EQ(r.value["message"], "notes/a.md changed since the transcript was offered");
  EXPECT_EQ(tovel::testing::slurp(app.root / "notes/a.md"), note);

  r = commit(app, "notes/gone.md", markdown::content_hash(note));
  EXPECT_EQ(r.value["kind"], "NotFound");

  tovel::testing::spit(app.root / "notes/b.md", "no embed\n");
  // The hash matches this note, which leaves the absent embed as the reason.
  r = commit(app, "notes/b.md", markdown::content_hash("no embed\n"));
  EXPECT_EQ(r.value["message"], "this note no longer holds the recording, so the transcript wasn't inserted");

  // A good commit leaves a failed row alone.
  r = commit(app, "notes/a.md", markdown::content_hash(note));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_NE(r.value["content"], note);
  // Commit removes a row that awaits it, but a failed one is not its to release.
  EXPECT_EQ(app.row("assets/a.ogg").value().phase, TranscriptPhase::Failed);
}

TEST(TranscriptCommit, EmptyCuesReleaseTheClaimOnly) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  // A sidecar with only blank cues still counts as a transcript, so the commit succeeds instead of
  // answering that there is none yet. Spaces and tabs are both blank.
  app.write_sidecar("assets/a.ogg", {cue("  ", 0), cue("\t", 1000)});
  app.put_row("assets/a.ogg", kAwaiting);
  const std::string note = "- ![[assets/a.ogg]]\n";
  tovel::testing::spit(app.root / "notes/a.md", note);
  app.h.take_events();
  const Reply r = commit(app, "notes/a.md", markdown::content_hash(note));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["content"], note);
  EXPECT_EQ(r.value["content_hash"], markdown::content_hash(note));
  EXPECT_EQ(tovel::testing::slurp(app.root / "notes/a.md"), note);
  EXPECT_FALSE(app.row("assets/a.ogg"));
  // The row goes without an event, unlike a settle, which emits one when it releases the same kind
  // of row.
  EXPECT_EQ(app.transcript_events(), 0u);
}

}  // namespace
}  // namespace tovel::voice
