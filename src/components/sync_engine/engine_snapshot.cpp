// Engine snapshots: the canonical list form and the load that rebuilds an engine from it.

#include <algorithm>
#include <limits>

#include "components/sync_engine/engine.hpp"

namespace tovel::sync_engine {

EngineSnapshot Engine::snapshot() const {
    EngineSnapshot s;
    s.actor = actor_;
    s.clock = clock_;
    s.next_counter = next_counter_;
    s.applied.assign(applied_.begin(), applied_.end());
    s.moves.reserve(move_log_.size());
    for (const MoveRecord& r : move_log_) {
        s.moves.push_back(MoveEntry{r.id, r.block, r.parent, r.pos, r.frontier});
    }
    s.types.reserve(types_.size());
    for (const auto& [block, reg] : types_) {
        s.types.push_back(TypeEntry{block, reg.label, reg.writer});
    }
    s.texts.reserve(texts_.size());
    for (const auto& [block, text] : texts_) {
        s.texts.push_back(TextEntry{block, text.records()});
    }
    s.buffered = buffered();
    std::sort(s.buffered.begin(), s.buffered.end(), [](const Op& a, const Op& b) { return a.id < b.id; });
    s.touches.reserve(touches_.size());
    for (const auto& [block, per_actor] : touches_) {
        TouchEntry entry{block, {}};
        entry.clocks.reserve(per_actor.size());
        for (const auto& [a, c] : per_actor) {
            entry.clocks.push_back(FrontierEntry{a, c});
        }
        s.touches.push_back(std::move(entry));
    }
    return s;
}

EngineResult<Engine> Engine::load_snapshot(const EngineSnapshot& s) {
    auto created = Engine::create(s.actor);
    if (!created) {
        return std::unexpected(created.error());
    }
    Engine e = std::move(*created);
    e.clock_ = s.clock;
    e.next_counter_ = s.next_counter;

    e.applied_.insert(s.applied.begin(), s.applied.end());
    for (const OpId& id : e.applied_) {
        if (id.actor != ActorId::BASELINE) {
            e.actor_clocks_.insert_or_assign(id.actor, id.clock);  // ascending: the last one wins
        }
    }

    // Touches first, so that replaying the move log decides trash suppression with them.
    for (const TouchEntry& entry : s.touches) {
        for (const FrontierEntry& t : entry.clocks) {
            e.touch(entry.block, t.actor, t.clock);
        }
    }

    for (std::size_t i = 0; i < s.moves.size(); ++i) {
        const MoveEntry& m = s.moves[i];
        if (i > 0 && !(s.moves[i - 1].id < m.id)) {
            return engine_error("snapshot move log not strictly ascending (malformed snapshot)");
        }
        if (auto ok = e.integrate_tree_op(m.id, m.block, m.parent, m.pos, m.frontier); !ok) {
            return std::unexpected(ok.error());
        }
    }

    for (const TypeEntry& t : s.types) {
        TypeRegister::write(e.types_, t.block, t.writer, t.label);
    }

    for (const TextEntry& entry : s.texts) {
        Text& text = e.texts_.try_emplace(e.texts_.end(), entry.block)->second;
        text.reserve(text.size() + entry.records.size());
        for (const TextRecord& r : entry.records) {
            if (auto ok = integrate_text_insert(text, r.id, r.parent, r.side, r.ch); !ok) {
                return std::unexpected(ok.error());
            }
            e.note_element(entry.block, r.id.actor);
            if (r.deleted) {
                if (auto ok = integrate_text_delete(text, r.id); !ok) {
                    return std::unexpected(ok.error());
                }
            }
        }
    }

    // Kept as listed; push_buffered also rebuilds the index of what each one waits for. A trash
    // without a frontier (only a version-1 state holds one buffered) is always ready: it
    // integrates here with the frontier All it meant, so it lands in the move log, where the
    // written format can carry All; left in the buffer it would make every later snapshot
    // unreadable (a buffered trash must carry a frontier list there).
    for (const Op& op : s.buffered) {
        if (const auto* t = std::get_if<Trash>(&op.body); t && !t->frontier) {
            if (auto ok = e.integrate_op(op); !ok) {
                return std::unexpected(ok.error());
            }
            continue;
        }
        e.push_buffered(op);
    }
    return e;
}

bool Engine::holds_nothing() const {
    return !fault_ && applied_.empty() && buffered_.empty() && move_log_.empty() && tree_nodes_.empty() &&
           types_.empty() && texts_.empty() && touches_.empty();
}

bool Engine::places_directly(const std::vector<SeedBlock>& blocks) {
    return std::all_of(blocks.begin(), blocks.end(), [](const SeedBlock& b) {
        return !b.parent.is_block() || b.parent.block < b.block;
    });
}

void Engine::place_seed_tree(const std::vector<SeedBlock>& blocks) {
    // Every record appends (the ops ascend), finds its block unplaced (a block that comes twice
    // fails the seed further on) and closes no cycle (a parent chain only descends in id, so it
    // never comes back to the block): each one is what integrating it alone would leave, without
    // the search, undo and redo.
    move_log_.reserve(blocks.size());
    for (const SeedBlock& b : blocks) {
        MoveRecord rec;
        rec.parent = b.parent;
        rec.pos = b.pos;
        rec.id = b.op;
        rec.block = b.block;
        move_log_.push_back(std::move(rec));
        std::set<SiblingKey>& siblings = siblings_[b.parent];
        siblings.emplace_hint(siblings.end(), b.pos, b.block);
        tree_nodes_.emplace_hint(tree_nodes_.end(), b.block, TreeNode{b.parent, b.pos});
    }
}

EngineResult<void> Engine::seed_fresh(const std::vector<SeedBlock>& blocks) {
    changed();
    if (!holds_nothing()) {
        return engine_error("a direct seed needs an engine that holds nothing");
    }
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (!(blocks[i - 1].op < blocks[i].op)) {
            return engine_error("seed ops not strictly ascending (malformed seed)");
        }
    }
    // Built aside in the order load_snapshot takes its lists, so a refusal leaves this engine
    // as it was and a success equals the load.
    Engine e(actor_);
    e.clock_ = clock_;
    e.next_counter_ = next_counter_;
    for (const SeedBlock& b : blocks) {
        e.applied_.insert(e.applied_.end(), b.op);
        if (b.op.actor != ActorId::BASELINE) {
            e.actor_clocks_.insert_or_assign(b.op.actor, b.op.clock);
        }
    }
    if (places_directly(blocks)) {
        e.place_seed_tree(blocks);
    } else {
        for (const SeedBlock& b : blocks) {
            if (auto ok = e.integrate_tree_op(b.op, b.block, b.parent, b.pos, std::nullopt); !ok) {
                return std::unexpected(ok.error());
            }
        }
    }
    for (const SeedBlock& b : blocks) {
        TypeRegister::write(e.types_, b.block, b.op, b.label);
    }
    for (const SeedBlock& b : blocks) {
        auto [at, inserted] = e.texts_.try_emplace(b.block);
        if (!inserted) {
            return engine_error("a block is seeded at most once");
        }
        if (auto ok = at->second.fill_run(ActorId::BASELINE, b.text); !ok) {
            return std::unexpected(ok.error());
        }
    }
    *this = std::move(e);
    changed();
    return {};
}

EngineResult<Engine> Engine::resume_from_snapshot(ActorId actor, EngineSnapshot s) {
    s.next_counter = std::max(s.next_counter, highest_own_counter(actor, s));
    s.actor = actor;
    return load_snapshot(s);
}

std::uint64_t Engine::highest_own_counter(ActorId actor, const EngineSnapshot& s) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t next = 0;
    auto see = [&](const ElemId& id) {
        if (id.actor == actor) {
            next = std::max(next, id.counter == kMax ? kMax : id.counter + 1);
        }
    };
    for (const TextEntry& entry : s.texts) {
        for (const TextRecord& r : entry.records) {
            see(r.id);
        }
    }
    for (const Op& op : s.buffered) {
        if (const auto* ins = std::get_if<TextInsert>(&op.body)) {
            see(ins->id);
        }
    }
    return next;
}

}  // namespace tovel::sync_engine
