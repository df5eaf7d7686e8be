#pragma once
// The number of full-text rows holding each of the index's frequent words, kept in the
// `search_term_rows` table so that ranking a query of several words reads a word's row count (its
// idf) in one lookup instead of walking the word's whole list of rows.
//
// A word the table holds has its exact count: the table is filled from the full-text index at the
// end of a whole-vault load, and every row written into or forgotten from the index afterwards
// moves the counts of the words it holds. A word it does not hold is counted by a walk, as before.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "components/unicode/ascii.hpp"
#include "features/derived/search_letter_classes.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

// A word of ASCII letters and digits is one token of the full-text index, stored in lower case
// (the tokenizer folds nothing else).
inline bool plain_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
inline bool plain_ascii_word(std::string_view word) {
  return !word.empty() && std::ranges::all_of(word, plain_ascii);
}
inline std::string ascii_token(std::string_view word) {
  std::string token(word);
  for (char& c : token) c = ascii_lower(c);
  return token;
}

// Words in fewer rows than this, or than this share of all rows, are not kept: walking their rows
// costs little, and every word kept is one more count a save may move.
inline constexpr std::int64_t kTermRowsFloor = 64;
inline constexpr std::int64_t kTermRowsShare = 256;  // one row in this many

// Moves the counts of the words of texts entering or leaving the full-text index, and the letter
// classes of their rows, on the connection that writes them, inside the writer's transaction.
class TermRowCounts {
 public:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Words = std::unordered_set<std::string, Hash, std::equal_to<>>;

  static Result<TermRowCounts> prepare(sqlite::Connection& conn);
  TermRowCounts(TermRowCounts&&) noexcept;
  TermRowCounts& operator=(TermRowCounts&&) noexcept;
  ~TermRowCounts();

  // Before a write's texts: reads the words the table holds again when they were filled since.
  Result<void> begin();
  // `change` is +1 for a text indexed as row `rowid`, -1 for that row's text forgotten; the word
  // counts are held until flush, the letter classes (search_letter_classes.hpp) move at once.
  Result<void> add_text(std::int64_t rowid, std::string_view text, std::int64_t change);
  // Moves the counts by what the texts added since begin, or forgets that (the write failed).
  Result<void> flush();
  void discard() { pending_.clear(); }

 private:
  explicit TermRowCounts(sqlite::Connection& conn);
  static int take_token(void* self, int flags, const char* token, int bytes, int start, int end);

  sqlite::Connection* conn_;
  std::optional<TextSplitter> splitter_;  // the engine's own, set up as the table's at the first text
  std::shared_ptr<const Words> held_;     // the words the table holds, shared by writers of one fill
  std::int64_t generation_ = -1;          // the fill `held_` was read at
  std::vector<std::string_view> terms_;   // a text's words the table holds, reused from text to text
  std::unordered_map<std::string_view, std::int64_t> pending_;  // by the words of `held_`
  bool keeps_ = true;  // false once the index is found without the table
  bool letters_ = false;  // whether the letter classes are kept, read at begin
  bool words_ = false;    // whether the text being split has its held words collected
  LetterSplit split_;
};

// Forgets every count (the index is about to be replaced).
Result<void> clear_term_rows(sqlite::Connection& conn);
// Replaces the table's rows by the count of every word of the index in at least kTermRowsFloor
// rows, read from the full-text index as this connection sees it.
Result<void> refill_term_rows(sqlite::Connection& conn);

// The phrases of a match expression of quoted phrases separated by single spaces, each as written
// (quotes, doubled quotes inside and a prefix's `*`); empty for any other expression.
std::vector<std::string_view> expression_phrases(std::string_view expression);

// The row counts of the phrases of a match expression: one a phrase, -1 for a phrase that is not a
// single plain word the table holds. Empty when no phrase's count is known.
Result<std::vector<std::int64_t>> phrase_row_counts(sqlite::Connection& conn, std::string_view expression);
// The counts as the rank function takes them: "120 -1 7" (empty for none).
std::string phrase_counts_text(const std::vector<std::int64_t>& counts);

}  // namespace tovel::derived
