#pragma once
// What page history needs from the account store and the sync store, each
// behind one small interface that those subsystems fill. Without them capture
// runs on the zero plane with local coordinates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/history/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::history {

class AccountCoordinates {
 public:
  virtual ~AccountCoordinates() = default;
  // This device's actor id (minted and stored on first use).
  virtual Result<std::uint64_t> device_actor_id() = 0;
  // The vault's history plane root, or nothing when the vault has no root.
  virtual Result<std::optional<HistoryPlane>> vault_root(std::string_view vault_id) = 0;
  // One more than the actor's highest seq ever drawn on this device, across
  // every plane and store; the draw is durable before it is answered.
  virtual Result<std::int64_t> draw_history_seq_floor(std::uint64_t actor) = 0;
  // The first of `count` consecutive seqs, drawn as draw_history_seq_floor draws one, in one
  // durable step; nothing when this store draws only one at a time.
  virtual Result<std::optional<std::int64_t>> draw_history_seq_range(std::uint64_t /*actor*/, std::int64_t /*count*/) {
    return std::optional<std::int64_t>();
  }
};

class SyncPageRegistry {
 public:
  virtual ~SyncPageRegistry() = default;
  // The `page_id` BLOB of the registry row for exactly this path, or nothing.
  virtual Result<std::optional<std::string>> page_id_at(std::string_view vault_id, std::string_view rel_path) = 0;
};

}  // namespace tovel::history
