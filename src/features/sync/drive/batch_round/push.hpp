#pragma once
// Sending batches: a push armed at the registry, absorbing the relay's withheld pushes by applying
// the registry news it serves and arming again; targeted batches; and the answer's parts the
// callers read back (the registry's served frames, a page's part-commit outcome).

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "components/sync_protocol/blobs.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "features/sync/drive/registry/late_effects.hpp"

namespace tovel::sync {

// What applying the registry news of a withheld push needs of the round.
struct PushRegistry {
  RegistryState& state;
  KeyView key;
  RandomBytes& random;
};

struct AcceptedPush {
  batch::BatchResponse response;
  std::uint64_t registry_at = 0;  // where the accepted send was armed; the next batch arms here
};

// Sends a copy of `batch` in push mode armed at `registry_at` until the relay accepts it. A withheld
// push has the registry frames it serves applied (their late effects merged into `effects`) and is
// sent again at the answer's registry seq, which must have risen; the round's budget is checked
// before every re-send.
Result<AcceptedPush> push_page_batch(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                     const VaultId& vault, PushRegistry registry, std::span<const PageLeg> batch,
                                     std::uint64_t registry_at, LateEffects& effects);

struct TargetedAnswers {
  std::vector<batch::PageResult> results;  // every answer's, in order
  std::set<PageId> truncated;
};

// Splits, batches and sends the legs in targeted mode, each answer's verdict checked.
Result<TargetedAnswers> send_targeted_batches(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                              const VaultId& vault, std::vector<PageLeg> legs);

// Acts on the page's part session of `kind` and its failures row by the result's part-commit
// outcome; true only when the commit went through.
Result<bool> apply_part_commit_outcome(SyncDb& db, std::string_view local_id, const batch::PageResult& result,
                                       sync_protocol::BlobKind kind);

// A copy of the frames served for the registry page; none when the answer has no registry entry.
std::vector<batch::Envelope> registry_frames_in_answer(std::span<const batch::PageResult> results);

}  // namespace tovel::sync
