#include "features/derived/search_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel::derived {
namespace {

// The full-text engine's own constants of its bm25.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Ranks after every row that was scored: the rows that get it are never among those kept.
constexpr double kBeyondKept = 1e300;  // as the header names it

// Each row's length in tokens read from the full-text table's stored sizes through one blob handle
// moved from row to row, where the engine's own read steps a statement for every row. Nothing
// when a row's sizes cannot be read that way; the engine's read answers then.
class StoredLengths {
 public:
  explicit StoredLengths(sqlite3* db) : db_(db) {}
  ~StoredLengths() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  StoredLengths(const StoredLengths&) = delete;
  StoredLengths& operator=(const StoredLengths&) = delete;

  std::optional<int> of(sqlite3_int64 rowid) {
    const int rc = blob_ != nullptr ? sqlite3_blob_reopen(blob_, rowid)
                                    : sqlite3_blob_open(db_, "main", "blocks_fts_docsize", "sz", rowid, 0, &blob_);
    if (rc != SQLITE_OK) {
      // A handle whose row was not found is spent.
      if (blob_ != nullptr) sqlite3_blob_close(blob_);
      blob_ = nullptr;
      return std::nullopt;
    }
    std::uint8_t bytes[16];
    const int size = sqlite3_blob_bytes(blob_);
    if (size <= 0 || size > static_cast<int>(sizeof bytes) || sqlite3_blob_read(blob_, bytes, size, 0) != SQLITE_OK) {
      return std::nullopt;
    }
    // One varint a column, seven bits a byte, high bits first.
    std::uint64_t total = 0;
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      value = (value << 7) | (bytes[i] & 0x7F);
      if (value > std::numeric_limits<int>::max() || ((bytes[i] & 0x80) != 0 && i + 1 == size)) return std::nullopt;
      if ((bytes[i] & 0x80) == 0) {
        total += value;
        value = 0;
      }
    }
    if (total > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(total);
  }

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
};

// The current row's length in tokens: its stored sizes read through `lengths`, or when they do not
// read that way, the engine's own read.
int row_length(const Fts5ExtensionApi* api, Fts5Context* fts, StoredLengths& lengths, sqlite3_int64 rowid,
               int& length) {
  if (const auto stored = lengths.of(rowid)) {
    length = *stored;
    return SQLITE_OK;
  }
  return api->xColumnSize(fts, -1, &length);
}

// One query's figures, computed at its first row and kept with its cursor.
struct RankState {
  std::vector<double> idf;
  std::vector<double> freq;
  double avgdl = 0;
  std::size_t keep = 0;
  std::vector<double> best;  // a max-heap of the `keep` lowest ranks scored so far
  // The last row's rank, so that a statement may ask for it twice (its order and its columns).
  sqlite3_int64 last_rowid = 0;
  double last_rank = 0;
  bool has_last = false;
  std::unique_ptr<StoredLengths> lengths;  // for the rank function's rows
  // For rows of at most two phrases, each in fewer than kPrunedCounts instances: the fewest tokens
  // at which a row of those counts ranks at or after `pruned_for`, the worst kept rank (0: not
  // worked out yet, -1: none does), so that most rows are judged without scoring them.
  static constexpr int kPrunedCounts = 16;
  double pruned_for = 0;
  std::vector<int> pruned_length;
};

// The fewest tokens at which `past` holds, given that it holds at every length beyond one where it
// does (a row's score only falls as it grows, even as rounded); -1 when it holds at none.
template <class Past>
int first_length_past(Past past) {
  if (!past(std::numeric_limits<int>::max())) return -1;
  int lo = 0;  // a length where it does not hold (0 stands for none yet)
  int hi = std::numeric_limits<int>::max();  // one where it does
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (past(mid) ? hi : lo) = mid;
  }
  return hi;
}

int count_hit(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

// The phrases' row counts as the caller passed them ("12 -1 40"), one a phrase; -1 or nothing
// for one to count here. Any other text counts every phrase here.
std::vector<sqlite3_int64> known_counts(std::string_view text, int phrases) {
  std::vector<sqlite3_int64> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!out.empty()) {
      if (text[pos] != ' ') return {};
      ++pos;
    }
    sqlite3_int64 value = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data() + pos) return {};
    out.push_back(value);
    pos = static_cast<std::size_t>(end - text.data());
  }
  if (out.size() != static_cast<std::size_t>(phrases)) return {};
  return out;
}

// The index's rows and tokens, which its average row length is worked out from.
int index_totals(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_int64& rows, sqlite3_int64& tokens) {
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  return rc;
}

double average_of(sqlite3_int64 tokens, sqlite3_int64 rows) {
  return static_cast<double>(tokens) / static_cast<double>(rows);
}

// `by_gain`: with one phrase, the order is the same for every positive idf, so the phrase's
// rows are not counted for it (a second walk over every match) and 1 stands in.
int start(const Fts5ExtensionApi* api, Fts5Context* fts, RankState& state, bool by_gain,
          std::string_view counts = {}) {
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = index_totals(api, fts, rows, tokens);
  if (rc != SQLITE_OK) return rc;
  state.avgdl = average_of(tokens, rows);
  state.freq.assign(static_cast<std::size_t>(phrases), 0.0);
  if (by_gain && phrases == 1) {
    state.idf.push_back(1.0);
    return SQLITE_OK;
  }
  const std::vector<sqlite3_int64> known = known_counts(counts, phrases);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = known.empty() ? -1 : known[static_cast<std::size_t>(i)];
    if (hits < 0) {
      hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, count_hit);
      if (rc != SQLITE_OK) return rc;
    }
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    state.idf.push_back(idf);
  }
  return SQLITE_OK;
}

// The score exactly as the engine's bm25 adds it up, for a row of `length` tokens.
double score_of(const RankState& state, double length) {
  double score = 0.0;
  for (std::size_t i = 0; i < state.idf.size(); ++i) {
    score += state.idf[i] * bm25_gain(state.freq[i], length, state.avgdl);
  }
  return score;
}

// Whether a row of the state's instance counts and at least `shortest` tokens ranks at or after the
// worst kept rank.
bool ranks_after_kept(RankState& state, int shortest) {
  const double worst = state.best.front();
  const auto after = [&](int length) { return -score_of(state, static_cast<double>(length)) >= worst; };
  constexpr int kCounts = RankState::kPrunedCounts;
  if (state.freq.size() > 2 || std::ranges::any_of(state.freq, [](double f) { return f >= kCounts; })) {
    return after(shortest);
  }
  if (state.pruned_length.empty() || state.pruned_for != worst) {
    state.pruned_for = worst;
    state.pruned_length.assign(static_cast<std::size_t>(kCounts * kCounts), 0);
  }
  std::size_t key = 0;
  for (const double f : state.freq) key = key * kCounts + static_cast<std::size_t>(f);
  int& first = state.pruned_length[key];
  if (first == 0) first = first_length_past(after);
  return first > 0 && shortest >= first;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* state = static_cast<RankState*>(api->xGetAuxdata(fts, 0));
  if (state == nullptr) {
    auto fresh = std::make_unique<RankState>();
    fresh->lengths = std::make_unique<StoredLengths>(sqlite3_context_db_handle(ctx));
    fresh->keep = argc > 0 ? static_cast<std::size_t>(std::max(0, sqlite3_value_int(argv[0]))) : 0;
    const bool by_gain = argc > 1 && sqlite3_value_int(argv[1]) != 0;
    std::string_view counts;
    if (argc > 2 && sqlite3_value_type(argv[2]) == SQLITE_TEXT) {
      counts = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(argv[2])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[2])));
    }
    if (const int rc = start(api, fts, *fresh, by_gain, counts); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    state = fresh.get();
    if (const int rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<RankState*>(p); });
        rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (state->has_last && state->last_rowid == rowid) {
    sqlite3_result_double(ctx, state->last_rank);
    return;
  }
  const auto answer = [&](double rank) {
    state->last_rowid = rowid;
    state->last_rank = rank;
    state->has_last = true;
    sqlite3_result_double(ctx, rank);
  };
  // Each phrase's instances in the row, walked straight from its position list: the same
  // instances bm25 counts through the instance array (the expressions hold no NEAR groups), without
  // building that array for every row.
  // The row holds at least as many tokens as the furthest instance's offset plus one.
  int shortest = 1;
  for (std::size_t i = 0; i < state->freq.size(); ++i) {
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    const int rc = api->xPhraseFirst(fts, static_cast<int>(i), &iter, &column, &offset);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    double count = 0;
    for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      count += 1.0;
      shortest = std::max(shortest, offset + 1);
    }
    state->freq[i] = count;
  }
  const bool full = state->keep > 0 && state->best.size() == state->keep;
  // The score only falls as rows grow. A row whose best case, at its shortest, does not beat the
  // worst kept rank ranks after every kept row (an equal rank loses to the earlier row) and needs
  // no length.
  if (full && ranks_after_kept(*state, shortest)) {
    answer(kBeyondKept);
    return;
  }
  int length = 0;
  if (const int rc = row_length(api, fts, *state->lengths, rowid, length); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double rank = -1.0 * score_of(*state, static_cast<double>(length));
  if (state->keep == 0) {
    answer(rank);
  } else if (!full) {
    state->best.push_back(rank);
    std::ranges::push_heap(state->best);
    answer(rank);
  } else if (rank < state->best.front()) {
    std::ranges::pop_heap(state->best);
    state->best.back() = rank;
    std::ranges::push_heap(state->best);
    answer(rank);
  } else {
    // Scored but not better than the worst kept row: it is never kept either, and ranking it
    // after every kept row lets the statement skip what it would read for a kept row only.
    answer(kBeyondKept);
  }
}

// The best rows of an expression of one phrase, found in one walk over the phrase's rows inside the
// engine (`tovel_best`). Rows are met in rowid order, so of two equal gains the one kept is the one
// met first, as the plain statement's sort keeps it.
struct BestWalk {
  struct Row {
    double gain;
    sqlite3_int64 rowid;
  };
  // `a` before `b` in the answer's order, for one phrase: the higher gain, then the lower rowid.
  static bool before(const Row& a, const Row& b) { return a.gain > b.gain || (a.gain == b.gain && a.rowid < b.rowid); }

  RankState rank;  // avgdl, one phrase's freq, idf 1: `score_of` gives the gain
  StoredLengths* lengths = nullptr;
  std::vector<Row> kept;  // a heap whose top is the last of the kept rows
  sqlite3_int64 hits = 0;
  // The two highest distinct gains of rows scored and left out: a row left out whose gain is close
  // to the last kept one's could tie with it once both are scaled by the idf.
  double out_top = -1.0;
  double out_next = -1.0;

  // Below this gain a row is left out unread. For each instance count under kCounted, the fewest
  // tokens at which a row of that count falls below it (0: not worked out yet, -1: none does): a
  // row's gain only falls as its length grows, even as rounded, so a row at or past that length is
  // below it and one short of it is not, without scoring either.
  static constexpr int kCounted = 64;
  double cut = -1.0;
  std::vector<int> cut_length;

  bool below_cut(int count, int shortest) {
    const auto gain_at = [&](int length) {
      rank.freq[0] = count;
      return score_of(rank, static_cast<double>(length));
    };
    if (count >= kCounted) return gain_at(shortest) < cut;
    int& first = cut_length[static_cast<std::size_t>(count)];
    if (first == 0) first = first_length_past([&](int length) { return gain_at(length) < cut; });
    return first > 0 && shortest >= first;
  }

  // The cut at the last kept gain, to be worked out again when that gain moves.
  void move_cut(double gain) {
    if (gain == cut) return;
    cut = gain;
    cut_length.assign(kCounted, 0);
  }

  void left_out(double gain) {
    if (gain > out_top) {
      out_next = out_top;
      out_top = gain;
    } else if (gain < out_top && gain > out_next) {
      out_next = gain;
    }
  }
};

int best_walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
  auto& walk = *static_cast<BestWalk*>(data);
  ++walk.hits;
  Fts5PhraseIter iter;
  int column = 0, offset = 0;
  if (const int rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset); rc != SQLITE_OK) return rc;
  int count = 0;
  int shortest = 1;
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    ++count;
    shortest = std::max(shortest, offset + 1);
  }
  const bool full = walk.kept.size() == walk.rank.keep;
  // A row whose best case is clearly below the last kept gain is left out unread; one within reach
  // of it is scored exactly, so that a near tie is seen.
  if (full) {
    walk.move_cut(walk.kept.front().gain * (1.0 - kTooClose));
    if (walk.below_cut(count, shortest)) return SQLITE_OK;
  }
  walk.rank.freq[0] = count;
  const sqlite3_int64 rowid = api->xRowid(fts);
  int length = 0;
  if (const int rc = row_length(api, fts, *walk.lengths, rowid, length); rc != SQLITE_OK) return rc;
  const BestWalk::Row row{score_of(walk.rank, static_cast<double>(length)), rowid};
  if (!full) {
    walk.kept.push_back(row);
    std::ranges::push_heap(walk.kept, BestWalk::before);
  } else if (BestWalk::before(row, walk.kept.front())) {
    std::ranges::pop_heap(walk.kept, BestWalk::before);
    walk.left_out(walk.kept.back().gain);
    walk.kept.back() = row;
    std::ranges::push_heap(walk.kept, BestWalk::before);
  } else {
    walk.left_out(row.gain);
  }
  return SQLITE_OK;
}

// Whether every row left out ranks after every kept row in bm25's own order, where equal ranks
// come in rowid order. Scaling by the idf keeps the order of gains but may round two close ones to
// one rank: a left-out gain within reach of the last kept one, or one equal to it while a kept row
// of another gain shares the last rank, might then come first.
bool out_of_reach(const BestWalk& walk, double idf, const std::vector<std::pair<sqlite3_int64, double>>& ranked) {
  const double last_gain = walk.kept.front().gain;  // the heap's top: the lowest kept gain
  const double below = walk.out_top < last_gain ? walk.out_top : walk.out_next;
  if (below >= 0.0 && below >= last_gain * (1.0 - kTooClose)) return false;
  if (walk.out_top == last_gain) {
    const double cut = ranked.back().second;
    for (const auto& row : walk.kept) {
      if (row.gain != last_gain && -1.0 * (0.0 + idf * row.gain) == cut) return false;
    }
  }
  return true;
}

// The rows kept, ranked as bm25 ranks them, when the gains left out cannot tie with a kept one at
// the cut; nothing when they might (the caller ranks row by row then).
std::optional<std::vector<std::pair<sqlite3_int64, double>>> best_of_walk(BestWalk& walk, sqlite3_int64 rows) {
  double idf = std::log((rows - walk.hits + 0.5) / (walk.hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  std::vector<std::pair<sqlite3_int64, double>> out;
  out.reserve(walk.kept.size());
  for (const auto& row : walk.kept) out.emplace_back(row.rowid, -1.0 * (0.0 + idf * row.gain));
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.second < b.second || (a.second == b.second && a.first < b.first); });
  if (walk.kept.size() < walk.rank.keep || out_of_reach(walk, idf, out)) return out;
  return std::nullopt;
}

void best_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  const int keep = argc > 0 ? sqlite3_value_int(argv[0]) : 0;
  if (keep <= 0 || api->xPhraseCount(fts) != 1) {
    sqlite3_result_null(ctx);
    return;
  }
  StoredLengths lengths(sqlite3_context_db_handle(ctx));
  BestWalk walk;
  walk.lengths = &lengths;
  walk.rank.keep = static_cast<std::size_t>(keep);
  walk.kept.reserve(walk.rank.keep);
  int rc = start(api, fts, walk.rank, /*by_gain=*/true);
  sqlite3_int64 rows = 0;
  if (rc == SQLITE_OK) rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xQueryPhrase(fts, 0, &walk, best_walk_row);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const auto best = best_of_walk(walk, rows);
  if (!best) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string packed(best->size() * kBestRowBytes + sizeof(std::int64_t), '\0');
  for (std::size_t i = 0; i < best->size(); ++i) {
    std::memcpy(packed.data() + i * kBestRowBytes, &(*best)[i].first, sizeof(std::int64_t));
    std::memcpy(packed.data() + i * kBestRowBytes + sizeof(std::int64_t), &(*best)[i].second, sizeof(double));
  }
  const std::int64_t walked = walk.hits;
  std::memcpy(packed.data() + best->size() * kBestRowBytes, &walked, sizeof walked);
  sqlite3_result_blob(ctx, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
}

// `tovel_average(blocks_fts)`: the index's tokens and rows, as the rank functions read them at their first row.
void average_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  if (const int rc = index_totals(api, fts, rows, tokens); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const sqlite3_int64 totals[2] = {tokens, rows};
  sqlite3_result_blob(ctx, totals, sizeof totals, SQLITE_TRANSIENT);
}

constexpr std::string_view kAverageSql =
    "SELECT tovel_average(blocks_fts) FROM blocks_fts WHERE blocks_fts MATCH ?1 AND rowid = ?2";

}  // namespace

double bm25_gain(double hits, double length, double average_length) {
  return (hits * (kK1 + 1.0)) / (hits + kK1 * (1 - kB + kB * length / average_length));
}

Result<std::optional<double>> average_row_length(sqlite::Connection& conn, std::string_view expression,
                                                 std::int64_t rowid) {
  auto stmt = prepare_ranked(conn, kAverageSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind(1, expression);
  if (r) r = stmt->bind(2, rowid);
  if (!r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<double> average;
  if (*row) {
    auto totals = stmt->column_blob_view_strict(0);
    if (totals && totals->size() == 2 * sizeof(sqlite3_int64)) {
      sqlite3_int64 values[2];
      std::memcpy(values, totals->data(), sizeof values);
      average = average_of(values[0], values[1]);
    }
  }
  (void)stmt->reset();
  return average;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

std::vector<BestRow> unpack_best_rows(std::span<const std::uint8_t> packed) {
  std::vector<BestRow> out(packed.size() < sizeof(std::int64_t) ? 0 : (packed.size() - sizeof(std::int64_t)) / kBestRowBytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::memcpy(&out[i].rowid, packed.data() + i * kBestRowBytes, sizeof(std::int64_t));
    std::memcpy(&out[i].rank, packed.data() + i * kBestRowBytes + sizeof(std::int64_t), sizeof(double));
  }
  return out;
}

std::int64_t best_rows_walked(std::span<const std::uint8_t> packed) {
  std::int64_t walked = 0;
  if (packed.size() % kBestRowBytes != sizeof walked) return 0;
  std::memcpy(&walked, packed.data() + packed.size() - sizeof walked, sizeof walked);
  return walked;
}

Result<void> register_search_rank(sqlite::Connection& conn) {
  fts5_api* api = fts5_of(conn.handle());
  if (api == nullptr || api->iVersion < 2) {
    return std::unexpected(sqlite::failure(SQLITE_ERROR, "the full-text engine is not available"));
  }
  if (const int rc = api->xCreateFunction(api, kSearchRankFunction, nullptr, rank_function, nullptr); rc != SQLITE_OK) {
    return std::unexpected(sqlite::failure(rc, "the search rank could not be registered"));
  }
  if (const int rc = api->xCreateFunction(api, kSearchBestFunction, nullptr, best_function, nullptr); rc != SQLITE_OK) {
    return std::unexpected(sqlite::failure(rc, "the search rank could not be registered"));
  }
  if (const int rc = api->xCreateFunction(api, "tovel_average", nullptr, average_function, nullptr); rc != SQLITE_OK) {
    return std::unexpected(sqlite::failure(rc, "the search rank could not be registered"));
  }
  return {};
}

Result<sqlite::Statement> prepare_ranked(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt && stmt.error().message().find("no such function") != std::string::npos) {
    if (auto r = register_search_rank(conn); !r) return std::unexpected(std::move(r.error()));
    stmt = conn.prepare_cached(sql);
  }
  return stmt;
}

}  // namespace tovel::derived
