/*
 * Orders page registers by clock and actor, seals a winning one as a frame of an actor's registry
 * stream, and folds sealed frames into a RegistryState. merge_register_lww drops a register that
 * does not beat the map's entry and otherwise takes the next number from the counter it was lent.
 * Applying a frame starts with check_forest_next, so each actor's frames enter the forest in
 * unbroken order before their register is offered to the map.
 */
#include "features/sync/db/registry_state.hpp"

#include <limits>
#include <string>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
}  // namespace

bool clock_out_of_range(const RegisterClock& clock) {
  return clock.physical >= sync_protocol::kClockBound || clock.logical >= sync_protocol::kClockBound;
}

// The order is strict: with equal clock and actor neither register beats the other, so offering a
// stored register again seals nothing.
bool register_beats(const PageRegister& a, const PageRegister& b) {
  if (a.clock != b.clock) return a.clock > b.clock;
  return a.actor > b.actor;
}

AppError random_source_error(const sync_protocol::RandomError& error) {
  return AppError::sync("the system's random source failed: " + error.message());
}

Result<RegistryFrameRecord> seal_register_frame(KeyView key, const VaultId& vault, std::uint64_t actor,
                                                std::uint64_t seq, const PageRegister& reg, RandomBytes& random) {
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return fail<RegistryFrameRecord>(random_source_error(nonce.error()));
  const Bytes plain = sync_protocol::encode_page_register(reg);
  RegistryFrameRecord record;
  record.envelope.vault = vault;
  record.envelope.page = sync_protocol::kRegistryPageId;
  record.envelope.actor = actor;
  record.envelope.seq = seq;
  record.envelope.kind = sync_protocol::FrameKind::Register;
  record.envelope.nonce = *nonce;
  // The vault, page, actor, seq and nonce given to the seal are the same values the envelope
  // carries. Change one side and the other must follow, or the envelope no longer describes what
  // was sealed.
  record.envelope.ciphertext = sync_protocol::seal_frame_payload(
      key, *nonce, sync_protocol::FrameAadKind::Register, vault, sync_protocol::kRegistryPageId, actor, seq, plain);
  record.frame = record.envelope.encode();
  record.reg = reg;
  return record;
}

Result<std::optional<RegistryFrameRecord>> merge_register_lww(const MergeContext& context, const PageRegister& reg,
                                                              RandomBytes& random) {
  using Answer = std::optional<RegistryFrameRecord>;
  if (const PageRegister* stored = context.registers.find(reg.page); stored && !register_beats(reg, *stored)) {
    return Answer();
  }
  // The counter moves only after sealing succeeded, so a failed random source uses up no number
  // and leaves no gap. The context is const, but its next_seq is a reference, so the increment
  // reaches the caller's variable.
  const std::uint64_t seq = context.next_seq;
  auto record = seal_register_frame(context.key, context.vault_id, context.actor, seq, reg, random);
  if (!record) return fail<Answer>(std::move(record.error()));
  // Saturates rather than wraps; a stream that long is refused by the forest check anyway.
  if (context.next_seq != std::numeric_limits<std::uint64_t>::max()) ++context.next_seq;
  return Answer(std::move(*record));
}

Result<std::optional<RegistryFrameRecord>> seal_register_frame_if_newer(const RegistryState& state, KeyView key,
                                                                        const PageRegister& reg,
                                                                        RandomBytes& random) {
  // The advance lands in this local and is dropped. Two calls in a row therefore seal under the
  // same seq until apply_minted_register_frame raises the state's counter.
  std::uint64_t next = state.next_seq;
  return merge_register_lww(MergeContext{key, state.registers, state.vault_id, state.actor, next}, reg, random);
}

Result<void> check_forest_next(const RegistryState& state, std::uint64_t actor, std::uint64_t seq) {
  const std::uint64_t end = state.forest.end_of(actor);
  // With the stream held through 4, only 5 passes. The maximum is tested first because end + 1
  // would wrap to 0 and let a frame numbered 0 through.
  if (end == std::numeric_limits<std::uint64_t>::max() || seq != end + 1) {
    return fail<void>(AppError::sync("registry frame " + std::to_string(seq) + " of actor " + std::to_string(actor) +
                                     " is not the next of its stream (the registry holds it through " +
                                     std::to_string(end) + ")"));
  }
  return {};
}

Result<void> apply_register_to_registry(RegistryState& state, const RegistryFrameRecord& record) {
  const auto& env = record.envelope;
  if (auto next = check_forest_next(state, env.actor, env.seq); !next) return next;
  // The frame joins the forest even if its register is out of range or loses in the map. It still
  // took a seq, and without it the actor's next frame would fail the check above.
  state.forest.append(env.actor, env.seq, record.frame);
  if (clock_out_of_range(record.reg.clock)) state.out_of_range.insert_or_assign(record.reg.page, record.reg);
  state.registers.insert_if_newer(record.reg);
  return {};
}

Result<std::uint64_t> apply_minted_register_frame(RegistryState& state, const RegistryFrameRecord& record) {
  const std::uint64_t seq = record.envelope.seq;
  // apply_register_to_registry checks this too, but only after next_seq has been raised; checking
  // here first keeps a refused frame from moving the counter.
  if (auto next = check_forest_next(state, record.envelope.actor, seq); !next) {
    return fail<std::uint64_t>(std::move(next.error()));
  }
  // Only ever raises: frame 5 turns a counter of 5 into 6 and leaves one of 9 alone.
  if (seq != std::numeric_limits<std::uint64_t>::max() && state.next_seq < seq + 1) state.next_seq = seq + 1;
  if (auto applied = apply_register_to_registry(state, record); !applied) {
    return fail<std::uint64_t>(std::move(applied.error()));
  }
  return seq;
}

}  // namespace tovel::sync
