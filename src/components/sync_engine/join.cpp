#include "components/sync_engine/join.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "components/sync_engine/engine.hpp"

namespace tovel::sync_engine {

namespace {

constexpr const char* kDivergent = "not two views of one op history (divergent lineage)";

bool same_parent(const Parent& a, const Parent& b) {
    return a.kind == b.kind && (a.kind != ParentKind::Block || a.block == b.block);
}

bool same_move(const MoveEntry& a, const MoveEntry& b) {
    return a.block == b.block && same_parent(a.parent, b.parent) && a.pos == b.pos && a.frontier == b.frontier;
}

std::map<BlockId, std::set<ElemId>> baselines(const EngineSnapshot& s) {
    std::map<BlockId, std::set<ElemId>> out;
    for (const TextEntry& entry : s.texts) {
        for (const TextRecord& r : entry.records) {
            if (r.id.actor == ActorId::BASELINE) {
                out[entry.block].insert(r.id);
            }
        }
    }
    return out;
}

struct Located {
    BlockId block;
    const TextRecord* record;
};

// Every element of a snapshot by id (the first listing wins), and the ids of each block.
struct ElementIndex {
    std::map<ElemId, Located> by_id;
    std::map<BlockId, std::set<ElemId>> by_block;
    std::map<std::pair<BlockId, ElemId>, const TextRecord*> in_block;

    explicit ElementIndex(const EngineSnapshot& s) {
        for (const TextEntry& entry : s.texts) {
            for (const TextRecord& r : entry.records) {
                by_id.try_emplace(r.id, Located{entry.block, &r});
                by_block[entry.block].insert(r.id);
                in_block.try_emplace(std::pair{entry.block, r.id}, &r);
            }
        }
    }

    // Where `id` stands for the element of `block`: seeded ids are numbered per block, so one
    // is looked up in that block only; any other id names one element of the page.
    std::optional<Located> find(BlockId block, const ElemId& id) const {
        if (id.actor == ActorId::BASELINE) {
            auto it = in_block.find(std::pair{block, id});
            if (it == in_block.end()) return std::nullopt;
            return Located{block, it->second};
        }
        auto it = by_id.find(id);
        if (it == by_id.end()) return std::nullopt;
        return it->second;
    }
};

// The smallest key listed by both sides with disagreeing values.
template <typename Entry, typename Key, typename Same>
std::optional<Key> first_disagreement(const std::vector<Entry>& a, const std::vector<Entry>& b, Key (*key)(const Entry&),
                                      Same same) {
    std::map<Key, const Entry*> left;
    for (const Entry& e : a) {
        left.try_emplace(key(e), &e);
    }
    std::optional<Key> first;
    for (const Entry& e : b) {
        auto it = left.find(key(e));
        if (it != left.end() && !same(*it->second, e) && (!first || key(e) < *first)) {
            first = key(e);
        }
    }
    return first;
}

OpId move_key(const MoveEntry& m) { return m.id; }
OpId type_key(const TypeEntry& t) { return t.writer; }
OpId op_key(const Op& op) { return op.id; }

// Lists a block's elements parent first: depth first from the start of the text, the elements
// hanging on each one (both sides together) in ascending id order. Explicit stack: a run typed
// by one device is a chain as deep as the text is long.
EngineResult<std::vector<TextRecord>> parent_first(const std::map<ElemId, TextRecord>& elements) {
    std::vector<ElemId> roots;
    std::map<ElemId, std::vector<ElemId>> hanging;
    for (const auto& [id, r] : elements) {
        if (r.parent) {
            hanging[*r.parent].push_back(id);
        } else {
            roots.push_back(id);
        }
    }
    std::vector<TextRecord> out;
    out.reserve(elements.size());
    std::vector<ElemId> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const ElemId id = stack.back();
        stack.pop_back();
        out.push_back(elements.at(id));
        if (auto it = hanging.find(id); it != hanging.end()) {
            stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
        }
    }
    if (out.size() != elements.size()) {
        return engine_error("joined sequence is not parent-closed (malformed snapshot)");
    }
    return out;
}

}  // namespace

std::string JoinError::message() const {
    switch (kind) {
        case Kind::Baselines:
            return "snapshots carry different baselines for block " + to_string(std::get<BlockId>(id)) +
                   " — not joinable";
        case Kind::Element:
            return "snapshots disagree on element " + to_string(std::get<ElemId>(id)) + " — " + kDivergent;
        case Kind::MoveOp:
            return "snapshots disagree on move op " + to_string(std::get<OpId>(id)) + " — " + kDivergent;
        case Kind::TypeWriter:
            return "snapshots disagree on type writer " + to_string(std::get<OpId>(id)) + " — " + kDivergent;
        case Kind::BufferedOp:
            break;
    }
    return "snapshots disagree on buffered op " + to_string(std::get<OpId>(id)) + " — " + kDivergent;
}

std::optional<JoinError> check_joinable(const EngineSnapshot& a, const EngineSnapshot& b) {
    // 1. Seeded characters of a block must be the same set wherever both sides have some.
    const auto base_a = baselines(a);
    const auto base_b = baselines(b);
    for (const auto& [block, ids] : base_a) {
        auto it = base_b.find(block);
        if (it != base_b.end() && it->second != ids) {
            return JoinError{JoinError::Kind::Baselines, block};
        }
    }

    // 2. An element both sides hold must hang in the same block on the same anchor, side and
    // character. The block is compared too: an element id other than a seeded one names one
    // insert, which names its block, so the same id in two blocks is two histories (and would
    // put a duplicate element into the joined page).
    const ElementIndex ea(a);
    const ElementIndex eb(b);
    std::set<BlockId> blocks;
    for (const auto& [block, ids] : ea.by_block) blocks.insert(block);
    for (const auto& [block, ids] : eb.by_block) blocks.insert(block);
    for (BlockId block : blocks) {
        std::set<ElemId> ids;
        if (auto it = ea.by_block.find(block); it != ea.by_block.end()) ids.insert(it->second.begin(), it->second.end());
        if (auto it = eb.by_block.find(block); it != eb.by_block.end()) ids.insert(it->second.begin(), it->second.end());
        for (const ElemId& id : ids) {
            const auto ia = ea.find(block, id);
            const auto ib = eb.find(block, id);
            if (!ia || !ib) {
                continue;
            }
            const TextRecord& ra = *ia->record;
            const TextRecord& rb = *ib->record;
            if (ia->block != ib->block || ra.parent != rb.parent || ra.side != rb.side || ra.ch != rb.ch) {
                return JoinError{JoinError::Kind::Element, id};
            }
        }
    }

    // 3 to 5. Operations both sides hold must be the same operation.
    if (auto id = first_disagreement(a.moves, b.moves, &move_key, same_move)) {
        return JoinError{JoinError::Kind::MoveOp, *id};
    }
    auto same_type = [](const TypeEntry& x, const TypeEntry& y) { return x.block == y.block && x.label == y.label; };
    if (auto id = first_disagreement(a.types, b.types, &type_key, same_type)) {
        return JoinError{JoinError::Kind::TypeWriter, *id};
    }
    auto same_op = [](const Op& x, const Op& y) { return x == y; };
    if (auto id = first_disagreement(a.buffered, b.buffered, &op_key, same_op)) {
        return JoinError{JoinError::Kind::BufferedOp, *id};
    }
    return std::nullopt;
}

EngineResult<EngineSnapshot> join_snapshots(const EngineSnapshot& a, const EngineSnapshot& b) {
    if (auto refused = check_joinable(a, b)) {
        return engine_error(refused->message());
    }
    EngineSnapshot joined;

    // Texts: the union of the elements; a tombstone on either side wins.
    std::map<BlockId, std::map<ElemId, TextRecord>> texts;
    for (const EngineSnapshot* s : {&a, &b}) {
        for (const TextEntry& entry : s->texts) {
            auto& block = texts[entry.block];
            for (const TextRecord& r : entry.records) {
                auto [it, inserted] = block.try_emplace(r.id, r);
                if (!inserted && r.deleted) {
                    it->second.deleted = true;
                }
            }
        }
    }
    for (const auto& [block, elements] : texts) {
        auto records = parent_first(elements);
        if (!records) {
            return std::unexpected(records.error());
        }
        joined.texts.push_back(TextEntry{block, std::move(*records)});
    }

    std::set<OpId> applied(a.applied.begin(), a.applied.end());
    applied.insert(b.applied.begin(), b.applied.end());
    joined.applied.assign(applied.begin(), applied.end());

    std::map<OpId, MoveEntry> moves;
    for (const EngineSnapshot* s : {&a, &b}) {
        for (const MoveEntry& m : s->moves) moves.try_emplace(m.id, m);
    }
    for (auto& [id, m] : moves) joined.moves.push_back(std::move(m));

    std::map<BlockId, TypeRegister> types;
    for (const EngineSnapshot* s : {&a, &b}) {
        for (const TypeEntry& t : s->types) TypeRegister::write(types, t.block, t.writer, t.label);
    }
    for (const auto& [block, reg] : types) joined.types.push_back(TypeEntry{block, reg.label, reg.writer});

    // Buffered: a text insert that the other side already integrated is done.
    std::map<OpId, Op> buffered;
    for (const EngineSnapshot* s : {&a, &b}) {
        for (const Op& op : s->buffered) buffered.try_emplace(op.id, op);
    }
    for (auto& [id, op] : buffered) {
        if (const auto* ins = std::get_if<TextInsert>(&op.body)) {
            auto t = texts.find(ins->block);
            if (t != texts.end() && t->second.contains(ins->id)) {
                continue;
            }
        }
        joined.buffered.push_back(std::move(op));
    }

    std::map<BlockId, std::map<ActorId, Hlc>> touches;
    for (const EngineSnapshot* s : {&a, &b}) {
        for (const TouchEntry& entry : s->touches) {
            auto& per_actor = touches[entry.block];
            for (const FrontierEntry& t : entry.clocks) {
                auto [it, inserted] = per_actor.try_emplace(t.actor, t.clock);
                if (!inserted && t.clock > it->second) it->second = t.clock;
            }
        }
    }
    for (const auto& [block, per_actor] : touches) {
        TouchEntry entry{block, {}};
        for (const auto& [actor, clock] : per_actor) entry.clocks.push_back(FrontierEntry{actor, clock});
        joined.touches.push_back(std::move(entry));
    }

    // B's counter counts B's actor's elements, so it is not used.
    joined.actor = a.actor;
    joined.clock = std::max(a.clock, b.clock);
    joined.next_counter = std::max(a.next_counter, Engine::highest_own_counter(a.actor, joined));

    auto engine = Engine::load_snapshot(joined);
    if (!engine) {
        return std::unexpected(engine.error());
    }
    if (auto ok = engine->drain_buffered(); !ok) {
        return std::unexpected(ok.error());
    }
    return engine->snapshot();
}

}  // namespace tovel::sync_engine
