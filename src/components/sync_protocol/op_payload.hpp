#pragma once
// Op payloads: one operation of the page model as it travels inside an op frame, in the
// written version 2 and the still-read version 1 (whose trash ops carry no delete frontier),
// and the checks a decoded op passes before it reaches the engine: its fixed bounds, its
// agreement with the frame that carried it and with the page state it is applied to.
//
// The field encoders below are shared with the engine-state blob.

#include <cstdint>
#include <expected>

#include "components/sync_engine/engine.hpp"
#include "components/sync_engine/op.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kOpPayloadVersion = 2;
inline constexpr std::uint8_t kOpPayloadLegacyVersion = 1;

// Clock parts, element counters and op-id parts at or above this are refused when validated.
inline constexpr std::uint64_t kEngineBound = sync_engine::kClockBound;
// An applied op moves the page's clock to its logical part plus one; the engine's clock step
// never mints into the headroom (`Hlc::mintable`), so the page can always mint an op its peers
// accept or refuses the edit.
inline constexpr std::uint64_t kClockHeadroom = sync_engine::kClockHeadroom;

struct DecodedOp {
  sync_engine::Op op;
  bool from_v2 = true;  // false for a version-1 payload
  friend bool operator==(const DecodedOp&, const DecodedOp&) = default;
};

using PayloadCheck = std::expected<void, PayloadError>;

// The op body (no version byte); the same body sits inside engine-state blobs.
void encode_op(Writer& w, const sync_engine::Op& op);
Bytes encode_op(const sync_engine::Op& op);
// The whole version-2 payload: the byte 2, then the body.
Bytes encode_op_payload(const sync_engine::Op& op);

// The bytes after the version byte. Bytes left after the op are ignored.
std::expected<sync_engine::Op, BlobError> decode_op_payload_v2(ByteView body);
std::expected<sync_engine::Op, BlobError> decode_op_payload_v1(ByteView body);
// A whole unsealed payload: its first byte picks the reader (2 or 1); anything else, or an
// empty payload, is an unsupported version.
std::expected<DecodedOp, BlobError> decode_op_payload(ByteView payload);

PayloadCheck check_op_shape(const sync_engine::Op& op);
PayloadCheck check_op_against_frame(const sync_engine::Op& op, std::uint64_t frame_actor);
PayloadCheck check_op_against_state(const sync_engine::Op& op, const sync_engine::Engine& state);

// Hands a checked op to the engine.
sync_engine::EngineResult<void> apply_op(sync_engine::Engine& engine, const DecodedOp& op, std::uint64_t now_ms);

// Field encoders shared by the engine's wire formats. Readers fail the Reader on bad input.
namespace engine_wire {

void write_hlc(Writer& w, const sync_engine::Hlc& clock);
void write_op_id(Writer& w, const sync_engine::OpId& id);
void write_elem_id(Writer& w, const sync_engine::ElemId& id);
void write_parent(Writer& w, const sync_engine::Parent& parent);
void write_pos(Writer& w, const sync_engine::Pos& pos);
void write_side(Writer& w, sync_engine::Side side);
void write_char(Writer& w, char32_t ch);
// A delete-frontier list or a block's touches: count, then actor, physical, logical each.
void write_clock_list(Writer& w, const std::vector<sync_engine::FrontierEntry>& list);
// A delete frontier as its enumeration: All (0) or a list (1).
void write_frontier(Writer& w, const sync_engine::DeleteFrontier& frontier);

sync_engine::Hlc read_hlc(Reader& r);
sync_engine::OpId read_op_id(Reader& r);
sync_engine::ElemId read_elem_id(Reader& r);
sync_engine::Parent read_parent(Reader& r);
sync_engine::Pos read_pos(Reader& r);
sync_engine::Side read_side(Reader& r);
char32_t read_char(Reader& r);
std::vector<sync_engine::FrontierEntry> read_clock_list(Reader& r);
sync_engine::DeleteFrontier read_frontier(Reader& r);
// One op body of the given payload version (1 or 2).
sync_engine::Op read_op(Reader& r, std::uint8_t version);

}  // namespace engine_wire

}  // namespace tovel::sync_protocol
