// The recording commands against a microphone the test plays into: opening, naming and placement,
// the recorder thread's events, stopping, cancelling, and recordings that stop themselves.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "components/markdown/parse.hpp"
#include "features/files/device_offset.hpp"
#include "features/settings/modules.hpp"
#include "features/voice/recorder/recorder.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "recorder_support.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Reply;

constexpr std::string_view kName = "voice-20260301-091500.ogg";
constexpr std::string_view kAsset = "assets/voice-20260301-091500.ogg";
constexpr std::string_view kDay = "journal/2026-03-01.md";

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder owns the fake, while the test steers it through the shared MicControl. The
    // clock is replaced too, so a recording gets the same name on each run.
    r.recorder().replace_microphone(std::make_unique<FakeMicrophone>(mic));
    r.recorder().set_clock(clock);
  }

  // Plays `blocks` blocks of 480 samples of speech-like audio, as a 48 kHz device delivers them.
  void play(std::size_t blocks, std::uint32_t seed = 1) {
    const auto audio = speech_like(blocks * 480, seed);
    // One block is 480 / 48,000 s = 10 ms, so play(520) is 5.2 s. A failed ASSERT leaves this
    // helper but not the calling test, which goes on with the failure recorded.
    for (std::size_t i = 0; i < blocks; ++i) {
      ASSERT_TRUE(mic->play(std::span<const std::int16_t>(audio).subspan(i * 480, 480)));
    }
  }
  std::optional<Json> wait_elapsed(std::uint64_t ms) {
    // The match is exact. Reports come at each 100 ms of audio, so wait_elapsed(5200) finds one,
    // whereas 5250 would wait out the bound and return nullopt.
    return r.wait_for([&](const Json& e) {
      return e["state"]["phase"] == "recording" && e["state"]["elapsedMs"] == ms;
    });
  }
  std::optional<Json> wait_idle_with_summary() {
    // A cancelled recording also ends in an idle event, but with a null stopped; asking for a
    // summary leaves that one out.
    return r.wait_for([](const Json& e) { return e["state"]["phase"] == "idle" && !e["stopped"].is_null(); });
  }
  fs::path assets() const { return r.root / "assets"; }

  // Declared before r and so destroyed after it: the harness destructor may still cancel a
  // recording that a failed test left running.
  std::shared_ptr<MicControl> mic = std::make_shared<MicControl>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(recording_morning());
  RecorderHarness r;
};

Json journal_update(std::string_view rel, const std::string& content, const Json& hash) {
  return Json{{"relPath", rel}, {"content", content}, {"contentHash", hash}};
}

std::string last_block_text(const std::string& note) {
  const auto doc = markdown::parse_document(note);
  return doc.blocks.empty() ? std::string() : doc.blocks.back().block.text.str();
}

TEST(RecorderStartUp, TheSetupStepRegistersAnIdleRecorderAndAMetVoiceFloor) {
  tovel::testing::Harness h;
  auto floor = h.app().states().get<VoiceFloor>();
  ASSERT_TRUE(floor);
  EXPECT_TRUE(floor->floor_met);
  auto recorder = h.app().states().get<VoiceRecorder>();
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->view().phase, RecordingView::Phase::Idle);
  EXPECT_FALSE(recorder->active_staging_path());
  EXPECT_EQ(h.invoke("voice_record_state").value.dump(), R"({"phase":"idle"})");
}

TEST_F(Recording, AJournalOpenReservesTheNameWritesHeadersAndAppendsTheEmbed) {
  const Reply opened = r.open_journal();
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  const std::string note = r.read(kDay);
  // Comparing dumps pins the key order as well as the values. The hash is taken from the reply
  // itself, so this comparison can't check it; the next one checks its length alone.
  EXPECT_EQ(opened.value.dump(),
            Json({{"assetPath", kAsset}, {"journalRelPath", kDay},
                  {"journal", journal_update(kDay, note, opened.value["journal"]["contentHash"])}})
                .dump());
  EXPECT_EQ(opened.value["journal"]["contentHash"].get<std::string>().size(), 16u);
  EXPECT_EQ(last_block_text(note), "![[assets/voice-20260301-091500.ogg]]");
  // Until it is claimed, the audio sits under a dot-prefixed staging name, while the reply and the
  // embed already carry the final one. Its 96 bytes are headers, as no sample has arrived.
  EXPECT_EQ(r.assets(), std::vector<std::string>{".tovel-voice-20260301-091500.ogg"});
  EXPECT_EQ(fs::file_size(assets() / ".tovel-voice-20260301-091500.ogg"), 96u);
  EXPECT_EQ(r.events().back().dump(), R"({"state":{"phase":"opened","assetPath":"assets/voice-20260301-091500.ogg"},"stopped":null})");
  EXPECT_EQ(r.call("voice_record_state").value.dump(), R"({"phase":"opened","assetPath":"assets/voice-20260301-091500.ogg"})");

  // A second open while one is open: refused, nothing created.
  const Reply second = r.open_journal();
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value["message"], "a recording is already in progress");
  EXPECT_EQ(r.assets().size(), 1u);

  // Stopped before it started: nothing was recorded; the file goes to the trash and the embed goes.
  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  const std::string after = r.read(kDay);
  EXPECT_EQ(after.find("voice-20260301"), std::string::npos) << after;
  EXPECT_EQ(stopped.value.dump(),
            Json({{"vaultId", r.id}, {"openedPath", kAsset}, {"assetPath", kAsset}, {"outcome", "headers-only"},
                  {"durationMs", 0}, {"journal", journal_update(kDay, after, stopped.value["journal"]["contentHash"])}})
                .dump());
  EXPECT_TRUE(r.assets().empty());
  EXPECT_TRUE(fs::exists(trash_files_dir() / ".tovel-voice-20260301-091500.ogg"));
  const auto& events = r.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["state"].dump(), R"({"phase":"stopping","assetPath":"assets/voice-20260301-091500.ogg"})");
  EXPECT_EQ(events.back()["stopped"], stopped.value);
  EXPECT_EQ(events.back()["state"].dump(), R"({"phase":"idle"})");

  const Reply again = r.call("voice_record_stop");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["message"], "no recording is in progress");
  EXPECT_FALSE(r.call("voice_record_cancel", {{"embedRemoved", false}}).ok);
}

TEST_F(Recording, TheJournalDayFollowsTheDeviceOffsetAndAnEmbedAlreadyThereIsKept) {
  // 09:15 UTC is 23:15 of the day before ten hours west.
  r.h.app().states().get<files::DeviceOffset>()->set(-600);
  const std::string day = "journal/2026-02-28.md";
  fs::create_directories(r.root / "journal");
  // The embed stands between two other blocks. Were the open to look at the last block alone, or
  // to append without looking, the note would gain a second embed and differ from this text.
  const std::string note = "- before\n- ![[assets/voice-20260301-091500.ogg]]\n- after\n";
  spit(r.root / day, note);
  const Reply opened = r.open_journal();
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["assetPath"], kAsset);  // the file name keeps UTC
  EXPECT_EQ(opened.value["journalRelPath"], day);
  EXPECT_EQ(opened.value["journal"]["content"], note);
  EXPECT_EQ(r.read(day), note);
  EXPECT_FALSE(fs::exists(r.root / kDay));
}

TEST_F(Recording, TakenNamesAndLeftoverStagingFilesMoveTheNameOn) {
  // A number is taken if either its final name or its dot-prefixed staging name exists. In the
  // third case the plain name is taken and -1 has a staging file, so the open moves on to -2; the
  // fourth swaps the two kinds and ends at the same number.
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  } cases[] = {
      {{}, "assets/voice-20260301-091500.ogg"},
      {{"voice-20260301-091500.ogg"}, "assets/voice-20260301-091500-1.ogg"},
      {{"voice-20260301-091500.ogg", ".tovel-voice-20260301-091500-1.ogg"}, "assets/voice-20260301-091500-2.ogg"},
      {{".tovel-voice-20260301-091500.ogg", "voice-20260301-091500-1.ogg"}, "assets/voice-20260301-091500-2.ogg"},
  };
  for (const auto& c : cases) {
    // The clock stands still, so all cases compete for the same second; the folder is emptied to
    // keep one case's files from counting in the next.
    fs::remove_all(assets());
    fs::create_directories(assets());
    for (const auto& name : c.present) spit(assets() / name, "x");
    const Reply opened = r.open_caret("notes/a.md");
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value["assetPath"], c.expected);
    for (const auto& name : c.present) EXPECT_EQ(slurp(assets() / name), "x") << name;
    const Reply cancelled = r.call("voice_record_cancel", {{"embedRemoved", true}});
    ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  }
}

TEST_F(Recording, ACaretOpenWritesNoNote) {
  const Reply opened = r.open_caret("notes/a.md");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // A caret open replies nulls rather than leaving the keys out, and it doesn't even create the
  // folder of the note it names: the embed is the front end's to insert.
  EXPECT_EQ(opened.value.dump(), Json({{"assetPath", kAsset}, {"journalRelPath", nullptr}, {"journal", nullptr}}).dump());
  EXPECT_FALSE(fs::exists(r.root / "journal"));
  EXPECT_FALSE(fs::exists(r.root / "notes"));
}

TEST_F(Recording, OpensThatCannotRecordTouchNoFile) {
  // The order matters: the microphone cases are undone by the reset at the end of the loop, but
  // nothing turns the voice module back on, so that case has to come last.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string kind;
    std::string message;
  } cases[] = {
      {"no microphone", [&] { mic->probe_error = MicrophoneError::no_device(); }, "NoCaptureDevice",
       "no microphone is available"},
      {"unusable microphone", [&] { mic->probe_error = MicrophoneError::open("Device or resource busy"); },
       "CaptureFailed", "recording couldn't start: the microphone could not be opened: Device or resource busy"},
      {"voice module off",
       [&] {
         // The temporary stream is destroyed at the end of this statement, which writes the text
         // out before the reload reads the file.
         std::ofstream(r.h.app().states().get<AppState>()->config_path(), std::ios::app) << "\n[modules]\nvoice = false\n";
         ASSERT_TRUE(r.h.app().states().get<AppState>()->reload_from_disk());
       },
       "ModuleOff", "Voice is turned off"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const Reply opened = r.open_journal();
    ASSERT_FALSE(opened.ok) << c.name;
    EXPECT_EQ(opened.value["kind"], c.kind) << c.name << opened.value.dump();
    EXPECT_EQ(opened.value["message"], c.message) << c.name;
    EXPECT_FALSE(fs::exists(assets())) << c.name;
    EXPECT_FALSE(fs::exists(r.root / kDay)) << c.name;
    EXPECT_EQ(r.call("voice_record_state").value.dump(), R"({"phase":"idle"})") << c.name;
    mic->probe_error.reset();
  }
  // A caret without relPath, an unknown kind, and a string in place of an object. The module is
  // still off here, so getting the argument error also shows that placement is checked before the
  // module is.
  for (const Json& placement : {Json{{"kind", "caret"}}, Json{{"kind", "inbox"}}, Json("journal")}) {
    const Reply bad = r.call("voice_record_open", {{"vaultId", r.id}, {"placement", placement}});
    ASSERT_FALSE(bad.ok) << placement.dump();
    EXPECT_NE(bad.value.dump().find("invalid args `placement`"), std::string::npos)
        << bad.value.dump();
  }
}

TEST_F(Recording, StartRefusalsLeaveTheRecordingAsItWas) {
  Reply started = r.call("voice_record_start");
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.value["message"], "no recording is in progress");
  ASSERT_TRUE(r.open_caret("a.md").ok);
  // probe_error is not set, so the failure comes from opening the stream. The state stays opened,
  // which lets the same recording be started again once the error is gone.
  mic->open_error = MicrophoneError::no_device();
  started = r.call("voice_record_start");
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.value["kind"], "NoCaptureDevice");
  EXPECT_EQ(r.call("voice_record_state").value["phase"], "opened");
  mic->open_error.reset();
  ASSERT_TRUE(r.call("voice_record_start").ok);
  started = r.call("voice_record_start");
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.value["message"], "a recording is already in progress");
  // Of the three starts after the open, one got a stream: the failed one returned before the
  // count, and the last was refused because a recording was running.
  EXPECT_EQ(mic->opens, 1);
}

TEST_F(Recording, LevelEventsEveryTenthOfASecondAndAClaimOnStop) {
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  EXPECT_EQ(r.events().back().dump(),
            R"({"state":{"phase":"recording","assetPath":"assets/voice-20260301-091500.ogg","elapsedMs":0,"level":0.0,"remainingMs":null,"confirmCancel":false},"stopped":null})");
  play(520);  // 5.2 s in 480-sample blocks
  // The recorder thread handles blocks in its own time; without this wait the list read below
  // could still lack reports.
  ASSERT_TRUE(wait_elapsed(5200));
  std::vector<Json> reports;
  for (const auto& e : r.events()) {
    // Leaves out the event sent at the start, whose elapsedMs is 0, so that report i belongs to
    // 100 × (i + 1) ms: 5200 / 100 = 52 of them, with confirmCancel turning true at i = 49.
    if (e["state"]["phase"] == "recording" && e["state"]["elapsedMs"] != 0) reports.push_back(e["state"]);
  }
  ASSERT_EQ(reports.size(), 52u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["elapsedMs"], 100 * (i + 1)) << i;
    EXPECT_EQ(reports[i]["confirmCancel"], 100 * (i + 1) >= 5000) << i;
    EXPECT_TRUE(reports[i]["remainingMs"].is_null()) << i;
    EXPECT_GT(reports[i]["level"].get<double>(), 0.0);
    EXPECT_LE(reports[i]["level"].get<double>(), 1.0);
  }
  const Reply state = r.call("voice_record_state");
  EXPECT_EQ(state.value["elapsedMs"], 5200);
  EXPECT_EQ(state.value["confirmCancel"], true);

  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "claimed");
  EXPECT_EQ(stopped.value["assetPath"], kAsset);
  EXPECT_EQ(stopped.value["openedPath"], kAsset);
  EXPECT_EQ(stopped.value["durationMs"], 5200);
  EXPECT_TRUE(stopped.value["journal"].is_null());  // the name did not change
  EXPECT_EQ(r.assets(), std::vector<std::string>{std::string(kName)});
  EXPECT_EQ(oracle_pcm_total(assets() / kName), 520 * 480);
  EXPECT_EQ(last_block_text(r.read(kDay)), "![[assets/voice-20260301-091500.ogg]]");
  EXPECT_EQ(mic->closes, 1);
}

TEST_F(Recording, ANameTakenSinceTheOpenIsClaimedUnderTheNextAndTheEmbedFollows) {
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  play(30);
  // The rival file appears after the open reserved the name, while the recording still lies under
  // its staging name. The stop must then step to -1, leave this file's bytes alone and rewrite the
  // embed, which is why the journal is not null here.
  spit(assets() / kName, "someone else's");
  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["openedPath"], kAsset);
  EXPECT_EQ(stopped.value["assetPath"], "assets/voice-20260301-091500-1.ogg");
  EXPECT_EQ(stopped.value["durationMs"], 300);
  const std::string note = r.read(kDay);
  EXPECT_EQ(stopped.value["journal"]["content"], note);
  EXPECT_EQ(last_block_text(note), "![[assets/voice-20260301-091500-1.ogg]]");
  EXPECT_EQ(note.find("![[assets/voice-20260301-091500.ogg]]"), std::string::npos);
  EXPECT_EQ(slurp(assets() / kName), "someone else's");
  EXPECT_EQ(oracle_pcm_total(assets() / "voice-20260301-091500-1.ogg"), 30 * 480);
}

TEST_F(Recording, SilenceIsKeptAsNoSound) {
  ASSERT_TRUE(r.open_caret("a.md").ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  // A constant 20 out of 32,767 counts as no sound, but that outcome is a label and not a reason
  // to discard: the file still gets its final name.
  const std::vector<std::int16_t> quiet(480, 20);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mic->play(quiet));
  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "no-sound");
  EXPECT_EQ(stopped.value["durationMs"], 500);
  EXPECT_EQ(r.assets(), std::vector<std::string>{std::string(kName)});
}

TEST_F(Recording, AnUnpluggedMicrophoneEndsTheRecordingWithoutACommand) {
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  play(100);
  ASSERT_TRUE(mic->unplug());
  // No command gets a reply here, so the summary is read from the idle event. The fault was sent
  // after the samples, and the full 100 × 10 ms must still be counted.
  const auto ended = wait_idle_with_summary();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["stopped"]["outcome"], "claimed");
  EXPECT_EQ((*ended)["stopped"]["durationMs"], 1000);
  EXPECT_EQ(r.call("voice_record_state").value.dump(), R"({"phase":"idle"})");
  // The file was finished: its last page carries the end-of-stream flag.
  const auto pages = pages_of(assets() / kName);
  ASSERT_FALSE(pages.empty());
  EXPECT_TRUE(page_flags(assets() / kName, pages.back().offset) & 0x04);
  EXPECT_EQ(oracle_pcm_total(assets() / kName), 100 * 480);
  const Reply stop = r.call("voice_record_stop");
  ASSERT_FALSE(stop.ok);
  EXPECT_EQ(stop.value["message"], "no recording is in progress");
}

// At the 4077 bytes a second that the meter tests reckon with, 96 header bytes and two seconds
// make 8250, under the cap of 10,000; a third second would bring 12,327.
TEST_F(Recording, TheSizeCapEndsTheRecordingWithItsPendingAudio) {
  // Room for the first second's page and a last page, not for a second page beside them.
  r.recorder().set_size_cap(10'000);
  ASSERT_TRUE(r.open_caret("a.md").ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  play(300);  // 3 s offered
  const auto ended = wait_idle_with_summary();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["stopped"]["outcome"], "claimed");
  // Two of the three seconds offered: the one already written as a page and the one still pending
  // when the cap was met. The rest is dropped.
  EXPECT_EQ((*ended)["stopped"]["durationMs"], 2000);
  EXPECT_LE(fs::file_size(assets() / kName), 10'000u);
  EXPECT_EQ(oracle_pcm_total(assets() / kName), 2 * 48'000);
  // Under a minute of room from the start: every report says how much is left.
  bool any = false;
  for (const auto& e : r.events()) {
    if (e["state"]["phase"] == "recording" && e["state"]["elapsedMs"] != 0) {
      ASSERT_TRUE(e["state"]["remainingMs"].is_number()) << e.dump();
      EXPECT_LT(e["state"]["remainingMs"].get<std::uint64_t>(), 60'000u);
      any = true;
    }
  }
  EXPECT_TRUE(any);
}

TEST_F(Recording, WhileAStopWorksTheStateSaysStoppingAndOtherCommandsWait) {
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  play(20);
  // Must be declared outside the block. If an ASSERT inside fails, held is released first and then
  // this future's destructor waits for the stop; declared after held, it would wait for a stop
  // that is itself waiting for the lock.
  std::future<Reply> stopping;
  {
    // The claim needs the file write lock; holding it keeps the stop in its Stopping phase.
    auto held = r.h.app().states().get<FileWriteLock>()->lock();
    ASSERT_TRUE(held);
    // std::launch::async is needed: a deferred call would not run before get(), and the wait for
    // the stopping event would time out.
    stopping = std::async(std::launch::async, [&] { return r.call("voice_record_stop"); });
    ASSERT_TRUE(r.wait_for([](const Json& e) { return e["state"]["phase"] == "stopping"; }));
    EXPECT_EQ(r.call("voice_record_state").value.dump(), R"({"phase":"stopping","assetPath":"assets/voice-20260301-091500.ogg"})");
    // These run on the thread that holds the lock, so they must be answered without taking it. The
    // event awaited above makes sure the first stop is already under way; otherwise this second
    // one could be the one accepted.
    EXPECT_EQ(r.call("voice_record_stop").value["message"], "no recording is in progress");
    EXPECT_EQ(r.call("voice_record_cancel", {{"embedRemoved", true}}).value["message"], "no recording is in progress");
    EXPECT_EQ(r.open_caret("b.md").value["message"], "a recording is already in progress");
  }
  const Reply stopped = stopping.get();
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "claimed");
}

TEST_F(Recording, CancelThrowsTheRecordingAwayAndTakesItsEmbedOut) {
  spit(r.root / "a.md", "- first\n");
  ASSERT_TRUE(r.open_caret("a.md").ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  play(50);
  // The front end put the embed at the caret.
  spit(r.root / "a.md", "- first\n- ![[assets/voice-20260301-091500.ogg]]\n- last\n");
  // With embedRemoved false and the embed still in the note, the cancel has to take it out itself.
  // It removes the whole list item and keeps its neighbours. The reply's journal is null because
  // the changed note is not the journal.
  const Reply cancelled = r.call("voice_record_cancel", {{"embedRemoved", false}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value.dump(), Json({{"vaultId", r.id}, {"journal", nullptr}}).dump());
  EXPECT_EQ(slurp(r.root / "a.md"), "- first\n- last\n");
  EXPECT_TRUE(r.assets().empty());
  EXPECT_TRUE(fs::exists(trash_files_dir() / ".tovel-voice-20260301-091500.ogg"));
  EXPECT_EQ(r.events().back().dump(), R"({"state":{"phase":"idle"},"stopped":null})");
  EXPECT_EQ(r.call("voice_record_cancel", {{"embedRemoved", false}}).value["message"], "no recording is in progress");
}

TEST_F(Recording, CancellingAJournalRecordingRepliesTheJournalsNewText) {
  ASSERT_TRUE(r.open_journal().ok);
  // The recording was opened but not started, so this is a cancel from the opened phase. Unlike a
  // caret cancel, the reply carries the journal's text as it now stands on disk.
  const Reply cancelled = r.call("voice_record_cancel", {{"embedRemoved", false}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  const std::string note = r.read(kDay);
  EXPECT_EQ(note.find("voice-20260301"), std::string::npos);
  EXPECT_EQ(cancelled.value["journal"]["content"], note);
  EXPECT_EQ(cancelled.value["journal"]["relPath"], kDay);
}

}  // namespace
}  // namespace tovel::voice::testing
