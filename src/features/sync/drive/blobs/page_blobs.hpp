// Page blob upload: a batch of sealed page snapshots or compaction cuts goes to the relay in as few
// requests as the request cap allows, blobs that cannot travel packed go through staged part
// sessions, and every page gets one verdict. One refused page never holds back the others; a
// failure that would meet every page (a lost relay, a replaced vault) stops the upload and is
// handed back for the round to stop on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"

namespace tovel::sync {

// An earlier round's part session for the page and kind, as its store row has it.
struct StagedSessionMark {
  std::string token;
  bool covered = false;
};

// One sealed blob to upload: what a part session would record, and the session an earlier round
// already opened for it, if any.
struct PageBlob : StagedPageBlob {
  std::optional<StagedSessionMark> staged_session;
};

struct BlobUploadVerdict {
  // The relay's three store outcomes in their order, then a staged upload awaiting its commit.
  enum class Kind : std::uint8_t { Stored = 0, Superseded = 1, Refused = 2, Staged = 3 };
  Kind kind = Kind::Refused;
  std::string token;  // Staged: the part session's token

  static BlobUploadVerdict staged(std::string token) { return {Kind::Staged, std::move(token)}; }
  friend bool operator==(const BlobUploadVerdict&, const BlobUploadVerdict&) = default;
};

struct BlobUploadReport {
  // In the order they were decided: containers first, then staged blobs.
  std::vector<std::pair<PageId, BlobUploadVerdict>> verdicts;
  // Set when the upload stopped; pages without a verdict were not uploaded.
  std::optional<AppError> error;
};

// What the blob adds to a container: a one-entry container of its page, kind, nonce and cut with
// no bytes, plus its sealed length, plus 8.
std::size_t estimate_packed_blob_size(const PageBlob& blob, BlobKind kind);

// Never fails as a whole: every failure is a verdict or the report's error.
BlobUploadReport upload_page_blobs(RelayVaultContext& context, SyncDb& db, std::string_view vault_local,
                                   const VaultId& vault, BlobKind kind, std::vector<PageBlob> blobs);

}  // namespace tovel::sync
