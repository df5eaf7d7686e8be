/*
 * Spells asset ids and revisions as plain decimal text; bytes go through fmt as numbers, unpadded,
 * so an id starting 0, 10 gives "AssetId([0, 10, …])".
 */
#include "features/sync/drive/assets/asset_text.hpp"

#include <fmt/format.h>

namespace tovel::sync {

std::string asset_id_debug(const sync_protocol::AssetId& asset) {
  std::string out = "AssetId([";
  for (std::size_t i = 0; i < asset.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", asset[i]);
  }
  out += "])";
  return out;
}

std::string revision_text(const sync_protocol::AssetRevision& revision) {
  return fmt::format("{}:{}", revision.counter, revision.actor);
}

}  // namespace tovel::sync
