#pragma once
// The rows one note yields in the derived index, computed without a
// database: its page row, one row per block (with the task columns) and the
// link rows of each block. Writing them is page_writer's; deciding them is here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::derived {

struct LinkRow {
  std::string target;  // normalised match key
  std::string kind;    // "wikilink" or "tag"
  std::string display;
  std::optional<std::string> anchor;
  friend bool operator==(const LinkRow&, const LinkRow&) = default;
};

struct TaskColumns {
  std::optional<std::string> scheduled;
  std::optional<std::string> due;
  std::optional<std::string> done;
  std::optional<std::string> cancelled;
  std::optional<std::string> rule;
  std::optional<std::int64_t> estimate_min;
  friend bool operator==(const TaskColumns&, const TaskColumns&) = default;
};

struct BlockRow {
  std::int64_t depth = 0;
  std::string_view block_type;
  std::string content;
  std::optional<std::string> anchor_id;
  std::optional<std::string_view> task_state;
  std::optional<std::int64_t> heading_level;
  TaskColumns task;
  std::vector<LinkRow> links;
};

struct PageRows {
  std::string rel_path;
  std::string title;
  std::string content_hash;
  std::vector<BlockRow> blocks;
  // Set by a whole-vault load, which numbers the pages itself: the id the page row takes, and the
  // page id each link row names (0 for none stored), in block and then link order.
  std::optional<std::int64_t> id;
  std::vector<std::int64_t> link_pages;
};

// The link rows of one block's text: wikilinks with a page part and tags, in
// run and mark order, without embeds of media files.
std::vector<LinkRow> block_link_rows(std::string_view text);

// The task columns of a task block's text (the first field of each kind).
TaskColumns task_columns(std::string_view text);

// Everything the index stores for one note whose text is valid UTF-8.
PageRows page_rows(std::string_view rel_path, std::string_view text);

}  // namespace tovel::derived
