// Spoken punctuation in four languages: marks in place of phrases, paragraph breaks that split
// segments, capitals after sentence ends, and times shared by characters.
#include "features/voice/transcript/spoken_punctuation.hpp"

#include <gtest/gtest.h>

#include <random>

#include "features/voice/transcript/clean.hpp"

namespace tovel::voice {
namespace {

// Feeds small segments to apply_spoken_punctuation and compares what comes out in text, times and
// paragraph flag. Seg is the short form for the tables: segments() widens it to the real type with
// fixed probabilities, and run() calls the code, checks that those probabilities came through, and
// narrows the result again. A table pins single rules per language, further tests cover the
// switched-off case and the choice of phrase table, and a random test checks properties that hold
// for any English input.
struct Seg {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool para = false;
  friend bool operator==(const Seg&, const Seg&) = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows text and times
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "{\"" << s.text << "\" " << s.start << ".." << s.end << (s.para ? " para" : "") << "}";
}

// 0.125 and 0.875 are exact in binary, so run() may compare with ==, and they differ, so a swap of
// the two fields would show.
std::vector<TranscriptSegment> segments(const std::vector<Seg>& in) {
  std::vector<TranscriptSegment> out;
  for (const Seg& s : in) out.push_back(TranscriptSegment{s.text, 0.125f, 0.875f, s.start, s.end, s.para});
  return out;
}

std::vector<Seg> run(const std::vector<Seg>& in, std::optional<std::string_view> language, bool on = true) {
  std::vector<Seg> out;
  for (const TranscriptSegment& s : apply_spoken_punctuation(segments(in), language, on)) {
    EXPECT_EQ(s.no_speech_prob, 0.125f);  // the probabilities travel with every piece
    EXPECT_EQ(s.token_prob, 0.875f);
    out.push_back(Seg{s.text, s.start_ms, s.end_ms, s.paragraph_start});
  }
  return out;
}

// `in` and `expect` may differ in length: a break splits one segment into two, and a lone mark
// merges into its neighbour or disappears.
struct Case {
  std::string name;
  std::string language;
  std::vector<Seg> in;
  std::vector<Seg> expect;
};

// Whether a phrase counts can depend on its neighbours. "comma" stays a word between two numerals,
// in any script, but not in "3 comma five". "period" counts when the engine's own single period
// follows and absorbs it; an ellipsis does not qualify. A mark without words goes to the previous
// segment, whose end then moves from 1'000 to 1'500, or is lost if there is none. A break without
// words passes its paragraph flag to the next segment, and so does a blank segment that cleaning
// removes.
TEST(SpokenPunctuation, Cases) {
  // Times are shared out by characters, not bytes. "first new line second" has 21 characters over
  // 2'100 ms, 100 ms each: the first piece ends before "new" at 6 * 100 = 600, and the second
  // starts after "line" at 14 * 100 = 1'400. In "un à la ligne deux" the two-byte "à" counts once,
  // giving 18 characters and a cut at 1'300. A dropped leading phrase cuts the same way: "comma 5"
  // leaves "5" from 500 on.
  const std::vector<Case> cases = {
      {"comma between words", "en", {{"hello comma world", 0, 1'000}}, {{"hello, world", 0, 1'000}}},
      {"comma between numbers stays", "en", {{"3 comma 5", 0, 900}}, {{"3 comma 5", 0, 900}}},
      {"comma between other numerals stays", "en", {{"٣ comma ٥", 0, 900}}, {{"٣ comma ٥", 0, 900}}},
      {"comma after a number at the end", "en", {{"3 comma", 0, 700}}, {{"3,", 0, 700}}},
      {"comma after a number before a word", "en", {{"3 comma five", 0, 700}}, {{"3, five", 0, 700}}},
      {"comma first before a number is lost", "en", {{"comma 5", 0, 700}}, {{"5", 500, 700}}},
      {"period as a word", "en", {{"a period of time", 0, 800}}, {{"a period of time", 0, 800}}},
      {"period before the engine's period", "en", {{"it ended period. then we left", 0, 2'900}},
       {{"it ended. Then we left", 0, 2'900}}},
      {"period before an ellipsis stays", "en", {{"it period... so", 0, 1'500}}, {{"it period... so", 0, 1'500}}},
      {"full stop swallows the engine's period", "en", {{"stop full stop. now", 0, 1'900}}, {{"stop. Now", 0, 1'900}}},
      {"question mark capitalises", "en", {{"is it question mark yes", 0, 2'300}}, {{"is it? Yes", 0, 2'300}}},
      {"new line splits by characters", "en", {{"first new line second", 0, 2'100}},
       {{"first", 0, 600}, {"Second", 1'400, 2'100, true}}},
      {"hyphen joins phrase words", "en", {{"first new-line second", 0, 2'100}},
       {{"first", 0, 600}, {"Second", 1'400, 2'100, true}}},
      {"a comma between phrase words breaks the phrase", "en", {{"new, line", 0, 900}}, {{"new, line", 0, 900}}},
      {"newline as one word", "en", {{"a newline b", 0, 1'100}}, {{"a", 0, 200}, {"B", 900, 1'100, true}}},
      {"lone comma goes to the previous segment", "en", {{"hello", 0, 1'000}, {"comma", 1'000, 1'500}},
       {{"hello,", 0, 1'500}}},
      {"lone comma with nothing before is lost", "en", {{"comma", 0, 500}, {"next", 500, 900}},
       {{"next", 500, 900}}},
      {"capital carries into the next segment", "en", {{"done period.", 0, 1'000}, {"next one", 1'000, 2'000}},
       {{"done.", 0, 1'000}, {"Next one", 1'000, 2'000}}},
      {"a break alone starts the next segment's paragraph", "en",
       {{"new paragraph", 0, 1'000}, {"text", 1'000, 2'000}}, {{"Text", 1'000, 2'000, true}}},
      {"paragraph flag of an untouched segment stays", "en", {{"plain", 0, 100, true}}, {{"plain", 0, 100, true}}},
      {"french semicolon", "fr", {{"oui point virgule non", 0, 2'100}}, {{"oui\u202F; non", 0, 2'100}}},
      {"french hyphenated semicolon", "fr", {{"oui point-virgule non", 0, 2'100}}, {{"oui\u202F; non", 0, 2'100}}},
      {"french curly apostrophe", "fr", {{"vraiment point d’interrogation oui", 0, 3'400}},
       {{"vraiment\u202F? Oui", 0, 3'400}}},
      {"french line break", "fr", {{"un à la ligne deux", 0, 1'800}}, {{"un", 0, 300}, {"Deux", 1'300, 1'800, true}}},
      {"german with a region", "de-AT", {{"Hallo Komma Welt", 0, 1'600}}, {{"Hallo, Welt", 0, 1'600}}},
      {"german region in other case", "DE_at", {{"ja KOMMA nein", 0, 1'300}}, {{"ja, nein", 0, 1'300}}},
      {"german paragraph", "de", {{"erster Satz neuer Absatz zweiter Satz", 0, 3'700}},
       {{"erster Satz", 0, 1'200}, {"Zweiter Satz", 2'400, 3'700, true}}},
      {"spanish comma", "es", {{"hola coma mundo", 0, 1'500}}, {{"hola, mundo", 0, 1'500}}},
      {"spanish three-word break", "es", {{"fin punto y aparte nuevo", 0, 2'400}},
       {{"fin", 0, 400}, {"Nuevo", 1'800, 2'400, true}}},
      {"no table: only cleaned", "it", {{"# titolo", 0, 100}, {"  ", 100, 200, true}, {"virgola", 200, 300}},
       {{"\\# titolo", 0, 100}, {"virgola", 200, 300, true}}},
      {"english words under german", "de", {{"hello comma world", 0, 100}}, {{"hello comma world", 0, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.in, c.language), c.expect);
  }
}

TEST(SpokenPunctuation, OffOrWithoutLanguageChangesNothing) {
  // The input would change if anything touched it: a "#" that cleaning escapes, a blank segment it
  // drops, and an end before the start. A language without a table still gets the cleaning; no
  // language, or the switch off, gets none.
  const std::vector<Seg> in = {{"# hello comma world", 5, 1, true}, {"  ", 0, 0}};
  EXPECT_EQ(run(in, "en", false), in);
  EXPECT_EQ(run(in, std::nullopt, true), in);
}

TEST(SpokenPunctuation, TableChoice) {
  // The part before "-" or "_" decides, in any case, and must match whole: "e" and "eng" find no
  // table although they resemble "en".
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"en", "full stop"}, {"EN-us", "full stop"}, {"de_CH", "Punkt"}, {"fr", "point"},
      {"es-419", "punto"}, {"e", std::nullopt},    {"eng", std::nullopt}, {"", std::nullopt},
      {"it", std::nullopt}};
  for (const auto& [language, first_phrase] : cases) {
    const auto table = dictation_table_for_language(language);
    // Fatal, because the next step dereferences both optionals.
    ASSERT_EQ(table.has_value(), first_phrase.has_value()) << language;
    if (table) {
      EXPECT_EQ(table->front().phrase, *first_phrase) << language;
    }
  }
  EXPECT_EQ(dictation_table_for_language("en")->size(), 9u);
  EXPECT_EQ(dictation_table_for_language("es")->size(), 8u);
  // The curly apostrophe becomes a straight one, so either spelling finds the phrase. Lower-casing
  // reaches beyond ASCII, as "À" shows.
  EXPECT_EQ(normalize_dictation_word("D’Interrogation"), "d'interrogation");
  EXPECT_EQ(normalize_dictation_word("ÀLA"), "àla");
}

// Random dictation: every text that comes out reads back as plain text, spans stay inside the input's
// and keep their order, and a phrase that always counts never survives inside one segment.
TEST(SpokenPunctuation, RandomDictationKeepsTextsPlainAndTimesInOrder) {
  // Phrase halves are separate words, so phrases arise by chance, get interrupted, or fall across
  // two segments. The Markdown pieces give the cleaning something to do.
  const std::vector<std::string> words = {"hello", "comma", "period", ".", "new", "line", "3", "5", "full",
                                          "stop", "question", "mark", "#", "- ", ",", "Newline", "!", "[["};
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    std::vector<Seg> in;
    std::uint64_t at = 0;
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) {
      std::string text;
      // May add no words at all, which yields an empty segment that can still carry a paragraph
      // flag.
      for (int k = static_cast<int>(rng() % 7); k > 0; --k) text += words[rng() % words.size()] + " ";
      const std::uint64_t length = rng() % 5'000;
      in.push_back(Seg{text, at, at + length, rng() % 4 == 0});
      // Leaves a gap of up to 99 ms, so segments do not overlap. After the loop `at` is at or past
      // the last end, which makes it an upper bound for all output times.
      at += length + rng() % 100;
    }
    std::uint64_t last_start = 0;
    for (const Seg& out : run(in, "en")) {
      SCOPED_TRACE(out.text);
      EXPECT_TRUE(reads_back_as_plain_text(out.text));
      EXPECT_LE(out.start, out.end);
      // Equal starts are allowed, since a segment may last 0 ms.
      EXPECT_GE(out.start, last_start);
      EXPECT_LE(out.end, at);
      last_start = out.start;
      std::string lower = out.text;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes above 127 can be.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // "comma" and "period" are not searched for, because they may rightly stay, as in "3 comma
      // 5".
      EXPECT_EQ(lower.find("full stop"), std::string::npos);
      EXPECT_EQ(lower.find("question mark"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tovel::voice
