// The non-speech guard: tags, subtitle phrases and improbable speech survive only over sound.
#include "features/voice/transcript/guard.hpp"

#include <gtest/gtest.h>

namespace tovel::voice {
namespace {

// Covers the guard at three levels: the test for text made of tags alone, the verdict on one
// segment, and the filter over a list. This helper builds the segments, with no no-speech value
// unless a case gives one. Verdicts depend on the text, that value and the quiet flags of the
// windows the segment overlaps. A kept segment comes back with cleaned text and its other fields
// unchanged.
TranscriptSegment seg(std::string text, std::uint64_t start, std::uint64_t end,
                      std::optional<float> no_speech = std::nullopt) {
  return TranscriptSegment{std::move(text), no_speech, 0.9f, start, end, false};
}

// Ten windows (one second): quiet everywhere except window 5 (500 to 599 ms).
std::vector<bool> sound_in_window_five() {
  // True means quiet. A time finds its flag by division by 100, so 550 ms reads index 5.
  std::vector<bool> quiet(10, true);
  quiet[5] = false;
  return quiet;
}

TEST(BracketedTags, Cases) {
  // At least one tag is required, so empty text and a lone inverted mark give false. Spaces and
  // closing punctuation may stand between or after tags, but a single word outside the brackets
  // makes the text ordinary.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Music]", true},
      {"(applause) [laughter].", true},
      {"  ¿[Música]! (risas), ", true},
      {"[a] , . ! ? (b)", true},
      {"[Music] and then words", false},
      {"words [Music]", false},
      {"", false},
      {"  ¡ ", false},
      {"[outer [inner] x]", false},  // a nested opener: "[" does not pair up as one tag
      {"((double))", false},
      {"[unclosed", false},
      {"(a] b)", true},             // "(" pairs with the first ")"; "]" is just content
      {"[Music] ¿(x)", false},      // inverted marks are skipped at the very start only
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(is_only_bracketed_tags(text), expect) << text;
}

struct ScreenCase {
  std::string name;
  TranscriptSegment segment;
  std::optional<std::string> kept_text;
};

// Text made only of bracketed tags is dropped even over sound. Stock phrases, bare punctuation and
// a no-speech value of 0.6 or more are dropped only over quiet.
TEST(ScreenSegment, Cases) {
  const std::vector<bool> quiet = sound_in_window_five();
  // The end is exclusive: 0 to 501 includes millisecond 500 and so reaches window 5, while 0 to
  // 500 stops at window 4. An end before the start still looks at the start's own window, so 550
  // to 0 counts as sound. A start of 1000 would need index 10, past the ten flags, and counts as
  // quiet.
  const std::vector<ScreenCase> cases = {
      {"tag over sound", seg("[Music]", 500, 600), std::nullopt},
      {"tags over sound", seg("(applause) [laughter].", 0, 1'000), std::nullopt},
      {"thank you over quiet", seg("Thank you.", 0, 400), std::nullopt},
      {"thank you over sound", seg("Thank you.", 450, 550), "Thank you."},
      {"end touches the sound window", seg("Thank you.", 0, 501), "Thank you."},
      {"end right before the sound window", seg("Thank you.", 0, 500), std::nullopt},
      {"zero length over sound", seg("you", 550, 0), "you"},
      {"past the flags counts as quiet", seg("you", 1'000, 5'000), std::nullopt},
      {"ordinary words over quiet", seg("Let us begin.", 0, 400), "Let us begin."},
      {"no-speech at the threshold", seg("Let us begin.", 0, 400, 0.6f), std::nullopt},
      {"no-speech at the threshold over sound", seg("Let us begin.", 500, 700, 0.6f), "Let us begin."},
      {"no-speech below the threshold", seg("Let us begin.", 0, 400, 0.59f), "Let us begin."},
      {"subtitles credit", seg("Subtitles by the Amara.org community", 0, 400), std::nullopt},
      {"subscribe in the middle", seg("and please subscribe now", 0, 400), "and please subscribe now"},
      {"subscribe at the start", seg("...Please subscribe!", 0, 400), std::nullopt},
      {"only punctuation", seg("...!?", 0, 400), std::nullopt},
      {"only punctuation over sound", seg("...!?", 500, 600), "...!?"},
      {"upper-case music", seg("♪ MUSIC ♪", 0, 400), std::nullopt},
      {"blank audio tag word", seg("BLANK_AUDIO", 0, 400), std::nullopt},
      {"cleaned to nothing", seg(" \x01 ", 500, 600), std::nullopt},
      {"kept text is cleaned", seg("# Heading words", 0, 400), "\\# Heading words"},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = screen_segment(c.segment, quiet);
    // Stopping on a mismatch here means kept_text is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(kept.has_value(), c.kept_text.has_value());
    if (!kept) continue;
    TranscriptSegment expected = c.segment;
    expected.text = *c.kept_text;
    EXPECT_EQ(*kept, expected);
  }
}

TEST(KeepSpeechSegments, KeepsOrderAndDropsOnlyNonSpeech) {
  const std::vector<bool> quiet = sound_in_window_five();
  EXPECT_TRUE(keep_speech_segments({}, quiet).empty());
  // The two "you" segments differ only in time: 200 to 300 lies in quiet and goes, while 550 to
  // 650 starts in window 5 and stays. The spaces around "second" show that the list filter cleans
  // text as well.
  const std::vector<TranscriptSegment> in = {seg("first", 0, 100), seg("[Music]", 100, 200),
                                              seg("you", 200, 300), seg(" second ", 500, 600),
                                              seg("you", 550, 650)};
  const auto out = keep_speech_segments(in, quiet);
  // The size must be asserted before the elements are indexed.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "first");
  EXPECT_EQ(out[1].text, "second");
  EXPECT_EQ(out[1].start_ms, 500u);
  EXPECT_EQ(out[2].text, "you");
  EXPECT_EQ(out[2].start_ms, 550u);
}

}  // namespace
}  // namespace tovel::voice
