#pragma once
// How an asset id is written in log records and error texts: "AssetId([1, 2, …])", the 16 bytes
// as decimal values.

#include <string>

#include "components/sync_protocol/ids.hpp"

namespace tovel::sync {

std::string asset_id_debug(const sync_protocol::AssetId& asset);

}  // namespace tovel::sync
