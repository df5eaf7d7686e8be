// A page that lives on the relay but not yet here starts from the relay's snapshot of it: one
// targeted exchange asks for the page's snapshot, the named blob is downloaded, and the page's
// mapping is seeded from the snapshot's text. Page ingest and the adoption verb share these.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/blob_decoding.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/blobs/fetch_blobs.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// A snapshot stands for the whole page rather than one actor's frame: it is sealed as a snapshot
// item of the page under actor 0 and seq 0, on every device alike.
inline constexpr std::uint64_t kSnapshotSealActor = 0;
inline constexpr std::uint64_t kSnapshotSealSeq = 0;

// Downloads the blob a reference names, refusing one that contradicts it; none when the relay no
// longer serves it. The accepted blob carries its own count in the blob tally.
using PageBlobFetch = std::function<Result<std::optional<FetchedBlob>>(RelayVaultContext&, const VaultId&,
                                                                       const PageId&, const BlobRef&)>;

// The hook the round passes in: `fetch_page_blobs` through the round's relay context.
PageBlobFetch relay_page_blob_fetch();

// What the relay holds for a page: its snapshot, counted in the blob tally at twice its length
// (the fetch's count, taken over) until this value goes, and whether it holds changes (frames) for
// the page.
struct RelayPageLineage {
  std::optional<FetchedPageBlob> snapshot;
  std::shared_ptr<HeldTransferBytes> tally;
  bool relay_has_changes = false;
};

// One targeted exchange for the page (empty have, snapshot wanted), the verdict and the page's
// result checked, then the named snapshot downloaded through `fetch_blob`.
Result<RelayPageLineage> fetch_relay_page_lineage(RelayVaultContext& context, const VaultId& vault, const PageId& page,
                                                  const PageBlobFetch& fetch_blob);

// The snapshot, or "cannot adopt <path>: the relay holds no lineage for this page".
Result<FetchedPageBlob> require_relay_page_lineage(const RelayPageLineage& lineage, std::string_view path);

// The bytes as text, or "page file <path> is not utf-8: <where>".
Result<std::string_view> require_utf8_page_text(std::string_view bytes, std::string_view path);

// Seals page text as the page's snapshot.
Bytes seal_page_snapshot(KeyView generation_key, const Nonce& nonce, const VaultId& vault, const PageId& page,
                         std::string_view text);

// The state's engine seeded from the snapshot's text and the mapping that seed gives; "relay served
// an unreadable page snapshot" when it does not open under the key, "page snapshot is not utf-8:
// <where>" when its text is not text. Nothing is stored.
Result<sync_mappings::PageMapping> seed_page_from_snapshot(PageState& state, KeyView generation_key,
                                                           const FetchedPageBlob& snapshot);

// The same, with the mapping stored as the page's baseline.
Result<void> seed_page_baseline_from_snapshot(SyncDb& db, std::string_view local_id, PageState& state,
                                              KeyView generation_key, const FetchedPageBlob& snapshot);

// A snapshot's seed worked out ahead of its page's turn: the snapshot opened under (vault, page),
// checked as text and seeded into a fresh engine of `actor`, and the mapping that seed gives encoded
// as the baseline to store. It reads nothing but its arguments and touches no shared state, so the
// pages of a window can be worked out side by side on other threads.
struct SnapshotSeed {
  VaultId vault{};
  PageId page{};
  sync_engine::Engine engine;
  Bytes baseline;
};

// None when any step fails: the page then takes the usual way, which gives its error as before.
std::optional<SnapshotSeed> seed_snapshot_ahead(const VaultId& vault, const PageId& page, ActorId actor,
                                                KeyView generation_key, const FetchedPageBlob& snapshot);

// Whether seeding `state` from the same snapshot would give `seed`: the state is the page's and holds
// an engine that is blank as a fresh one of the seed's actor is (a seed keeps the actor, clock and
// counter of the engine it goes into and nothing else of it).
bool seed_fits(const PageState& state, const SnapshotSeed& seed);

// `seed_page_baseline_from_snapshot` with `ahead`, worked out under the same key from the same
// snapshot, taken in (and left empty) when it fits the state; the usual way when it does not.
Result<void> seed_page_baseline_from_snapshot(SyncDb& db, std::string_view local_id, PageState& state,
                                              KeyView generation_key, const FetchedPageBlob& snapshot,
                                              std::optional<SnapshotSeed>& ahead);

}  // namespace tovel::sync
