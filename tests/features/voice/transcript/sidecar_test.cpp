// The WebVTT transcript beside a recording: its exact text, reading any WebVTT back, and the file.
#include "features/voice/transcript/sidecar.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "features/voice/transcript/clean.hpp"
#include "kernel/fs/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;

// Exercises the text form of a transcript in both directions, then the file that holds it. The
// SidecarText tests work on strings alone: build_sidecar_text turns a header and cues into WebVTT,
// parse_sidecar_text turns such text back, and most expectations compare one with the other or
// with literal text. The SidecarFiles tests go through the disk, where a recording's path decides
// the sidecar's path and a shared write lock is passed to each write. Reading is deliberately
// checked against input the builder would not produce, so the two directions have separate tables.
const std::string kDigest(64, 'a');

// Leaves no_speech_prob empty, because the text form has no place for it and a parsed cue comes
// back without it. The confidence goes into token_prob.
TranscriptSegment cue(std::string text, std::uint64_t start, std::uint64_t end, std::optional<float> confidence = {},
                      bool para = false) {
  return TranscriptSegment{std::move(text), std::nullopt, confidence, start, end, para};
}

// Binary mode keeps line ends as they are, so the result can be compared byte for byte with the
// builder's text. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream closes when the function returns, so the bytes are on disk before the caller reads
// the file through the code under test.
void spill(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(SidecarText, TheExampleLineForLine) {
  // Absent optional fields give no line at all: os is missing here, and so is live, which is
  // written when true. The cue shows the other conversions: 1'200 ms becomes 00:00:01.200, 0.91f
  // gets two decimals, and the ampersand is escaped.
  const SidecarHeader header{"whisper.cpp", "small-q5_1", kDigest, "de", std::nullopt, true, false};
  const std::vector<TranscriptSegment> cues = {cue("Guten Morgen & willkommen", 1'200, 4'560, 0.91f, true)};
  EXPECT_EQ(build_sidecar_text(header, cues),
            "WEBVTT\n\nNOTE tovel-voice\nengine: whisper.cpp\nmodel: small-q5_1\ndigest: " + kDigest +
                "\nlanguage: de\ncaptured-here: true\n\n00:00:01.200 --> 00:00:04.560 confidence:0.91 "
                "paragraph:start\nGuten Morgen &amp; willkommen\n");
  // The opposite choice of fields. The engine line stays even when its value is empty, and
  // captured-here is written for false as well as true, while model, digest and language vanish.
  // Without cues the text ends after the header block.
  const SidecarHeader bare{"", std::nullopt, std::nullopt, std::nullopt, "linux", false, true};
  EXPECT_EQ(build_sidecar_text(bare, {}), "WEBVTT\n\nNOTE tovel-voice\nengine: \nos: linux\ncaptured-here: false\nlive: true\n");
}

TEST(SidecarText, ValuesAndTextsAreSanitisedAndEscaped) {
  // `written` is the escaped form expected in the file and `read` what the parser must give back.
  // They can both differ from `text`, since collapsing arrows and line breaks loses information
  // that reading cannot restore.
  struct Case {
    std::string text, written, read;
  };
  // A run of two or more dashes before ">" shrinks to one dash, because "-->" marks a timing line.
  // Replacing each "-->" once would not do: "--->" would become "-->", an arrow again. A line feed
  // and the two-byte U+0085 each become one space. Ampersands that were in the text are escaped
  // too, so a spoken "&lt;" comes back as those four characters and not as "<".
  const std::vector<Case> cases = {
      {"a<b & c>d", "a&lt;b &amp; c&gt;d", "a<b & c>d"},
      {"x --> y", "x -&gt; y", "x -> y"},
      {"x ---> y", "x -&gt; y", "x -> y"},
      {"x ----> y", "x -&gt; y", "x -> y"},
      {"a-->b-->c", "a-&gt;b-&gt;c", "a->b->c"},
      {"one\ntwo\xc2\x85three", "one two three", "one two three"},
      {"&lt; &nbsp; &amp;", "&amp;lt; &amp;nbsp; &amp;amp;", "&lt; &nbsp; &amp;"},
      {"<v Speaker>", "&lt;v Speaker&gt;", "<v Speaker>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SidecarHeader header{"e", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false};
    const std::string text = build_sidecar_text(header, std::vector{cue(c.text, 0, 1)});
    // Matching the whole tail also proves that a cue without confidence or paragraph flag has
    // nothing after its end time.
    EXPECT_TRUE(text.ends_with("\n00:00:00.000 --> 00:00:00.001\n" + c.written + "\n")) << text;
    const SidecarContents back = parse_sidecar_text(text);
    ASSERT_EQ(back.cues.size(), 1u);
    EXPECT_EQ(back.cues[0].text, c.read);
  }
  // A model id with a line feed keeps one line per key.
  const SidecarHeader odd{"w --> x", "base\nlanguage: xx", std::nullopt, "en", std::nullopt, true, false};
  const std::string text = build_sidecar_text(odd, {});
  // A line feed left in the model would cut it to "base" on reading and put a second language line
  // into the block.
  EXPECT_NE(text.find("\nengine: w -> x\nmodel: base language: xx\nlanguage: en\n"), std::string::npos) << text;
  const auto header = parse_sidecar_text(text).header;
  ASSERT_TRUE(header);
  EXPECT_EQ(header->model, "base language: xx");
  EXPECT_EQ(header->language, "en");
}

TEST(SidecarText, Times) {
  // 3'723'004 is 3'600'000 + 2 * 60'000 + 3 * 1'000 + 4, thus 01:02:03.004. Hours have at least
  // two digits and grow beyond that, as 100 hours shows.
  const std::vector<std::pair<std::uint64_t, std::string>> written = {
      {0, "00:00:00.000"}, {3'723'004, "01:02:03.004"}, {360'000'000, "100:00:00.000"}, {59'999, "00:00:59.999"}};
  for (const auto& [ms, text] : written) {
    EXPECT_EQ(format_sidecar_time(ms), text);
    EXPECT_EQ(parse_sidecar_time(text), ms);
  }
  // Reading is looser than writing in some ways: hours may be left out and a field may have one
  // digit, so "02:03.004" is 2 * 60'000 + 3'004 = 123'004. It is strict in others: minutes and
  // seconds stay below 60, the fraction has exactly three digits after a point, and signs or empty
  // fields are refused. An hour count too large for 64 bits saturates instead of failing.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> read = {
      {"1:2:3.004", 3'723'004},
      {"02:03.004", 123'004},
      {"0:0.000", 0},
      {"99999999999999999999:00:00.000", UINT64_MAX},
      {"62:03.004", std::nullopt},
      {"00:60.000", std::nullopt},
      {"00:01.4", std::nullopt},
      {"00:01.0000", std::nullopt},
      {"00:01.00a", std::nullopt},
      {"01.000", std::nullopt},
      {"1:00:00:00.000", std::nullopt},
      {":00.000", std::nullopt},
      {"00:+1.000", std::nullopt},
      {"00:01,000", std::nullopt},
      {"00:01.000.000", std::nullopt},
  };
  for (const auto& [text, ms] : read) EXPECT_EQ(parse_sidecar_time(text), ms) << text;

  const SidecarHeader header{"e", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false};
  // An end before the start is raised to the start, because the reader drops cues that run
  // backwards and the text would be lost. The confidence 0.876 rounds to 0.88.
  const std::string text = build_sidecar_text(header, std::vector{cue("late", 5'000, 4'000, 0.876f)});
  EXPECT_NE(text.find("\n00:00:05.000 --> 00:00:05.000 confidence:0.88\nlate\n"), std::string::npos) << text;
}

TEST(SidecarText, ReadingCueSettingsAndBadTimings) {
  // Seven cue blocks, of which four survive. A bad setting costs just itself: 1.5 is out of range
  // and "x" is no number, so the earlier 0.5 stands in both cues, and "paragraph:starts" sets no
  // flag. A bad timing costs the whole block with its text: minute 62, an end before the start, or
  // no end at all. The last block has a timing but no text and is kept with an empty one.
  const std::string text =
      "WEBVTT\n\n"
      "00:01.000 --> 00:02.000 confidence:0.5 confidence:1.5 align:start\nfirst\n\n"
      "00:02.000 --> 00:03.000 confidence:5e-1 paragraph:start confidence:x\nsecond\n\n"
      "62:03.004 --> 63:00.000\nskipped\nlines\n\n"
      "00:09.000 --> 00:08.000 confidence:0.4\nbackwards\n\n"
      "00:04.000 -->\nno end\n\n"
      "00:05.000   -->   00:06.000\t paragraph:starts\n<b>bold</b> and &amp;\n  second line  \n<unclosed tag\n\n"
      "00:07.000 --> 00:08.000\n";
  const SidecarContents read = parse_sidecar_text(text);
  EXPECT_FALSE(read.header);
  // In the third cue the tags are gone, the lines are trimmed and joined by single spaces, and an
  // unclosed tag swallows the rest of its line.
  const std::vector<TranscriptSegment> expected = {
      TranscriptSegment{"first", std::nullopt, 0.5f, 1'000, 2'000, false},
      TranscriptSegment{"second", std::nullopt, 0.5f, 2'000, 3'000, true},
      TranscriptSegment{"bold and & second line", std::nullopt, std::nullopt, 5'000, 6'000, false},
      TranscriptSegment{"", std::nullopt, std::nullopt, 7'000, 8'000, false},
  };
  EXPECT_EQ(read.cues, expected);
}

TEST(SidecarText, AForeignFileGivesPlainTextsAndNoHeader) {
  // Everything here is foreign to the builder: a byte order mark, CRLF line ends, text after the
  // signature, a STYLE block, comments, and cue identifiers ("intro", "2") above the timings. None
  // of it may leak into a cue's text, and an ordinary NOTE must not pass for a header.
  const std::string text =
      "\xEF\xBB\xBFWEBVTT - made elsewhere\r\nKind: captions\r\n\r\n"
      "STYLE\r\n::cue { color: red }\r\n\r\n"
      "NOTE a comment\r\nthat spans lines\r\n\r\n"
      "intro\r\n00:00:00.500 --> 00:00:01.000 line:90%\r\n<v Speaker>Hello <i>there</i>\r\n\r\n"
      "NOTE\r\n\r\n"
      "2\r\n00:01.000 --> 00:02.500\r\n<v.loud Other>Bye&nbsp;now";
  const SidecarContents read = parse_sidecar_text(text);
  EXPECT_FALSE(read.header);
  ASSERT_EQ(read.cues.size(), 2u);
  EXPECT_EQ(read.cues[0].text, "Hello there");
  EXPECT_EQ(read.cues[0].start_ms, 500u);
  EXPECT_EQ(read.cues[1].text, "Bye now");  // the last cue has no line feed after it
  EXPECT_EQ(read.cues[1].end_ms, 2'500u);
}

TEST(SidecarText, HeaderReading) {
  // Each line tests one rule. The later block wins over "engine: old", and the later model over
  // the earlier one. Values are trimmed, and the space after the colon is optional. The split is
  // at the first colon, so "os:: odd" gives ": odd". A line without a colon is skipped, and "True"
  // does not count as true.
  const std::string text =
      "WEBVTT\n\nNOTE tovel-voice\nengine: old\n\n"
      "NOTE tovel-voice  \nengine:  whisper.cpp \nmodel: a\nmodel: b\nos:: odd\nno colon\ncaptured-here: True\n"
      "live: true\nlanguage:de\n";
  const auto header = parse_sidecar_text(text).header;
  ASSERT_TRUE(header);
  const SidecarHeader expected{"whisper.cpp", "b", std::nullopt, "de", ": odd", false, true};
  EXPECT_EQ(*header, expected);
  // "WEBVTT" counts only on the first line; "NOTE tovel-voice" must stand alone.
  EXPECT_FALSE(parse_sidecar_text("WEBVTT\n\nNOTE tovel-voice-x\nengine: e\n").header);
  // The signature is not required for the header to be found.
  EXPECT_TRUE(parse_sidecar_text("NOTE tovel-voice\nengine: e\n").header);
}

// Random texts, times and flags: what is read back is what was written, after cleaning.
TEST(SidecarText, RandomTranscriptsReadBackAsWritten) {
  // The pieces are picked to form trouble when joined: "-" before "-->" makes a longer arrow, "&"
  // before "lt;"-like text an entity, and "NOTE " or "WEBVTT" can open a line of cue text.
  const std::vector<std::string> atoms = {"a", "word", " ", "\t", "\n", "\r\n", std::string(1, '\0'), "<", ">", "&",
                                          "&amp;", "&lt;", "-->", "--->", "-", "[[", "]]", "^ab", " ^x", "# ",
                                          "- ", "> ", "1. ", "NOTE ", "WEBVTT", "é", "\xc2\xa0", ":"};
  // A fixed seed yields the same 60 * 25 = 1'500 cues on each run, so a failure can be repeated.
  std::mt19937 rng(8675309);
  const SidecarHeader header{"whisper.cpp", "base", kDigest, "en", "linux", true, false};
  for (int round = 0; round < 60; ++round) {
    std::vector<TranscriptSegment> written;
    std::uint64_t at = 0;
    while (written.size() < 25) {
      std::string text;
      const int length = 1 + static_cast<int>(rng() % 7);
      for (int i = 0; i < length; ++i) text += atoms[rng() % atoms.size()];
      auto cleaned = clean_transcript_text(text);
      // Cleaning gives nothing for texts with no content left. Such a round adds no cue, which is
      // why the loop runs on the size and not on a counter.
      if (!cleaned) continue;
      // Starts never go back, and each end is at or after its start, so the writer has no end to
      // raise and times must match exactly. They reach well past an hour.
      at += rng() % 5'000'000;
      std::optional<float> confidence;
      if (rng() % 3 != 0) confidence = static_cast<float>(rng() % 1'001) / 1'000.0f;
      // The 0.5f for no_speech_prob is set on purpose: the check below that it comes back empty
      // would prove little if it had been empty here.
      written.push_back(TranscriptSegment{*cleaned, 0.5f, confidence, at, at + rng() % 90'000, rng() % 2 == 0});
    }
    const SidecarContents back = parse_sidecar_text(build_sidecar_text(header, written));
    ASSERT_EQ(back.header, header);
    // A fatal check, because the loop below indexes both lists with the same number.
    ASSERT_EQ(back.cues.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      const TranscriptSegment& w = written[i];
      const TranscriptSegment& r = back.cues[i];
      SCOPED_TRACE(w.text);
      // Compared with the sanitised text and not the cleaned one, since writing shortens arrows
      // for good.
      EXPECT_EQ(r.text, sanitize_sidecar_value(w.text));
      EXPECT_EQ(r.text.find("-->"), std::string::npos);
      EXPECT_EQ(r.start_ms, w.start_ms);
      EXPECT_EQ(r.end_ms, w.end_ms);
      EXPECT_EQ(r.paragraph_start, w.paragraph_start);
      EXPECT_EQ(r.no_speech_prob, std::nullopt);
      ASSERT_EQ(r.token_prob.has_value(), w.token_prob.has_value());
      if (w.token_prob) {
        // Two decimals can be off by half a hundredth: 0.125 is written as 0.12 or 0.13, 0.005
        // away. The extra 1e-6f absorbs float rounding.
        EXPECT_NEAR(*r.token_prob, *w.token_prob, 0.005f + 1e-6f);
      }
    }
  }
}

class SidecarFiles : public ::testing::Test {
 protected:
  // Every write of a test passes the same lock, root and header, so a second call for one
  // recording meets the first call's file.
  Result<SidecarWrite> write(std::string_view recording, std::vector<TranscriptSegment> cues = {cue("hi", 0, 10)}) {
    return write_transcript_sidecar(lock, root.path(), recording, header, cues);
  }
  testing::TempDir root{"tovel-sidecar"};
  FileWriteLock lock;
  SidecarHeader header{"whisper.cpp", "base", std::nullopt, "en", std::nullopt, true, false};
};

TEST_F(SidecarFiles, WrittenOnceBesideTheRecordingAndReadBack) {
  // A missing sidecar is a successful read that holds nothing, distinct from a failed read. The
  // folder does not exist yet either, and nothing in the test creates it, so the write has to.
  EXPECT_EQ(read_transcript_sidecar(root.path(), "voice/2025/memo.ogg").value(), std::nullopt);
  const std::vector cues = {cue("a<b & c>d", 1'200, 4'560, 0.91f, true), cue("then", 5'000, 6'000)};
  ASSERT_EQ(write("voice/2025/memo.ogg", cues).value(), SidecarWrite::Written);
  const std::string first = slurp(root.path() / "voice/2025/memo.vtt");
  EXPECT_EQ(first, build_sidecar_text(header, cues));
  const auto back = read_transcript_sidecar(root.path(), "voice/2025/memo.ogg").value();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, header);
  ASSERT_EQ(back->cues.size(), 2u);
  EXPECT_EQ(back->cues[0].text, "a<b & c>d");
  EXPECT_TRUE(back->cues[0].paragraph_start);

  // Never replaced: not by a second write, nor when a folder holds the name.
  EXPECT_EQ(write("voice/2025/memo.ogg", {cue("other", 0, 1)}).value(), SidecarWrite::AlreadyPresent);
  EXPECT_EQ(slurp(root.path() / "voice/2025/memo.vtt"), first);
  fs::create_directories(root.path() / "clip.vtt");
  EXPECT_EQ(write("clip.m4a").value(), SidecarWrite::AlreadyPresent);
  EXPECT_TRUE(fs::is_directory(root.path() / "clip.vtt"));
  // An empty folder shows that nothing was moved into it under the taken name.
  EXPECT_TRUE(fs::is_empty(root.path() / "clip.vtt"));
  EXPECT_FALSE(read_transcript_sidecar(root.path(), "clip.m4a"));  // a folder does not read
}

TEST_F(SidecarFiles, NamesAndRefusals) {
  // The extension is recognised in any case and replaced, so memo.OGG belongs to memo.vtt.
  ASSERT_EQ(write("memo.OGG").value(), SidecarWrite::Written);
  EXPECT_TRUE(fs::is_regular_file(root.path() / "memo.vtt"));
  EXPECT_TRUE(read_transcript_sidecar(root.path(), "memo.OGG").value());
  // A wrong extension, none, and a name that is all extension: ".ogg" is a dotfile with no stem.
  // Reading refuses them with the same message as writing.
  for (const char* recording : {"notes.md", "memo", ".ogg"}) {
    const auto written = write(recording);
    ASSERT_FALSE(written) << recording;
    EXPECT_EQ(written.error().message(), std::string("invalid path: not a recording: ") + recording);
    const auto read = read_transcript_sidecar(root.path(), recording);
    ASSERT_FALSE(read) << recording;
    EXPECT_EQ(read.error().message(), std::string("invalid path: not a recording: ") + recording);
  }
  {
    // The inner braces release the guard before write() needs the same lock. The poison mark
    // outlasts the guard.
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  const auto poisoned = write("after.ogg");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "editor error: file write lock poisoned");
  // The refusal comes before any file is made.
  EXPECT_FALSE(fs::exists(root.path() / "after.vtt"));
  EXPECT_FALSE(write("../outside.ogg"));
  // A merely missing file would give a value holding nothing, so a failed result means that the
  // path itself is refused.
  EXPECT_FALSE(read_transcript_sidecar(root.path(), "../outside.ogg"));
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "outside.vtt"));
}

TEST_F(SidecarFiles, OnlyUpToOneMebibyteIsRead) {
  // Ending in an open "NOTE " turns the padding that follows into a comment, so the full-size file
  // still has exactly one cue.
  const std::string cue_text = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhello\n\nNOTE ";
  std::string bytes = cue_text + std::string(kLargestSidecarBytes - cue_text.size(), 'x');
  ASSERT_EQ(bytes.size(), 1'048'576u);
  spill(root.path() / "full.vtt", bytes);
  // One byte past the limit, while full.vtt sits exactly on it: the limit itself is still read.
  spill(root.path() / "over.vtt", bytes + "x");
  testing::LogCapture logs;
  const auto full = read_transcript_sidecar(root.path(), "full.ogg").value();
  ASSERT_TRUE(full);
  ASSERT_EQ(full->cues.size(), 1u);
  EXPECT_EQ(full->cues[0].text, "hello");
  EXPECT_EQ(logs.count("over 1 MiB"), 0u);
  const auto over = read_transcript_sidecar(root.path(), "over.ogg").value();
  // An oversized file gives contents that are present but empty, so a caller can tell it from a
  // recording without a sidecar.
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->cues.empty());
  EXPECT_FALSE(over->header);
  const auto warned = logs.matching("a transcript sidecar is over 1 MiB; its cues are not read");
  ASSERT_EQ(warned.size(), 1u);
  // The warning names the recording and not the .vtt file.
  EXPECT_NE(warned[0].find("rel_path=over.ogg"), std::string::npos) << warned[0];
}

}  // namespace
}  // namespace tovel::voice
