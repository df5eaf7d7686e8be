/*
 * Answers a one-letter prefix search from stored groups of rows instead of from a walk over every
 * match. A bulk load splits each text, gathers the splits in builders that can be merged, and
 * stores the result at once; later single-row writes adjust the stored classes in place. The
 * reader orders whole classes by bm25 gain and strings their kept rowids together until it has
 * enough. A one-row flag links the two sides: it goes off when the classes are cleared, on only
 * after the last class is written, and off again when a move meets data it cannot reconcile. While
 * it is off, the reader gives no answer.
 */
#include "features/derived/search_letter_classes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "features/derived/search_rank.hpp"

namespace tovel::derived {
namespace {

// The full-text table's tokenizer and its arguments, as its declaration names them.
constexpr const char* kTokenizerName = "unicode61";
// Must match the table's declaration: other arguments would fold words differently from the index,
// and rows would land in the wrong classes.
constexpr std::array<const char*, 2> kTokenizerArgs{"remove_diacritics", "2"};

constexpr std::string_view kFilledSql = "SELECT filled FROM search_letter_fill WHERE id = 1";
// An UPDATE, so the row with id 1 must already exist; without it nothing changes, no error is
// raised, and the table goes on reading as unfilled.
constexpr std::string_view kMarkSql = "UPDATE search_letter_fill SET filled = ?1 WHERE id = 1";
constexpr std::string_view kClassesSql =
    "SELECT hits, length, rows, first_rows FROM search_letter_classes WHERE letter = ?1";
constexpr std::string_view kClassSql =
    "SELECT rows, first_rows FROM search_letter_classes WHERE letter = ?1 AND hits = ?2 AND length = ?3";
// last_kept repeats the highest rowid packed in first_rows, so that the count-only update can
// compare against it in SQL without unpacking the blob.
constexpr std::string_view kPutSql =
    "INSERT OR REPLACE INTO search_letter_classes (letter, hits, length, rows, first_rows, last_kept) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Most rows a save writes or forgets are newer than every kept row of a class that keeps only some
// of its rows: only the count moves, without reading the kept rows.
constexpr std::string_view kCountOnlySql =
    "UPDATE search_letter_classes SET rows = rows + ?5 WHERE letter = ?1 AND hits = ?2 AND length = ?3 "
    "AND ?4 > last_kept AND rows * 8 > length(first_rows) AND rows + ?5 > 0";
constexpr std::string_view kDropSql =
    "DELETE FROM search_letter_classes WHERE letter = ?1 AND hits = ?2 AND length = ?3";

// Rowids as eight bytes each, low byte first.
std::string pack_rowids(const std::vector<std::int64_t>& rowids) {
  std::string out(rowids.size() * 8, '\0');
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    const auto value = static_cast<std::uint64_t>(rowids[i]);
    // Shifting rather than copying memory makes the stored bytes the same on every machine: rowid
    // 258 becomes 02 01 and six zero bytes.
    for (std::size_t b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
  }
  return out;
}

// Undoes pack_rowids. A size that is not a multiple of eight gives nothing, which callers take as
// an unreadable class; an empty blob is valid and gives an empty list.
std::optional<std::vector<std::int64_t>> unpack_rowids(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 8 != 0) return std::nullopt;
  std::vector<std::int64_t> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, since shifting an int by 32 or more is
    // undefined.
    for (std::size_t b = 0; b < 8; ++b) value |= static_cast<std::uint64_t>(bytes[i * 8 + b]) << (8 * b);
    out[i] = static_cast<std::int64_t>(value);
  }
  return out;
}

Result<void> mark_filled(sqlite::Connection& conn, bool filled) {
  auto mark = conn.prepare_cached(kMarkSql);
  if (!mark) return std::unexpected(std::move(mark.error()));
  Result<void> r = mark->bind(1, std::int64_t{filled ? 1 : 0});
  // The first failure stays in `r` and skips the later steps, while the reset still runs either
  // way.
  if (r) r = mark->run();
  (void)mark->reset();
  return r;
}

// Writes a class whole, count and kept rowids together. `first` must be in rising order, because
// its last element is stored as last_kept.
Result<void> put_class(sqlite::Connection& conn, int slot, int hits, int length, std::int64_t rows,
                       const std::vector<std::int64_t>& first) {
  auto put = conn.prepare_cached(kPutSql);
  if (!put) return std::unexpected(std::move(put.error()));
  const std::string packed = pack_rowids(first);
  Result<void> r = put->bind(1, std::int64_t{slot});
  if (r) r = put->bind(2, std::int64_t{hits});
  if (r) r = put->bind(3, std::int64_t{length});
  if (r) r = put->bind(4, rows);
  if (r) r = put->bind_blob(5, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()));
  // A class can have rows and yet no kept rowid, once removals have taken all the kept ones;
  // last_kept is then 0.
  if (r) r = put->bind(6, first.empty() ? std::int64_t{0} : first.back());
  if (r) r = put->run();
  (void)put->reset();
  return r;
}

// The slot of an expression of one letter's prefix, as the search box asks it ("w"*).
std::optional<int> letter_of_expression(std::string_view expression) {
  // Exactly one byte between the quotes passes: "w"* gives slot 22, while "wo"* or a letter of
  // several bytes gives nothing.
  if (expression.size() != 4 || expression[0] != '"' || expression[2] != '"' || expression[3] != '*') {
    return std::nullopt;
  }
  char c = expression[1];
  // Tokens are stored folded and letter_slot knows only lower case, so "W"* has to ask for the
  // same slot as "w"*.
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const int slot = letter_slot(c);
  if (slot < 0) return std::nullopt;
  return slot;
}

}  // namespace

// 'a' to 'z' give 0 to 25 and '0' to '9' give 26 to 35. The slot is also the stored `letter`
// value, so another mapping would misread tables already filled.
int letter_slot(char first) {
  if (first >= 'a' && first <= 'z') return first - 'a';
  if (first >= '0' && first <= '9') return 26 + (first - '0');
  return -1;
}

struct TextSplitter::Handle {
  fts5_tokenizer methods{};
  Fts5Tokenizer* tokenizer = nullptr;
  ~Handle() {
    // The tokenizer is set only once xCreate has succeeded, so a handle dropped before that has
    // nothing to delete.
    if (tokenizer != nullptr) methods.xDelete(tokenizer);
  }
};

TextSplitter::TextSplitter(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// These members are defined here because Handle is incomplete in the header, and unique_ptr needs
// the full type to destroy it.
TextSplitter::TextSplitter(TextSplitter&&) noexcept = default;
TextSplitter& TextSplitter::operator=(TextSplitter&&) noexcept = default;
TextSplitter::~TextSplitter() = default;

Result<TextSplitter> TextSplitter::on(sqlite::Connection& conn) {
  fts5_api* api = fts5_of(conn.handle());
  void* context = nullptr;
  auto handle = std::make_unique<Handle>();
  if (api == nullptr || api->xFindTokenizer(api, kTokenizerName, &context, &handle->methods) != SQLITE_OK) {
    return std::unexpected(sqlite::failure(SQLITE_ERROR, "the full-text tokenizer is not available"));
  }
  // xCreate takes a pointer to non-const elements, which the constexpr array cannot give, hence
  // the local copy.
  const char* args[kTokenizerArgs.size()];
  std::ranges::copy(kTokenizerArgs, args);
  if (const int rc = handle->methods.xCreate(context, args, static_cast<int>(kTokenizerArgs.size()), &handle->tokenizer);
      rc != SQLITE_OK) {
    // Cleared so that ~Handle does not call xDelete for a tokenizer whose creation failed.
    handle->tokenizer = nullptr;
    return std::unexpected(sqlite::failure(rc, "the full-text tokenizer could not be set up"));
  }
  return TextSplitter(std::move(handle));
}

// The document flag asks for the tokens that indexing would produce, not those of a query. If
// `take` returns anything but SQLITE_OK, the engine stops and that code comes back as the error.
Result<void> TextSplitter::split(std::string_view text, void* context, Take take) const {
  if (const int rc = handle_->methods.xTokenize(handle_->tokenizer, context, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                                static_cast<int>(text.size()), take);
      rc != SQLITE_OK) {
    return std::unexpected(sqlite::failure(rc, "a text could not be split into words"));
  }
  return {};
}

// "the wild west" gives length 3, one hit in slot 19 and two in slot 22. Folding comes first, so
// "Élan" counts under e.
Result<LetterSplit> TextSplitter::letters(std::string_view text) const {
  LetterSplit out;
  // Without captures the lambda converts to the plain function pointer the engine wants; the split
  // travels through the context argument instead.
  const auto take = [](void* self, int, const char* token, int bytes, int, int) {
    static_cast<LetterSplit*>(self)->take(std::string_view(token, static_cast<std::size_t>(std::max(bytes, 0))));
    return SQLITE_OK;
  };
  if (auto r = split(text, &out, take); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

// The table's tokenizer under its own name on one connection, passing every token of a text being
// indexed on to the engine and counting it into `into` on the way.
struct LetterCounting {
  fts5_tokenizer inner{};
  void* inner_context = nullptr;
  // Borrowed, so it must outlive the indexing done on the connection; null switches the counting
  // off.
  LetterSplit* into = nullptr;
};

// One instance for each tokenizer the engine creates. The engine holds it as an opaque
// Fts5Tokenizer pointer, which the delete and tokenize callbacks cast back.
struct LetterCountingTokenizer {
  LetterCounting* owner = nullptr;
  Fts5Tokenizer* inner = nullptr;
};

// Lives on the stack for one tokenize call and carries the engine's own callback and context past
// the counting step.
struct ForwardedTokens {
  void* context;
  int (*token)(void*, int, const char*, int, int, int);
  LetterSplit* into;
};

int counting_create(void* user, const char** args, int count, Fts5Tokenizer** out) {
  auto* owner = static_cast<LetterCounting*>(user);
  auto tokenizer = std::make_unique<LetterCountingTokenizer>();
  tokenizer->owner = owner;
  // On failure the unique_ptr frees the wrapper and `out` is left unset.
  if (const int rc = owner->inner.xCreate(owner->inner_context, args, count, &tokenizer->inner); rc != SQLITE_OK) {
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer.release());
  return SQLITE_OK;
}

void counting_delete(Fts5Tokenizer* handle) {
  auto* tokenizer = reinterpret_cast<LetterCountingTokenizer*>(handle);
  tokenizer->owner->inner.xDelete(tokenizer->inner);
  delete tokenizer;
}

int counting_tokenize(Fts5Tokenizer* handle, void* context, int flags, const char* text, int bytes,
                      int (*token)(void*, int, const char*, int, int, int)) {
  auto* tokenizer = reinterpret_cast<LetterCountingTokenizer*>(handle);
  LetterCounting& owner = *tokenizer->owner;
  // Query text goes straight through: counting it would add a query's words to the split of the
  // row being indexed.
  if ((flags & FTS5_TOKENIZE_DOCUMENT) == 0 || owner.into == nullptr) {
    return owner.inner.xTokenize(tokenizer->inner, context, flags, text, bytes, token);
  }
  ForwardedTokens forward{context, token, owner.into};
  const auto take = [](void* self, int token_flags, const char* word, int size, int start, int end) {
    auto& f = *static_cast<ForwardedTokens*>(self);
    f.into->take(std::string_view(word, static_cast<std::size_t>(std::max(size, 0))));
    // The engine's own result is returned, so it can still stop the split with its own code.
    return f.token(f.context, token_flags, word, size, start, end);
  };
  return owner.inner.xTokenize(tokenizer->inner, &forward, flags, text, bytes, take);
}

}  // namespace

Result<void> split_letters_while_indexing(sqlite::Connection& conn, LetterSplit* into) {
  fts5_api* api = fts5_of(conn.handle());
  auto owner = std::make_unique<LetterCounting>();
  owner->into = into;
  // The lookup has to come before the registration below, which takes the same name. A second call
  // on one connection would find the wrapper and wrap it again, counting every token twice into a
  // shared split.
  if (api == nullptr || api->xFindTokenizer(api, kTokenizerName, &owner->inner_context, &owner->inner) != SQLITE_OK) {
    return std::unexpected(sqlite::failure(SQLITE_ERROR, "the full-text tokenizer is not available"));
  }
  fts5_tokenizer methods{counting_create, counting_delete, counting_tokenize};
  if (const int rc = api->xCreateTokenizer(api, kTokenizerName, owner.get(), &methods,
                                           [](void* p) { delete static_cast<LetterCounting*>(p); });
      rc != SQLITE_OK) {
    return std::unexpected(sqlite::failure(rc, "the full-text tokenizer could not be wrapped"));
  }
  // From here the engine owns the object and frees it through the callback given above. It does
  // not run that callback when registration fails, so until now the unique_ptr had to keep it.
  owner.release();
  return {};
}

// Expects each rowid once, as a repeat would be counted again. A row enters one class for each
// letter it has: length 3 with two w-words and one t-word goes to (2, 3) in slot 22 and (1, 3) in
// slot 19.
void LetterClassBuilder::add(std::int64_t rowid, const LetterSplit& split) {
  for (int slot = 0; slot < kLetterSlots; ++slot) {
    const int hits = split.hits[static_cast<std::size_t>(slot)];
    if (hits == 0) continue;
    Class& c = classes_[static_cast<std::size_t>(slot)][{hits, split.length}];
    ++c.rows;
    // Rows come in rising order on one thread; one that does not still lands in its place.
    if (c.first.size() < kLetterClassRows || rowid < c.first.back()) {
      // When the list is already full, this makes it 53 long for a moment and the next line drops
      // the highest rowid.
      c.first.insert(std::ranges::upper_bound(c.first, rowid), rowid);
      if (c.first.size() > kLetterClassRows) c.first.pop_back();
    }
  }
}

// The two builders must have met different rows, since their counts are simply added.
void LetterClassBuilder::merge(LetterClassBuilder&& other) {
  for (std::size_t slot = 0; slot < classes_.size(); ++slot) {
    for (auto& [key, theirs] : other.classes_[slot]) {
      Class& mine = classes_[slot][key];
      mine.rows += theirs.rows;
      mine.first.insert(mine.first.end(), theirs.first.begin(), theirs.first.end());
      std::ranges::sort(mine.first);
      // Cutting loses nothing needed: a rowid among the lowest 52 of both sides is also among the
      // lowest 52 of its own side. Lists of 52 and 30 join to 82 and are cut to 52, while `rows`
      // keeps the full sum.
      if (mine.first.size() > kLetterClassRows) mine.first.resize(kLetterClassRows);
    }
    other.classes_[slot].clear();
  }
}

Result<void> LetterClassBuilder::store(sqlite::Connection& conn) const {
  if (auto r = clear_letter_classes(conn); !r) return r;
  for (std::size_t slot = 0; slot < classes_.size(); ++slot) {
    for (const auto& [key, c] : classes_[slot]) {
      if (auto r = put_class(conn, static_cast<int>(slot), key.first, key.second, c.rows, c.first); !r) return r;
    }
  }
  // Marked last, so a failure partway leaves the flag off, as the clearing above set it.
  return mark_filled(conn, true);
}

Result<void> clear_letter_classes(sqlite::Connection& conn) {
  if (auto r = conn.exec("DELETE FROM search_letter_classes"); !r) return r;
  return mark_filled(conn, false);
}

Result<void> fill_letter_classes_from_blocks(sqlite::Connection& conn) {
  auto splitter = TextSplitter::on(conn);
  if (!splitter) return std::unexpected(std::move(splitter.error()));
  auto stmt = conn.prepare("SELECT id, content FROM blocks ORDER BY id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  LetterClassBuilder builder;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The text view is valid only until the statement steps again, so it is split before the loop
    // goes on.
    auto split = splitter->letters(stmt->column_text_view(1));
    if (!split) return std::unexpected(std::move(split.error()));
    builder.add(stmt->column_int(0), *split);
  }
  return builder.store(conn);
}

Result<bool> letter_classes_filled(sqlite::Connection& conn) {
  auto stmt = conn.prepare_cached(kFilledSql);
  // An index without the table fails at prepare; that is an answer of "not filled", not an error.
  // A missing flag row also reads as unfilled below.
  if (!stmt && stmt.error().message().find("no such table") != std::string::npos) return false;
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool filled = *row && stmt->column_int(0) == 1;
  (void)stmt->reset();
  return filled;
}

// `split` must come from the text as it was indexed, since hits and length pick the class.
// Stopping early with the flag off may leave some letters moved and others not, which does no harm
// to readers because they check the flag first.
Result<void> move_letter_classes(sqlite::Connection& conn, std::int64_t rowid, const LetterSplit& split,
                                 int change) {
  for (int slot = 0; slot < kLetterSlots; ++slot) {
    const int hits = split.hits[static_cast<std::size_t>(slot)];
    if (hits == 0) continue;
    {
      // The SQL compares bytes to tell whether the class holds more rows than it keeps: 60 rows
      // with 52 kept gives 480 > 416 and may take this path, 10 rows all kept gives 80 > 80 and
      // may not. A removal that would bring the count to 0 is also left to the slow path, which
      // deletes the class.
      auto count_only = conn.prepare_cached(kCountOnlySql);
      if (!count_only) return std::unexpected(std::move(count_only.error()));
      Result<void> r = count_only->bind(1, std::int64_t{slot});
      if (r) r = count_only->bind(2, std::int64_t{hits});
      if (r) r = count_only->bind(3, std::int64_t{split.length});
      if (r) r = count_only->bind(4, rowid);
      if (r) r = count_only->bind(5, std::int64_t{change > 0 ? 1 : -1});
      if (r) r = count_only->run();
      (void)count_only->reset();
      if (!r) return r;
      // Reads the count of the update just run, so no other write may come between. Zero means the
      // class is absent, fully kept, about to empty, or has a last kept rowid not below this one.
      if (sqlite3_changes(conn.handle()) == 1) continue;
    }
    auto stmt = conn.prepare_cached(kClassSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Result<void> r = stmt->bind(1, std::int64_t{slot});
    if (r) r = stmt->bind(2, std::int64_t{hits});
    if (r) r = stmt->bind(3, std::int64_t{split.length});
    if (!r) return r;
    auto found = stmt->step();
    if (!found) return std::unexpected(std::move(found.error()));
    // With no stored class these stay zero and empty: an added row then starts a new class, and a
    // removed one is a mismatch.
    std::int64_t rows = 0;
    std::vector<std::int64_t> first;
    bool readable = true;
    if (*found) {
      rows = stmt->column_int(0);
      auto bytes = stmt->column_blob_view_strict(1);
      auto unpacked = bytes ? unpack_rowids(*bytes) : std::nullopt;
      readable = unpacked.has_value();
      if (unpacked) first = std::move(*unpacked);
    }
    (void)stmt->reset();
    // The kept rowids are always the class's lowest: a row above the last kept one is kept only
    // while every row of the class is.
    const auto at = std::ranges::lower_bound(first, rowid);
    const bool present = at != first.end() && *at == rowid;
    if (change > 0) {
      // A rowid already kept would be counted twice, so the classes are given up until the next
      // fill.
      if (!readable || present) return mark_filled(conn, false);
      const bool whole = static_cast<std::int64_t>(first.size()) == rows;
      if (whole || at != first.end()) {
        // With 60 rows and 52 kept, a rowid below the last kept one goes in, the highest kept one
        // drops out, and the count becomes 61.
        first.insert(at, rowid);
        if (first.size() > kLetterClassRows) first.pop_back();
      }
      ++rows;
    } else {
      // A row leaving a class it was never counted in: the table disagrees with the index.
      if (!readable || rows <= 0) return mark_filled(conn, false);
      // The gap is not refilled, as the next lowest rowid is not known here: 60 rows with 52 kept
      // become 59 with 51. The list still holds the class's lowest rowids, only fewer.
      if (present) first.erase(at);
      --rows;
    }
    // An emptied class is deleted, so that finding no classes for a letter can mean that no row
    // matches.
    if (rows == 0) {
      auto drop = conn.prepare_cached(kDropSql);
      if (!drop) return std::unexpected(std::move(drop.error()));
      r = drop->bind(1, std::int64_t{slot});
      if (r) r = drop->bind(2, std::int64_t{hits});
      if (r) r = drop->bind(3, std::int64_t{split.length});
      if (r) r = drop->run();
      (void)drop->reset();
    } else {
      r = put_class(conn, slot, hits, split.length, rows, first);
    }
    if (!r) return r;
  }
  return {};
}

// An empty optional means the classes cannot tell and the caller must rank another way; a
// LetterBest with no rowids is a real answer of no matches.
Result<std::optional<LetterBest>> letter_best_rows(sqlite::Connection& conn, std::string_view expression,
                                                   std::size_t keep) {
  using Answer = std::optional<LetterBest>;
  const auto slot = letter_of_expression(expression);
  if (!slot || keep == 0) return Answer{};
  auto filled = letter_classes_filled(conn);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (!*filled) return Answer{};
  struct Class {
    double gain = 0;
    std::int64_t rows = 0;
    std::vector<std::int64_t> first;
  };
  std::vector<Class> classes;
  // Runs parallel to `classes` by index, so it can be used only until the classes are sorted.
  std::vector<std::pair<int, int>> shapes;
  {
    auto stmt = conn.prepare_cached(kClassesSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, std::int64_t{*slot}); !r) return std::unexpected(std::move(r.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto bytes = stmt->column_blob_view_strict(3);
      auto first = bytes ? unpack_rowids(*bytes) : std::nullopt;
      if (!first) {
        (void)stmt->reset();
        return Answer{};
      }
      shapes.emplace_back(static_cast<int>(stmt->column_int(0)), static_cast<int>(stmt->column_int(1)));
      classes.push_back({0.0, stmt->column_int(2), std::move(*first)});
    }
    (void)stmt->reset();
  }
  if (classes.empty()) return Answer{LetterBest{}};  // no row holds such a word
  // The average is read by a full-text function that needs a matching row to run on, and any kept
  // rowid serves. If the index does not match that row, no average comes back and no answer is
  // given.
  std::int64_t probe = 0;
  for (const Class& c : classes) {
    if (!c.first.empty()) probe = c.first.front();
  }
  auto average = average_row_length(conn, expression, probe);
  if (!average) return std::unexpected(std::move(average.error()));
  if (!*average) return Answer{};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // With an average of 6, two hits in 3 tokens gain 4.4 / 2.75 = 1.6 and one hit in 3 tokens
    // gains 2.2 / 1.75, about 1.257. The idf is the same for every row of a single phrase, so it
    // is left out.
    classes[i].gain = bm25_gain(shapes[i].first, shapes[i].second, **average);
  }
  std::ranges::sort(classes, [](const Class& a, const Class& b) { return a.gain > b.gain; });
  std::vector<std::int64_t> out;
  std::int64_t matches = 0;
  // Each matching row sits in exactly one class of this letter, so the counts add up to the
  // matches.
  for (const Class& c : classes) matches += c.rows;
  std::size_t i = 0;
  while (i < classes.size() && out.size() < keep) {
    // Different classes can have exactly equal gains: with an average of 6, (1, 3) and (2, 8) do.
    // Their rows rank alike and must be mixed by rowid, so they are taken as one group.
    std::size_t end = i;
    std::int64_t rows = 0;
    while (end < classes.size() && classes[end].gain == classes[i].gain) rows += classes[end++].rows;
    // With 50 wanted and groups of 30 and 400 rows, the first gives 30 and the second needs 20.
    const std::size_t need = std::min<std::size_t>(keep - out.size(), static_cast<std::size_t>(rows));
    std::vector<std::int64_t> group;
    for (std::size_t k = i; k < end; ++k) {
      // Rows of the class above its last kept one are unknown: it must keep as many as are taken.
      if (classes[k].first.size() < std::min<std::size_t>(need, static_cast<std::size_t>(classes[k].rows))) {
        // A class of 400 rows that keeps 15 cannot serve a need of 20, while a class of 5 rows
        // with all 5 kept can.
        return Answer{};
      }
      group.insert(group.end(), classes[k].first.begin(), classes[k].first.end());
    }
    std::ranges::sort(group);
    group.resize(std::min(group.size(), need));
    out.insert(out.end(), group.begin(), group.end());
    // Gains this close may rank in another order, or alike, once scaled by the idf: the walk decides.
    if (end < classes.size() && gains_too_close(classes[i].gain, classes[end].gain)) return Answer{};
    // The closeness test above runs even when `out` is full, since the first class left out might
    // tie with the last one taken.
    i = end;
  }
  return Answer{LetterBest{std::move(out), matches}};
}

}  // namespace tovel::derived
