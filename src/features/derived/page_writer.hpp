#pragma once
// The two writers of the derived index, `index_page` and `unindex_page`, over
// statements prepared once and reused for every page of an operation. They
// open no transaction: the caller owns it and rolls back on a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/derived/page_rows.hpp"
#include "features/derived/search_term_rows.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

class FullTextLoad;

class PageWriter {
 public:
  // Prepares the statements on `conn`, which must outlive the writer.
  static Result<PageWriter> prepare(sqlite::Connection& conn);

  // The page's old rows go first, so this also reindexes.
  Result<void> index_page(std::string_view rel_path, std::string_view text);
  // The same from rows already computed (for example on another thread).
  Result<void> write_page(const PageRows& page);
  // Only into an index known to hold no row of the page (a rebuild after emptying it).
  Result<void> insert_page(const PageRows& page);
  // The same, handing the page's texts to the full-text load when one is deferred to.
  Result<void> insert_page(PageRows&& page);
  // From now on the full-text rows of pages inserted from moved rows go to `load` instead of
  // the table (a whole-vault load); null writes them again. Only for insert_page(PageRows&&).
  // Pages inserted meanwhile have their block and link rows written many to a statement.
  void defer_full_text(FullTextLoad* load) {
    full_text_ = load;
    next_block_id_ = 0;
  }
  // Full-text rows, link rows, block rows, then the page row; an unknown path is no error.
  Result<void> unindex_page(std::string_view rel_path);
  // unindex_page, then the page's view_state rows.
  Result<void> forget_page(std::string_view rel_path);
  // Forgets the stored link pages of the rows naming the note's keys (after the page came or went,
  // they may name another page now): those rows are matched by their text until a rebuild.
  Result<void> clear_link_pages(std::string_view rel_path);

 private:
  explicit PageWriter(sqlite::Connection& conn) : conn_(&conn) {}
  // `id` none: the next free one. `link_pages`, when given, holds the stored page of each of the
  // block's link rows (0 for none).
  Result<void> insert_block(std::int64_t page_id, std::int64_t seq, const BlockRow& block,
                            std::optional<std::int64_t> id = std::nullopt, const std::int64_t* link_pages = nullptr);
  Result<std::optional<std::int64_t>> page_id_of(std::string_view rel_path);
  // Steps the page's stored rows in seq order, comparing each once without copying its texts:
  // with the fresh block of the same seq until the first difference, then with the one as far
  // from the end. False when the rows are not as this writer leaves them (so none is kept).
  Result<bool> match_stored(std::int64_t page_id, const PageRows& page);
  Result<void> delete_block(std::int64_t block_id);
  Result<void> unindex_page_body(std::string_view rel_path);
  Result<void> write_page_body(const PageRows& page);
  Result<void> insert_page_body(const PageRows& page);
  // Runs a write of full-text rows whose word counts move once, at the end of the outermost one:
  // a block written again as it was moves nothing.
  template <class Body>
  Result<void> counting(Body&& body);
  // A whole-vault load's insert: the page's blocks take the ids after the table's last, and go in
  // with their links a few dozen rows to a statement (each statement's start and end cost as much as
  // several rows).
  Result<void> insert_page_rows(const PageRows& page);
  Result<sqlite::Statement*> rows_statement(std::vector<std::optional<sqlite::Statement>>& slots, bool blocks,
                                            std::size_t rows);

  sqlite::Connection* conn_;
  FullTextLoad* full_text_ = nullptr;
  std::vector<std::int64_t> deferred_ids_;  // the block ids of the page being inserted
  std::int64_t next_block_id_ = 0;          // the load's next block id; 0 until read from the table
  // The load's statements by row count less one, each prepared on its first use.
  std::vector<std::optional<sqlite::Statement>> insert_blocks_, insert_links_;
  sqlite::Statement find_page_;
  sqlite::Statement page_blocks_;
  sqlite::Statement fts_forget_;
  sqlite::Statement delete_links_;
  sqlite::Statement delete_blocks_;
  sqlite::Statement delete_page_;
  sqlite::Statement delete_view_state_;
  sqlite::Statement insert_page_;
  sqlite::Statement insert_block_;
  sqlite::Statement insert_fts_;
  sqlite::Statement insert_link_;
  sqlite::Statement count_blocks_;
  sqlite::Statement fts_forget_block_;
  sqlite::Statement block_content_;
  sqlite::Statement stored_blocks_;
  sqlite::Statement stored_links_;
  sqlite::Statement delete_block_links_;
  sqlite::Statement delete_block_;
  sqlite::Statement park_seqs_;
  sqlite::Statement unpark_seqs_;
  sqlite::Statement update_page_;
  sqlite::Statement clear_link_pages_;
  // What match_stored found, reused from page to page: the stored rows' ids in seq order, whether
  // each equals the fresh block of the same seq (head) or of the same distance from the end
  // (tail), and the stored link rows of each block in rowid order.
  std::vector<std::int64_t> stored_ids_;
  std::vector<char> head_same_, tail_same_;
  std::unordered_map<std::int64_t, std::vector<LinkRow>> stored_links_of_;
  // Every full-text row written or forgotten here moves its words' counts.
  std::optional<TermRowCounts> term_rows_;
  int count_depth_ = 0;
};

// One-off forms for callers that write a single page.
Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text);
Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path);
// unindex_page, then DELETE FROM view_state for the path; no transaction of its own.
Result<void> delete_view_state_of(sqlite::Connection& conn, std::string_view rel_path);

}  // namespace tovel::derived
