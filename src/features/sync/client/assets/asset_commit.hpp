// Committing an asset's uploaded parts on the relay as its blob, with the relay's verdict; and the
// reading of the asset session opening's reply, which the asset lane's calls take.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "features/sync/client/blobs/vault_operation.hpp"

namespace tovel::sync {

enum class AssetCommitOutcome : std::uint8_t {
  Committed = 0,
  MissingParts = 1,
  HashMismatch = 2,
  Superseded = 3,
  Refused = 4,
  Replayed = 5,
};

struct AssetSessionResponse {
  std::string token;
};

// The token of an asset session opening's reply body, or the unreadable error.
std::expected<AssetSessionResponse, AppError> read_asset_session_response(std::string_view body);

// The outcome as a JSON string or as a map of its one name to null; anything else is unreadable.
std::expected<AssetCommitOutcome, AppError> read_asset_commit_outcome(std::string_view body);

std::expected<AssetCommitOutcome, AppError> commit_asset(RelayVaultContext& context, const VaultId& vault,
                                                         const sync_protocol::AssetId& asset, std::string_view token);

}  // namespace tovel::sync
