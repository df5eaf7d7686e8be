// Page blobs coming back from the relay: many named by their seals in one request, one large blob
// fetched part by part and checked against the reference it was asked under, and the purge of a
// page. The read and part answers are the protocol's compact binary encoding, read whole or refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "features/sync/client/blobs/blob_decoding.hpp"
#include "features/sync/client/blobs/vault_operation.hpp"

namespace tovel::sync {

inline constexpr std::size_t kBlobReadsCap = 4'722'720;
inline constexpr std::size_t kBlobPartCap = 2'461'984;

std::expected<std::vector<BlobReadResult>, AppError> post_blob_reads(RelayVaultContext& context, const VaultId& vault,
                                                                     std::span<const BlobReadRef> refs);

std::expected<BlobDownload, AppError> get_blob_part(RelayVaultContext& context, const VaultId& vault,
                                                    const PageId& page, const BlobRef& ref);

// Any 2xx is purged. `pacing` is the tests' way to record pauses instead of sleeping.
std::expected<void, AppError> relay_purge_page(RelayClient& client, const VaultId& vault,
                                               const std::optional<RootId>& root,
                                               std::span<const std::uint8_t, 32> write_capability, const PageId& page,
                                               RelayPacing pacing = {});

}  // namespace tovel::sync
