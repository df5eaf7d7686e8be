#pragma once
// The rank the block pass of a search orders by: the full-text engine's bm25,
// computed the same way for every row that can still be among the best `n`,
// and a rank after all of those for every other row, which then never needs
// its length read. On a short prefix that matches most of a vault that read
// is most of the work.
//
// Used as `WHERE ... AND tovel_rank(blocks_fts, n) < 1e300 ORDER BY tovel_rank(blocks_fts, n)
// LIMIT n`: a row it ranks at 1e300 is never among those kept, and asking twice for one row's rank
// answers the same.
//
// `tovel_rank(blocks_fts, n, 1)` ranks an expression of one phrase by its gain alone (bm25 less
// the phrase's idf, a positive factor the same for every row): the same rows in the same order,
// without counting the phrase's rows first, unless two gains are so close that the factor's
// rounding could make them equal (the caller asks again without it then). With more phrases the
// third argument changes nothing. A fourth, when given, holds the row count of each phrase
// ("120 -1"): a count given is taken as the phrase's, -1 has the phrase's rows counted.
//
// Both read a row's length from the stored sizes of `blocks_fts`, the one table they rank.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

struct sqlite3;
struct fts5_api;

namespace tovel::derived {

inline constexpr const char* kSearchRankFunction = "tovel_rank";

// `tovel_best(blocks_fts, n)`, asked once, on any row of an expression of one phrase: the best `n`
// rows of the whole expression in bm25's order (rank, then rowid), found in one walk over the
// phrase's rows inside the engine instead of a rank asked row by row through the statement. Packed
// as (rowid, rank) pairs (`unpack_best_rows`) followed by the number of rows walked
// (`best_rows_walked`); NULL for more phrases, or when two gains at the cut are too close to tell
// apart without the phrase's idf (the caller ranks row by row then).
inline constexpr const char* kSearchBestFunction = "tovel_best";

struct BestRow {
  std::int64_t rowid = 0;
  double rank = 0;
};
inline constexpr std::size_t kBestRowBytes = sizeof(std::int64_t) + sizeof(double);
std::vector<BestRow> unpack_best_rows(std::span<const std::uint8_t> packed);
std::int64_t best_rows_walked(std::span<const std::uint8_t> packed);

// The connection's full-text engine, through which its functions and tokenizers are reached; null
// when the engine is not built in.
fts5_api* fts5_of(sqlite3* db);

// Gains closer than this, relatively, are treated as ones the idf's rounding might make equal or
// order the other way.
inline constexpr double kTooClose = 1e-9;
inline bool gains_too_close(double a, double b) {
  return std::abs(a - b) <= kTooClose * std::max(std::abs(a), std::abs(b));
}

// bm25's gain of a row for a phrase of `hits` instances in a row of `length` tokens, before the
// phrase's idf: what both functions order the rows of one phrase by.
double bm25_gain(double hits, double length, double average_length);

// The index's average row length as both functions read it, through a cursor on the row `rowid`
// of `expression`; nothing when that row does not match it.
Result<std::optional<double>> average_row_length(sqlite::Connection& conn, std::string_view expression,
                                                 std::int64_t rowid);

// Makes the functions known to the connection's full-text engine.
Result<void> register_search_rank(sqlite::Connection& conn);

// A cached statement that calls the functions: a connection meets them at its first search.
Result<sqlite::Statement> prepare_ranked(sqlite::Connection& conn, std::string_view sql);

}  // namespace tovel::derived
