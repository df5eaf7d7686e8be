#include "components/sync_protocol/engine_state.hpp"

#include <map>
#include <set>
#include <utility>

#include "components/sync_engine/text.hpp"
#include "components/sync_protocol/op_payload.hpp"

namespace tovel::sync_protocol {

namespace se = sync_engine;
using namespace engine_wire;

namespace {

// Smallest encoded size of one list element, so that a count can be checked against the input.
constexpr std::size_t kMinOpId = 3;
constexpr std::size_t kMinMoveEntry = 6;   // op id, block, parent, empty position
constexpr std::size_t kMinTypeEntry = 5;   // block, empty label, writer
constexpr std::size_t kMinTextEntry = 2;   // block, record count
constexpr std::size_t kMinRecord = 7;      // id, tag, side, one-byte character, flag
constexpr std::size_t kMinOp = 5;          // op id, kind, block
constexpr std::size_t kMinTouchEntry = 2;  // block, clock count

template <typename T, typename ReadOne>
std::vector<T> read_list(Reader& r, std::size_t min_size, ReadOne read_one) {
  const std::size_t n = r.count(min_size);
  std::vector<T> out;
  out.reserve(Reader::reserve_for(n, sizeof(T)));
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(read_one());
  return out;
}

using Check = std::expected<void, PayloadError>;
std::unexpected<PayloadError> refuse(PayloadError e) { return std::unexpected(e); }

// Physical 0 is the band of the baseline actor and of nothing else.
bool op_id_in_bounds(const se::OpId& id) {
  if (id.clock.physical >= kEngineBound || id.clock.logical >= kEngineBound) return false;
  return (id.clock.physical == 0) == (id.actor == se::ActorId::BASELINE);
}

Check check_clock_list(const std::vector<se::FrontierEntry>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const se::FrontierEntry& e = list[i];
    if (e.actor == se::ActorId::BASELINE) return refuse(PayloadError::BaselineActor);
    if (i > 0 && !(list[i - 1].actor < e.actor)) return refuse(PayloadError::FrontierOrder);
    if (e.clock.physical == 0 || e.clock.physical >= kEngineBound || e.clock.logical >= kEngineBound) {
      return refuse(PayloadError::ClockBound);
    }
  }
  return {};
}

}  // namespace

Bytes encode_compaction_blob(const se::EngineSnapshot& s) {
  Writer w;
  w.u8(kEngineStateVersion);
  w.varint(s.actor.value);
  write_hlc(w, s.clock);
  w.varint(s.next_counter);
  w.varint(s.applied.size());
  for (const se::OpId& id : s.applied) write_op_id(w, id);
  w.varint(s.moves.size());
  for (const se::MoveEntry& m : s.moves) {
    write_op_id(w, m.id);
    w.varint(m.block.value);
    write_parent(w, m.parent);
    write_pos(w, m.pos);
    w.tag(m.frontier.has_value());
    if (m.frontier) write_frontier(w, *m.frontier);
  }
  w.varint(s.types.size());
  for (const se::TypeEntry& t : s.types) {
    w.varint(t.block.value);
    w.text(t.label);
    write_op_id(w, t.writer);
  }
  w.varint(s.texts.size());
  for (const se::TextEntry& t : s.texts) {
    w.varint(t.block.value);
    w.varint(t.records.size());
    for (const se::TextRecord& rec : t.records) {
      write_elem_id(w, rec.id);
      w.tag(rec.parent.has_value());
      if (rec.parent) write_elem_id(w, *rec.parent);
      write_side(w, rec.side);
      write_char(w, rec.ch);
      w.flag(rec.deleted);
    }
  }
  w.varint(s.buffered.size());
  for (const se::Op& op : s.buffered) encode_op(w, op);
  w.varint(s.touches.size());
  for (const se::TouchEntry& t : s.touches) {
    w.varint(t.block.value);
    write_clock_list(w, t.clocks);
  }
  return std::move(w).take();
}

std::expected<se::EngineSnapshot, BlobError> decode_compaction_state(ByteView blob) {
  if (blob.empty()) return std::unexpected(BlobError::unsupported(std::nullopt));
  const std::uint8_t version = blob[0];
  if (version != kEngineStateVersion && version != kEngineStateLegacyVersion) {
    return std::unexpected(BlobError::unsupported(version));
  }
  const bool v2 = version == kEngineStateVersion;
  Reader r(blob.subspan(1));
  se::EngineSnapshot s;
  s.from_v2 = v2;
  s.actor = se::ActorId{r.varint()};
  s.clock = read_hlc(r);
  s.next_counter = r.varint();
  s.applied = read_list<se::OpId>(r, kMinOpId, [&] { return read_op_id(r); });
  s.moves = read_list<se::MoveEntry>(r, kMinMoveEntry, [&] {
    se::MoveEntry m;
    m.id = read_op_id(r);
    m.block = se::BlockId{r.varint()};
    m.parent = read_parent(r);
    m.pos = read_pos(r);
    if (v2) {
      if (r.tag()) m.frontier = read_frontier(r);
    } else if (m.parent.kind == se::ParentKind::Trash) {
      m.frontier = se::DeleteFrontier::All();
    }
    return m;
  });
  s.types = read_list<se::TypeEntry>(r, kMinTypeEntry, [&] {
    se::TypeEntry t;
    t.block = se::BlockId{r.varint()};
    t.label = r.text();
    t.writer = read_op_id(r);
    return t;
  });
  s.texts = read_list<se::TextEntry>(r, kMinTextEntry, [&] {
    se::TextEntry t;
    t.block = se::BlockId{r.varint()};
    t.records = read_list<se::TextRecord>(r, kMinRecord, [&] {
      se::TextRecord rec;
      rec.id = read_elem_id(r);
      if (r.tag()) rec.parent = read_elem_id(r);
      rec.side = read_side(r);
      rec.ch = read_char(r);
      rec.deleted = r.flag();
      return rec;
    });
    return t;
  });
  s.buffered = read_list<se::Op>(r, kMinOp, [&] { return read_op(r, version); });
  if (v2) {
    s.touches = read_list<se::TouchEntry>(r, kMinTouchEntry, [&] {
      se::TouchEntry t;
      t.block = se::BlockId{r.varint()};
      t.clocks = read_clock_list(r);
      return t;
    });
  }
  if (!r.ok()) return std::unexpected(BlobError::undecodable());
  return s;
}

std::expected<void, PayloadError> validate_engine_state(const se::EngineSnapshot& s) {
  if (s.actor == se::ActorId::BASELINE) return refuse(PayloadError::BaselineActor);
  if (s.clock.physical >= kEngineBound || s.clock.logical >= kEngineBound) return refuse(PayloadError::ClockBound);
  if (s.next_counter >= kEngineBound) return refuse(PayloadError::CounterCeiling);

  // The lists that loading turns into ordered sets or maps must already be in that order, or
  // loading would reorder or merge them and not give the snapshot back.
  for (std::size_t i = 0; i < s.applied.size(); ++i) {
    if (!op_id_in_bounds(s.applied[i])) return refuse(PayloadError::ClockBound);
    if (i > 0 && !(s.applied[i - 1] < s.applied[i])) return refuse(PayloadError::NonCanonical);
  }

  for (std::size_t i = 0; i < s.moves.size(); ++i) {
    const se::MoveEntry& m = s.moves[i];
    if (!op_id_in_bounds(m.id)) return refuse(PayloadError::ClockBound);
    if (i > 0 && !(s.moves[i - 1].id < m.id)) return refuse(PayloadError::MoveLogOrder);
    if (m.parent.kind == se::ParentKind::Trash) {
      if (!m.frontier) return refuse(PayloadError::Undecodable);
      if (!m.frontier->all) {
        if (m.frontier->entries.size() > kDeleteFrontierLimit) return refuse(PayloadError::FrontierTooLong);
        if (auto ok = check_clock_list(m.frontier->entries); !ok) return ok;
      }
    } else if (m.frontier) {
      return refuse(PayloadError::Undecodable);
    }
  }

  for (std::size_t i = 0; i < s.touches.size(); ++i) {
    if (i > 0 && !(s.touches[i - 1].block < s.touches[i].block)) return refuse(PayloadError::FrontierOrder);
    // The engine keeps no entry for a block nobody touched.
    if (s.touches[i].clocks.empty()) return refuse(PayloadError::NonCanonical);
    if (auto ok = check_clock_list(s.touches[i].clocks); !ok) return ok;
  }

  for (std::size_t i = 0; i < s.types.size(); ++i) {
    if (!op_id_in_bounds(s.types[i].writer)) return refuse(PayloadError::ClockBound);
    if (i > 0 && !(s.types[i - 1].block < s.types[i].block)) return refuse(PayloadError::NonCanonical);
  }

  // Parent-closed texts, and each element id once per block. Seeded elements are numbered per
  // block (every block's text counts from 0 under the baseline actor, on every device alike), so
  // only they may repeat across blocks; an element any other actor minted names one insert in one
  // block, and a second copy elsewhere would be a duplicate the page's op checks trip over.
  std::map<se::BlockId, std::set<se::ElemId>> per_block;
  std::set<se::ElemId> page;
  const auto minted_once = [&](const se::ElemId& id) {
    return id.actor == se::ActorId::BASELINE || page.insert(id).second;
  };
  for (std::size_t i = 0; i < s.texts.size(); ++i) {
    const se::TextEntry& t = s.texts[i];
    if (i > 0 && !(s.texts[i - 1].block < t.block)) return refuse(PayloadError::NonCanonical);
    auto& seen = per_block[t.block];
    for (const se::TextRecord& rec : t.records) {
      if (rec.id.counter >= kEngineBound) return refuse(PayloadError::CounterCeiling);
      if (rec.parent ? !seen.contains(*rec.parent) : rec.side != se::Side::Right) {
        return refuse(PayloadError::AnchorShape);
      }
      if (!seen.insert(rec.id).second || !minted_once(rec.id)) return refuse(PayloadError::DuplicateElement);
    }
    // Records come in the text's own order (parent first, left children before right ones, each
    // group ascending); loading any other parent-closed order would write them back reordered.
    se::Text text;
    for (const se::TextRecord& rec : t.records) {
      if (!se::integrate_text_insert(text, rec.id, rec.parent, rec.side, rec.ch)) {
        return refuse(PayloadError::AnchorShape);
      }
      if (rec.deleted && !se::integrate_text_delete(text, rec.id)) return refuse(PayloadError::AnchorShape);
    }
    if (text.records() != t.records) return refuse(PayloadError::NonCanonical);
  }

  const std::set<se::OpId> applied(s.applied.begin(), s.applied.end());
  for (std::size_t i = 0; i < s.buffered.size(); ++i) {
    const se::Op& op = s.buffered[i];
    if (auto ok = check_op_shape(op); !ok) return ok;
    if (i > 0 && !(s.buffered[i - 1].id < op.id)) return refuse(PayloadError::NonCanonical);
    if (!applied.contains(op.id)) return refuse(PayloadError::BufferedNotApplied);
    if (const auto* ins = std::get_if<se::TextInsert>(&op.body)) {
      // An element already in its block's text, or inserted by an earlier buffered op, would
      // integrate twice; a buffered insert is never the baseline's (its shape check refuses that),
      // so it must be new to the whole page.
      const auto block = per_block.find(ins->block);
      const bool in_block = block != per_block.end() && block->second.contains(ins->id);
      if (in_block || !minted_once(ins->id)) return refuse(PayloadError::DuplicateElement);
    }
  }
  return {};
}

}  // namespace tovel::sync_protocol
