// Recordings left behind by a crash: the tail repair on torn files made from the writer's output,
// and the recovery of a vault's assets folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "components/markdown/parse.hpp"
#include "features/voice/recorder/inbox.hpp"
#include "features/voice/recorder/recovery.hpp"
#include "recorder_support.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using Kind = RecoveryOutcome::Kind;

// A finished recording of `seconds` of speech-like audio; its pages.
std::vector<OggPage> finished(const fs::path& path, std::size_t seconds) {
  // The returned pages describe the intact file. Tests keep them after tearing the file, to know
  // where each page used to end.
  write_recording(path, speech_like(seconds * 48'000));
  return pages_of(path);
}

void write_headers_only(const fs::path& path) {
  // The writer is destroyed without finish(), which leaves only the header pages, as when a
  // recording stops before its first page of audio. ASSERT_TRUE leaves only this helper, so the
  // calling test carries on after a failure here.
  auto writer = RecordingWriter::create(create_file(path), kNoCap);
  ASSERT_TRUE(writer) << writer.error().message();
}

void expect_opusinfo_clean(const fs::path& path) {
  const auto out = run_command("opusinfo " + shell_quote(path.string()));
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output.find("WARNING"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("ERROR"), std::string::npos) << out.output;
}

// Each case damages a fresh three-second file, repairs it and compares it with the page list taken
// before the damage. The repaired file must end on a whole page of its own stream, marked as the
// last one.
TEST(RepairOggTail, TornTailsEndAtTheLastCompleteAudioPage) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const std::vector<OggPage>&)> tear;
    // Counted from the end of the intact file: 1 means the repair ends at the last page but one, 0
    // that all original pages survive.
    std::size_t kept_pages;  // of the intact file's pages
  } cases[] = {
      {"cut in its last page",
       [](const fs::path& p, const std::vector<OggPage>& pages) {
         // Half of the last page is left, so its checksum cannot match and the page before it
         // becomes the end.
         fs::resize_file(p, pages.back().offset + pages.back().length / 2);
       },
       1},
      {"garbage after a page",
       [](const fs::path& p, const std::vector<OggPage>& pages) {
         // The last page is removed first, so the 3000 junk bytes directly follow a complete page
         // that is not marked as the end.
         fs::resize_file(p, pages.back().offset);
         std::ofstream(p, std::ios::app | std::ios::binary) << std::string(3000, '\x5a');
       },
       1},
      {"another stream's pages after",
       [&](const fs::path& p, const std::vector<OggPage>&) {
         // The appended pages are well formed but carry a different stream serial. Looking for the
         // last valid page is not enough; it must also belong to the recording's own stream.
         const fs::path other = dir.path() / "other.ogg";
         {
           // The inner block destroys the builder before the file is read back below.
           StreamBuilder b(other, 0x1234);
           b.head(opus_head());
           b.tags();
           const std::vector<std::uint8_t> packet(40, 0xF8);
           b.packet(packet, 960, PacketMark::EndPage);
         }
         std::ofstream(p, std::ios::app | std::ios::binary) << slurp(other);
       },
       0},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "r.ogg";
    fs::remove(path);
    const auto intact = finished(path, 3);
    // Two header pages and three one-second pages make at least five, so dropping the last page
    // still leaves audio.
    ASSERT_GE(intact.size(), 5u);
    c.tear(path, intact);
    auto repaired = repair_ogg_tail(path);
    ASSERT_TRUE(repaired) << c.name << repaired.error().message();
    EXPECT_TRUE(*repaired) << c.name;
    // With one page dropped from a three-second file, this is the page at granule 144,000, and the
    // repaired file plays 144,000 - 312 = 143,688 samples.
    const OggPage& last = intact[intact.size() - 1 - c.kept_pages];
    EXPECT_EQ(fs::file_size(path), last.end()) << c.name;
    const auto pages = pages_of(path);  // every page valid, checksums included, to the end of the file
    ASSERT_EQ(pages.size(), intact.size() - c.kept_pages) << c.name;
    // When the last page was lost, this flag has to be set on a page written without it. That
    // changes the page's bytes, so its checksum must be computed anew or pages_of() would not
    // accept it.
    EXPECT_TRUE(page_flags(path, pages.back().offset) & 0x04) << c.name;
    EXPECT_EQ(pages.back().granule, last.granule) << c.name;
    expect_opusinfo_clean(path);
    EXPECT_EQ(oracle_pcm_total(path), static_cast<std::int64_t>(last.granule - 312)) << c.name;
    // Repairing again changes nothing.
    const std::string once = slurp(path);
    // The result is true again although nothing changes: it says that the file holds audio, not
    // that it was modified. value_or(false) turns an error into a test failure.
    ASSERT_TRUE(repair_ogg_tail(path).value_or(false)) << c.name;
    EXPECT_EQ(slurp(path), once) << c.name;
  }
}

TEST(RepairOggTail, AFileWithoutAudioIsLeftAsItIs) {
  TempDir dir;
  const fs::path path = dir.path() / "h.ogg";
  write_headers_only(path);
  const std::string before = slurp(path);
  auto repaired = repair_ogg_tail(path);
  ASSERT_TRUE(repaired) << repaired.error().message();
  // False without an error means there is no audio to keep, and the file is not touched. A missing
  // file gives an error instead, which the last check tests on the result itself.
  EXPECT_FALSE(*repaired);
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(repair_ogg_tail(dir.path() / "missing.ogg"));
}

// An inbox name also gets a recovered name, as abc123 shows, so recovery has to test for inbox
// names before it renames. Capitals, a hyphenated date, an empty id and 65 characters are all
// refused as inbox ids.
TEST(RecoveryNames, StagingInboxAndRawNames) {
  struct Case {
    std::string name;
    std::optional<std::string> inbox;
    bool raw;
    std::optional<std::string> recovered;
  } cases[] = {
      {".tovel-voice-20260301-091500.ogg", std::nullopt, false, "voice-20260301-091500.ogg"},
      {".tovel-voice-abc123.ogg", "abc123", false, "voice-abc123.ogg"},
      {".tovel-voice-ABC.ogg", std::nullopt, false, "voice-ABC.ogg"},
      {".tovel-voice-" + std::string(65, 'a') + ".ogg", std::nullopt, false, "voice-" + std::string(65, 'a') + ".ogg"},
      {".tovel-voice-20260301-091500.pcm", std::nullopt, true, std::nullopt},
      {".tovel-voice-.pcm", std::nullopt, true, std::nullopt},
      {".tovel-voice-.ogg", std::nullopt, false, "voice-.ogg"},
      {"voice-20260301-091500.ogg", std::nullopt, false, std::nullopt},
      {".tovel-pasted.ogg", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox_staging_id(c.name), c.inbox) << c.name;
    EXPECT_EQ(is_raw_capture_name(c.name), c.raw) << c.name;
    const auto recovered = recovery_staging_name(c.name);
    // The recovered name is a pair and only its second part, the final file name, is compared. It
    // is the staging name without the leading ".tovel-".
    EXPECT_EQ(recovered ? std::optional(recovered->second) : std::nullopt, c.recovered) << c.name;
  }
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    r.recorder().replace_microphone(std::make_unique<FakeMicrophone>(mic));
    // The test clock decides the staging name of the recording in progress, 20260301-091500, and
    // the journal page that recovered recordings are filed in.
    r.recorder().set_clock(std::make_shared<FakeClock>(recording_morning()));
    fs::create_directories(assets());
  }
  fs::path assets() const { return r.root / "assets"; }
  std::vector<RecoveryOutcome> recover() { return recover_interrupted_recordings(r.h.app(), r.id); }

  std::shared_ptr<MicControl> mic = std::make_shared<MicControl>();
  RecorderHarness r;
};

// A claimed outcome carries the asset path and leaves the staging name empty, while named() does
// the reverse. The log check below relies on this to pick the name to look for.
RecoveryOutcome claimed(std::string asset, std::optional<std::string> filed_in) {
  return RecoveryOutcome{Kind::Claimed, std::move(asset), std::move(filed_in), {}};
}
RecoveryOutcome named(Kind kind, std::string staging) { return RecoveryOutcome{kind, {}, std::nullopt, std::move(staging)}; }

std::vector<std::string> embeds_of(const std::string& note) {
  std::vector<std::string> out;
  for (const auto& b : markdown::parse_document(note).blocks) {
    // Only blocks that begin with the embed count, so an embed in the middle of a line, as in a.md
    // below, would not be listed.
    if (b.block.text.starts_with("![[")) out.push_back(b.block.text.str());
  }
  return out;
}

TEST_F(Recovery, LeftoversAreRepairedNamedFiledOrThrownAway) {
  tovel::testing::LogCapture logs;
  write_headers_only(assets() / ".tovel-voice-20260301-080000.ogg");
  const auto cut = finished(assets() / ".tovel-voice-20260301-081500.ogg", 2);
  // Ten bytes are less than the 27 of a page header, so not even the header of the last page is
  // complete.
  fs::resize_file(assets() / ".tovel-voice-20260301-081500.ogg", cut.back().offset + 10);
  finished(assets() / ".tovel-voice-20260301-083000.ogg", 1);
  // The note embeds the final name while the file still has its staging name. Recovery must
  // compare against the name the file is about to get, or it would file this recording a second
  // time.
  spit(r.root / "a.md", "- said earlier ![[assets/voice-20260301-083000.ogg]]\n");
  finished(assets() / ".tovel-voice-20260301-084500.ogg", 1);
  // The final name is already taken by another file, so the recording must become
  // voice-20260301-084500-1.ogg and the existing file must keep its content.
  spit(assets() / "voice-20260301-084500.ogg", "taken");
  finished(assets() / ".tovel-voice-abc123.ogg", 1);
  spit(assets() / ".tovel-voice-20260301-090000.pcm", "raw");
  // The recording in progress and its raw twin are the recorder's.
  ASSERT_TRUE(r.open_caret("b.md").ok);
  spit(assets() / ".tovel-voice-20260301-091500.pcm", "live");

  const auto outcomes = recover();
  const std::string day = "journal/2026-03-01.md";
  // The raw capture comes first although its time is the latest; the .ogg files follow in name
  // order. The inbox file and the recording in progress give no outcome at all.
  const std::vector<RecoveryOutcome> expected = {
      named(Kind::Removed, ".tovel-voice-20260301-090000.pcm"),
      named(Kind::Trashed, ".tovel-voice-20260301-080000.ogg"),
      claimed("assets/voice-20260301-081500.ogg", day),
      claimed("assets/voice-20260301-083000.ogg", std::nullopt),
      claimed("assets/voice-20260301-084500-1.ogg", day),
  };
  ASSERT_EQ(outcomes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(outcomes[i].debug(), expected[i].debug()) << i;

  EXPECT_EQ(r.assets(), (std::vector<std::string>{".tovel-voice-20260301-091500.ogg", ".tovel-voice-20260301-091500.pcm",
                                                  ".tovel-voice-abc123.ogg", "voice-20260301-081500.ogg",
                                                  "voice-20260301-083000.ogg", "voice-20260301-084500-1.ogg",
                                                  "voice-20260301-084500.ogg"}));
  EXPECT_TRUE(fs::exists(trash_files_dir() / ".tovel-voice-20260301-080000.ogg"));
  // The file now ends where the last page but one ended, as the torn page has been cut away.
  EXPECT_EQ(fs::file_size(assets() / "voice-20260301-081500.ogg"), cut[cut.size() - 2].end());
  EXPECT_EQ(embeds_of(r.read(day)), (std::vector<std::string>{"![[assets/voice-20260301-081500.ogg]]",
                                                              "![[assets/voice-20260301-084500-1.ogg]]"}));
  // The recording in progress has received no samples, so it is still its two header pages.
  // Repairing or trashing it would take the file from under the recorder.
  EXPECT_EQ(fs::file_size(assets() / ".tovel-voice-20260301-091500.ogg"), 96u);
  EXPECT_EQ(slurp(assets() / "voice-20260301-084500.ogg"), "taken");

  const auto lines = logs.matching("recovered an interrupted recording");
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // There is one log line per outcome, in the same order, naming the staging file, or the asset
    // when the recording was claimed.
    EXPECT_NE(lines[i].find(expected[i].staging.empty() ? expected[i].asset_path : expected[i].staging),
              std::string::npos)
        << lines[i];
  }

  // A second activation finds nothing more to do and files nothing twice.
  const std::string journal = r.read(day);
  EXPECT_TRUE(recover().empty());
  EXPECT_EQ(r.read(day), journal);
}

TEST_F(Recovery, AVaultWithoutAssetsLogsNothing) {
  // Removes the folder SetUp() made. A vault that never had recordings must give neither an
  // outcome nor a warning, so the search is for any text containing "recover".
  fs::remove_all(assets());
  tovel::testing::LogCapture logs;
  EXPECT_TRUE(recover().empty());
  EXPECT_EQ(logs.count("recover"), 0u) << logs.text();
}

TEST_F(Recovery, AnUnreadableNoteDoesNotKeepARecordingHidden) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so reading this note as text fails and the
  // search for embeds cannot be completed.
  spit(r.root / "broken.md", std::string("- \xff\xfe not text\n"));
  finished(assets() / ".tovel-voice-20260301-081500.ogg", 1);
  tovel::testing::LogCapture logs;
  const auto outcomes = recover();
  ASSERT_EQ(outcomes.size(), 1u);
  // Without a complete search the recording is treated as embedded nowhere and filed in the
  // journal.
  EXPECT_EQ(outcomes[0].debug(), claimed("assets/voice-20260301-081500.ogg", "journal/2026-03-01.md").debug());
  EXPECT_EQ(logs.count("the notes could not be searched"), 1u);
}

}  // namespace
}  // namespace tovel::voice::testing
