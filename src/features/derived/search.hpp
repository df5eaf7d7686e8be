#pragma once
// Free-text search over one vault's index: the pages whose path or title
// contains the query, and the best-ranked blocks whose text matches it, each
// with a snippet split into plain and highlighted runs.
//
// `PageRef`, `BlockHit` and `SnippetRun` are shared records: every answer that
// lists pages or matching blocks uses them and their reply writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/derived/page_keys.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

struct PageRef {
  std::string rel_path;
  std::string title;
  friend bool operator==(const PageRef&, const PageRef&) = default;
};

struct SnippetRun {
  std::string text;
  bool highlight = false;
  friend bool operator==(const SnippetRun&, const SnippetRun&) = default;
};

struct BlockHit {
  std::string rel_path;
  std::string title;
  std::int32_t seq = 0;
  std::string block_type;
  std::vector<SnippetRun> snippet;
  friend bool operator==(const BlockHit&, const BlockHit&) = default;
};

struct SearchResults {
  std::vector<PageRef> pages;
  std::vector<BlockHit> blocks;
  bool truncated = false;  // more blocks matched than are answered
  friend bool operator==(const SearchResults&, const SearchResults&) = default;
};

inline constexpr std::size_t kSearchPageLimit = 20;
inline constexpr std::size_t kSearchBlockLimit = 50;
// The kept rows' snippets of a phrase in at most this many rows are read in one more walk over its
// rows; those of a phrase in more are looked up row by row.
inline constexpr std::int64_t kSnippetWalkRows = 4096;

// The snippet's marked words (between U+E000 and U+E001) as highlighted runs;
// no run is empty and the marks never reach a run.
std::vector<SnippetRun> split_snippet_runs(std::string_view snippet);

// Every white-space separated word of the query as a quoted phrase (quotes
// inside a word doubled), the last one a prefix; empty when there is no word.
std::string search_match_expression(std::string_view query);


// The expression the block pass asks the index: the same, or with a last prefix of three or more
// ASCII letters and digits that starts just one word of the index replaced by that word, which
// matches the same rows the same way and is cheaper to look up row by row.
Result<std::string> narrowed_match_expression(sqlite::Connection& conn, const std::string& match_expression);

// The blocks matching a full-text expression, best first, with truncation. An
// expression the full-text engine rejects answers no blocks; every other
// failure is returned.
struct BlockPass {
  std::vector<BlockHit> blocks;
  bool truncated = false;
};
Result<BlockPass> run_block_pass(sqlite::Connection& conn, const std::string& match_expression);

// How the rows of an expression are ranked: in `parts` ranges of rowids side by side, each on a
// connection of its own, once every phrase's row count is known and the fewest is `from_rows` or
// more; otherwise (and with one part) on the caller's connection alone.
struct RankSplit {
  std::size_t parts = 1;
  std::int64_t from_rows = 0;
  std::size_t* ranges_ranked = nullptr;  // where given, how many ranges a ranking statement read
  static RankSplit for_this_machine();
};
Result<BlockPass> run_block_pass(sqlite::Connection& conn, const std::string& match_expression,
                                 const RankSplit& split);

// The whole search body on an open cache.db connection.
Result<SearchResults> run_search_sql(sqlite::Connection& conn, std::string_view query);

}  // namespace tovel::derived
