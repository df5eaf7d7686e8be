#include "features/derived/page_writer.hpp"

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "features/derived/full_text_load.hpp"

namespace tovel::derived {
namespace {

// A task's done and cancelled markers are counted as the cache migration that added the count
// counts them, so a cache filled by either answers alike.
constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (page_id, seq, depth, block_type, content, anchor_id, task_state, heading_level, "
    "task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min, task_close_marks, id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, CASE WHEN ?4 = 'task' THEN "
    "(length(CAST(?5 AS BLOB)) - length(CAST(replace(replace(?5, X'E29C85', ''), X'E29D8C', '') AS BLOB))) / 3 END, ?15)";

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

// Runs a statement to its end and leaves it ready for the next use.
Result<void> run_once(sqlite::Statement& stmt) {
  auto r = stmt.run();
  (void)stmt.reset();
  return r;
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
      {&w.insert_page_, "INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, ?3)"},
      {&w.insert_block_, kInsertBlock},
      {&w.insert_fts_, "INSERT INTO blocks_fts (rowid, content) VALUES (?1, ?2)"},
      {&w.insert_link_, "INSERT INTO links (source_block_id, target, kind, display, anchor) VALUES (?1, ?2, ?3, ?4, ?5)"},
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
  };
  for (const auto& [slot, sql] : statements) {
    if (auto r = prepare_into(conn, *slot, sql); !r) return std::unexpected(std::move(r.error()));
  }
  return w;
}

Result<void> PageWriter::unindex_page(std::string_view rel_path) {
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
    if (!r) return r;
  }
  for (sqlite::Statement* stmt : {&delete_links_, &delete_blocks_, &delete_page_}) {
    Result<void> r = stmt->bind(1, page_id);
    if (r) r = run_once(*stmt);
    if (!r) return r;
  }
  return {};
}

Result<void> PageWriter::forget_page(std::string_view rel_path) {
  if (auto r = unindex_page(rel_path); !r) return r;
  if (auto r = delete_view_state_.bind(1, rel_path); !r) return r;
  return run_once(delete_view_state_);
}

Result<void> PageWriter::insert_block(std::int64_t page_id, std::int64_t seq, const BlockRow& block,
                                      std::optional<std::int64_t> id) {
  sqlite::Statement& s = insert_block_;
  Result<void> r = s.bind(1, page_id);
  if (r) r = s.bind(2, seq);
  if (r) r = s.bind(3, block.depth);
  if (r) r = s.bind_unowned(4, block.block_type);
  if (r) r = s.bind_unowned(5, block.content);
  if (r) r = bind_opt(s, 6, block.anchor_id);
  if (r) r = bind_opt(s, 7, block.task_state);
  if (r) r = bind_opt(s, 8, block.heading_level);
  if (r) r = bind_opt(s, 9, block.task.scheduled);
  if (r) r = bind_opt(s, 10, block.task.due);
  if (r) r = bind_opt(s, 11, block.task.done);
  if (r) r = bind_opt(s, 12, block.task.cancelled);
  if (r) r = bind_opt(s, 13, block.task.rule);
  if (r) r = bind_opt(s, 14, block.task.estimate_min);
  if (r) r = bind_opt(s, 15, id);
  if (r) r = run_once(s);
  if (!r) return r;
  const std::int64_t block_id = sqlite3_last_insert_rowid(conn_->handle());

  if (collecting_ids_) {
    deferred_ids_.push_back(block_id);
  } else {
    r = insert_fts_.bind(1, block_id);
    if (r) r = insert_fts_.bind_unowned(2, block.content);
    if (r) r = run_once(insert_fts_);
    if (!r) return r;
  }

  for (const auto& link : block.links) {
    r = insert_link_.bind(1, block_id);
    if (r) r = insert_link_.bind_unowned(2, link.target);
    if (r) r = insert_link_.bind_unowned(3, link.kind);
    if (r) r = insert_link_.bind_unowned(4, link.display);
    if (r) r = bind_opt(insert_link_, 5, link.anchor);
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

Result<bool> PageWriter::read_stored(std::int64_t page_id, std::vector<StoredBlock>& out) {
  out.clear();
  bool usable = true;
  auto read = each_row_of_page(stored_blocks_, page_id, [&](const sqlite::Statement& q) {
    // A value stored with another type than this writer stores is never taken as equal (checked
    // before the reads below, which would convert it).
    usable = usable && q.column_is_integer(2) && q.column_is_text(3) && q.column_is_text(4);
    for (int c : {7, 13}) usable = usable && (q.column_is_null(c) || q.column_is_integer(c));
    for (int c : {5, 6, 8, 9, 10, 11, 12}) usable = usable && (q.column_is_null(c) || q.column_is_text(c));
    StoredBlock b;
    b.id = q.column_int(0);
    // Kept rows stay in place only where seqs run 0, 1, 2, ... and ids rise with them.
    if (q.column_int(1) != static_cast<std::int64_t>(out.size()) || (!out.empty() && b.id <= out.back().id)) {
      usable = false;
    }
    b.row.depth = q.column_int(2);
    b.block_type = q.column_text(3);
    b.row.content = q.column_text(4);
    b.row.anchor_id = q.column_optional_text(5);
    b.task_state = q.column_optional_text(6);
    if (!q.column_is_null(7)) b.row.heading_level = q.column_int(7);
    b.row.task.scheduled = q.column_optional_text(8);
    b.row.task.due = q.column_optional_text(9);
    b.row.task.done = q.column_optional_text(10);
    b.row.task.cancelled = q.column_optional_text(11);
    b.row.task.rule = q.column_optional_text(12);
    if (!q.column_is_null(13)) b.row.task.estimate_min = q.column_int(13);
    out.push_back(std::move(b));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!usable) return false;

  std::unordered_map<std::int64_t, std::size_t> by_id;
  by_id.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) by_id.emplace(out[i].id, i);
  read = each_row_of_page(stored_links_, page_id, [&](const sqlite::Statement& q) {
    const auto it = by_id.find(q.column_int(0));
    if (it == by_id.end() || !q.column_is_text(1) || !q.column_is_text(2) || !q.column_is_text(3) ||
        !(q.column_is_null(4) || q.column_is_text(4))) {
      usable = false;
      return;
    }
    out[it->second].row.links.push_back(
        LinkRow{q.column_text(1), q.column_text(2), q.column_text(3), q.column_optional_text(4)});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return usable;
}

bool PageWriter::StoredBlock::same_as(const BlockRow& fresh) const {
  return row.depth == fresh.depth && block_type == fresh.block_type && row.content == fresh.content &&
         row.anchor_id == fresh.anchor_id && task_state == fresh.task_state &&
         row.heading_level == fresh.heading_level && row.task == fresh.task && row.links == fresh.links;
}

Result<void> PageWriter::delete_block(const StoredBlock& block) {
  Result<void> r = fts_forget_.bind(1, block.id);
  if (r) r = fts_forget_.bind(2, std::string_view(block.row.content));
  if (r) r = run_once(fts_forget_);
  for (sqlite::Statement* stmt : {&delete_block_links_, &delete_block_}) {
    if (r) r = stmt->bind(1, block.id);
    if (r) r = run_once(*stmt);
  }
  return r;
}

// A save changes a few blocks of a note: the blocks before the first difference and after the
// last keep their rows (and their full-text entries), and only those between are replaced. Ids
// keep rising with seq within the page, as a full write leaves them, so matches of equal rank
// still come in block order.
Result<void> PageWriter::write_page(const PageRows& page) {
  auto found = page_id_of(page.rel_path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return insert_page(page);
  const std::int64_t page_id = **found;
  auto usable = read_stored(page_id, stored_);
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (!*usable) {
    if (auto r = unindex_page(page.rel_path); !r) return r;
    return insert_page(page);
  }

  const std::size_t old_n = stored_.size(), new_n = page.blocks.size();
  std::size_t prefix = 0;
  while (prefix < old_n && prefix < new_n && stored_[prefix].same_as(page.blocks[prefix])) ++prefix;
  std::size_t suffix = 0;
  while (suffix < old_n - prefix && suffix < new_n - prefix &&
         stored_[old_n - 1 - suffix].same_as(page.blocks[new_n - 1 - suffix])) {
    ++suffix;
  }
  // New blocks between kept ones take the ids of the rows they replace; with more new blocks
  // than freed ids, the tail is written again after them instead.
  if (new_n - prefix - suffix > old_n - prefix - suffix) suffix = 0;
  const std::size_t old_end = old_n - suffix, new_end = new_n - suffix;

  Result<void> r = update_page_.bind(1, page_id);
  if (r) r = update_page_.bind_unowned(2, page.title);
  if (r) r = update_page_.bind_unowned(3, page.content_hash);
  if (r) r = run_once(update_page_);
  for (std::size_t i = prefix; r && i < old_end; ++i) r = delete_block(stored_[i]);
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
    if (suffix > 0) id = stored_[i].id;
    r = insert_block(page_id, static_cast<std::int64_t>(i), page.blocks[i], id);
  }
  return r;
}

Result<void> PageWriter::insert_page(PageRows&& page) {
  if (full_text_ == nullptr) return insert_page(std::as_const(page));
  deferred_ids_.clear();
  collecting_ids_ = true;
  auto inserted = insert_page(std::as_const(page));
  collecting_ids_ = false;
  if (!inserted) return inserted;
  // The load's thread takes the texts and frees the rows, off this thread.
  full_text_->add_page(std::move(deferred_ids_), std::move(page));
  deferred_ids_ = {};
  return {};
}

Result<void> PageWriter::insert_page(const PageRows& page) {
  Result<void> r = insert_page_.bind_unowned(1, page.rel_path);
  if (r) r = insert_page_.bind_unowned(2, page.title);
  if (r) r = insert_page_.bind_unowned(3, page.content_hash);
  if (r) r = run_once(insert_page_);
  if (!r) return r;
  const std::int64_t page_id = sqlite3_last_insert_rowid(conn_->handle());
  for (std::size_t seq = 0; seq < page.blocks.size(); ++seq) {
    if (auto b = insert_block(page_id, static_cast<std::int64_t>(seq), page.blocks[seq]); !b) return b;
  }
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
