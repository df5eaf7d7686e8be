// Page blobs too large for one request go to the relay in parts: a part session is opened and
// recorded in the vault's sync store with the very bytes, digest and nonce sent, so that an upload
// cut short by a restart resumes over the same sealed bytes under the same token; then every part
// is sent at its offset and the session marked covered, ready for the commit in a batch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/client/blobs/vault_operation.hpp"
#include "features/sync/db/part_sessions.hpp"

namespace tovel::sync {

inline constexpr std::size_t kPagePartSize = 1'032'192;

struct StagedPageBlob {
  PageId page{};
  sync_protocol::Nonce nonce{};
  Bytes sealed;
  std::optional<VersionVector> cut;
  std::optional<VersionVector> floor;
  std::optional<Bytes> state;
};

struct PartSessionResponse {
  std::string token;
};

// Opens the session on the relay and records it (every column replaced, `covered` 0); the token.
std::expected<std::string, AppError> open_part_session(RelayVaultContext& context, SyncDb& db,
                                                       std::string_view vault_local, const VaultId& vault,
                                                       BlobKind kind, const StagedPageBlob& blob);

// One PUT of a part's bytes at `path` (its token and offset in the query) with the vault's root and
// write headers; a 410 is the expired-upload error.
std::expected<void, AppError> put_upload_part(RelayVaultContext& context, const RelayOperation& op,
                                              const std::string& path, std::span<const std::uint8_t> part);

// Sends every part from offset 0 under the token, then marks the session covered; the token.
std::expected<std::string, AppError> put_page_part(RelayVaultContext& context, SyncDb& db,
                                                   std::string_view vault_local, const VaultId& vault, BlobKind kind,
                                                   const StagedPageBlob& blob, std::string token);

// A-Z, a-z, 0-9, "-", ".", "_", "~" kept; every other byte as "%XX" in upper-case hex.
std::string percent_encode_query(std::string_view bytes);

void write_upload_kind_field(WireWriter& w, BlobKind kind);
void write_sha256_field(WireWriter& w, const sync_protocol::Hash& digest);

// None for none; a vector's encoding otherwise.
std::expected<std::optional<Bytes>, AppError> encode_optional_version_vector(const std::optional<VersionVector>& vv,
                                                                             std::string_view label);

// The sentence callers recognise an expired upload by.
inline constexpr std::string_view kUploadExpired = "the relay no longer has this upload (410 upload expired)";

}  // namespace tovel::sync
