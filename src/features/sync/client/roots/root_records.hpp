#pragma once
// A synced vault's permanent identity on the relay: the root record, read (`get_root_record`),
// published under the key-epoch and kit-generation fences (`put_root`), and bound to a relay vault
// (`bind_root`). A fence's refusal comes back as a value, as do the conflicts the caller acts on.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "components/sync_protocol/key_source.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/session/capability_text.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"

namespace tovel::sync {

using Bytes = std::vector<std::uint8_t>;

struct RootRecord {
  RootId root{};
  Bytes blob;
  std::optional<RootId> generation;
  std::optional<RootId> stored_generation;
  std::uint64_t epoch = 0;
  std::optional<KeySource> key_source;
  std::optional<RootId> parent;
  std::optional<Bytes> record;
  bool retired = false;
  std::optional<RootId> successor;
  std::optional<Bytes> successor_certificate;
  std::optional<RootId> predecessor;
  std::optional<Bytes> predecessor_certificate;
  Bytes kit_wrap;
};
std::expected<RootRecord, AppError> read_root_record(std::string_view body);

struct PredecessorLink {
  RootId predecessor{};
  Bytes certificate;
  RootId generation{};
  sync_protocol::KeyView vault_write;
};

struct RootStored {
  friend bool operator==(const RootStored&, const RootStored&) = default;
};
using PutRootOutcome = std::variant<RootStored, BoundRootConflict, PredecessorConflict>;

struct RootHasCurrent {
  std::optional<RootId> current;
  friend bool operator==(const RootHasCurrent&, const RootHasCurrent&) = default;
};
struct RootBound {
  friend bool operator==(const RootBound&, const RootBound&) = default;
};
struct AlreadyBound {
  RootId root{};
  friend bool operator==(const AlreadyBound&, const AlreadyBound&) = default;
};
using BindRootOutcome = std::variant<RootBound, AlreadyBound, RootHasCurrent>;
// "Bound", "AlreadyBound(<root hex>)", "RootHasCurrent(<root hex or none>)".
std::string bind_root_outcome_debug(const BindRootOutcome& outcome);

// A fenced write's result: what the relay did, or the fence's refusal.
template <class T>
using FencedWrite = std::variant<T, WrapRefusal>;

// Each on a client the caller holds; the writes declare the client's key epoch (and kit generation).
Result<std::optional<RootRecord>> get_root_record(RelayClient& client, const RootId& root, const RelayPacing& pacing = {});
Result<FencedWrite<PutRootOutcome>> put_root(RelayClient& client, const RootId& root, std::span<const std::uint8_t> blob,
                                             std::span<const std::uint8_t> kit_wrap,
                                             const std::optional<PredecessorLink>& link,
                                             sync_protocol::KeyView account_write, const RelayPacing& pacing = {});
Result<FencedWrite<BindRootOutcome>> bind_root(RelayClient& client, const RootId& vault, const RootId& root,
                                               sync_protocol::KeyView vault_write, sync_protocol::KeyView account_write,
                                               const RelayPacing& pacing = {});

}  // namespace tovel::sync
