#pragma once
// The page id stored beside a wiki link row (links.target_page). A stored id is
// always the page the row's target names now, outside "templates/"; a row
// without one is matched by its text when read. A whole-vault load numbers its
// pages itself and so knows every target's page before writing a row; a single
// page written or removed clears the ids of the rows naming its keys, as it may
// win or give up those keys.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/derived/graph.hpp"
#include "features/derived/page_rows.hpp"

namespace tovel::derived {

// The two keys a note's path answers to: its title's (a target without "/") and its path's.
struct NoteLinkKeys {
  std::string title_key;
  std::string path_key;
};
NoteLinkKeys note_link_keys(std::string_view rel_path);

class ListedLinkTargets {
 public:
  // Listed note i is to take page id i + 1.
  explicit ListedLinkTargets(const std::vector<std::string>& paths);
  static std::int64_t id_of(std::size_t listed) { return static_cast<std::int64_t>(listed) + 1; }
  // The id of the listed page a target names, 0 when none does or the winner is in "templates/".
  std::int64_t page_of(std::string_view target) const;
  // Numbers a listed note's rows: its page id and the page of each wiki link.
  void stamp(std::size_t listed, PageRows& rows) const;

 private:
  using Map = LinkTargetIndex::Map;  // key to page id
  Map by_title_;
  Map by_path_;
};

}  // namespace tovel::derived
