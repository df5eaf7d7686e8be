/*
 * Sends registry frames as a chain of batches, one chunk in each. push_registry_frames cuts the
 * frames, hands a chunk to the sender it was given, takes over the position the answer reports and
 * checks the verdict before the next chunk leaves. BatchRegistryPusher wraps this for journal
 * batches and carries the position between calls, while page_batch_registry_push supplies the
 * sender that uses the round's batch push.
 */
#include "features/sync/drive/blobs/registry_push.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tovel::sync {
namespace {

using sync_protocol::Envelope;

std::string_view refusal_name(batch::RefusalReason reason) {
  switch (reason) {
    case batch::RefusalReason::Equivocation: return "Equivocation";
    case batch::RefusalReason::Gap: return "Gap";
    case batch::RefusalReason::Quota: return "Quota";
    case batch::RefusalReason::Mismatch: return "Mismatch";
    case batch::RefusalReason::Other: break;
  }
  return "Other";
}

// The relay's verdict on the registry frames of one accepted answer.
Result<void> check_registry_upload(const batch::BatchResponse& response) {
  // The first result for the registry page decides; results for other pages are passed over.
  for (const batch::PageResult& result : response.pages) {
    if (result.page != sync_protocol::kRegistryPageId) continue;
    if (!result.upload) return {};
    switch (result.upload->kind) {
      case batch::UploadOutcome::Kind::Ok:
        return {};
      case batch::UploadOutcome::Kind::Refused:
        return std::unexpected(AppError::sync("relay refused this device's registry frames (" +
                                              std::string(refusal_name(result.upload->reason)) +
                                              "); the register push did not land and is re-shipped by the "
                                              "registry lane's backstop"));
      case batch::UploadOutcome::Kind::Straggler:
        return std::unexpected(AppError::sync(
            "relay answered a registry push with a straggler verdict; the registry stream carries no compaction floor"));
    }
  }
  return {};
}

}  // namespace

PushRegistryBatch page_batch_registry_push(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                           const VaultId& vault, PushRegistry registry, LateEffects& effects) {
  // The id is copied, since the text behind a view could be gone when the sender runs; relay, db
  // and effects are only borrowed.
  return [&relay, &db, local = std::string(local_id), vault, registry, &effects](const std::vector<PageLeg>& batch,
                                                                                 std::uint64_t registry_at) {
    return push_page_batch(relay, db, local, vault, registry, batch, registry_at, effects);
  };
}

std::vector<std::vector<Envelope>> registry_push_chunks(std::span<const Envelope> frames) {
  const std::vector<std::size_t> starts = upload_chunk_starts(frames, kRelayCaps.chunk);
  std::vector<std::vector<Envelope>> chunks;
  // Without this return, an empty input would still yield one empty chunk from the loop below, and
  // with it a batch that carries nothing.
  if (frames.empty()) return chunks;
  chunks.reserve(starts.size() + 1);
  std::size_t begin = 0;
  // The starts are the cuts after the first chunk, so the loop runs once more than there are
  // starts, and the last chunk ends with the frames. Five frames with starts 2 and 4 give the
  // chunks [0, 2), [2, 4) and [4, 5).
  for (std::size_t c = 0; c <= starts.size(); ++c) {
    const std::size_t end = c == starts.size() ? frames.size() : starts[c];
    chunks.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(begin),
                        frames.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  return chunks;
}

Result<std::uint64_t> push_registry_frames(const PushRegistryBatch& push, std::span<const Envelope> frames,
                                           std::uint64_t registry_at) {
  for (std::vector<Envelope>& chunk : registry_push_chunks(frames)) {
    std::vector<PageLeg> batch(1);
    batch.front().page = sync_protocol::kRegistryPageId;
    batch.front().upload = std::move(chunk);
    auto answer = push(batch, registry_at);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The next chunk is armed at this position; when the check below fails, it is dropped with the
    // error.
    registry_at = answer->registry_at;
    if (auto checked = check_registry_upload(answer->response); !checked) return std::unexpected(std::move(checked.error()));
  }
  return registry_at;
}

Result<void> BatchRegistryPusher::push(std::span<const RegistryBatchFrame> batch) {
  std::vector<Envelope> frames;
  frames.reserve(batch.size());
  for (const RegistryBatchFrame& frame : batch) frames.push_back(frame.envelope);
  auto pushed = push_registry_frames(push_, frames, registry_at_);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // Moves only when every chunk went through. After an error the position stays where this call
  // began, even if the relay took some of the chunks.
  registry_at_ = *pushed;
  return {};
}

}  // namespace tovel::sync
