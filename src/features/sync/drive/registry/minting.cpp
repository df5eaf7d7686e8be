/*
 * Mints own registry frames on a context that borrows the state's register map but counts sequence
 * numbers on its own copy. The state's counter and map change only in take_minted_frames, from the
 * frames pushed by then.
 */
#include "features/sync/drive/registry/minting.hpp"

namespace tovel::sync {

MintContext mint_context(const RegistryState& state, KeyView key) {
  // The context refers to `state.registers`, so the state must outlive it.
  return MintContext{key, state.registers, state.vault_id, state.actor, state.next_seq, {}};
}

Result<std::optional<RegistryFrameRecord>> mint_register_frame(MintContext& context, const PageRegister& reg,
                                                               RandomBytes& random) {
  return merge_register_lww(MergeContext{context.key, context.registers, context.vault_id, context.actor,
                                         context.next_seq},
                            reg, random);
}

std::optional<RegistryFrameRow> frame_row(const std::optional<RegistryFrameRecord>& minted) {
  if (!minted) return std::nullopt;
  return RegistryFrameRow{minted->envelope.actor, minted->envelope.seq, minted->frame};
}

void push_minted_frame(MintContext& context, std::optional<RegistryFrameRecord> minted) {
  if (minted) context.pushed.push_back(std::move(*minted));
}

Result<void> take_minted_frames(RegistryState& state, MintContext& context, LateEffects& effects) {
  for (const RegistryFrameRecord& record : context.pushed) {
    auto seq = apply_minted_register_frame(state, record);
    if (!seq) return std::unexpected(std::move(seq.error()));
    effects.journaled.push_back(*seq);
  }
  context.pushed.clear();
  // The maximum keeps the counter from moving back: with the state at 9 and the context at 8, it
  // stays 9.
  state.next_seq = std::max(state.next_seq, context.next_seq);
  return {};
}

}  // namespace tovel::sync
