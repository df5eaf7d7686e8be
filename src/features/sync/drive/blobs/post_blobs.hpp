// POST /vaults/<vault>/blobs: one blob container in a single request, and the relay's store outcome
// for each page it names.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/blob_decoding.hpp"

namespace tovel::sync {

inline constexpr std::size_t kBlobStoreReplyCap = 1'048'576;

using batch::BlobStoreEntry;

// {"blobs": [{"page", "kind", "outcome"}, …]} with the outcome as its name or a one-key object,
// read in one pass without a document tree; anything else is the unreadable-reply error.
std::expected<std::vector<BlobStoreEntry>, AppError> parse_blob_store_reply(std::string_view body);

// Counts one relay call however often the request is re-issued, and sets the round's work-left
// mark when any entry, of any kind, was stored.
std::expected<std::vector<BlobStoreEntry>, AppError> post_blobs(RelayVaultContext& context, const VaultId& vault,
                                                                sync_protocol::ByteView container);

}  // namespace tovel::sync
