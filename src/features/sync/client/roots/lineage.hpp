#pragma once
// A vault lineage's transitions on the relay: a root retired, a root handed over to a fresh
// generation (both compare-and-set on the root's epoch: the loser learns what won), and a relay
// vault superseded by its successor. Each takes the relay client lock and derives the
// account-write capability itself.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "components/sync_protocol/key_source.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"

namespace tovel::sync {

struct HandoverOutcome {
  std::optional<RootId> current;
  std::uint64_t epoch = 0;
};
struct HandoverConflict {
  std::optional<RootId> current;
  std::uint64_t epoch = 0;
  std::optional<KeySource> key_source;
  std::optional<RootId> successor;
};
struct TransitionApplied {
  HandoverOutcome outcome;
};
struct TransitionLost {
  HandoverConflict conflict;
};
using RootTransitionAnswer = std::variant<TransitionApplied, TransitionLost>;

struct HandoverRequest {
  RootId root{};
  RootId parent{};
  RootId generation{};
  std::uint64_t epoch = 0;
  std::span<const std::uint8_t> record;
  std::span<const std::uint8_t, 32> write_verifier;
};

Result<RootTransitionAnswer> retire_root(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, const RootId& root,
                                      const RootId& parent, std::span<const std::uint8_t> certificate,
                                      const RelayPacing& pacing = {});
Result<RootTransitionAnswer> handover_root(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key,
                                        const HandoverRequest& request, const RelayPacing& pacing = {});
Result<void> supersede_vault(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, const RootId& vault,
                             const RootId& successor, std::span<const std::uint8_t> certificate,
                             const RelayPacing& pacing = {});

}  // namespace tovel::sync
