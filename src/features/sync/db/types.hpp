#pragma once
// The values that the sync store's accessors hand out.

#include <cstdint>
#include <optional>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/version_vector.hpp"
#include "components/sync_protocol/key_source.hpp"

namespace tovel::sync {

using sync_protocol::Bytes;
using sync_protocol::PageId;
using sync_protocol::VaultId;
using sync_protocol::VersionVector;

// One row of a page's frame log.
struct StoredFrame {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  Bytes frame;  // the encoded envelope
  friend bool operator==(const StoredFrame&, const StoredFrame&) = default;
};

// A registry frame written inside a caller's transaction, always under the all-zero page id.
struct RegistryFrameRow {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  Bytes frame;  // the encoded envelope of kind Register
};

// A page's GC checkpoint without its state.
struct GcCheckpoint {
  VersionVector cut;
  VersionVector floor;
  friend bool operator==(const GcCheckpoint&, const GcCheckpoint&) = default;
};

// A page's whole GC checkpoint; the state is the encoded engine state, not yet decoded.
struct GcState {
  VersionVector cut;
  VersionVector floor;
  Bytes state;
  friend bool operator==(const GcState&, const GcState&) = default;
};

struct IdentitySummary {
  std::optional<VaultId> vault_id;
  std::optional<Bytes> wrapped_dek;
  bool enabled = false;
  friend bool operator==(const IdentitySummary&, const IdentitySummary&) = default;
};

// The vault's permanent root as cached beside the generation it names.
struct IdentityRoot {
  sync_protocol::RootId root{};
  Bytes wrapped_root;
  KeySource key_source = KeySource::Derived;
  std::optional<Bytes> kit_wrap;  // NULL in the store, never an empty blob
  std::int64_t epoch = 0;
  friend bool operator==(const IdentityRoot&, const IdentityRoot&) = default;
};

}  // namespace tovel::sync
