#pragma once
// Page lists read from one vault's index: every page, the pages whose title
// matches what the user is typing (each with the text a wiki link to it
// inserts), and that link text for one note named by its path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/derived/search.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {

class AppHandle;

namespace derived {

struct PageSuggestion {
  std::string rel_path;
  std::string title;
  std::string insert_target;
  friend bool operator==(const PageSuggestion&, const PageSuggestion&) = default;
};

struct PageSuggestions {
  std::vector<PageSuggestion> hits;
  bool truncated = false;
};

inline constexpr std::size_t kSuggestionLimit = 20;

// 0 when the lower-cased title starts with the needle, 1 when it holds it
// elsewhere, nothing when it does not hold it.
std::optional<int> rank_page_title(std::string_view title, std::string_view needle);

Result<std::vector<PageRef>> list_pages_in(sqlite::Connection& conn);
Result<PageSuggestions> suggest_pages_in(sqlite::Connection& conn, std::string_view query);

// The note must be a regular "*.md" file of the vault (checked without the
// index); the answer is its title when no other page shares it, else its path
// without ".md".
Result<std::string> link_target_blocking(AppHandle& app, std::string_view vault_id, std::string_view rel_path);

}  // namespace derived
}  // namespace tovel
