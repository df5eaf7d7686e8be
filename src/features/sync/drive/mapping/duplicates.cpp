/*
 * Decides from stored sync data alone whether one page merely repeats another, without reading a
 * file. The cheap signs of a page's own activity are checked first, and texts are rendered only
 * when there are none.
 */
#include "features/sync/drive/mapping/duplicates.hpp"

#include "components/sync_mappings/mapping.hpp"

namespace tovel::sync {

Result<std::optional<std::string>> mapping_text(SyncDb& db, std::string_view vault, const PageId& page) {
  auto mapping = db.load_page_mapping(vault, page);
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  // No mapping is an empty answer, distinct from a mapping whose text is empty.
  if (!*mapping) return std::optional<std::string>();
  // The base blocks are the page as last ingested or projected, each already rendered.
  return std::optional<std::string>(sync_mappings::base_text((*mapping)->base));
}

Result<bool> prove_duplicate(SyncDb& db, std::string_view vault, const PageId& page, const PageId& original) {
  auto frames = db.page_frames(vault, page);
  if (!frames) return std::unexpected(std::move(frames.error()));
  if (!frames->empty()) return false;
  auto frontier = db.frontier(vault, page);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  if (*frontier && !(*frontier)->empty()) return false;
  auto copy = mapping_text(db, vault, page);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto source = mapping_text(db, vault, original);
  if (!source) return std::unexpected(std::move(source.error()));
  // Two absent mappings give false, while two mappings with empty text give true.
  return *copy && *source && **copy == **source;
}

}  // namespace tovel::sync
