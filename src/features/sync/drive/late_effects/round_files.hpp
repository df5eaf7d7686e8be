// The vault folder a round's late effects may change, from what the round loop handed the round;
// none when the round has no write lock, and then the file phases wait for a round that has one.
#pragma once

#include <optional>

#include "features/sync/drive/late_effects/scope.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

inline std::optional<LateEffectFiles> late_effect_files(const RoundInputs& inputs) {
  if (inputs.write_lock == nullptr) return std::nullopt;
  return LateEffectFiles{inputs.vault_folder, *inputs.write_lock, inputs.history, nullptr};
}

}  // namespace tovel::sync
