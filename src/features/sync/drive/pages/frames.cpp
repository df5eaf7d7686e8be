/*
 * Takes served frames through address checks, opening, op checks and integration into the page's
 * engine. Own frames must arrive exactly at `next_seq`, while a peer's frame may come early and
 * wait in two stashes, one for the decoded op and one for its bytes, until the gap before it
 * closes. Every op enters the engine through `integrate`, which also advances the forest, the
 * actor's progress and the caller's list. Opening needs no page state, so it can be done ahead and
 * its result handed in.
 */
#include "features/sync/drive/pages/frames.hpp"

#include <string>
#include <utility>

#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/op_payload.hpp"

namespace tovel::sync {
namespace {

inline constexpr std::string_view kForeignFrame =
    "the relay sent a change that doesn't belong to this note, so it wasn't applied";

Result<void> refuse(std::string text) { return std::unexpected(AppError::sync(std::move(text))); }

// Opens the frame (or takes it as opened ahead) and checks the op against the frame that carried it.
Result<sync_protocol::DecodedOp> open_checked(const PageState& state, KeyView key, const Envelope& envelope,
                                              OpenedFrame* opened) {
  auto op = opened ? std::move(*opened) : open_op_frame(key, state.vault, state.page, envelope);
  if (!op) return std::unexpected(AppError::sync("relay served an unreadable frame: " + op.error()));
  if (auto valid = sync_protocol::check_op_against_frame(op->op, envelope.actor); !valid) {
    return std::unexpected(AppError::sync("relay served an invalid op: " + sync_protocol::message(valid.error())));
  }
  return std::move(*op);
}

// Checks one op against the engine and integrates it; `integrated` counts what went in this call.
Result<void> integrate(PageState& state, std::uint64_t actor, std::uint64_t seq, const sync_protocol::DecodedOp& op,
                       Bytes bytes, std::vector<StoredFrame>& applied, std::size_t& integrated) {
  // This check depends on what the engine holds at this moment, so a stashed op gets it on
  // release, after its predecessors went in, and not when it was opened.
  if (auto valid = sync_protocol::check_op_against_state(op.op, state.engine); !valid) {
    return refuse("relay served a state-invalid op: " + sync_protocol::message(valid.error()));
  }
  state.local_tick += 1;
  if (auto r = sync_protocol::apply_op(state.engine, op, state.local_tick); !r) {
    return std::unexpected(engine_fault(r.error()));
  }
  integrated += 1;
  // The forest reads the bytes before they are moved into `applied` below; the other order would
  // append an emptied buffer.
  state.forest.append(actor, seq, bytes);
  // Own progress is kept in `next_seq` and peers' in `frontier`; `page_have_vector` joins the two
  // when a full vector is needed.
  if (actor == state.actor) {
    state.next_seq = seq + 1;
  } else {
    // Only peers count as authors of what the file shows next; a re-served own frame is ours.
    state.authors.insert(actor);
    state.frontier.record(actor, seq);
  }
  applied.push_back(StoredFrame{actor, seq, std::move(bytes)});
  return {};
}

// Moves the prepared encoding out, so it may be called once per envelope; `apply_one` does so only
// after ruling out a duplicate.
Bytes encoding(const Envelope& envelope, Bytes* encoded) { return encoded ? std::move(*encoded) : envelope.encode(); }

Result<void> apply_one(PageState& state, KeyView key, const Envelope& envelope, OpenedFrame* opened, Bytes* encoded,
                       std::vector<StoredFrame>& applied, std::size_t& integrated) {
  if (envelope.vault != state.vault || envelope.page != state.page || envelope.kind != sync_protocol::FrameKind::Op) {
    return refuse(std::string(kForeignFrame));
  }
  if (envelope.actor == state.actor) {
    // An own frame already counted is skipped without being opened. One beyond the next seq is an
    // error, since own frames are never stashed.
    if (envelope.seq < state.next_seq) return {};
    if (envelope.seq > state.next_seq) {
      return refuse("relay served own frame seq " + std::to_string(envelope.seq) + " out of order (expected " +
                    std::to_string(state.next_seq) + ")");
    }
    auto op = open_checked(state, key, envelope, opened);
    if (!op) return std::unexpected(std::move(op.error()));
    return integrate(state, envelope.actor, envelope.seq, *op, encoding(envelope, encoded), applied, integrated);
  }

  auto op = open_checked(state, key, envelope, opened);
  if (!op) return std::unexpected(std::move(op.error()));
  // With `done` at 4, seq 3 is ignored, 5 is integrated and 7 is stashed. An actor not seen before
  // counts as 0, so its first frame in order is 1.
  const std::uint64_t done = state.frontier.get(envelope.actor).value_or(0);
  const FrameKey at{envelope.actor, envelope.seq};
  if (envelope.seq <= done || state.held_back.contains(at)) return {};
  Bytes bytes = encoding(envelope, encoded);
  if (envelope.seq > done + 1) {
    state.held_back_bytes[at] = std::move(bytes);
    state.held_back.emplace(at, std::move(*op));
    return {};
  }

  // The chain this frame opens: itself (its bytes at hand, not stashed and taken back), then every
  // stashed successor without a gap.
  state.held_back_bytes.erase(at);
  std::vector<std::pair<std::uint64_t, sync_protocol::DecodedOp>> chain;
  // If 5 arrives while 6, 7 and 9 wait, the chain takes 6 and 7 and stops at the missing 8; 9
  // stays stashed.
  for (std::uint64_t seq = envelope.seq + 1;; ++seq) {
    auto next = state.held_back.find(FrameKey{envelope.actor, seq});
    if (next == state.held_back.end()) break;
    chain.emplace_back(seq, std::move(next->second));
    state.held_back.erase(next);
  }
  if (auto r = integrate(state, envelope.actor, envelope.seq, *op, std::move(bytes), applied, integrated); !r) return r;
  for (auto& [seq, released] : chain) {
    auto stashed = state.held_back_bytes.extract(FrameKey{envelope.actor, seq});
    // The arriving frame is already in the engine here, so this refusal leaves the state stale.
    if (stashed.empty()) return refuse("stashed frame " + std::to_string(seq) + " lost its bytes");
    if (auto r = integrate(state, envelope.actor, seq, released, std::move(stashed.mapped()), applied, integrated);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> apply_page_frames(PageState& state, KeyView key, const Envelope& envelope,
                               std::vector<StoredFrame>& applied) {
  return apply_opened_page_frames(state, key, envelope, nullptr, applied);
}

Result<void> apply_opened_page_frames(PageState& state, KeyView key, const Envelope& envelope,
                                      OpenedFrame* opened, std::vector<StoredFrame>& applied, Bytes* encoded) {
  if (auto fresh = refuse_stale(state); !fresh) return fresh;
  std::size_t integrated = 0;
  auto r = apply_one(state, key, envelope, opened, encoded, applied, integrated);
  // If 5 went in and 6 failed, the engine holds an op whose store the caller may not complete; a
  // foreign frame fails with the count at 0 and sets no mark.
  if (!r && integrated > 0) state.stale = true;
  return r;
}

std::vector<std::optional<FrameAhead>> open_frames_ahead(KeyView key, const VaultId& vault, const PageId& page,
                                                         std::span<const Envelope> frames) noexcept {
  std::vector<std::optional<FrameAhead>> out;
  try {
    out.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      out[i].emplace(FrameAhead{open_op_frame(key, vault, page, frames[i]), frames[i].encode()});
    }
  } catch (...) {
    // A frame that can't be opened keeps its error in `op`; just a thrown exception empties the
    // entries, including those already done. If the resize itself threw, the vector has no
    // entries.
    for (auto& frame : out) frame.reset();
  }
  return out;
}

}  // namespace tovel::sync
