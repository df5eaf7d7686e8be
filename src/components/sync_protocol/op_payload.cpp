/*
 * Turns ops into bytes and back, and decides whether a decoded op may be applied. The writers and
 * readers come in pairs that must touch the same fields in the same order, since nothing on the
 * wire names a field. Readers return plain values and leave any failure in the shared Reader,
 * which decode_body examines once after the whole op is read. A decoded op then goes through
 * check_op_against_frame, which includes the shape check, and check_op_against_state before
 * apply_op hands it to the engine.
 */
#include "components/sync_protocol/op_payload.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "components/sync_engine/text.hpp"

namespace tovel::sync_protocol {

namespace se = sync_engine;

namespace engine_wire {

void write_hlc(Writer& w, const se::Hlc& clock) {
  w.varint(clock.physical);
  w.varint(clock.logical);
}

void write_op_id(Writer& w, const se::OpId& id) {
  write_hlc(w, id.clock);
  w.varint(id.actor.value);
}

void write_elem_id(Writer& w, const se::ElemId& id) {
  w.varint(id.actor.value);
  w.varint(id.counter);
}

// Only a Block parent is followed by an id; Root and Trash are the bare tag. The numeric value of
// the kind is part of the format: read_parent takes 1 as Trash, 2 as Block and 0 as Root.
void write_parent(Writer& w, const se::Parent& parent) {
  w.variant(static_cast<std::uint32_t>(parent.kind));
  if (parent.kind == se::ParentKind::Block) w.varint(parent.block.value);
}

void write_pos(Writer& w, const se::Pos& pos) {
  w.varint(pos.levels.size());
  for (const se::PosLevel& level : pos.levels) {
    w.varint(level.digit);
    w.varint(level.actor.value);
  }
}

void write_side(Writer& w, se::Side side) { w.variant(static_cast<std::uint32_t>(side)); }

// The character travels as UTF-8 text, not as a code point number, so read_char has to bound the
// length itself.
void write_char(Writer& w, char32_t ch) {
  std::string utf8;
  se::append_utf8(utf8, ch);
  w.text(utf8);
}

void write_clock_list(Writer& w, const std::vector<se::FrontierEntry>& list) {
  w.varint(list.size());
  for (const se::FrontierEntry& e : list) {
    w.varint(e.actor.value);
    write_hlc(w, e.clock);
  }
}

void write_frontier(Writer& w, const se::DeleteFrontier& frontier) {
  if (frontier.all) {
    w.variant(0);
    return;
  }
  w.variant(1);
  write_clock_list(w, frontier.entries);
}

se::Hlc read_hlc(Reader& r) {
  se::Hlc clock;
  clock.physical = r.varint();
  clock.logical = r.varint();
  return clock;
}

se::OpId read_op_id(Reader& r) {
  se::OpId id;
  id.clock = read_hlc(r);
  id.actor = se::ActorId{r.varint()};
  return id;
}

se::ElemId read_elem_id(Reader& r) {
  se::ElemId id;
  id.actor = se::ActorId{r.varint()};
  id.counter = r.varint();
  return id;
}

// The default case serves tag 0 and also whatever comes back from a failed read, so a Root result
// means something only while r.ok() holds.
se::Parent read_parent(Reader& r) {
  switch (r.variant(3)) {
    case 1: return se::Parent::Trash;
    case 2: return se::Parent::Block(se::BlockId{r.varint()});
    default: return se::Parent::Root;
  }
}

se::Pos read_pos(Reader& r) {
  // A level takes at least two bytes, one for each of its varints, which matches the 2 given to
  // count().
  const std::size_t n = r.count(2);
  se::Pos pos;
  pos.levels.reserve(Reader::reserve_for(n, sizeof(se::PosLevel)));
  // Testing r.ok() on each pass ends the loop at the first bad level instead of running on to a
  // count that came from the input. The level being read at that moment is still appended, so the
  // result must be dropped on failure.
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    se::PosLevel level;
    level.digit = r.varint32();
    level.actor = se::ActorId{r.varint()};
    pos.levels.push_back(level);
  }
  return pos;
}

se::Side read_side(Reader& r) { return r.variant(2) == 0 ? se::Side::Left : se::Side::Right; }

char32_t read_char(Reader& r) {
  const std::string utf8 = r.text();  // refuses text that is not UTF-8
  if (!r.ok()) return 0;
  // One code point takes one to four bytes in UTF-8, so anything longer is refused before
  // decoding. The length alone does not prove a single character: "abcd" passes and gives 'a',
  // while "abcde" fails.
  if (utf8.empty() || utf8.size() > 4) {
    r.fail();
    return 0;
  }
  // A text of several characters yields its first one.
  const auto chars = se::decode_utf8(utf8);
  if (!chars || chars->empty()) {
    r.fail();
    return 0;
  }
  return chars->front();
}

std::vector<se::FrontierEntry> read_clock_list(Reader& r) {
  // An entry is three varints (actor, physical, logical), so at least three bytes.
  const std::size_t n = r.count(3);
  std::vector<se::FrontierEntry> list;
  list.reserve(Reader::reserve_for(n, sizeof(se::FrontierEntry)));
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    se::FrontierEntry e;
    e.actor = se::ActorId{r.varint()};
    e.clock = read_hlc(r);
    list.push_back(e);
  }
  return list;
}

se::DeleteFrontier read_frontier(Reader& r) {
  if (r.variant(2) == 0) return se::DeleteFrontier::All();
  return se::DeleteFrontier::List(read_clock_list(r));
}

// The returned op is usable only if the Reader is still ok afterwards; on failure it may be half
// filled.
se::Op read_op(Reader& r, std::uint8_t version) {
  se::Op op;
  op.id = read_op_id(r);
  const std::uint32_t kind = r.variant(6);
  // Stops here so that the value of a failed tag read never selects a case below.
  if (!r.ok()) return op;
  // The block id follows the tag in all six kinds, so it is read once before the switch.
  const se::BlockId block{r.varint()};
  switch (static_cast<se::OpKind>(kind)) {
    case se::OpKind::Create: {
      se::Create c{block, {}, {}, {}};
      c.parent = read_parent(r);
      c.pos = read_pos(r);
      c.label = r.text();
      op.body = std::move(c);
      break;
    }
    case se::OpKind::Move: {
      se::Move m{block, {}, {}};
      m.parent = read_parent(r);
      m.pos = read_pos(r);
      op.body = std::move(m);
      break;
    }
    case se::OpKind::Trash: {
      // A version 1 trash keeps nullopt, which is distinct from a version 2 trash whose list is
      // empty.
      se::Trash t{block, std::nullopt};
      if (version >= kOpPayloadVersion) {
        // Version 2 requires a frontier list on every trash.
        se::DeleteFrontier f = read_frontier(r);
        // The All tag is well formed for read_frontier but not allowed in a version 2 trash, so it
        // fails the Reader here.
        if (f.all) r.fail();
        t.frontier = std::move(f.entries);
      }
      op.body = std::move(t);
      break;
    }
    case se::OpKind::SetType:
      op.body = se::SetType{block, r.text()};
      break;
    case se::OpKind::TextInsert: {
      se::TextInsert ins;
      ins.block = block;
      ins.id = read_elem_id(r);
      if (r.tag()) ins.parent = read_elem_id(r);
      ins.side = read_side(r);
      ins.ch = read_char(r);
      op.body = ins;
      break;
    }
    case se::OpKind::TextDelete:
      op.body = se::TextDelete{block, read_elem_id(r)};
      break;
  }
  return op;
}

}  // namespace engine_wire

namespace {

using namespace engine_wire;

// The one place where a Reader failure becomes an error value; which field was bad is not
// reported.
std::expected<se::Op, BlobError> decode_body(ByteView body, std::uint8_t version) {
  Reader r(body);
  se::Op op = read_op(r, version);
  if (!r.ok()) return std::unexpected(BlobError::undecodable());
  return op;
}

// Used for the clocks inside a trash frontier. The physical part must be at least 1, while a
// logical part of 0 is accepted; both must stay below kEngineBound.
bool clock_out_of_bounds(const se::Hlc& c) {
  return c.physical == 0 || c.physical >= kEngineBound || c.logical >= kEngineBound;
}

// An op's own id clock also merges into the page's clock when applied; the same rule bounds the
// engine's own clock step.
bool op_clock_out_of_bounds(const se::Hlc& c) { return !c.mintable(); }

std::unexpected<PayloadError> refuse(PayloadError e) { return std::unexpected(e); }

}  // namespace

void encode_op(Writer& w, const se::Op& op) {
  write_op_id(w, op.id);
  // The tag is the position of the alternative in the body variant, and read_op casts the same
  // number to OpKind. Reordering either one would make ops decode as another kind.
  w.variant(static_cast<std::uint32_t>(op.body.index()));
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        w.varint(b.block.value);
        if constexpr (std::is_same_v<T, se::Create>) {
          write_parent(w, b.parent);
          write_pos(w, b.pos);
          w.text(b.label);
        } else if constexpr (std::is_same_v<T, se::Move>) {
          write_parent(w, b.parent);
          write_pos(w, b.pos);
        } else if constexpr (std::is_same_v<T, se::Trash>) {
          // A trash without a frontier, such as one decoded from version 1, is written as All.
          // read_op refuses that tag under version 2, so an op meant for encode_op_payload needs
          // its frontier set.
          write_frontier(w, b.frontier ? se::DeleteFrontier::List(*b.frontier) : se::DeleteFrontier::All());
        } else if constexpr (std::is_same_v<T, se::SetType>) {
          w.text(b.label);
        } else if constexpr (std::is_same_v<T, se::TextInsert>) {
          write_elem_id(w, b.id);
          // The tag tells the reader whether a parent id follows; without it the side could not be
          // told from the start of an id.
          w.tag(b.parent.has_value());
          if (b.parent) write_elem_id(w, *b.parent);
          write_side(w, b.side);
          write_char(w, b.ch);
        } else {
          // TextDelete is the alternative left over. A new op type without a `target` member would
          // stop the build here.
          write_elem_id(w, b.target);
        }
      },
      op.body);
}

Bytes encode_op(const se::Op& op) {
  Writer w;
  encode_op(w, op);
  return std::move(w).take();
}

Bytes encode_op_payload(const se::Op& op) {
  Writer w;
  w.u8(kOpPayloadVersion);
  encode_op(w, op);
  return std::move(w).take();
}

std::expected<se::Op, BlobError> decode_op_payload_v2(ByteView body) { return decode_body(body, kOpPayloadVersion); }

std::expected<se::Op, BlobError> decode_op_payload_v1(ByteView body) {
  return decode_body(body, kOpPayloadLegacyVersion);
}

std::expected<DecodedOp, BlobError> decode_op_payload(ByteView payload) {
  // There is no first byte to report, hence nullopt in place of a version number.
  if (payload.empty()) return std::unexpected(BlobError::unsupported(std::nullopt));
  const std::uint8_t version = payload[0];
  if (version != kOpPayloadVersion && version != kOpPayloadLegacyVersion) {
    return std::unexpected(BlobError::unsupported(version));
  }
  auto op = decode_body(payload.subspan(1), version);
  if (!op) return std::unexpected(op.error());
  // The version is kept beside the op because apply_op passes it on to the engine.
  return DecodedOp{std::move(*op), version == kOpPayloadVersion};
}

// Checks what can be judged from the op alone, and the first rule broken decides the error. The
// baseline actor is refused as the author of an op, in frontier entries and in the id of an
// inserted element, but an insert's parent and a delete's target may belong to it.
PayloadCheck check_op_shape(const se::Op& op) {
  if (op.id.actor == se::ActorId::BASELINE) return refuse(PayloadError::BaselineActor);
  if (op_clock_out_of_bounds(op.id.clock)) return refuse(PayloadError::ClockBound);
  if (const auto* c = std::get_if<se::Create>(&op.body); c && c->parent.kind == se::ParentKind::Trash) {
    return refuse(PayloadError::TrashParent);
  }
  if (const auto* m = std::get_if<se::Move>(&op.body); m && m->parent.kind == se::ParentKind::Trash) {
    return refuse(PayloadError::TrashParent);
  }
  if (const auto* t = std::get_if<se::Trash>(&op.body); t && t->frontier) {
    if (t->frontier->size() > kDeleteFrontierLimit) return refuse(PayloadError::FrontierTooLong);
    for (std::size_t i = 0; i < t->frontier->size(); ++i) {
      const se::FrontierEntry& e = (*t->frontier)[i];
      if (e.actor == se::ActorId::BASELINE) return refuse(PayloadError::BaselineActor);
      // Actors must strictly ascend, so comparing neighbours also catches duplicates: 3, 5, 5 is
      // refused at the third entry.
      if (i > 0 && !((*t->frontier)[i - 1].actor < e.actor)) return refuse(PayloadError::FrontierOrder);
      if (clock_out_of_bounds(e.clock)) return refuse(PayloadError::ClockBound);
    }
  }
  if (const auto* ins = std::get_if<se::TextInsert>(&op.body)) {
    if (ins->id.actor == se::ActorId::BASELINE) return refuse(PayloadError::BaselineActor);
    if (ins->id.counter >= kEngineBound || (ins->parent && ins->parent->counter >= kEngineBound)) {
      return refuse(PayloadError::CounterCeiling);
    }
    // With a parent, the element must not be anchored to itself; without one, the side must be
    // Right.
    if (ins->parent ? *ins->parent == ins->id : ins->side != se::Side::Right) {
      return refuse(PayloadError::AnchorShape);
    }
  }
  if (const auto* del = std::get_if<se::TextDelete>(&op.body); del && del->target.counter >= kEngineBound) {
    return refuse(PayloadError::CounterCeiling);
  }
  return {};
}

// An insert must also create its element under the frame's actor. A delete's target is not
// compared, since it may name an element inserted by someone else.
PayloadCheck check_op_against_frame(const se::Op& op, std::uint64_t frame_actor) {
  if (op.id.actor.value != frame_actor) return refuse(PayloadError::CoordinateMismatch);
  if (auto ok = check_op_shape(op); !ok) return ok;
  if (const auto* ins = std::get_if<se::TextInsert>(&op.body); ins && ins->id.actor.value != frame_actor) {
    return refuse(PayloadError::CoordinateMismatch);
  }
  return {};
}

// The applied() test has to come first: an insert delivered again would otherwise find its own
// element in the text and be refused as a duplicate.
PayloadCheck check_op_against_state(const se::Op& op, const se::Engine& state) {
  // Re-delivery is harmless: the engine skips an op it has applied.
  if (state.applied().contains(op.id)) return {};
  if (const auto* ins = std::get_if<se::TextInsert>(&op.body)) {
    // May be null when the state holds no text for the block; the lookup in other blocks still
    // runs then.
    const se::Text* text = state.text(ins->block);
    // An element id names one insert in one block; the same id in another block would leave the
    // page with a duplicate element that no later state check accepts.
    if ((text && text->contains(ins->id)) || state.element_in_other_block(ins->block, ins->id)) {
      return refuse(PayloadError::DuplicateElement);
    }
    // Only a parent found in another block is refused. One that is not known anywhere passes this
    // check, and baseline parents are exempt from it.
    if (ins->parent && ins->parent->actor != se::ActorId::BASELINE &&
        state.element_in_other_block(ins->block, *ins->parent)) {
      return refuse(PayloadError::WrongBlock);
    }
  } else if (const auto* del = std::get_if<se::TextDelete>(&op.body)) {
    if (del->target.actor != se::ActorId::BASELINE && state.element_in_other_block(del->block, del->target)) {
      return refuse(PayloadError::WrongBlock);
    }
  }
  return {};
}

// Runs none of the checks above, so callers must have done so.
se::EngineResult<void> apply_op(se::Engine& engine, const DecodedOp& op, std::uint64_t now_ms) {
  return engine.apply(op.op, now_ms, op.from_v2);
}

}  // namespace tovel::sync_protocol
