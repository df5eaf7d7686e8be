/*
 * Answers page questions from an index connection: the full list, a ranked and capped list for a
 * typed query, and the link text for one path. Titles and queries meet in normalized form, so one
 * ranking function serves both the stored keys and a raw title. The link text question looks at
 * the file on disk first and queries the index only after the path has proved to be a note.
 */
#include "features/derived/pages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "components/markdown/model.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/page_keys.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::derived {
namespace {

// Borrows its row from the page keys, so it must not outlive the `keys` held in suggest_pages_in.
struct Candidate {
  const PageRow* page;
  int rank;
};

AppError not_a_note(std::string_view rel_path) { return AppError::invalid_path("not a note: " + std::string(rel_path)); }

// A regular file (its own metadata, links not followed) named "*.md" exactly.
Result<void> require_note_file(const std::filesystem::path& path, std::string_view rel_path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), rel_path)));
  }
  // The comparison is case-sensitive, so `a.MD` is refused; so is a file named just `.md`, whose
  // extension std::filesystem reports as empty.
  if (!S_ISREG(st.st_mode) || path.extension() != ".md") {
    return std::unexpected(not_a_note(rel_path));
  }
  return {};
}

// The path guard refuses a link anywhere in the path; when the link is the
// note's own name (its folders being sound) the answer is that it is no note.
bool final_component_is_link(const std::filesystem::path& root, std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  // `a/b/c.md` splits into `a/b` and `c.md`; without a slash the folder is empty and the whole
  // path is the name.
  const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rel_path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  auto parent = resolve_vault_path(root, folder);
  // A folder the guard itself refuses answers false, so the caller keeps the guard's own error.
  if (!parent) return false;
  struct stat st {};
  return ::lstat((*parent / std::string(name)).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The prefix test comes first because find would also match at position 0. For `plan`, `planning`
// gives 0, `my plan` gives 1 and `notes` gives nothing.
std::optional<int> rank_folded_title(std::string_view folded, std::string_view needle) {
  if (folded.starts_with(needle)) return 0;
  if (folded.find(needle) != std::string_view::npos) return 1;
  return std::nullopt;
}

}  // namespace

// Folds the title only: the needle must come already folded, or its capitals match nothing.
std::optional<int> rank_page_title(std::string_view title, std::string_view needle) {
  return rank_folded_title(fold_case(title), needle);
}

Result<std::vector<PageRef>> list_pages_in(sqlite::Connection& conn) {
  auto rows = list_pages_by_path(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<PageRef> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back({std::move(row.rel_path), std::move(row.title)});
  return out;
}

Result<PageSuggestions> suggest_pages_in(sqlite::Connection& conn, std::string_view query) {
  auto keys = page_keys(conn);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const std::string needle = markdown::normalize_page(query);
  std::vector<Candidate> candidates;
  for (const auto& page : (*keys)->pages) {
    // With nothing typed, each page is a candidate and the sort below is skipped, so the order of
    // the keys stands.
    if (needle.empty()) {
      candidates.push_back({&page.row, 0});
    } else if (auto rank = rank_folded_title(page.folded_title, needle)) {
      candidates.push_back({&page.row, *rank});
    }
  }
  if (!needle.empty()) {
    // Prefix matches come first, then shorter paths, then byte order: at equal rank `z/plan.md` (9
    // bytes) goes before `work/plan.md` (12).
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.page->rel_path.size() != b.page->rel_path.size()) return a.page->rel_path.size() < b.page->rel_path.size();
      return a.page->rel_path < b.page->rel_path;
    });
  }
  PageSuggestions out;
  // Taken before the cut, which would hide it: 21 candidates give true and 20 hits, 20 give false.
  out.truncated = candidates.size() > kSuggestionLimit;
  if (out.truncated) candidates.resize(kSuggestionLimit);
  for (const auto& c : candidates) {
    out.hits.push_back({c.page->rel_path, c.page->title, page_link_label((*keys)->title_counts, *c.page)});
  }
  return out;
}

Result<std::string> link_target_blocking(AppHandle& app, std::string_view vault_id, std::string_view rel_path) {
  auto states = query_states(app);
  if (!states) return std::unexpected(std::move(states.error()));
  auto root = find_registered_vault(*states->state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = resolve_vault_path(*root, rel_path);
  if (!path) {
    // The guard reports a linked note as a bad path; this turns that one case into the same answer
    // a non-note file gets.
    if (final_component_is_link(*root, rel_path)) return std::unexpected(not_a_note(rel_path));
    return std::unexpected(std::move(path.error()));
  }
  if (auto r = require_note_file(*path, rel_path); !r) return std::unexpected(std::move(r.error()));
  return query_index<std::string>(app, vault_id,
                                  [&](sqlite::Connection& conn) { return link_label_for_path(conn, rel_path); });
}

}  // namespace tovel::derived
