#pragma once
// A vault's page list with its case-folded keys, kept per connection between
// queries: typing in the search box or a link completion asks for it on every
// key, and folding tens of thousands of paths and titles each time is most of
// the work. When a few page rows changed through this connection (temporary
// triggers log their paths) the list is patched at those rows; after a change
// through another connection (seen by SQLite's data version) or many changes
// it is read again whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

struct PageKey {
  PageRow row;               // as stored
  std::string folded_path;   // full lower case of rel_path
  std::string folded_title;  // full lower case of title (not trimmed)
  std::string title_key;     // the title trimmed and lower-cased, as links name it
  std::string path_key;      // `link_path_key` of rel_path
};

struct PageKeys {
  std::vector<PageKey> pages;  // in rel_path order
  std::map<std::string, std::size_t, std::less<>> title_counts;
  // Each version of a connection's list has the next number; a patched version also names the
  // rows it dropped and took in since the version before it.
  std::uint64_t version = 0;
  bool patched = false;
  std::vector<PageKey> dropped;
  std::vector<PageKey> taken;
};

Result<std::shared_ptr<const PageKeys>> page_keys(sqlite::Connection& conn);

// The key a target with "/" is matched against: the path less a final ".md",
// trimmed and lower-cased.
std::string link_path_key(std::string_view rel_path);

// Full Unicode lower case, without ICU for ASCII text (the same answer).
std::string fold_case(std::string_view text);

}  // namespace tovel::derived
