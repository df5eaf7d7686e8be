// Downloading the sealed blob a page's blob reference names (a snapshot or a compaction record),
// and refusing anything the relay serves that is not exactly that blob. References the relay
// replaces meanwhile are followed a few times, refs it will not serve now are asked again ahead of
// the rest, and a batch in which nothing moved ends the fetch rather than asking forever.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// At most this many refs go into one blob-read request.
inline constexpr std::size_t kBlobReadBatch = 512;

// Where a fetch reads from: the relay during a round, a scripted source in tests.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // One answer per ref, in request order, as the relay gave them.
  virtual Result<std::vector<BlobReadResult>> read(std::span<const BlobReadRef> refs) = 0;
  // The blob part by part, or the reference the relay replaced it with.
  virtual Result<BlobDownload> parts(const PageId& page, const BlobRef& ref) = 0;
};

// The vault's blob endpoints through the round's relay context.
class RelayBlobSource final : public BlobSource {
 public:
  RelayBlobSource(RelayVaultContext& context, const VaultId& vault) : context_(context), vault_(vault) {}
  Result<std::vector<BlobReadResult>> read(std::span<const BlobReadRef> refs) override;
  Result<BlobDownload> parts(const PageId& page, const BlobRef& ref) override;

 private:
  RelayVaultContext& context_;
  VaultId vault_;
};

// An accepted blob. While it lives, twice its length stands in `transient_buffer_bytes`; dropping
// it (or resetting `tally`) takes that off again.
struct FetchedBlob {
  PageId page{};
  BlobKind kind = BlobKind::Snapshot;
  FetchedPageBlob blob;
  std::unique_ptr<HeldTransferBytes> tally;
};

// One page's blob to fetch: the page and the reference the relay issued it under.
struct BlobWork {
  PageId page{};
  BlobRef ref;
};

// The blob each reference names, one per page that still has one (a later accepted blob of a page
// replaces its earlier one), in the order accepted; or the first page failure (a contradicting
// blob, a reference that kept changing) once the queue is empty. An unfit answer count, a page or
// kind answered that was not asked, a relay error, or a batch of which every answer was "later"
// ends the fetch at once. Never hands back a blob when it fails.
Result<std::vector<FetchedBlob>> fetch_page_blobs(BlobSource& source, std::span<const BlobWork> work);
// One page: its blob, or none when the relay says the page no longer has one.
Result<std::optional<FetchedBlob>> fetch_page_blobs(BlobSource& source, const PageId& page, const BlobRef& ref);
Result<std::optional<FetchedBlob>> fetch_page_blobs(RelayVaultContext& context, const VaultId& vault,
                                                    const PageId& page, const BlobRef& ref);

}  // namespace tovel::sync
