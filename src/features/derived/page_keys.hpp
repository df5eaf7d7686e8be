#pragma once
// A vault's page list with its case-folded keys, kept per connection between
// queries: typing in the search box or a link completion asks for it on every
// key, and folding tens of thousands of paths and titles each time is most of
// the work. The list is read again whenever the `pages` table changed since
// (through this connection, seen by a temporary trigger, or through another,
// seen by SQLite's data version).

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

struct PageKey {
  PageRow row;               // as stored
  std::string folded_path;   // full lower case of rel_path
  std::string folded_title;  // full lower case of title (not trimmed)
};

struct PageKeys {
  std::vector<PageKey> pages;  // in rel_path order
  std::map<std::string, std::size_t, std::less<>> title_counts;
};

Result<std::shared_ptr<const PageKeys>> page_keys(sqlite::Connection& conn);

// Full Unicode lower case, without ICU for ASCII text (the same answer).
std::string fold_case(std::string_view text);

}  // namespace tovel::derived
