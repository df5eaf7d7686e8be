// Pushing this device's page-lifecycle registry frames: the frames travel under the all-zero page
// id in push-mode batches, each armed at the registry position the previous one ended at, and the
// relay's verdict on them is checked. A refusal or a straggler verdict ends the push; batches the
// relay already took stay taken.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The accepted answer of one push-mode batch and the registry position it was finally armed at.
struct ArmedPushAnswer {
  batch::BatchResponse response;
  std::uint64_t registry_at = 0;
};

// Sends one batch in push mode armed at `registry_at`, absorbing withheld pushes (the round's
// batch push, which also folds served registry news into the round's late effects).
using PushRegistryBatch =
    std::function<Result<ArmedPushAnswer>(const std::vector<batch::PageRequest>& batch, std::uint64_t registry_at)>;

// Request-size figures of a pushed chunk, the relay's shared-batch caps.
inline constexpr std::size_t kRegistryChunkFrames = 2048;
inline constexpr std::uint64_t kRegistryChunkEstimate = 524'288;

// The frames cut in order into chunks of at most 2048 whose estimated request (1024 per page, 512
// per frame, 4 per ciphertext byte, 512 more) stays within 524,288 bytes; a chunk's first frame
// always joins it.
std::vector<std::vector<sync_protocol::Envelope>> registry_push_chunks(std::span<const sync_protocol::Envelope> frames);

// Pushes the frames chunk by chunk, chaining the registry position; the position the last batch
// was armed at, or the first error. An answer without a registry result, or with no upload
// outcome or "ok", lets the next chunk go.
Result<std::uint64_t> push_registry_frames(const PushRegistryBatch& push, std::span<const sync_protocol::Envelope> frames,
                                           std::uint64_t registry_at);

// The registry lane's pusher over the round's batch push; keeps the registry position between
// calls so that each journal batch is armed where the last one ended.
class BatchRegistryPusher final : public RegistryPusher {
 public:
  BatchRegistryPusher(PushRegistryBatch push, std::uint64_t registry_at)
      : push_(std::move(push)), registry_at_(registry_at) {}
  Result<void> push(std::span<const RegistryBatchFrame> batch) override;
  std::uint64_t registry_at() const { return registry_at_; }

 private:
  PushRegistryBatch push_;
  std::uint64_t registry_at_ = 0;
};

}  // namespace tovel::sync
