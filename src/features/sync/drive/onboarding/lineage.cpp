/*
 * Carries a page's snapshot from the relay into a local engine and baseline. A targeted exchange
 * yields a blob reference, the fetch hook downloads it, and the sealed text is opened, checked and
 * seeded, after which the encoded mapping is stored. The seeding can also be done beforehand in a
 * separate engine, which is later moved into the page state if that state is still blank. Engine
 * and stored baseline must agree, so a failed store after seeding marks the state stale.
 */
#include "features/sync/drive/onboarding/lineage.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_mappings/seed.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

// What a text decoder says about the first byte that breaks the encoding.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto bad = first_invalid_utf8(bytes);
  if (!bad) return std::nullopt;
  return "invalid utf-8 sequence at byte " + std::to_string(*bad);
}

}  // namespace

PageBlobFetch relay_page_blob_fetch() {
  // The hook captures nothing; the relay context comes in with each call, so the hook can be kept
  // longer than a context.
  return [](RelayVaultContext& context, const VaultId& vault, const PageId& page, const BlobRef& ref) {
    return fetch_page_blobs(context, vault, page, ref);
  };
}

Result<RelayPageLineage> fetch_relay_page_lineage(RelayVaultContext& context, const VaultId& vault, const PageId& page,
                                                  const PageBlobFetch& fetch_blob) {
  batch::BatchRequest request;
  request.vault = vault;
  request.mode.value = batch::BatchMode::Targeted{};
  request.pages.push_back(batch::PageRequest{.page = page, .have = VersionVector{}, .want_snapshot = true});
  auto answer = post_sync_batch(context, request);
  if (!answer) return fail<RelayPageLineage>(std::move(answer.error()));
  if (auto verdict = check_batch_verdict(*answer); !verdict) return fail<RelayPageLineage>(std::move(verdict.error()));
  // An answer without a result for this page is an error, not an empty lineage.
  auto found = find_page_result(answer->pages, page);
  if (!found) return fail<RelayPageLineage>(std::move(found.error()));
  const batch::PageResult& result = found->get();

  RelayPageLineage lineage;
  // A vector the relay cut short says nothing sure about the frames it holds.
  const bool truncated = std::find(answer->truncated.begin(), answer->truncated.end(), page) != answer->truncated.end();
  // A non-empty vector counts only when the page is not in the truncated list; a truncated one
  // reads as "no changes known", so false is not proof that the relay has none.
  lineage.relay_has_changes = !result.server_vv.empty() && !truncated;
  // A page without a snapshot reference is still a success: the caller gets the change flag and an
  // empty snapshot.
  if (!result.snapshot_ref) return lineage;
  auto blob = fetch_blob(context, vault, page, *result.snapshot_ref);
  if (!blob) return fail<RelayPageLineage>(std::move(blob.error()));
  // When the relay no longer serves the blob, snapshot and tally both stay empty and the call
  // succeeds. Callers that cannot go on without a snapshot turn that into an error through
  // `require_relay_page_lineage`.
  if (*blob) {
    lineage.tally = std::move((*blob)->tally);
    lineage.snapshot = std::move((*blob)->blob);
  }
  return lineage;
}

// Hands out a copy, so the lineage keeps its own snapshot and the tally.
Result<FetchedPageBlob> require_relay_page_lineage(const RelayPageLineage& lineage, std::string_view path) {
  if (!lineage.snapshot) {
    return fail<FetchedPageBlob>(
        AppError::sync("cannot adopt " + std::string(path) + ": the relay holds no lineage for this page"));
  }
  return *lineage.snapshot;
}

// The result is a view of the caller's bytes, not a copy, so it must not outlive them.
Result<std::string_view> require_utf8_page_text(std::string_view bytes, std::string_view path) {
  if (auto fault = utf8_fault(bytes)) {
    return fail<std::string_view>(AppError::sync("page file " + std::string(path) + " is not utf-8: " + *fault));
  }
  return bytes;
}

Bytes seal_page_snapshot(KeyView generation_key, const Nonce& nonce, const VaultId& vault, const PageId& page,
                         std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  // The kind, vault, page, actor and seq given here must be the same when the snapshot is opened.
  // Sealing under one page id and opening under another fails.
  return sync_protocol::seal_frame_payload(generation_key, nonce, sync_protocol::FrameAadKind::Snapshot, vault, page,
                                           kSnapshotSealActor, kSnapshotSealSeq,
                                           sync_protocol::ByteView(data, text.size()));
}

namespace {

// The snapshot opened, checked and seeded into `engine`; the errors `seed_page_from_snapshot` gives.
Result<sync_mappings::PageMapping> seed_engine_from_snapshot(sync_engine::Engine& engine, const VaultId& vault,
                                                             const PageId& page, KeyView generation_key,
                                                             const FetchedPageBlob& snapshot) {
  using Answer = sync_mappings::PageMapping;
  // Only the nonce and the bytes come from the snapshot; vault and page come from the caller, so a
  // blob sealed for another page does not open here.
  auto opened = sync_protocol::open_frame_payload(generation_key, snapshot.nonce, sync_protocol::FrameAadKind::Snapshot,
                                                  vault, page, kSnapshotSealActor, kSnapshotSealSeq, snapshot.bytes);
  if (!opened) return fail<Answer>(AppError::sync("relay served an unreadable page snapshot"));
  // This view points into the opened payload, which has to stay alive until seeding is done.
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  if (auto fault = utf8_fault(text)) return fail<Answer>(AppError::sync("page snapshot is not utf-8: " + *fault));
  // The first step that touches the engine. A snapshot that does not open or is not UTF-8 has
  // returned by now and leaves the engine as it was.
  auto seeded = sync_mappings::seed_page(engine, text);
  if (!seeded) return fail<Answer>(engine_fault(seeded.error()));
  return std::move(*seeded);
}

// The engine holds the seed now; without its baseline the next commit would seed again.
Result<void> store_seeded_baseline(SyncDb& db, std::string_view local_id, PageState& state,
                                   std::span<const std::uint8_t> baseline) {
  auto stored = db.store_encoded_baseline(local_id, state.page, baseline);
  // The flag makes later calls that go through `refuse_stale` turn this state away instead of
  // building on an engine whose baseline was not saved.
  if (!stored) state.stale = true;
  return stored;
}

}  // namespace

Result<sync_mappings::PageMapping> seed_page_from_snapshot(PageState& state, KeyView generation_key,
                                                           const FetchedPageBlob& snapshot) {
  using Answer = sync_mappings::PageMapping;
  // Checked before the engine is touched, so a stale state is refused without further change.
  if (auto fresh = refuse_stale(state); !fresh) return fail<Answer>(std::move(fresh.error()));
  return seed_engine_from_snapshot(state.engine, state.vault, state.page, generation_key, snapshot);
}

Result<void> seed_page_baseline_from_snapshot(SyncDb& db, std::string_view local_id, PageState& state,
                                              KeyView generation_key, const FetchedPageBlob& snapshot) {
  auto mapping = seed_page_from_snapshot(state, generation_key, snapshot);
  if (!mapping) return fail<void>(std::move(mapping.error()));
  return store_seeded_baseline(db, local_id, state, sync_mappings::encode_mapping_baseline(*mapping));
}

std::optional<SnapshotSeed> seed_snapshot_ahead(const VaultId& vault, const PageId& page, ActorId actor,
                                                KeyView generation_key, const FetchedPageBlob& snapshot) {
  // A separate engine takes the seed, so a failure part way leaves no page state half seeded.
  auto engine = sync_engine::Engine::create(sync_engine::ActorId{actor});
  if (!engine) return std::nullopt;
  auto mapping = seed_engine_from_snapshot(*engine, vault, page, generation_key, snapshot);
  if (!mapping) return std::nullopt;
  return SnapshotSeed{vault, page, std::move(*engine), sync_mappings::encode_mapping_baseline(*mapping)};
}

bool seed_fits(const PageState& state, const SnapshotSeed& seed) {
  const sync_engine::Engine& engine = state.engine;
  // The whole engine will be replaced, so anything already in it would be lost. An engine whose
  // next counter is 1 no longer fits, even if it holds nothing.
  return state.vault == seed.vault && state.page == seed.page && engine.holds_nothing() &&
         engine.actor() == seed.engine.actor() && engine.clock().physical == 0 && engine.clock().logical == 0 &&
         engine.next_counter() == 0;
}

Result<void> seed_page_baseline_from_snapshot(SyncDb& db, std::string_view local_id, PageState& state,
                                              KeyView generation_key, const FetchedPageBlob& snapshot,
                                              std::optional<SnapshotSeed>& ahead) {
  if (!ahead || !seed_fits(state, *ahead)) {
    // A seed that does not fit is dropped at once, so it cannot be taken for a later state.
    ahead.reset();
    return seed_page_baseline_from_snapshot(db, local_id, state, generation_key, snapshot);
  }
  // `seed_fits` does not look at the stale flag, so it is checked here; the usual way has its own
  // check.
  if (auto fresh = refuse_stale(state); !fresh) return fresh;
  state.engine = std::move(ahead->engine);
  // Moved out before the reset, which destroys what the seed still holds.
  const Bytes baseline = std::move(ahead->baseline);
  ahead.reset();
  return store_seeded_baseline(db, local_id, state, baseline);
}

}  // namespace tovel::sync
