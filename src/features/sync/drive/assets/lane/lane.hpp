#pragma once
// One pass of the asset lane over one vault inside a sync round: the scan, the delete-everywhere
// intents discharged, this device's entries that name nothing withdrawn, the register writes pushed
// under a counter that is never drawn twice, then the bytes uploaded and fetched within the pass's
// budget, the fetch leg remembering where it stopped. Nothing survives a pass but the stores.

#include "features/sync/drive/assets/lane/inputs.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Errors of the scan, the stores, the file system and the relay end the pass; rows already stored
// stay stored. One asset's failed transfer only marks that asset.
Result<void> run_asset_lane(const AssetLaneInputs& in);

}  // namespace tovel::sync
