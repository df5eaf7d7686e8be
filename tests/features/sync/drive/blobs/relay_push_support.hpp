#pragma once
// What the relay tests of this folder share: a plain push-mode send of a batch, and hex text.

#include <span>
#include <string>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"

namespace tovel::sync_testing {

// Sends the batch in push mode and goes again at the relay's position while it withholds the
// push (its news since the armed position being this device's own earlier batches in these
// tests), at most three times; anything but an accepted answer fails. Each batch's upload count
// is appended to `sizes` when given.
sync::PushRegistryBatch plain_relay_push(sync::RelayVaultContext& context, const sync::VaultId& vault,
                                         std::vector<std::size_t>* sizes = nullptr);

std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace tovel::sync_testing
