// Pushing this device's page-lifecycle registry frames: the frames travel under the all-zero page
// id in push-mode batches, each armed at the registry position the previous one ended at, and the
// relay's verdict on them is checked. A refusal or a straggler verdict ends the push; batches the
// relay already took stay taken.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Sends one batch in push mode armed at `registry_at`, absorbing withheld pushes (the round's
// batch push, which also folds served registry news into the round's late effects).
using PushRegistryBatch =
    std::function<Result<AcceptedPush>(const std::vector<PageLeg>& batch, std::uint64_t registry_at)>;

// The round's batch push (`push_page_batch`) as the registry push's sender. The relay context, the
// store, the registry and the late effects are the caller's and must outlive the sender.
PushRegistryBatch page_batch_registry_push(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                           const VaultId& vault, PushRegistry registry, LateEffects& effects);

// The frames cut in order into the chunks one page's upload entries travel in: at most 2048
// frames, and a request estimate within the chunk caps; a chunk's first frame always joins it.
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
