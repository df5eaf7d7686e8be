#pragma once
// Everything in a vault that points at one page: the blocks whose wiki links
// name it ("linked"), those naming one of its blocks by anchor ("block_refs")
// and those tagged with its title ("tagged"). Links are resolved against the
// pages as they are now.

#include <string_view>
#include <vector>

#include "features/derived/links.hpp"
#include "features/derived/search.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::derived {

struct PageReferences {
  std::vector<ReferenceHit> linked;
  std::vector<BlockHit> tagged;
  std::vector<ReferenceHit> block_refs;
};

// `rel_path` is used exactly as given: another letter case names no page.
Result<PageReferences> page_references(sqlite::Connection& conn, std::string_view rel_path);

Result<PageReferences> references_query(AppHandle& app, std::string_view vault_id, std::string_view rel_path);

}  // namespace tovel::derived
