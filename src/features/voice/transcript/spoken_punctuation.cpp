/*
 * Replaces dictated phrases such as "comma" or "new paragraph" in transcript segments with
 * punctuation or paragraph breaks. The language picks a table of phrases; each segment is split
 * into words, the longest phrase matching at a word is looked up and its rule decides whether it
 * counts. A counted mark is attached to the text before it, which may lie in an earlier segment,
 * and a counted break splits the segment into pieces with their own times. Pending capitals and
 * paragraph starts carry over from one segment to the next, so the segments must come in spoken
 * order. The texts are cleaned at the end.
 */
#include "features/voice/transcript/spoken_punctuation.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "components/unicode/unicode.hpp"
#include "features/voice/transcript/clean.hpp"

namespace tovel::voice {

namespace {

using enum MarkRule;

// "\u202F" is the narrow no-break space French sets before these marks.
constexpr SpokenMark kEnglish[] = {
    {"full stop", ".", Always},           {"period", ".", AfterEnginePeriod},
    {"comma", ",", NotBetweenNumbers},    {"semicolon", ";", Always},
    {"question mark", "?", Always},       {"exclamation mark", "!", Always},
    {"new paragraph", "", Always},        {"new line", "", Always},
    {"newline", "", Always},
};
constexpr SpokenMark kGerman[] = {
    {"Punkt", ".", AfterEnginePeriod},  {"Komma", ",", NotBetweenNumbers}, {"Semikolon", ";", Always},
    {"Fragezeichen", "?", Always},      {"Ausrufezeichen", "!", Always},   {"neuer Absatz", "", Always},
    {"neue Zeile", "", Always},
};
// "point" also begins three longer phrases here; match_at prefers the longest one, so "point
// virgule" gives a semicolon and not a period followed by a stray word.
constexpr SpokenMark kFrench[] = {
    {"point", ".", AfterEnginePeriod},
    {"virgule", ",", NotBetweenNumbers},
    {"point virgule", "\u202F;", Always},
    {"point d'interrogation", "\u202F?", Always},
    {"point d'exclamation", "\u202F!", Always},
    {"nouveau paragraphe", "", Always},
    {"à la ligne", "", Always},
};
constexpr SpokenMark kSpanish[] = {
    {"punto", ".", AfterEnginePeriod},
    {"coma", ",", NotBetweenNumbers},
    {"punto y coma", ";", Always},
    {"signo de interrogación", "?", Always},
    {"signo de exclamación", "!", Always},
    {"nuevo párrafo", "", Always},
    {"punto y aparte", "", Always},
    {"nueva línea", "", Always},
};

struct Table {
  std::string_view code;
  std::span<const SpokenMark> rows;
};
// prepared_rows keeps its results in this order and finds a table by the address of its rows.
constexpr Table kTables[] = {{"en", kEnglish}, {"de", kGerman}, {"fr", kFrench}, {"es", kSpanish}};

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Apostrophes belong to words, so "d'interrogation" is one word. Hyphens do not, so "new-line"
// splits into two, which joins_phrase_words accepts as one phrase.
bool is_word_char(char32_t cp) {
  return cp == '\'' || cp == U'\u2019' || unicode::is_alphabetic(cp) || is_numeric(cp);
}

bool is_closing(char32_t cp) {
  return cp == '.' || cp == ',' || cp == ';' || cp == ':' || cp == '!' || cp == '?' || cp == U'\u2026';
}

bool is_sentence_end(char32_t cp) { return cp == '.' || cp == '!' || cp == '?'; }

bool only_white_space(std::string_view text) { return unicode::trim_white_space(text).empty(); }

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto d = unicode::decode_utf8(text, pos);
    if (!unicode::is_white_space(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

// Removes trailing characters for which `strip` holds.
template <class Strip>
void strip_end(std::string& text, Strip strip) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t prev = unicode::prev_char_start(text, end);
    if (!strip(unicode::decode_utf8(text, prev).cp)) break;
    end = prev;
  }
  text.resize(end);
}

// Counts code points by leaving out UTF-8 continuation bytes.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `norm` is for comparing only; `start` and `end` are byte offsets into the segment's text, with
// `end` just past the word.
struct Word {
  std::string norm;
  std::size_t start = 0;
  std::size_t end = 0;
};

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = unicode::decode_utf8(text, pos);
    if (!is_word_char(d.cp)) {
      pos += d.len;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      const auto next = unicode::decode_utf8(text, pos);
      if (!is_word_char(next.cp)) break;
      pos += next.len;
    }
    words.push_back(Word{normalize_dictation_word(text.substr(start, pos - start)), start, pos});
  }
  return words;
}

// The rows of a table with their phrases split into normalised words, made once.
struct PreparedRow {
  const SpokenMark* row;
  std::vector<std::string> words;
};

// Prepares all the tables on first use and then returns the one whose rows were passed. It
// compares addresses, not contents, so `rows` must be a span from kTables; any other gives an
// empty list.
const std::vector<PreparedRow>& prepared_rows(std::span<const SpokenMark> rows) {
  static const auto kPrepared = [] {
    std::array<std::vector<PreparedRow>, std::size(kTables)> all;
    for (std::size_t t = 0; t < std::size(kTables); ++t) {
      for (const SpokenMark& row : kTables[t].rows) {
        PreparedRow prepared{&row, {}};
        std::string_view phrase = row.phrase;
        std::size_t pos = 0;
        while (pos < phrase.size()) {
          pos = skip_white_space(phrase, pos);
          std::size_t end = pos;
          while (end < phrase.size() && !unicode::is_white_space(unicode::decode_utf8(phrase, end).cp)) {
            end += unicode::char_len(phrase, end);
          }
          if (end > pos) prepared.words.push_back(normalize_dictation_word(phrase.substr(pos, end - pos)));
          pos = end;
        }
        all[t].push_back(std::move(prepared));
      }
    }
    return all;
  }();
  for (std::size_t t = 0; t < std::size(kTables); ++t) {
    if (kTables[t].rows.data() == rows.data()) return kPrepared[t];
  }
  static const std::vector<PreparedRow> kNone;
  return kNone;
}

bool all_numeric(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = unicode::decode_utf8(text, pos);
    if (!is_numeric(d.cp)) return false;
    pos += d.len;
  }
  return true;
}

// The gap between two words of one phrase: one hyphen, or white space only.
bool joins_phrase_words(std::string_view gap) { return gap == "-" || (!gap.empty() && only_white_space(gap)); }

struct Piece {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool paragraph_start = false;
};

// Appends to a piece; the first letter or digit after a sentence end is upper-cased, wherever it comes.
void append_to_piece(Piece& piece, std::string_view add, bool& capitalise_next) {
  // Leading white space is dropped only while the piece has no text yet; later it separates words
  // and must stay.
  if (only_white_space(piece.text)) add = unicode::trim_white_space_start(add);
  if (capitalise_next) {
    for (std::size_t pos = 0; pos < add.size();) {
      const auto d = unicode::decode_utf8(add, pos);
      if (unicode::is_alphanumeric(d.cp)) {
        piece.text.append(add.substr(0, pos));
        piece.text += unicode::to_upper_full(add.substr(pos, d.len));
        piece.text.append(add.substr(pos + d.len));
        // Cleared only once a letter or digit was found. If `add` has none, the wish for a capital
        // stays for the next call, even in a later segment.
        capitalise_next = false;
        return;
      }
      pos += d.len;
    }
  }
  piece.text.append(add);
}

// What one segment leaves for the next: a capital due after a sentence end or break, and a
// paragraph start that no kept text has taken yet.
struct Scan {
  bool capitalise_next = false;
  bool pending_paragraph = false;
};

// The row matching at word i with the most words (a later row of equal length wins), or nothing.
const PreparedRow* match_at(const std::vector<PreparedRow>& rows, const std::vector<Word>& words, std::size_t i,
                            std::string_view text) {
  const PreparedRow* best = nullptr;
  for (const PreparedRow& row : rows) {
    const std::size_t n = row.words.size();
    if (n == 0 || i + n > words.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < n && match; ++k) {
      match = words[i + k].norm == row.words[k];
      if (match && k > 0) {
        match = joins_phrase_words(text.substr(words[i + k - 1].end, words[i + k].start - words[i + k - 1].end));
      }
    }
    if (match && (best == nullptr || n >= best->words.size())) best = &row;
  }
  return best;
}

// Decides whether a matched phrase is meant as a mark. With AfterEnginePeriod, "period." counts,
// while "period of time" and "period..." do not. With NotBetweenNumbers, "3 comma 5" stays as
// spoken, while "3 comma five" counts; at either edge of the segment it counts too.
bool row_counts(const PreparedRow& row, const std::vector<Word>& words, std::size_t i, std::string_view text) {
  const std::size_t n = row.words.size();
  switch (row.row->rule) {
    case Always: return true;
    case AfterEnginePeriod: {
      const std::size_t pos = skip_white_space(text, words[i + n - 1].end);
      return pos < text.size() && text[pos] == '.' && (pos + 1 == text.size() || text[pos + 1] != '.');
    }
    case NotBetweenNumbers: {
      if (i == 0 || i + n >= words.size()) return true;
      const auto word_text = [&](const Word& w) { return text.substr(w.start, w.end - w.start); };
      return !(all_numeric(word_text(words[i - 1])) && all_numeric(word_text(words[i + n])));
    }
  }
  return true;
}

// One segment through the tables; its pieces are appended to `out`.
void punctuate_segment(const TranscriptSegment& segment, const std::vector<PreparedRow>& rows, Scan& scan,
                       std::vector<TranscriptSegment>& out) {
  const std::string_view text = segment.text;
  const std::vector<Word> words = split_words(text);
  if (segment.paragraph_start) scan.pending_paragraph = true;
  std::vector<Piece> pieces(1);
  // Everything in `text` before this offset has been moved into a piece or dropped with a phrase.
  std::size_t copy = 0;
  bool counted = false;
  bool mark_went_earlier = false;
  const std::size_t produced_before = out.size();

  for (std::size_t i = 0; i < words.size();) {
    const PreparedRow* row = match_at(rows, words, i, text);
    // When the longest match does not count, its words stay as text and the search goes on at the
    // next word.
    if (row == nullptr || !row_counts(*row, words, i, text)) {
      ++i;
      continue;
    }
    counted = true;
    const std::size_t n = row->words.size();
    const Word& first = words[i];
    const Word& last = words[i + n - 1];
    append_to_piece(pieces.back(), text.substr(copy, first.start - std::min(copy, first.start)), scan.capitalise_next);
    // The engine's own punctuation right after the phrase goes with it.
    const std::size_t after_space = skip_white_space(text, last.end);
    std::size_t after_marks = after_space;
    while (after_marks < text.size()) {
      const auto d = unicode::decode_utf8(text, after_marks);
      if (!is_closing(d.cp)) break;
      after_marks += d.len;
    }
    // Without engine punctuation the space after the phrase is kept as a separator. In "hello
    // comma world" the piece "hello " is stripped and gets the mark, then " world" follows:
    // "hello, world". With "hello comma, world" the engine's comma is skipped and the result is
    // the same.
    copy = after_marks > after_space ? after_marks : last.end;

    const std::string_view mark = row->row->mark;
    if (!mark.empty()) {
      // Blank pieces are emptied so that the search below passes them over. A mark spoken right
      // after a break therefore goes to the text before the break.
      for (Piece& piece : pieces) {
        if (only_white_space(piece.text)) piece.text.clear();
      }
      // The last byte is enough, because every mark in the tables ends in an ASCII character, the
      // French ones with a leading narrow space included.
      if (is_sentence_end(static_cast<unsigned char>(mark.back()))) scan.capitalise_next = true;
      std::string* target = nullptr;
      for (auto it = pieces.rbegin(); it != pieces.rend() && target == nullptr; ++it) {
        if (!it->text.empty()) target = &it->text;
      }
      // Nothing in this segment precedes the mark, so it goes to the end of the last segment
      // produced. At the very start of a transcript there is none and the mark is dropped.
      if (target == nullptr && produced_before > 0) {
        target = &out[produced_before - 1].text;
        mark_went_earlier = true;
      }
      if (target != nullptr) {
        // Punctuation already there is replaced, not doubled: "hello," with a spoken period
        // becomes "hello." A text that held nothing else gets no mark.
        strip_end(*target, [](char32_t cp) { return unicode::is_white_space(cp) || is_closing(cp); });
        if (!target->empty()) target->append(mark);
      }
    } else {
      // Only white space and commas go before a break; a period or question mark still ends the
      // sentence. Lines and paragraphs are treated alike: both open a piece that starts a
      // paragraph.
      strip_end(pieces.back().text, [](char32_t cp) { return unicode::is_white_space(cp) || cp == ','; });
      pieces.back().end = first.start;
      pieces.push_back(Piece{"", copy, copy, true});
      scan.capitalise_next = true;
    }
    // A piece that still has no text begins after the phrase, so its start time does not include
    // the spoken mark.
    if (pieces.back().text.empty()) pieces.back().start = copy;
    i += n;
  }

  // Nothing to replace and no capital due: the segment passes through with its text and times
  // untouched.
  if (!counted && !scan.capitalise_next) {
    TranscriptSegment kept = segment;
    kept.paragraph_start = scan.pending_paragraph;
    scan.pending_paragraph = false;
    out.push_back(std::move(kept));
    return;
  }
  append_to_piece(pieces.back(), text.substr(std::min(copy, text.size())), scan.capitalise_next);
  pieces.back().end = text.size();

  // The product of characters and milliseconds could exceed 64 bits. `chars` is at least 1, which
  // keeps the division valid for empty text.
  __extension__ using Wide = unsigned __int128;
  const std::uint64_t chars = std::max<std::uint64_t>(count_chars(text), 1);
  const std::uint64_t span = segment.end_ms >= segment.start_ms ? segment.end_ms - segment.start_ms : 0;
  // Spreads the segment's time evenly over its characters. "Done. New paragraph. Next" has 25;
  // spoken from 10000 to 15000 ms, that is 200 ms each. "Done." ends at offset 6 and "Next" starts
  // at offset 20, so the parts run from 10000 to 11200 and from 14000 to 15000.
  const auto time_at = [&](std::size_t offset) {
    const Wide before = count_chars(text.substr(0, offset));
    return segment.start_ms + static_cast<std::uint64_t>(before * span / chars);
  };
  bool produced = false;
  for (const Piece& piece : pieces) {
    // An empty piece yields no segment but leaves its paragraph start to the next text, in this
    // segment or a later one.
    scan.pending_paragraph = scan.pending_paragraph || piece.paragraph_start;
    const std::string_view trimmed = unicode::trim_white_space(piece.text);
    if (trimmed.empty()) continue;
    TranscriptSegment part = segment;
    part.text = std::string(trimmed);
    part.start_ms = time_at(piece.start);
    part.end_ms = time_at(piece.end);
    part.paragraph_start = scan.pending_paragraph;
    scan.pending_paragraph = false;
    out.push_back(std::move(part));
    produced = true;
  }
  // The segment held only marks that went to the earlier one, so that one takes over its time: an
  // end at 4000 moves to 4600 when this segment ends there.
  if (!produced && mark_went_earlier) {
    TranscriptSegment& earlier = out[produced_before - 1];
    earlier.end_ms = std::max(earlier.end_ms, segment.end_ms);
  }
}

// Every text cleaned; a segment that cleans to nothing hands its paragraph start to the next one kept.
std::vector<TranscriptSegment> clean_all(std::vector<TranscriptSegment> segments) {
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  bool carried = false;
  for (TranscriptSegment& segment : segments) {
    auto cleaned = clean_transcript_text(segment.text);
    if (!cleaned) {
      // Stays set over several dropped segments in a row.
      carried = carried || segment.paragraph_start;
      continue;
    }
    segment.text = std::move(*cleaned);
    segment.paragraph_start = segment.paragraph_start || carried;
    carried = false;
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace

// Only the part before the first "-" or "_" counts, in any ASCII case: "de-AT" and "DE_ch" both
// find "de".
std::optional<std::span<const SpokenMark>> dictation_table_for_language(std::string_view language) {
  const std::size_t cut = language.find_first_of("-_");
  std::string code(language.substr(0, cut));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Table& table : kTables) {
    if (table.code == code) return table.rows;
  }
  return std::nullopt;
}

std::string normalize_dictation_word(std::string_view word) {
  const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // ASCII lowers the same way under the full mapping; this skips ICU for the common case.
    std::string out(word);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string lower = unicode::to_lower_full(word);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto d = unicode::decode_utf8(lower, pos);
    if (d.cp == U'\u2019') {
      out += '\'';
    } else {
      out.append(lower, pos, d.len);
    }
    pos += d.len;
  }
  return out;
}

// Without a language, or when disabled, the segments come back unchanged and are not cleaned
// either. A language without a table gets cleaning alone. Otherwise cleaning comes after the
// tables, because the rules look at the punctuation the engine set.
std::vector<TranscriptSegment> apply_spoken_punctuation(const std::vector<TranscriptSegment>& segments,
                                                        std::optional<std::string_view> language, bool enabled) {
  if (!language || !enabled) return segments;
  const auto table = dictation_table_for_language(*language);
  if (!table) return clean_all(segments);
  const std::vector<PreparedRow>& rows = prepared_rows(*table);
  std::vector<TranscriptSegment> produced;
  produced.reserve(segments.size());
  Scan scan;
  for (const TranscriptSegment& segment : segments) punctuate_segment(segment, rows, scan, produced);
  return clean_all(std::move(produced));
}

}  // namespace tovel::voice
