#pragma once
// The number of full-text rows holding each of the index's frequent words, kept in the
// `search_term_rows` table so that ranking a query of several words reads a word's row count (its
// idf) in one lookup instead of walking the word's whole list of rows.
//
// A word the table holds has its exact count: the table is filled from the full-text index at the
// end of a whole-vault load, and every row written into or forgotten from the index afterwards
// moves the counts of the words it holds. A word it does not hold is counted by a walk, as before.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

// Words in fewer rows than this are not kept: walking their rows costs little.
inline constexpr std::int64_t kTermRowsFloor = 64;

// Moves the counts of the words of texts entering or leaving the full-text index, on the
// connection that writes them, inside the writer's transaction.
class TermRowCounts {
 public:
  static Result<TermRowCounts> prepare(sqlite::Connection& conn);
  TermRowCounts(TermRowCounts&&) noexcept;
  TermRowCounts& operator=(TermRowCounts&&) noexcept;
  ~TermRowCounts();

  // `change` is +1 for a text indexed as a row, -1 for a row's text forgotten.
  Result<void> add_text(std::string_view text, std::int64_t change);

 private:
  struct Tokenizer;
  TermRowCounts() = default;

  std::unique_ptr<Tokenizer> tokenizer_;  // the engine's own, set up as the table's
  std::vector<std::string> terms_;        // the text's distinct words, reused from text to text
  sqlite::Statement update_;
  bool keeps_ = false;  // whether the index has the table
};

// Forgets every count (the index is about to be replaced).
Result<void> clear_term_rows(sqlite::Connection& conn);
// Replaces the table's rows by the count of every word of the index in at least kTermRowsFloor
// rows, read from the full-text index as this connection sees it.
Result<void> refill_term_rows(sqlite::Connection& conn);

// The counts of the phrases of a match expression, as the rank function takes them: one number a
// phrase, -1 for a phrase that is not a single plain word the table holds. Empty when no phrase's
// count is known.
Result<std::string> phrase_row_counts(sqlite::Connection& conn, std::string_view expression);

}  // namespace tovel::derived
