#include "features/derived/page_writer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "features/derived/full_text_load.hpp"
#include "features/derived/link_stamps.hpp"

namespace tovel::derived {
namespace {

// A task's done and cancelled markers are counted as the cache migration that added the count
// counts them, so a cache filled by either answers alike.
constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (page_id, seq, depth, block_type, content, anchor_id, task_state, heading_level, "
    "task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min, task_close_marks, id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, CASE WHEN ?4 = 'task' THEN "
    "(length(CAST(?5 AS BLOB)) - length(CAST(replace(replace(?5, X'E29C85', ''), X'E29D8C', '') AS BLOB))) / 3 END, ?15)";

// The same columns and values, for `rows` rows to a statement (?1.. the first row's, then 15 more
// per row). Any failure fails the load, which rolls back whole: no statement journal is kept for
// undoing a statement's earlier rows alone.
std::string insert_blocks_sql(std::size_t rows) {
  std::string sql =
      "INSERT OR FAIL INTO blocks (page_id, seq, depth, block_type, content, anchor_id, task_state, heading_level, "
      "task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min, task_close_marks, id) "
      "VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t b = r * 15;
    auto p = [&](std::size_t k) { return "?" + std::to_string(b + k); };
    sql += r == 0 ? "(" : ", (";
    for (std::size_t k = 1; k <= 14; ++k) sql += p(k) + ", ";
    sql += "CASE WHEN " + p(4) + " = 'task' THEN (length(CAST(" + p(5) + " AS BLOB)) - length(CAST(replace(replace(" +
           p(5) + ", X'E29C85', ''), X'E29D8C', '') AS BLOB))) / 3 END, " + p(15) + ")";
  }
  return sql;
}

std::string insert_links_sql(std::size_t rows) {
  std::string sql =
      "INSERT OR FAIL INTO links (source_block_id, target, kind, display, anchor, target_page, source_page) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (std::size_t k = 1; k <= 7; ++k) sql += "?" + std::to_string(r * 7 + k) + (k < 7 ? ", " : ")");
  }
  return sql;
}

// Rows to a statement at most in a whole-vault load.
constexpr std::size_t kRowsPerStatement = 32;

Result<void> prepare_into(sqlite::Connection& conn, sqlite::Statement& slot, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  slot = std::move(*stmt);
  return {};
}

// The row's values are bound without a copy: each statement runs and is reset before they change.
Result<void> bind_opt(sqlite::Statement& stmt, int index, const std::optional<std::string>& text) {
  if (!text) return stmt.bind_null(index);
  return stmt.bind_unowned(index, *text);
}

Result<void> bind_opt(sqlite::Statement& stmt, int index, const std::optional<std::string_view>& text) {
  if (!text) return stmt.bind_null(index);
  return stmt.bind_unowned(index, *text);
}

Result<void> bind_opt(sqlite::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  if (!value) return stmt.bind_null(index);
  return stmt.bind(index, *value);
}

// A block row's first fourteen values, at `base` + 1 onwards: one row of a statement of one or many.
Result<void> bind_block_columns(sqlite::Statement& s, int base, std::int64_t page_id, std::int64_t seq,
                                const BlockRow& block) {
  Result<void> r = s.bind(base + 1, page_id);
  if (r) r = s.bind(base + 2, seq);
  if (r) r = s.bind(base + 3, block.depth);
  if (r) r = s.bind_unowned(base + 4, block.block_type);
  if (r) r = s.bind_unowned(base + 5, block.content);
  if (r) r = bind_opt(s, base + 6, block.anchor_id);
  if (r) r = bind_opt(s, base + 7, block.task_state);
  if (r) r = bind_opt(s, base + 8, block.heading_level);
  if (r) r = bind_opt(s, base + 9, block.task.scheduled);
  if (r) r = bind_opt(s, base + 10, block.task.due);
  if (r) r = bind_opt(s, base + 11, block.task.done);
  if (r) r = bind_opt(s, base + 12, block.task.cancelled);
  if (r) r = bind_opt(s, base + 13, block.task.rule);
  if (r) r = bind_opt(s, base + 14, block.task.estimate_min);
  return r;
}

// Runs a statement to its end and leaves it ready for the next use.
Result<void> run_once(sqlite::Statement& stmt) {
  auto r = stmt.run();
  (void)stmt.reset();
  return r;
}

// The page's own row; its id.
Result<std::int64_t> insert_page_row(sqlite::Connection& conn, sqlite::Statement& s, const PageRows& page) {
  Result<void> r = s.bind_unowned(1, page.rel_path);
  if (r) r = s.bind_unowned(2, page.title);
  if (r) r = s.bind_unowned(3, page.content_hash);
  if (r) r = bind_opt(s, 4, page.id);
  if (r) r = run_once(s);
  if (!r) return std::unexpected(std::move(r.error()));
  return sqlite3_last_insert_rowid(conn.handle());
}

std::size_t link_count(const PageRows& page) {
  std::size_t links = 0;
  for (const BlockRow& block : page.blocks) links += block.links.size();
  return links;
}

// Steps a statement bound to a page id through all its rows, then leaves it ready for reuse.
template <class OnRow>
Result<void> each_row_of_page(sqlite::Statement& stmt, std::int64_t page_id, OnRow&& on_row) {
  if (auto r = stmt.bind(1, page_id); !r) return r;
  for (;;) {
    auto row = stmt.step();
    if (!row) {
      (void)stmt.reset();
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) break;
    on_row(std::as_const(stmt));
  }
  (void)stmt.reset();
  return {};
}

}  // namespace

Result<PageWriter> PageWriter::prepare(sqlite::Connection& conn) {
  PageWriter w(conn);
  const std::pair<sqlite::Statement*, std::string_view> statements[] = {
      {&w.find_page_, "SELECT id FROM pages WHERE rel_path = ?1"},
      {&w.page_blocks_, "SELECT id, content FROM blocks WHERE page_id = ?1"},
      {&w.fts_forget_, "INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES('delete', ?1, ?2)"},
      {&w.delete_links_, "DELETE FROM links WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id = ?1)"},
      {&w.delete_blocks_, "DELETE FROM blocks WHERE page_id = ?1"},
      {&w.delete_page_, "DELETE FROM pages WHERE id = ?1"},
      {&w.delete_view_state_, "DELETE FROM view_state WHERE path = ?1"},
      {&w.insert_page_, "INSERT INTO pages (rel_path, title, content_hash, id) VALUES (?1, ?2, ?3, ?4)"},
      {&w.insert_block_, kInsertBlock},
      {&w.insert_fts_, "INSERT INTO blocks_fts (rowid, content) VALUES (?1, ?2)"},
      {&w.insert_link_,
       "INSERT INTO links (source_block_id, target, kind, display, anchor, target_page, source_page) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&w.count_blocks_, "SELECT count(*) FROM blocks WHERE page_id = ?1"},
      // An external-content table forgets a row only when given the text it indexed: taken from the row.
      {&w.fts_forget_block_,
       "INSERT INTO blocks_fts(blocks_fts, rowid, content) SELECT 'delete', id, content FROM blocks WHERE id = ?1"},
      {&w.block_content_, "SELECT content FROM blocks WHERE id = ?1"},
      {&w.stored_blocks_,
       "SELECT id, seq, depth, block_type, content, anchor_id, task_state, heading_level, task_scheduled, task_due, "
       "task_done, task_cancelled, task_rule, task_estimate_min FROM blocks WHERE page_id = ?1 ORDER BY seq"},
      {&w.stored_links_,
       "SELECT source_block_id, target, kind, display, anchor FROM links "
       "WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id = ?1) ORDER BY rowid"},
      {&w.delete_block_links_, "DELETE FROM links WHERE source_block_id = ?1"},
      {&w.delete_block_, "DELETE FROM blocks WHERE id = ?1"},
      {&w.park_seqs_, "UPDATE blocks SET seq = -1 - (seq + ?3) WHERE page_id = ?1 AND seq >= ?2"},
      {&w.unpark_seqs_, "UPDATE blocks SET seq = -1 - seq WHERE page_id = ?1 AND seq < 0"},
      {&w.update_page_, "UPDATE pages SET title = ?2, content_hash = ?3 WHERE id = ?1"},
      {&w.clear_link_pages_, "UPDATE links SET target_page = NULL WHERE target IN (?1, ?2) AND target_page IS NOT NULL"},
  };
  for (const auto& [slot, sql] : statements) {
    if (auto r = prepare_into(conn, *slot, sql); !r) return std::unexpected(std::move(r.error()));
  }
  auto term_rows = TermRowCounts::prepare(conn);
  if (!term_rows) return std::unexpected(std::move(term_rows.error()));
  w.term_rows_ = std::move(*term_rows);
  return w;
}

template <class Body>
Result<void> PageWriter::counting(Body&& body) {
  if (count_depth_ == 0) {
    if (auto r = term_rows_->begin(); !r) return r;
  }
  ++count_depth_;
  Result<void> r = body();
  if (--count_depth_ == 0) {
    if (r) {
      r = term_rows_->flush();
    } else {
      term_rows_->discard();
    }
  }
  return r;
}

Result<void> PageWriter::unindex_page(std::string_view rel_path) {
  return counting([&] { return unindex_page_body(rel_path); });
}

Result<void> PageWriter::unindex_page_body(std::string_view rel_path) {
  if (auto r = find_page_.bind(1, rel_path); !r) return r;
  auto found = find_page_.step();
  if (!found) {
    (void)find_page_.reset();
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    (void)find_page_.reset();
    return {};
  }
  const std::int64_t page_id = find_page_.column_int(0);
  (void)find_page_.reset();

  // Collected first: an external-content table forgets a row only when given the text it indexed.
  std::vector<std::pair<std::int64_t, std::string>> blocks;
  auto read = each_row_of_page(page_blocks_, page_id, [&](const sqlite::Statement& q) {
    blocks.emplace_back(q.column_int(0), q.column_text(1));
  });
  if (!read) return read;
  for (const auto& [id, content] : blocks) {
    Result<void> r = fts_forget_.bind(1, id);
    if (r) r = fts_forget_.bind(2, std::string_view(content));
    if (r) r = run_once(fts_forget_);
    if (r) r = term_rows_->add_text(id, content, -1);
    if (!r) return r;
  }
  for (sqlite::Statement* stmt : {&delete_links_, &delete_blocks_, &delete_page_}) {
    Result<void> r = stmt->bind(1, page_id);
    if (r) r = run_once(*stmt);
    if (!r) return r;
  }
  return clear_link_pages(rel_path);
}

Result<void> PageWriter::clear_link_pages(std::string_view rel_path) {
  const NoteLinkKeys keys = note_link_keys(rel_path);
  Result<void> r = clear_link_pages_.bind_unowned(1, keys.title_key);
  if (r) r = clear_link_pages_.bind_unowned(2, keys.path_key);
  if (r) r = run_once(clear_link_pages_);
  return r;
}

Result<void> PageWriter::forget_page(std::string_view rel_path) {
  if (auto r = unindex_page(rel_path); !r) return r;
  if (auto r = delete_view_state_.bind(1, rel_path); !r) return r;
  return run_once(delete_view_state_);
}

Result<void> PageWriter::insert_block(std::int64_t page_id, std::int64_t seq, const BlockRow& block,
                                      std::optional<std::int64_t> id, const std::int64_t* link_pages) {
  sqlite::Statement& s = insert_block_;
  Result<void> r = bind_block_columns(s, 0, page_id, seq, block);
  if (r) r = bind_opt(s, 15, id);
  if (r) r = run_once(s);
  if (!r) return r;
  const std::int64_t block_id = sqlite3_last_insert_rowid(conn_->handle());

  r = insert_fts_.bind(1, block_id);
  if (r) r = insert_fts_.bind_unowned(2, block.content);
  if (r) r = run_once(insert_fts_);
  if (r) r = term_rows_->add_text(block_id, block.content, +1);
  if (!r) return r;

  for (const auto& link : block.links) {
    const std::int64_t link_page = link_pages != nullptr ? *link_pages++ : 0;
    r = insert_link_.bind(1, block_id);
    if (r) r = insert_link_.bind_unowned(2, link.target);
    if (r) r = insert_link_.bind_unowned(3, link.kind);
    if (r) r = insert_link_.bind_unowned(4, link.display);
    if (r) r = bind_opt(insert_link_, 5, link.anchor);
    if (r) r = link_page != 0 ? insert_link_.bind(6, link_page) : insert_link_.bind_null(6);
    if (r) r = insert_link_.bind(7, page_id);
    if (r) r = run_once(insert_link_);
    if (!r) return r;
  }
  return {};
}

Result<std::optional<std::int64_t>> PageWriter::page_id_of(std::string_view rel_path) {
  if (auto r = find_page_.bind(1, rel_path); !r) return std::unexpected(std::move(r.error()));
  auto found = find_page_.step();
  std::optional<std::int64_t> id;
  if (found && *found) id = find_page_.column_int(0);
  (void)find_page_.reset();
  if (!found) return std::unexpected(std::move(found.error()));
  return id;
}

namespace {

using sqlite::StorageType;

// One stepped block row, each column's type read once.
struct SteppedRow {
  const sqlite::Statement& q;
  StorageType types[14];

  explicit SteppedRow(const sqlite::Statement& stmt) : q(stmt) {
    for (int c = 0; c < 14; ++c) types[c] = q.column_type(c);
  }
  bool null(int c) const { return types[c] == StorageType::Null; }
  bool is(int c, StorageType t) const { return types[c] == t; }
  bool null_or(int c, StorageType t) const { return null(c) || is(c, t); }

  bool same(int c, const std::optional<std::string>& fresh) const {
    return null(c) ? !fresh : fresh && q.column_text_view(c) == *fresh;
  }
  bool same(int c, const std::optional<std::string_view>& fresh) const {
    return null(c) ? !fresh : fresh && q.column_text_view(c) == *fresh;
  }
  bool same(int c, const std::optional<std::int64_t>& fresh) const {
    return null(c) ? !fresh : fresh && q.column_int(c) == *fresh;
  }
  bool same(const std::vector<LinkRow>& links, const BlockRow& fresh) const {
    return q.column_int(2) == fresh.depth && q.column_text_view(3) == fresh.block_type &&
           q.column_text_view(4) == fresh.content && same(5, fresh.anchor_id) && same(6, fresh.task_state) &&
           same(7, fresh.heading_level) && same(8, fresh.task.scheduled) && same(9, fresh.task.due) &&
           same(10, fresh.task.done) && same(11, fresh.task.cancelled) && same(12, fresh.task.rule) &&
           same(13, fresh.task.estimate_min) && links == fresh.links;
  }
};

}  // namespace

Result<bool> PageWriter::match_stored(std::int64_t page_id, const PageRows& page) {
  stored_ids_.clear();
  head_same_.clear();
  tail_same_.clear();
  stored_links_of_.clear();
  bool usable = true;

  // The links first, so that each block row is compared whole as it is stepped.
  auto read = each_row_of_page(stored_links_, page_id, [&](const sqlite::Statement& q) {
    if (!q.column_is_text(1) || !q.column_is_text(2) || !q.column_is_text(3) ||
        !(q.column_is_null(4) || q.column_is_text(4))) {
      usable = false;
      return;
    }
    stored_links_of_[q.column_int(0)].push_back(
        LinkRow{q.column_text(1), q.column_text(2), q.column_text(3), q.column_optional_text(4)});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!usable) return false;

  std::int64_t old_n = 0;
  read = each_row_of_page(count_blocks_, page_id, [&](const sqlite::Statement& q) { old_n = q.column_int(0); });
  if (!read) return std::unexpected(std::move(read.error()));
  stored_ids_.reserve(static_cast<std::size_t>(old_n));
  head_same_.reserve(static_cast<std::size_t>(old_n));
  tail_same_.reserve(static_cast<std::size_t>(old_n));
  const auto new_n = static_cast<std::int64_t>(page.blocks.size());
  const std::vector<LinkRow> no_links;
  std::size_t linked_blocks = 0;

  // Only the run of equal rows from the start and the one from the end count: a row is compared
  // with its place from the start until the first difference, and with its place from the end after it.
  bool in_head = true;
  read = each_row_of_page(stored_blocks_, page_id, [&](const sqlite::Statement& q) {
    if (!usable) return;
    const SteppedRow row(q);
    // A value stored with another type than this writer stores is never taken as equal (checked
    // before the comparisons, whose reads would convert it).
    usable = row.is(2, StorageType::Integer) && row.is(3, StorageType::Text) && row.is(4, StorageType::Text);
    for (int c : {7, 13}) usable = usable && row.null_or(c, StorageType::Integer);
    for (int c : {5, 6, 8, 9, 10, 11, 12}) usable = usable && row.null_or(c, StorageType::Text);
    const std::int64_t id = q.column_int(0);
    const auto at = static_cast<std::int64_t>(stored_ids_.size());
    // Kept rows stay in place only where seqs run 0, 1, 2, ... and ids rise with them.
    if (q.column_int(1) != at || (!stored_ids_.empty() && id <= stored_ids_.back())) usable = false;
    if (!usable) return;
    const auto found = stored_links_of_.find(id);
    if (found != stored_links_of_.end()) ++linked_blocks;
    const std::vector<LinkRow>& links = found != stored_links_of_.end() ? found->second : no_links;
    stored_ids_.push_back(id);
    in_head = in_head && at < new_n && row.same(links, page.blocks[static_cast<std::size_t>(at)]);
    const std::int64_t from_end = at + new_n - old_n;
    head_same_.push_back(in_head);
    tail_same_.push_back(!in_head && from_end >= 0 && from_end < new_n &&
                         row.same(links, page.blocks[static_cast<std::size_t>(from_end)]));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Every link row belongs to a block stepped above, and the count read is the rows stepped.
  return usable && linked_blocks == stored_links_of_.size() && static_cast<std::int64_t>(stored_ids_.size()) == old_n;
}

Result<void> PageWriter::delete_block(std::int64_t block_id) {
  Result<void> r = block_content_.bind(1, block_id);
  if (r) {
    auto row = block_content_.step();
    if (!row) r = std::unexpected(std::move(row.error()));
    if (r && *row) r = term_rows_->add_text(block_id, block_content_.column_text_view(0), -1);
    (void)block_content_.reset();
  }
  if (r) r = fts_forget_block_.bind(1, block_id);
  if (r) r = run_once(fts_forget_block_);
  for (sqlite::Statement* stmt : {&delete_block_links_, &delete_block_}) {
    if (r) r = stmt->bind(1, block_id);
    if (r) r = run_once(*stmt);
  }
  return r;
}

// A save changes a few blocks of a note: the blocks before the first difference and after the
// last keep their rows (and their full-text entries), and only those between are replaced. Ids
// keep rising with seq within the page, as a full write leaves them, so matches of equal rank
// still come in block order.
Result<void> PageWriter::write_page(const PageRows& page) {
  return counting([&] { return write_page_body(page); });
}

Result<void> PageWriter::write_page_body(const PageRows& page) {
  auto found = page_id_of(page.rel_path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return insert_page(page);
  const std::int64_t page_id = **found;
  auto usable = match_stored(page_id, page);
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (!*usable) {
    if (auto r = unindex_page(page.rel_path); !r) return r;
    return insert_page(page);
  }

  const std::size_t old_n = stored_ids_.size(), new_n = page.blocks.size();
  std::size_t prefix = 0;
  while (prefix < old_n && prefix < new_n && head_same_[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < old_n - prefix && suffix < new_n - prefix && tail_same_[old_n - 1 - suffix]) ++suffix;
  // New blocks between kept ones take the ids of the rows they replace; with more new blocks
  // than freed ids, the tail is written again after them instead.
  if (new_n - prefix - suffix > old_n - prefix - suffix) suffix = 0;
  const std::size_t old_end = old_n - suffix, new_end = new_n - suffix;

  Result<void> r = update_page_.bind(1, page_id);
  if (r) r = update_page_.bind_unowned(2, page.title);
  if (r) r = update_page_.bind_unowned(3, page.content_hash);
  if (r) r = run_once(update_page_);
  for (std::size_t i = prefix; r && i < old_end; ++i) r = delete_block(stored_ids_[i]);
  if (r && suffix > 0 && new_end != old_end) {
    // Moved through negative seqs, which no row holds, so no two rows ever share one.
    r = park_seqs_.bind(1, page_id);
    if (r) r = park_seqs_.bind(2, static_cast<std::int64_t>(old_end));
    if (r) r = park_seqs_.bind(3, static_cast<std::int64_t>(new_end) - static_cast<std::int64_t>(old_end));
    if (r) r = run_once(park_seqs_);
    if (r) r = unpark_seqs_.bind(1, page_id);
    if (r) r = run_once(unpark_seqs_);
  }
  for (std::size_t i = prefix; r && i < new_end; ++i) {
    std::optional<std::int64_t> id;
    if (suffix > 0) id = stored_ids_[i];
    r = insert_block(page_id, static_cast<std::int64_t>(i), page.blocks[i], id);
  }
  return r;
}

Result<sqlite::Statement*> PageWriter::rows_statement(std::vector<std::optional<sqlite::Statement>>& slots,
                                                      bool blocks, std::size_t rows) {
  if (slots.size() < rows) slots.resize(rows);
  std::optional<sqlite::Statement>& slot = slots[rows - 1];
  if (!slot) {
    auto stmt = conn_->prepare(blocks ? insert_blocks_sql(rows) : insert_links_sql(rows));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    slot = std::move(*stmt);
  }
  return &*slot;
}

Result<void> PageWriter::insert_page_rows(const PageRows& page) {
  if (next_block_id_ == 0) {
    auto last = conn_->prepare("SELECT coalesce(max(id), 0) FROM blocks");
    if (!last) return std::unexpected(std::move(last.error()));
    auto row = last->step();
    if (!row) return std::unexpected(std::move(row.error()));
    next_block_id_ = (*row ? last->column_int(0) : 0) + 1;
  }
  auto inserted_id = insert_page_row(*conn_, insert_page_, page);
  if (!inserted_id) return std::unexpected(std::move(inserted_id.error()));
  const std::int64_t page_id = *inserted_id;
  const std::size_t links = link_count(page);
  const bool numbered = page.link_pages.size() == links;
  Result<void> r;

  const std::size_t n = page.blocks.size();
  for (std::size_t i = 0; i < n; ++i) deferred_ids_.push_back(next_block_id_ + static_cast<std::int64_t>(i));
  for (std::size_t first = 0; first < n && r;) {
    const std::size_t rows = std::min(kRowsPerStatement, n - first);
    auto stmt = rows_statement(insert_blocks_, true, rows);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite::Statement& s = **stmt;
    for (std::size_t k = 0; k < rows && r; ++k) {
      const BlockRow& block = page.blocks[first + k];
      const int b = static_cast<int>(k * 15);
      r = bind_block_columns(s, b, page_id, static_cast<std::int64_t>(first + k), block);
      if (r) r = s.bind(b + 15, deferred_ids_[first + k]);
    }
    if (r) r = run_once(s);
    first += rows;
  }
  if (!r) return r;
  next_block_id_ += static_cast<std::int64_t>(n);

  // The links in block order and each block's in its own, as one row at a time would write them.
  std::size_t block = 0, in_block = 0, at = 0;
  while (at < links && r) {
    const std::size_t rows = std::min(kRowsPerStatement, links - at);
    auto stmt = rows_statement(insert_links_, false, rows);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite::Statement& s = **stmt;
    for (std::size_t k = 0; k < rows && r; ++k, ++at, ++in_block) {
      while (in_block == page.blocks[block].links.size()) {
        ++block;
        in_block = 0;
      }
      const LinkRow& link = page.blocks[block].links[in_block];
      const std::int64_t link_page = numbered ? page.link_pages[at] : 0;
      const int b = static_cast<int>(k * 7);
      r = s.bind(b + 1, deferred_ids_[block]);
      if (r) r = s.bind_unowned(b + 2, link.target);
      if (r) r = s.bind_unowned(b + 3, link.kind);
      if (r) r = s.bind_unowned(b + 4, link.display);
      if (r) r = bind_opt(s, b + 5, link.anchor);
      if (r) r = link_page != 0 ? s.bind(b + 6, link_page) : s.bind_null(b + 6);
      if (r) r = s.bind(b + 7, page_id);
    }
    if (r) r = run_once(s);
  }
  if (!r) return r;
  if (!page.id) return clear_link_pages(page.rel_path);
  return {};
}

Result<void> PageWriter::insert_page(PageRows&& page) {
  if (full_text_ == nullptr) return insert_page(std::as_const(page));
  deferred_ids_.clear();
  auto inserted = insert_page_rows(page);
  if (!inserted) return inserted;
  // The load's thread takes the texts and frees the rows, off this thread.
  full_text_->add_page(std::move(deferred_ids_), std::move(page));
  deferred_ids_ = {};
  return {};
}

Result<void> PageWriter::insert_page(const PageRows& page) {
  return counting([&] { return insert_page_body(page); });
}

Result<void> PageWriter::insert_page_body(const PageRows& page) {
  auto inserted_id = insert_page_row(*conn_, insert_page_, page);
  if (!inserted_id) return std::unexpected(std::move(inserted_id.error()));
  const std::int64_t page_id = *inserted_id;
  // Numbered rows carry the page of every link; a count that does not match is not used.
  const std::int64_t* link_pages = page.link_pages.size() == link_count(page) ? page.link_pages.data() : nullptr;
  for (std::size_t seq = 0; seq < page.blocks.size(); ++seq) {
    if (auto b = insert_block(page_id, static_cast<std::int64_t>(seq), page.blocks[seq], std::nullopt, link_pages); !b) {
      return b;
    }
    if (link_pages != nullptr) link_pages += page.blocks[seq].links.size();
  }
  // A page numbered by a whole-vault load came with the pages its links name; one written alone
  // may take keys that other pages' rows were stored as naming.
  if (!page.id) return clear_link_pages(page.rel_path);
  return {};
}

Result<void> PageWriter::index_page(std::string_view rel_path, std::string_view text) {
  return write_page(page_rows(rel_path, text));
}

Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->index_page(rel_path, text);
}

Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->unindex_page(rel_path);
}

Result<void> delete_view_state_of(sqlite::Connection& conn, std::string_view rel_path) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->forget_page(rel_path);
}

}  // namespace tovel::derived
