#pragma once
// How an asset id and a revision are written in log records and error texts: "AssetId([1, 2, …])",
// the 16 bytes as decimal values, and "counter:actor".

#include <string>

#include "components/sync_protocol/ids.hpp"

namespace tovel::sync {

std::string asset_id_debug(const sync_protocol::AssetId& asset);
std::string revision_text(const sync_protocol::AssetRevision& revision);

}  // namespace tovel::sync
