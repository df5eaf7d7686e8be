#pragma once
// The first letter typed into the search box matches most of a vault: its best rows are found
// without walking every match through the `search_letter_classes` table. For each ASCII letter or
// digit, the full-text rows holding words that start with it are grouped by (instances of such
// words in the row, row length in tokens). Rows of one class rank alike under bm25, so they come in
// rowid order, and the classes' order follows from the index's current average length alone. Each
// class keeps its row count and its lowest kLetterClassRows rowids: enough for the block pass.
//
// Filled inside a whole-vault load from the words split for it, and moved by every row written into
// or forgotten from the index afterwards (search_term_rows.hpp). Until a load fills it (an index of
// an older release), or when a move finds it disagreeing with the index, every query walks.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

inline constexpr std::size_t kLetterClassRows = 52;
inline constexpr int kLetterSlots = 36;  // a-z, 0-9

// The slot of a folded token's first byte, -1 for any other.
int letter_slot(char first);

// One text as the full-text table splits it: its length in tokens and, for each letter slot, the
// tokens starting with that letter.
struct LetterSplit {
  int length = 0;
  std::array<int, kLetterSlots> hits{};
  void take(std::string_view token) {
    ++length;
    if (!token.empty()) {
      if (const int slot = letter_slot(token.front()); slot >= 0) ++hits[static_cast<std::size_t>(slot)];
    }
  }
};

// The full-text table's own tokenizer, reached through a connection's engine.
class TextSplitter {
 public:
  static Result<TextSplitter> on(sqlite::Connection& conn);
  TextSplitter(TextSplitter&&) noexcept;
  TextSplitter& operator=(TextSplitter&&) noexcept;
  ~TextSplitter();
  // Calls `take(token)` for each token of `text`, in order.
  using Take = int (*)(void* context, int flags, const char* token, int bytes, int start, int end);
  Result<void> split(std::string_view text, void* context, Take take) const;
  Result<LetterSplit> letters(std::string_view text) const;

 private:
  struct Handle;
  explicit TextSplitter(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// From now on, every text this connection's full-text tables index is also split into `into`
// (reset by the caller before each row), from the very tokens the index takes. Before any such
// table is opened on the connection.
Result<void> split_letters_while_indexing(sqlite::Connection& conn, LetterSplit* into);

// The classes of rows as a load meets them on one thread (in rising rowid order).
class LetterClassBuilder {
 public:
  void add(std::int64_t rowid, const LetterSplit& split);
  // Takes in the classes another builder met (their rowids in any order relative to these).
  void merge(LetterClassBuilder&& other);
  // Replaces the table's classes by these and marks it filled, inside the caller's transaction.
  Result<void> store(sqlite::Connection& conn) const;

 private:
  struct Class {
    std::int64_t rows = 0;
    std::vector<std::int64_t> first;  // rising, at most kLetterClassRows
  };
  std::array<std::map<std::pair<int, int>, Class>, kLetterSlots> classes_;  // by (hits, length)
};

// Forgets every class and marks the table unfilled (the index is about to be replaced).
Result<void> clear_letter_classes(sqlite::Connection& conn);
// Fills the table from the rows of `blocks` as this connection sees them.
Result<void> fill_letter_classes_from_blocks(sqlite::Connection& conn);
// Whether the table is filled; false for an index without it.
Result<bool> letter_classes_filled(sqlite::Connection& conn);
// Moves the classes by one row entering (+1) or leaving (-1) the index.
Result<void> move_letter_classes(sqlite::Connection& conn, std::int64_t rowid, const LetterSplit& split,
                                 int change);

struct LetterBest {
  std::vector<std::int64_t> rowids;  // in bm25's order
  std::int64_t matches = 0;          // the rows the expression matches
};
// The best `keep` rows of a match expression of one letter's prefix ("w"*), from the classes;
// nothing when the table cannot tell (not filled, not such an expression, gains too close to order
// without the idf, or a class whose kept rows run out).
Result<std::optional<LetterBest>> letter_best_rows(sqlite::Connection& conn, std::string_view expression,
                                                   std::size_t keep);

}  // namespace tovel::derived
