/*
 * Turns a test device's edits into sealed op frames, opens such frames again, and reads back the
 * page text a state holds. Frames come either from a real commit, as the new tail of the outbox,
 * or from a direct seal with an actor and seq picked by the caller. Failing to open, seal or
 * project throws, so a broken setup ends the test.
 */
#include "support.hpp"

#include <stdexcept>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/seal.hpp"

namespace tovel::sync_testing {

std::vector<Envelope> edit_frames(Device& author, std::string_view text) {
  if (!author.state) author.restore();
  // Frames of earlier commits may still be in the outbox, so the result starts at this mark: with
  // 3 before and 5 after, the last two are returned.
  const std::size_t before = author.state->outbox.size();
  author.commit(text);
  return {author.state->outbox.begin() + static_cast<std::ptrdiff_t>(before), author.state->outbox.end()};
}

sync_protocol::DecodedOp open_op(const Device& d, const Envelope& envelope) {
  auto op = sync::open_op_frame(d.key, sync_vault_id(), d.page, envelope);
  if (!op) throw std::runtime_error("open failed: " + op.error());
  return *op;
}

Envelope seal_op(Device& d, std::uint64_t actor, std::uint64_t seq, const sync_engine::Op& op) {
  auto nonce = sync_protocol::fresh_nonce(d.random);
  if (!nonce) throw std::runtime_error("no nonce");
  const sync::Bytes payload = sync_protocol::encode_op_payload(op);
  return Envelope{sync_vault_id(),
                  d.page,
                  actor,
                  seq,
                  sync_protocol::FrameKind::Op,
                  *nonce,
                  sync_protocol::seal_frame_payload(d.key, *nonce, sync_protocol::FrameAadKind::Op, sync_vault_id(),
                                                    d.page, actor, seq, payload)};
}

std::string projected(Device& d, const sync::PageState& state) {
  auto mapping = d.db().load_page_mapping(Device::kVault, d.page);
  // The outer check catches a failed load, the inner one a page without a stored mapping.
  if (!mapping || !*mapping) throw std::runtime_error("no mapping");
  auto text = sync_mappings::project_page(state.engine, (*mapping)->heritage);
  if (!text) throw std::runtime_error("projection failed");
  return text->text;
}

}  // namespace tovel::sync_testing
