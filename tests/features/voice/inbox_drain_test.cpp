// The voice inbox drain on inbox folders written in the record format, into a real vault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "components/markdown/parse.hpp"
#include "features/files/device_offset.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/registry.hpp"
#include "features/voice/recorder/inbox.hpp"
#include "features/voice/recorder/inbox_drain.hpp"
#include "kernel/config/config.hpp"
#include "recorder_support.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Reply;

// Each test lays out an inbox folder, runs the drain and then checks both sides: what is left in
// the inbox, and what reached the vault's assets and the day's journal note. A recording is an
// audio file plus a JSON record tied together by id; the record also keeps the chosen vault, asset
// path and day once there is a placement. Because this progress lives on disk, tests can start
// from a half-finished drain by writing its files by hand. The last fixture fills the inbox
// through the recorder's commands and a fake microphone instead.
constexpr std::string_view kAt = "2025-03-04T09:15:00+01:00";  // 08:15:00 UTC
// Recording names carry the UTC time: 09:15 at +01:00 becomes 081500.
constexpr std::string_view kName = "voice-20250304-081500.ogg";
constexpr std::string_view kDay = "journal/2025-03-04.md";

class InboxDrain : public ::testing::Test {
 protected:
  // The clock is fixed before anything runs, so results do not depend on the day of the test. The
  // inbox folder has to exist before the helpers write into it.
  void SetUp() override {
    r.recorder().set_clock(std::make_shared<FakeClock>(recording_morning()));
    fs::create_directories(inbox);
  }
  VoiceInboxChanges drain(const DrainHooks& hooks = {}) { return drain_voice_inbox(r.h.app(), r.id, inbox, hooks); }
  // Audio is 48,000 samples per second, so the default makes a file of one second.
  void audio(std::string_view id, std::size_t seconds = 1) {
    write_recording(inbox_audio_path(inbox, id), speech_like(seconds * 48'000));
  }
  void record(VoiceRecord rec) { ASSERT_TRUE(write_voice_record(inbox, rec)); }
  // Sorted because directory iteration has no set order. Names starting with a dot are included
  // and come first.
  std::vector<std::string> inbox_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(inbox)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Parses the note and collects the blocks that start with an embed, so a mention in the middle
  // of a text does not count. A missing note gives the same empty list as a note without embeds.
  std::vector<std::string> embeds(std::string_view note) const {
    std::vector<std::string> out;
    if (!fs::exists(r.root / note)) return out;
    for (const auto& b : markdown::parse_document(r.read(note)).blocks) {
      if (b.block.text.starts_with("![[")) out.push_back(b.block.text.str());
    }
    return out;
  }

  // Must stay ahead of inbox, whose initializer asks the harness for its root.
  RecorderHarness r;
  fs::path inbox = r.h.root() / "voice-inbox";
};

TEST_F(InboxDrain, AStoppedRecordingIsPlacedEmbeddedAndItsInboxFilesGo) {
  audio("abc");
  record({"abc", std::string(kAt), VoiceRecordOutcome::Claimed, std::nullopt});
  // A raw leftover with neither record nor Ogg audio beside it. The drain is expected to clear it
  // away, while the file with the foreign name stays.
  spit(inbox / ".tovel-voice-x.pcm", "raw");
  spit(inbox / "ABC.json", R"({"id":"ABC","capturedAt":"x"})");  // not an inbox id: never touched
  tovel::testing::LogCapture logs;
  const auto changes = drain();
  EXPECT_EQ(changes.assets, std::vector<std::string>{"assets/" + std::string(kName)});
  EXPECT_EQ(changes.notes, std::vector<std::string>{std::string(kDay)});
  EXPECT_EQ(r.assets(), std::vector<std::string>{std::string(kName)});
  // Decodes the placed file and counts its samples, which shows that the whole second arrived, not
  // just a file of the right name.
  EXPECT_EQ(oracle_pcm_total(r.root / "assets" / kName), 48'000);
  EXPECT_EQ(embeds(kDay), std::vector<std::string>{"![[assets/voice-20250304-081500.ogg]]"});
  EXPECT_EQ(inbox_files(), std::vector<std::string>{"ABC.json"});
  EXPECT_EQ(logs.count("placed an unseen recording"), 1u);
  // Nothing is left to do the second time.
  EXPECT_TRUE(drain().assets.empty());
  EXPECT_EQ(embeds(kDay).size(), 1u);
}

// Two ways of having nothing to place. A record whose audio is missing is deleted with a log line;
// audio that holds no sound is deleted together with its record and without one.
TEST_F(InboxDrain, ARecordWithoutAudioIsDeletedAndAnEmptyRecordingDisappearsQuietly) {
  record({"abc", std::string(kAt), std::nullopt, std::nullopt});
  {
    // Creating a writer and letting it go without samples leaves a recording with headers alone.
    // The inner scope ends the writer before the drain reads the file.
    auto writer = RecordingWriter::create(create_file(inbox_audio_path(inbox, "def")), kNoCap);
    ASSERT_TRUE(writer);
  }
  record({"def", std::string(kAt), std::nullopt, std::nullopt});
  tovel::testing::LogCapture logs;
  const auto changes = drain();
  EXPECT_TRUE(changes.assets.empty());
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_EQ(logs.count("an unseen recording's audio is gone; its record is deleted"), 1u);
  // Looks for the id anywhere in the log, so that any line about the empty recording would fail
  // the test.
  EXPECT_EQ(logs.count("def"), 0u) << logs.text();
  EXPECT_TRUE(r.assets().empty());
}

TEST_F(InboxDrain, AudioWithoutARecordWaitsForTheOffsetThenTakesItsFileTime) {
  audio("abc");
  // Sets both the access and the modification time to the moment kAt names, so the later name and
  // day can be compared with the same constants.
  const struct timespec times[2] = {{1741076100, 0}, {1741076100, 0}};  // 2025-03-04T08:15:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, inbox_audio_path(inbox, "abc").c_str(), times, 0), 0);
  {
    // With no record there is no capture offset, and the device's offset is not known yet either,
    // so the day cannot be settled. The audio has to stay where it is, for a later run.
    tovel::testing::LogCapture logs;
    EXPECT_TRUE(drain().assets.empty());
    EXPECT_EQ(logs.count("unseen audio with no record waits for the device's offset"), 1u);
    EXPECT_EQ(inbox_files(), std::vector<std::string>{".tovel-voice-abc.ogg"});
  }
  // Once an offset is set, the same untouched file is taken in. Its name comes from the file time,
  // 08:15:00 UTC.
  r.h.app().states().get<files::DeviceOffset>()->set(60);
  const auto changes = drain();
  EXPECT_EQ(changes.assets, std::vector<std::string>{"assets/" + std::string(kName)});
  EXPECT_EQ(embeds(kDay), std::vector<std::string>{"![[assets/voice-20250304-081500.ogg]]"});
  EXPECT_TRUE(inbox_files().empty());
}

// Both records carry the same second, so they compete for one name: a1 gets the plain name and a2
// gets the suffix -1.
TEST_F(InboxDrain, RecordingsOfOneSecondGetNumberedNames) {
  for (std::string id : {"a1", "a2"}) {
    audio(id);
    record({id, std::string(kAt), VoiceRecordOutcome::Claimed, std::nullopt});
  }
  const auto changes = drain();
  EXPECT_EQ(changes.assets, (std::vector<std::string>{"assets/voice-20250304-081500.ogg",
                                                      "assets/voice-20250304-081500-1.ogg"}));
  EXPECT_EQ(embeds(kDay).size(), 2u);
  EXPECT_EQ(changes.notes.size(), 2u);  // one per recording; the event names the note once
  // Throws away the events so far, so the count below covers this one emit call.
  r.h.take_events();
  emit_voice_inbox_changes(changes, r.h.app(), r.id);
  const auto events = r.h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "vault://changed");
  const std::string dump = events[0].payload.dump();
  EXPECT_NE(dump.find(R"(["journal/2025-03-04.md"])"), std::string::npos) << dump;
  // The event lists the assets sorted, not in the order they were placed: '-' sorts before '.', so
  // the -1 file comes first.
  EXPECT_NE(dump.find(R"(["assets/voice-20250304-081500-1.ogg","assets/voice-20250304-081500.ogg"])"), std::string::npos)
      << dump;
}

// Covers both answers to a placement in another vault. If that vault is still registered, the
// recording waits for it. If it is not, but the staging file lies in the vault being drained, the
// drain takes that vault as the old one under a new id.
TEST_F(InboxDrain, RecordsPlacedIntoOtherVaultsWaitOrFollowAVaultThatCameBack) {
  fs::create_directories(r.h.root() / "other");
  auto other = vaults::register_vault_folder(*r.h.app().states().get<AppState>(), r.h.root() / "other", std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  audio("abc");
  record({"abc", std::string(kAt), VoiceRecordOutcome::Claimed, Placed{other->id, "assets/" + std::string(kName), "2025-03-04"}});
  // A vault that is no longer registered, whose staging file already lies in this vault.
  fs::create_directories(r.root / "assets");
  // This staging file is the evidence that the unregistered vault's folder is this one.
  write_recording(r.root / "assets" / ".tovel-voice-def.ogg", speech_like(48'000));
  record({"def", std::string(kAt), VoiceRecordOutcome::Claimed,
          Placed{"gone-vault", "assets/voice-20250304-081500-1.ogg", "2025-03-04"}});
  tovel::testing::LogCapture logs;
  const auto changes = drain();
  // The name ends in -1 although the plain name is free here: a recorded placement is followed,
  // not chosen anew.
  EXPECT_EQ(changes.assets, std::vector<std::string>{"assets/voice-20250304-081500-1.ogg"});
  EXPECT_EQ(logs.count("an unseen recording waits for its vault"), 1u);
  EXPECT_EQ(logs.count("an unseen recording's vault came back under a new id"), 1u);
  EXPECT_EQ(inbox_files(), (std::vector<std::string>{".tovel-voice-abc.ogg", "abc.json"}));
  EXPECT_EQ(r.assets(), std::vector<std::string>{"voice-20250304-081500-1.ogg"});
}

TEST_F(InboxDrain, AcrossFileSystemsTheAudioIsCopied) {
  audio("abc");
  record({"abc", std::string(kAt), VoiceRecordOutcome::Claimed, std::nullopt});
  tovel::testing::LogCapture logs;
  DrainHooks hooks;
  // Fails the way rename does between two file systems, with -1 and EXDEV, which should turn the
  // move into a copy.
  hooks.move_audio = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  const auto changes = drain(hooks);
  EXPECT_EQ(changes.assets.size(), 1u);
  EXPECT_EQ(logs.count("the inbox audio is copied into the vault"), 1u);
  EXPECT_EQ(r.assets(), std::vector<std::string>{std::string(kName)});
  EXPECT_EQ(oracle_pcm_total(r.root / "assets" / kName), 48'000);
  // A copy leaves its source behind, so the drain must delete the inbox audio itself; otherwise
  // the next run would find it again.
  EXPECT_TRUE(inbox_files().empty());
}

// Starts where only the record is left to clean up: the audio has its final name and the note has
// its embed. The drain must find the audio through the recorded path instead of treating it as
// gone, and must see the existing embed instead of adding another. The asset is still reported as
// changed.
TEST_F(InboxDrain, ADrainStoppedAfterTheFinalRenameEmbedsOnceAndFinishes) {
  fs::create_directories(r.root / "assets");
  write_recording(r.root / "assets" / kName, speech_like(48'000));
  record({"abc", std::string(kAt), VoiceRecordOutcome::Claimed, Placed{r.id, "assets/" + std::string(kName), "2025-03-04"}});
  fs::create_directories(r.root / "journal");
  spit(r.root / kDay, "- ![[assets/voice-20250304-081500.ogg]]\n");
  const auto changes = drain();
  EXPECT_EQ(changes.assets.size(), 1u);
  EXPECT_EQ(embeds(kDay).size(), 1u);
  EXPECT_TRUE(inbox_files().empty());
}

// Starts one step earlier: the embed is written, but the audio still has its staging name, and
// another file now holds the final one. The drain has to pick the next free name and rewrite the
// existing embed, since the old one would point to the other file.
TEST_F(InboxDrain, AFinalNameTakenMeanwhileGetsANewNameAndTheEmbedFollows) {
  fs::create_directories(r.root / "assets");
  write_recording(r.root / "assets" / ".tovel-voice-abc.ogg", speech_like(48'000));
  spit(r.root / "assets" / kName, "someone else's");
  record({"abc", std::string(kAt), VoiceRecordOutcome::Claimed, Placed{r.id, "assets/" + std::string(kName), "2025-03-04"}});
  fs::create_directories(r.root / "journal");
  spit(r.root / kDay, "- ![[assets/voice-20250304-081500.ogg]]\n");
  tovel::testing::LogCapture logs;
  const auto changes = drain();
  EXPECT_EQ(changes.assets, std::vector<std::string>{"assets/voice-20250304-081500-1.ogg"});
  EXPECT_EQ(logs.count("an unseen recording's name was taken"), 1u);
  EXPECT_EQ(embeds(kDay), std::vector<std::string>{"![[assets/voice-20250304-081500-1.ogg]]"});
  // The other file's bytes must survive; a plain rename would have replaced them.
  EXPECT_EQ(slurp(r.root / "assets" / kName), "someone else's");
  EXPECT_EQ(oracle_pcm_total(r.root / "assets" / "voice-20250304-081500-1.ogg"), 48'000);
}

// The record is valid JSON, but its id abd does not match the file name abc. It is renamed, not
// deleted, with its bytes unchanged, so nothing is lost, and the audio is not placed in this run.
TEST_F(InboxDrain, AnUnreadableRecordIsSetAsideAndItsAudioStays) {
  audio("abc");
  spit(inbox / "abc.json", R"({"id":"abd","capturedAt":"x"})");
  tovel::testing::LogCapture logs;
  EXPECT_TRUE(drain().assets.empty());
  EXPECT_EQ(logs.count("an unreadable voice record was quarantined"), 1u);
  EXPECT_EQ(inbox_files(), (std::vector<std::string>{".tovel-voice-abc.ogg", "abc.json.unreadable"}));
  EXPECT_EQ(slurp(inbox / "abc.json.unreadable"), R"({"id":"abd","capturedAt":"x"})");
}

class InboxRecording : public InboxDrain {
 protected:
  // The base set-up comes first, for the clock and the inbox folder. The recorder then owns the
  // fake microphone, while mic keeps a shared handle for playing sound into it.
  void SetUp() override {
    InboxDrain::SetUp();
    r.recorder().replace_microphone(std::make_unique<FakeMicrophone>(mic));
  }
  // The inbox recording is opened first, which fixes its id and capture time; the start command
  // then brings in the microphone. The second of speech is played as 100 blocks of 480 samples, 10
  // ms each.
  void record_speech(std::string_view id) {
    ASSERT_TRUE(open_inbox_recording(r.h.app(), inbox, id, kAt));
    ASSERT_TRUE(r.call("voice_record_start").ok);
    const auto samples = speech_like(48'000);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(mic->play(std::span<const std::int16_t>(samples).subspan(i * 480, 480)));
  }
  std::shared_ptr<MicControl> mic = std::make_shared<MicControl>();
};

// The first stop happens with no vault open, so both files wait in the inbox with the outcome
// recorded. The second happens with one open and drains both recordings, the waiting one included.
TEST_F(InboxRecording, AStopKeepsTheInboxRecordingAndDrainsItIntoTheActiveVault) {
  record_speech("abc");
  Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["vaultId"], "");
  EXPECT_EQ(stopped.value["outcome"], "claimed");
  EXPECT_EQ(stopped.value["durationMs"], 1000);
  // No vault open: the recording waits in the inbox with its outcome.
  EXPECT_EQ(read_voice_record(inbox, "abc").value().outcome, VoiceRecordOutcome::Claimed);
  EXPECT_EQ(inbox_files(), (std::vector<std::string>{".tovel-voice-abc.ogg", "abc.json"}));

  {
    // The inner scope gives the lock back before the next commands run, as they may need the
    // active vault too.
    auto active = r.h.app().states().get<vaults::ActiveVaultState>()->lock();
    ASSERT_TRUE(active);
    **active = r.id;
  }
  record_speech("def");
  r.h.take_events();
  stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_EQ(r.assets(), (std::vector<std::string>{"voice-20250304-081500-1.ogg", "voice-20250304-081500.ogg"}));
  EXPECT_EQ(embeds(kDay).size(), 2u);
  // The stop may emit other events as well, so the test looks for this one instead of counting
  // them.
  bool changed = false;
  for (const auto& e : r.h.take_events()) changed = changed || e.name == "vault://changed";
  EXPECT_TRUE(changed);
}

// Neither path leaves anything for a later drain. A cancel outside any vault answers with an empty
// vault id and no journal.
TEST_F(InboxRecording, CancelAndEmptyStopsDeleteBothInboxFiles) {
  record_speech("abc");
  const Reply cancelled = r.call("voice_record_cancel", {{"embedRemoved", false}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value.dump(), R"({"vaultId":"","journal":null})");
  EXPECT_TRUE(inbox_files().empty());

  // Opened but never started, so no samples arrive and the file holds headers alone. Stopping then
  // deletes it instead of claiming it.
  ASSERT_TRUE(open_inbox_recording(r.h.app(), inbox, "def", kAt));
  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "headers-only");
  EXPECT_TRUE(inbox_files().empty());
}

// The accepted texts all name one moment; for instance 03:45 at -04:30 is 03:45 + 4:30 = 08:15
// UTC. A fraction of a second is dropped and a lower-case t is accepted. A space as separator, a
// day the month does not have and a missing offset each give no value.
TEST(InboxNames, CaptureTimesReadAsRfc3339) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2025-03-04T09:15:00+01:00", 1741076100}, {"2025-03-04T08:15:00Z", 1741076100},
      {"2025-03-04T08:15:00.250Z", 1741076100},  {"2025-03-04t03:45:00-04:30", 1741076100},
      {"2025-03-04 08:15:00Z", std::nullopt},    {"2025-02-30T08:15:00Z", std::nullopt},
      {"2025-03-04T08:15:00", std::nullopt},     {"later", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace tovel::voice::testing
