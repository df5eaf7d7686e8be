/*
 * Keeps stored row counts for frequent words in step with the full-text index and hands them to
 * the ranking of a search. A writer calls begin, then add_text for each text entering or leaving,
 * then flush or discard; the changes gather in memory, keyed by the words read from the table,
 * until flush adds them to the stored counts. refill_term_rows builds the table anew under a fresh
 * random number, and begin compares that number to tell whether its words are still current. The
 * search side cuts an expression into phrases, looks up each plain word and writes the counts as
 * text.
 */
#include "features/derived/search_term_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "features/derived/search_rank.hpp"

namespace tovel::derived {
namespace {

// The engine stores no longer token: it cuts each one there.
constexpr int kMaxTokenBytes = 32768;

// Changes nothing for a word without a row and never inserts one: a word left out at the fill has
// earlier rows nobody counted, so a count started later would be too low.
constexpr std::string_view kUpdateSql = "UPDATE search_term_rows SET rows = rows + ?2 WHERE term = ?1";
constexpr std::string_view kGenerationSql = "SELECT generation FROM search_term_rows_fill WHERE id = 1";
constexpr std::string_view kWordsSql = "SELECT term FROM search_term_rows";
constexpr std::string_view kLookupSql = "SELECT rows FROM search_term_rows WHERE term = ?1";
// The `row` kind of fts5vocab gives one line a term, whose `doc` is the number of rows holding it,
// the same once-a-row count that add_text moves.
constexpr std::string_view kVocabularySql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.tovel_fts_rows USING fts5vocab(main, blocks_fts, row)";



Result<bool> has_table(sqlite::Connection& conn) {
  auto table = conn.prepare("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'search_term_rows'");
  if (!table) return std::unexpected(std::move(table.error()));
  return table->step();
}

// The words of the last fill read, by its number.
struct HeldWords {
  // Guards the two fields below, which must change together. The set itself is const once
  // published, so a writer goes on using its pointer after the lock is released.
  std::mutex mutex;
  std::int64_t generation = -1;
  std::shared_ptr<const TermRowCounts::Words> words;
};

HeldWords& held_words() {
  static HeldWords held;
  return held;
}

// The shift drops one of 64 bits, so the number is never negative and can't be mistaken for the -1
// that stands for no fill read.
std::int64_t fill_number() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<std::int64_t>(random() >> 1);
}

}  // namespace

TermRowCounts::TermRowCounts(sqlite::Connection& conn) : conn_(&conn) {}
// pending_ holds views into the shared set, not into this object, so they stay valid when it
// moves.
TermRowCounts::TermRowCounts(TermRowCounts&&) noexcept = default;
TermRowCounts& TermRowCounts::operator=(TermRowCounts&&) noexcept = default;
TermRowCounts::~TermRowCounts() = default;

Result<TermRowCounts> TermRowCounts::prepare(sqlite::Connection& conn) { return TermRowCounts(conn); }

Result<void> TermRowCounts::begin() {
  // Must come before held_ is let go below: the keys are views into that set's strings.
  pending_.clear();
  if (!keeps_) {
    letters_ = false;
    return {};
  }
  auto letters = letter_classes_filled(*conn_);
  if (!letters) return std::unexpected(std::move(letters.error()));
  letters_ = *letters;
  auto stmt = conn_->prepare_cached(kGenerationSql);
  // An index of a release before the table keeps no counts.
  if (!stmt && stmt.error().message().find("no such table") != std::string::npos) {
    keeps_ = false;
    held_.reset();
    return {};
  }
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t generation = *row ? stmt->column_int(0) : -1;
  (void)stmt->reset();
  if (generation == generation_ && generation >= 0) return {};
  // Forgotten before the read, so that a read that fails leaves no number behind and the next
  // begin tries again.
  held_.reset();
  generation_ = -1;
  // Fills are numbered at random, so one number names one fill of one file: the words read for it
  // serve every writer.
  HeldWords& shared = held_words();
  {
    std::lock_guard lock(shared.mutex);
    if (generation >= 0 && shared.generation == generation) {
      held_ = shared.words;
      generation_ = generation;
      return {};
    }
  }
  auto words_stmt = conn_->prepare_cached(kWordsSql);
  if (!words_stmt) return std::unexpected(std::move(words_stmt.error()));
  auto words = std::make_shared<Words>();
  for (;;) {
    auto word = words_stmt->step();
    if (!word) return std::unexpected(std::move(word.error()));
    if (!*word) break;
    words->emplace(words_stmt->column_text_view(0));
  }
  (void)words_stmt->reset();
  held_ = std::move(words);
  generation_ = generation;
  // Without a fill number the words serve this writer alone and are read again at each begin.
  if (generation >= 0) {
    std::lock_guard lock(shared.mutex);
    shared.generation = generation;
    shared.words = held_;
  }
  return {};
}

// Called by the splitter once a token, within add_text. The letter split gets the token whole,
// while the lookup cuts it to the length the index stores.
int TermRowCounts::take_token(void* self, int, const char* token, int bytes, int, int) {
  auto& counts = *static_cast<TermRowCounts*>(self);
  if (counts.letters_) counts.split_.take(std::string_view(token, static_cast<std::size_t>(std::max(bytes, 0))));
  if (!counts.words_) return SQLITE_OK;
  const auto found = counts.held_->find(std::string_view(token, static_cast<std::size_t>(std::min(bytes, kMaxTokenBytes))));
  // Keeps the set's own string rather than the token, since pending_ needs the view until flush,
  // long after this call.
  if (found != counts.held_->end()) counts.terms_.push_back(*found);
  return SQLITE_OK;
}

Result<void> TermRowCounts::add_text(std::int64_t rowid, std::string_view text, std::int64_t change) {
  // take_token looks into held_ without a null check and relies on this flag for it.
  words_ = keeps_ && held_ && !held_->empty();
  if (!words_ && !letters_) return {};
  if (!splitter_) {
    auto splitter = TextSplitter::on(*conn_);
    if (!splitter) return std::unexpected(std::move(splitter.error()));
    splitter_ = std::move(*splitter);
  }
  terms_.clear();
  split_ = {};
  if (auto r = splitter_->split(text, this, take_token); !r) return r;
  if (words_) {
    // A row counts once for each word it holds, however often.
    std::ranges::sort(terms_);
    const auto [last, end] = std::ranges::unique(terms_);
    terms_.erase(last, end);
    for (const std::string_view term : terms_) pending_[term] += change;
  }
  if (letters_) return move_letter_classes(*conn_, rowid, split_, change > 0 ? 1 : -1);
  return {};
}

Result<void> TermRowCounts::flush() {
  // A text replaced by one with the same words adds -1 and +1 to each, which leaves zeros and
  // nothing to write.
  if (std::ranges::all_of(pending_, [](const auto& entry) { return entry.second == 0; })) {
    pending_.clear();
    return {};
  }
  auto update = conn_->prepare_cached(kUpdateSql);
  if (!update) {
    pending_.clear();
    return std::unexpected(std::move(update.error()));
  }
  for (const auto& [term, change] : pending_) {
    if (change == 0) continue;
    Result<void> r = update->bind_unowned(1, term);
    if (r) r = update->bind(2, change);
    if (r) r = update->run();
    (void)update->reset();
    if (!r) {
      // Updates already run stay in the writer's transaction; only its rollback takes them back.
      pending_.clear();
      return r;
    }
  }
  pending_.clear();
  return {};
}

Result<void> clear_term_rows(sqlite::Connection& conn) {
  auto table = has_table(conn);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return {};
  if (auto r = conn.exec("DELETE FROM search_term_rows"); !r) return r;
  auto number = conn.prepare("UPDATE search_term_rows_fill SET generation = ?1 WHERE id = 1");
  if (!number) return std::unexpected(std::move(number.error()));
  if (auto r = number->bind(1, fill_number()); !r) return r;
  return number->run();
}

Result<void> refill_term_rows(sqlite::Connection& conn) {
  auto table = has_table(conn);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return {};
  if (auto r = conn.exec(kVocabularySql); !r) return r;
  // Clearing draws a new number even if the table was emptied before, so a writer that read the
  // empty table under the earlier number reads the words again.
  if (auto r = clear_term_rows(conn); !r) return r;
  // The last block id stands in for the number of rows: a load numbers them from one.
  auto total = sqlite::query_single_int(conn, "SELECT coalesce(max(id), 0) FROM blocks");
  if (!total) return std::unexpected(std::move(total.error()));
  auto fill = conn.prepare("INSERT INTO search_term_rows (term, rows) SELECT term, doc FROM temp.tovel_fts_rows WHERE doc >= ?1");
  if (!fill) return std::unexpected(std::move(fill.error()));
  // With 10000 rows the share is 39 and the floor of 64 holds; with 100000 it is 390.
  if (auto r = fill->bind(1, std::max(kTermRowsFloor, *total / kTermRowsShare)); !r) return r;
  return fill->run();
}

// For example `"ab" "c""d"*` gives `"ab"` and `"c""d"*`. A trailing space, a second space or an
// unclosed quote makes the whole result empty, not just the rest.
std::vector<std::string_view> expression_phrases(std::string_view expression) {
  std::vector<std::string_view> phrases;
  std::size_t pos = 0;
  while (pos < expression.size()) {
    if (pos > 0) {
      if (expression[pos] != ' ') return {};
      ++pos;
    }
    if (pos >= expression.size() || expression[pos] != '"') return {};
    // The phrase runs to its closing quote; a doubled quote is a quote inside it.
    std::size_t close = pos + 1;
    for (;;) {
      close = expression.find('"', close);
      if (close == std::string_view::npos) return {};
      if (close + 1 < expression.size() && expression[close + 1] == '"') {
        close += 2;
        continue;
      }
      break;
    }
    const std::size_t end = close + 1 < expression.size() && expression[close + 1] == '*' ? close + 2 : close + 1;
    phrases.push_back(expression.substr(pos, end - pos));
    pos = end;
  }
  return phrases;
}

Result<std::vector<std::int64_t>> phrase_row_counts(sqlite::Connection& conn, std::string_view expression) {
  std::vector<std::int64_t> counts;
  bool any = false;
  for (const std::string_view phrase : expression_phrases(expression)) {
    const bool prefix = phrase.ends_with('*');
    // Takes off both quotes, and the star of a prefix: `"run"*` is 6 characters and leaves 3.
    const std::string_view word = phrase.substr(1, phrase.size() - (prefix ? 3 : 2));
    std::int64_t rows = -1;
    // A prefix can match many terms, so the count of one term would not be its count.
    if (!prefix && plain_ascii_word(word)) {
      const std::string term = ascii_token(word);
      auto stmt = conn.prepare_cached(kLookupSql);
      // An index of a release before the table: every phrase is counted by the rank.
      if (!stmt && stmt.error().message().find("no such table") != std::string::npos) {
        return std::vector<std::int64_t>{};
      }
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = stmt->bind(1, std::string_view(term)); !r) return std::unexpected(std::move(r.error()));
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row && stmt->column_type(0) == sqlite::StorageType::Integer) rows = stmt->column_int(0);
      (void)stmt->reset();
    }
    any = any || rows >= 0;
    counts.push_back(rows);
  }
  if (!any) counts.clear();
  return counts;
}

std::string phrase_counts_text(const std::vector<std::int64_t>& counts) {
  std::string text;
  for (const std::int64_t rows : counts) {
    if (!text.empty()) text.push_back(' ');
    text += std::to_string(rows);
  }
  return text;
}

}  // namespace tovel::derived
