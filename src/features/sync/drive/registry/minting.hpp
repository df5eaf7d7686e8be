#pragma once
// Own registry frames minted while one entry is handled: sealed before the store transaction that
// writes them, pushed once it committed, and only then taken into the round's registry state.

#include <optional>
#include <vector>

#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/registry/late_effects.hpp"

namespace tovel::sync {

struct MintContext {
  KeyView key;
  const RegistryMap& registers;
  VaultId vault_id{};
  std::uint64_t actor = 0;
  std::uint64_t next_seq = 1;
  std::vector<RegistryFrameRecord> pushed;  // committed frames, in mint order
};

MintContext mint_context(const RegistryState& state, KeyView key);

// Seals the register as the next own frame when the map holds no entry for its page that it
// fails to beat; nothing otherwise. The map is not changed.
Result<std::optional<RegistryFrameRecord>> mint_register_frame(MintContext& context, const PageRegister& reg,
                                                               RandomBytes& random);

// The frame's row for the store transaction that writes it alongside the register change.
std::optional<RegistryFrameRow> frame_row(const std::optional<RegistryFrameRecord>& minted);

// Records a minted frame whose transaction committed.
void push_minted_frame(MintContext& context, std::optional<RegistryFrameRecord> minted);

// The pushed frames into the state (forest, out-of-range registers, map) and their seqs into
// `journaled`; the state's next seq becomes the context's, including seqs of mints that never
// committed.
Result<void> take_minted_frames(RegistryState& state, MintContext& context, LateEffects& effects);

}  // namespace tovel::sync
