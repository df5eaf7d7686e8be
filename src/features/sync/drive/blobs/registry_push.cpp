#include "features/sync/drive/blobs/registry_push.hpp"

#include <cstdint>
#include <string>

#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Envelope;
using sync_protocol::saturating_add;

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

std::uint64_t times(std::uint64_t value, std::uint64_t factor) {
  return value > UINT64_MAX / factor ? UINT64_MAX : value * factor;
}

// One page of `frames` upload entries carrying `payload` ciphertext bytes, nothing else.
std::uint64_t chunk_estimate(std::uint64_t frames, std::uint64_t payload) {
  return saturating_add(saturating_add(1024 + 512, times(frames, 512)), times(payload, 4));
}

// The relay's verdict on the registry frames of one accepted answer.
Result<void> check_registry_upload(const batch::BatchResponse& response) {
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

std::vector<std::vector<Envelope>> registry_push_chunks(std::span<const Envelope> frames) {
  std::vector<std::vector<Envelope>> chunks;
  std::uint64_t payload = 0;
  for (const Envelope& frame : frames) {
    const std::uint64_t length = frame.ciphertext.size();
    if (!chunks.empty() && !chunks.back().empty()) {
      const std::uint64_t held = chunks.back().size();
      if (held >= kRegistryChunkFrames ||
          chunk_estimate(held + 1, saturating_add(payload, length)) > kRegistryChunkEstimate) {
        chunks.emplace_back();
        payload = 0;
      }
    }
    if (chunks.empty()) chunks.emplace_back();
    chunks.back().push_back(frame);
    payload = saturating_add(payload, length);
  }
  return chunks;
}

Result<std::uint64_t> push_registry_frames(const PushRegistryBatch& push, std::span<const Envelope> frames,
                                           std::uint64_t registry_at) {
  for (std::vector<Envelope>& chunk : registry_push_chunks(frames)) {
    std::vector<batch::PageRequest> batch(1);
    batch.front().page = sync_protocol::kRegistryPageId;
    batch.front().upload = std::move(chunk);
    auto answer = push(batch, registry_at);
    if (!answer) return std::unexpected(std::move(answer.error()));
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
  registry_at_ = *pushed;
  return {};
}

}  // namespace tovel::sync
