/*
 * Seals the seed text of owed pages and uploads it through a queue that flushes on size. Pages
 * with a staged session are passed over, and so are those a slot probe rules out. Each flush sorts
 * the upload's verdicts into stored pages, recorded failures and commits still to send, and the
 * commits are pushed after the last flush. Stored pages and accepted commits are both entered in
 * the sync state's uploaded set, which decides on a later call which owed pages are probed first.
 */
#include "features/sync/drive/batch_round/snapshots/owed.hpp"

#include <set>

#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/batch_round/snapshots/commit_legs.hpp"
#include "features/sync/drive/batch_round/snapshots/slot_probe.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::snapshots";

Result<void> record_all(SyncState& state, std::string_view local_id, const std::vector<PageId>& pages) {
  for (const PageId& page : pages) {
    if (auto r = state.record_uploaded_snapshot(local_id, page); !r) return r;
  }
  return {};
}

// The owed pages this process already uploaded for, less those whose slot says not to upload again.
Result<std::set<PageId>> probed_away(const OwedSnapshotScope& scope, std::span<const PageId> owed) {
  auto uploaded = scope.state.uploaded_snapshots(scope.local_id);
  if (!uploaded) return std::unexpected(std::move(uploaded.error()));
  // No seal of this device's names the slot's record; the all-zero one asks for whatever it holds.
  std::vector<SlotProbeRef> refs;
  std::set<PageId> listed;
  for (const PageId& page : owed) {
    // Only pages in the uploaded set reach the insert, which keeps a page owed twice from being
    // probed twice.
    if (uploaded->contains(page) && listed.insert(page).second) refs.push_back({page, {}});
  }
  std::set<PageId> skipped;
  // With nothing uploaded earlier there is no probe request at all, and no page is held back.
  if (refs.empty()) return skipped;
  auto slots = probe_snapshot_slots(scope.relay, scope.vault, BlobKind::Snapshot, refs);
  if (!slots) return std::unexpected(std::move(slots.error()));
  // Of the possible answers, only an entry that holds no record lets the page be uploaded again. A
  // missing entry and a filled slot both hold it back, the first because the slot's content is
  // still unknown.
  for (const SlotProbeRef& ref : refs) {
    const std::string page = sync_protocol::encode_hex16(ref.page);
    const auto slot = slots->find(ref.page);
    if (slot == slots->end()) {
      log::debug(kTarget,
                 "the relay owes a snapshot for a page this process uploaded one for and the probe answered nothing; "
                 "the page re-asks next round",
                 {{"page", page}});
      skipped.insert(ref.page);
    } else if (slot->second) {
      log::warn(kTarget,
                "the relay owes a snapshot for a page this process uploaded one for, but the slot holds a record — "
                "not re-uploading",
                {{"page", page}});
      skipped.insert(ref.page);
    }
  }
  return skipped;
}

// The commits of staged snapshots, batch by batch, each armed where the last one was accepted.
Result<void> commit_staged(const OwedSnapshotScope& scope, const std::vector<std::pair<PageId, std::string>>& commits) {
  auto source = split_page_legs(scope.db, scope.local_id, compaction_commit_legs(commits));
  if (!source) return std::unexpected(std::move(source.error()));
  std::uint64_t registry_at = scope.registry_at;
  while (auto batch = next_push_batch(*source)) {
    auto accepted = scope.push(take_batch(*batch), registry_at);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    // The position the relay accepted arms the next batch, so batches have to go one after
    // another.
    registry_at = accepted->registry_at;
    for (const batch::PageResult& result : accepted->response.pages) {
      auto committed = apply_part_commit_outcome(scope.db, scope.local_id, result, BlobKind::Snapshot);
      if (!committed) return std::unexpected(std::move(committed.error()));
      // Only an outcome that came back true enters the uploaded set. Recording the others would
      // make a later round probe for a snapshot this process did not get stored.
      if (!*committed) continue;
      if (auto r = scope.state.record_uploaded_snapshot(scope.local_id, result.page); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<void> flush_snapshot_uploads(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                    const VaultId& vault, SnapshotUploadQueue& queue, SnapshotFlushOutcome& outcome) {
  // The blobs leave the queue before the early return below, so a caller can go on filling it
  // whether or not this flush uploads.
  std::vector<PageBlob> blobs = std::exchange(queue.blobs, {});
  queue.sealed_bytes = 0;
  if (outcome.failed || blobs.empty()) return {};
  BlobUploadReport report = upload_page_blobs(relay, db, local_id, vault, BlobKind::Snapshot, std::move(blobs));
  using Kind = BlobUploadVerdict::Kind;
  for (auto& [page, verdict] : report.verdicts) {
    Result<void> sorted;
    switch (verdict.kind) {
      case Kind::Stored:
        sorted = drop_part_session(db, local_id, page, BlobKind::Snapshot);
        // A page counts as stored only once its session is dropped; if the drop fails, the page
        // stays off the list and the flush fails.
        if (sorted) outcome.stored.push_back(page);
        break;
      case Kind::Superseded: sorted = drop_part_session(db, local_id, page, BlobKind::Snapshot); break;
      case Kind::Refused: sorted = note_failure(db, local_id, page); break;
      // The session stays in the database here, and the token is what the commit will name.
      case Kind::Staged: outcome.commits.emplace_back(page, std::move(verdict.token)); break;
    }
    // A database error ends the sorting at once: later verdicts are left unsorted, and this error
    // is returned in place of any the upload reported.
    if (!sorted) {
      outcome.failed = true;
      return sorted;
    }
  }
  if (report.error) {
    outcome.failed = true;
    return std::unexpected(std::move(*report.error));
  }
  return {};
}

Result<void> upload_owed_snapshots(const OwedSnapshotScope& scope, std::span<const PageId> owed) {
  if (owed.empty()) return {};
  // Sessions of other blob kinds come back too, and they do not keep a page from getting its
  // snapshot.
  auto sessions = part_session_pages(scope.db, scope.local_id);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  std::set<PageId> staged;
  for (const auto& [page, kind] : *sessions) {
    if (kind == BlobKind::Snapshot) staged.insert(page);
  }
  auto skipped = probed_away(scope, owed);
  if (!skipped) return std::unexpected(std::move(skipped.error()));

  SnapshotUploadQueue queue;
  SnapshotFlushOutcome outcome;
  // Pages stored by a flush are remembered even when a later one fails, so the next round probes them.
  auto flush = [&]() -> Result<void> {
    // The stored list grows across flushes, so this marks where the current one begins: after a
    // first flush stored 3 pages, the second records from index 3 on.
    const std::size_t before = outcome.stored.size();
    auto flushed = flush_snapshot_uploads(scope.relay, scope.db, scope.local_id, scope.vault, queue, outcome);
    auto recorded = record_all(scope.state, scope.local_id,
                               std::vector<PageId>(outcome.stored.begin() + static_cast<std::ptrdiff_t>(before),
                                                   outcome.stored.end()));
    // The flush's own error wins over an error from recording its pages.
    return flushed ? recorded : flushed;
  };
  std::set<PageId> queued;
  for (const PageId& page : owed) {
    // The insert comes last, so only a page that passed the other checks is marked queued, and a
    // repeat in the owed list is dropped.
    if (skipped->contains(page) || staged.contains(page) || !queued.insert(page).second) continue;
    auto mapping = scope.db.load_page_mapping(scope.local_id, page);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    // The seed text is rendered from the mapping, so without one there is nothing to seal.
    if (!*mapping) continue;
    // A note seeded from an empty file has no seeded blocks; its snapshot is the empty text, which
    // another device seeds from exactly as this one did.
    const std::string text = sync_mappings::render_projected_blocks((*mapping)->heritage);
    auto nonce = sync_protocol::fresh_nonce(scope.random);
    if (!nonce) return std::unexpected(AppError::sync("no random bytes to seal a page snapshot: " + nonce.error().message()));
    PageBlob blob;
    blob.page = page;
    // The blob carries the same nonce the text is sealed with; the two have to come from one draw.
    blob.nonce = *nonce;
    blob.sealed = seal_page_snapshot(scope.generation_key, *nonce, scope.vault, page, text);
    queue.sealed_bytes += blob.sealed.size();
    queue.blobs.push_back(std::move(blob));
    // Checked after the blob joins, so the total may pass the limit. Two snapshots of 600,000
    // sealed bytes go up together: the first leaves 600,000, under 1,044,480, and the second makes
    // 1,200,000 and triggers the flush.
    if (queue.sealed_bytes >= kSnapshotFlushBytes) {
      if (auto r = flush(); !r) return r;
    }
  }
  // Sends what stayed under the limit; on an empty queue it uploads nothing.
  if (auto r = flush(); !r) return r;
  if (outcome.commits.empty()) return {};
  return commit_staged(scope, outcome.commits);
}

}  // namespace tovel::sync
