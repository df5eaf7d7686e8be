/*
 * Simulates several replicas that edit one page, exchange operations out of order and twice, and
 * must end equal. run_replicas first lets random replicas author or receive, putting each minted
 * operation in one shared list, then delivers to each replica what it still lacks. converged_state
 * turns an engine into text, and the run passes when these texts are identical. An operation's
 * index in the shared list is its identity throughout, so each replica's known list must grow
 * together with it.
 */
#include "replica_sim.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace tovel::sync_engine::testing {

namespace {

std::string str(const std::optional<ElemId>& e) { return e ? to_string(*e) : "start"; }

// Missing, all and an empty list print as -, All and [], so the three can't be mistaken for one
// another when states are compared.
std::string str(const std::optional<DeleteFrontier>& f) {
    if (!f) return "-";
    if (f->all) return "All";
    std::string out = "[";
    for (const auto& en : f->entries) out += to_string(en.actor) + "=" + to_string(en.clock) + ";";
    return out + "]";
}

std::string str(const Op& op) {
    std::string out = to_string(op.id) + " kind " + std::to_string(op.body.index()) + " " + to_string(op.block());
    if (const auto* ins = std::get_if<TextInsert>(&op.body)) {
        out += " " + to_string(ins->id) + " on " + str(ins->parent) + (ins->side == Side::Left ? " L " : " R ") +
               std::to_string(static_cast<std::uint32_t>(ins->ch));
    } else if (const auto* del = std::get_if<TextDelete>(&op.body)) {
        out += " " + to_string(del->target);
    }
    return out;
}

struct Replica {
    Engine engine;
    std::uint64_t now = 1;
    // Runs parallel to the shared operation list in run_replicas: known[i] tells whether this
    // replica has operation i.
    std::vector<bool> known;
    std::uint64_t next_block = 0;
};

}  // namespace

// Writes as text what replicas must agree on, including each move's old place and its cycle and
// suppressed marks. The engine's own actor, clock and next counter are left out, as they may
// differ by owner.
std::string converged_state(const Engine& e) {
    std::string out;
    out += "applied:";
    for (const auto& id : e.applied()) out += to_string(id) + ";";
    out += "\nactor_clocks:";
    for (const auto& [a, c] : e.actor_clocks()) out += to_string(a) + "=" + to_string(c) + ";";
    out += "\nmove_log:\n";
    for (const auto& r : e.move_log()) {
        out += to_string(r.id) + " " + to_string(r.block) + " -> " + to_string(r.parent) + " " + to_string(r.pos) +
               " frontier " + str(r.frontier) + " old " +
               (r.old ? to_string(r.old->parent) + " " + to_string(r.old->pos) : std::string("-")) +
               " cycle " + std::to_string(r.cycle) + " suppressed " + std::to_string(r.suppressed) + " subtree";
        for (BlockId b : r.subtree) out += " " + to_string(b);
        out += "\n";
    }
    out += "tree:\n";
    // Root and Trash are listed even when empty, and the set puts the parents in a fixed order.
    std::set<Parent> parents{Parent::Root, Parent::Trash};
    for (const auto& [b, n] : e.tree_nodes()) {
        out += to_string(b) + " under " + to_string(n.parent) + " at " + to_string(n.pos) + "\n";
        parents.insert(n.parent);
    }
    for (const Parent& p : parents) {
        out += "children of " + to_string(p) + ":";
        for (BlockId b : e.sorted_children(p)) out += " " + to_string(b);
        out += "\n";
    }
    out += "types:\n";
    for (const auto& [b, t] : e.types()) out += to_string(b) + " " + t.label + " by " + to_string(t.writer) + "\n";
    out += "texts:\n";
    for (const auto& [b, t] : e.texts()) {
        out += to_string(b) + " \"" + t.visible_string() + "\"\n";
        for (const auto& r : t.records()) {
            out += "  " + to_string(r.id) + " on " + str(r.parent) + (r.side == Side::Left ? " L " : " R ") +
                   std::to_string(static_cast<std::uint32_t>(r.ch)) + (r.deleted ? " deleted" : "") + "\n";
        }
    }
    out += "touches:\n";
    for (const auto& [b, m] : e.touches()) {
        out += to_string(b) + ":";
        for (const auto& [a, c] : m) out += " " + to_string(a) + "=" + to_string(c);
        out += "\n";
    }
    std::vector<Op> buffered = e.buffered();
    // Waiting operations may be held in an order that depends on arrival, so a copy is sorted by
    // id.
    std::sort(buffered.begin(), buffered.end(), [](const Op& a, const Op& b) { return a.id < b.id; });
    out += "buffered:\n";
    for (const Op& op : buffered) out += str(op) + "\n";
    return out;
}

// The same seed gives the same run, because each random choice comes from rng in a fixed order.
// Adding or removing a draw shifts every later one.
SimOutcome run_replicas(std::uint64_t seed, int authoring_steps, SimStates* states) {
    std::mt19937_64 rng(seed);
    // n must not be 0, as the remainder would be undefined; the callers below see to that.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    SimOutcome outcome;
    const std::size_t n = 3 + pick(3);
    outcome.replicas = n;

    std::vector<Replica> reps;
    for (std::size_t i = 0; i < n; ++i) {
        // Replica 0 gets an id from 10 to 19, replica 1 from 20 to 29 and so on, so two never
        // collide.
        auto e = Engine::create(ActorId{10 * (i + 1) + pick(10)});
        reps.push_back(Replica{std::move(*e), 1 + pick(5), {}, 0});
    }
    std::vector<Op> all;
    auto fail = [&](std::string why) {
        outcome.failure = std::move(why);
        return outcome;
    };
    auto deliver = [&](Replica& r, std::size_t idx) -> bool {
        r.now += pick(3);
        if (r.now == 0) r.now = 1;
        // Has to be worked out before apply, which can change both the log and the applied set.
        // Late means a new operation of the first three body kinds whose id sorts before the last
        // log entry.
        const bool late = !r.engine.move_log().empty() && all[idx].body.index() <= 2 &&
                          all[idx].id < r.engine.move_log().back().id && !r.engine.applied().contains(all[idx].id);
        const std::size_t buffered_before = r.engine.buffered_count();
        auto ok = r.engine.apply(all[idx], r.now, true);
        outcome.late_tree_ops += late ? 1 : 0;
        outcome.buffered_arrivals += r.engine.buffered_count() > buffered_before ? 1 : 0;
        if (!ok) {
            outcome.failure = "apply of " + str(all[idx]) + " failed: " + ok.error().message;
            return false;
        }
        r.known[idx] = true;
        return true;
    };
    auto record = [&](Replica& r, const Op& op) {
        all.push_back(op);
        // Keeps each known list as long as the shared one, since deliver indexes it without a
        // check.
        for (auto& other : reps) other.known.push_back(false);
        r.known.back() = true;
    };
    const char* labels[] = {"paragraph", "heading:1", "ordered:1", "ordered:2", "bullet", "task:todo"};
    const char* snippets[] = {"a", "xy", "hello", "é", "😀!", "", "0123456789"};

    for (int step = 0; step < authoring_steps; ++step) {
        Replica& r = reps[pick(n)];
        Engine& e = r.engine;
        r.now += pick(3);
        const std::uint64_t roll = rng() % 100;
        if (roll < 20) {
            // Receive a random part of what exists, shuffled, sometimes twice.
            std::vector<std::size_t> idx;
            for (std::size_t i = 0; i < all.size(); ++i) {
                // An operation already known is drawn with a chance of 1/3 plus 2/3 times 1/8, or
                // 5/12, which makes duplicates frequent.
                if (rng() % 3 == 0 || (r.known[i] && rng() % 8 == 0)) idx.push_back(i);
            }
            std::shuffle(idx.begin(), idx.end(), rng);
            for (std::size_t i : idx) {
                if (!deliver(r, i)) return outcome;
            }
            continue;
        }
        // Blocks this replica can see, placed or not (text may exist for an unplaced block).
        std::vector<BlockId> placed;
        for (const auto& [b, node] : e.tree_nodes()) {
            if (node.parent.kind != ParentKind::Trash) placed.push_back(b);
        }
        std::vector<BlockId> any = placed;
        for (const auto& [b, t] : e.texts()) any.push_back(b);
        std::sort(any.begin(), any.end());
        any.erase(std::unique(any.begin(), any.end()), any.end());

        std::vector<OpBody> bodies;
        // Forces a create when no block is placed, so the branches below can pick from placed, and
        // from any, which contains it.
        if (roll < 40 || placed.empty()) {
            // Actor 23 numbers its blocks 23000, 23001 and so on, so ids from different replicas
            // stay apart up to 1000 blocks each.
            const BlockId block{r.engine.actor().value * 1000 + r.next_block++};
            Parent parent = Parent::Root;
            if (!placed.empty() && rng() % 2) parent = Parent::Block(placed[pick(placed.size())]);
            const auto siblings = e.sorted_children(parent);
            const std::size_t at = pick(siblings.size() + 1);
            std::optional<Pos> left, right;
            if (at > 0) left = e.tree_nodes().at(siblings[at - 1]).pos;
            if (at < siblings.size()) right = e.tree_nodes().at(siblings[at]).pos;
            // Neighbours can share a position, since the moves below often mint the same fresh
            // one. Pos::between refuses such bounds, so the right one is dropped.
            EngineResult<Pos> p = (left && right && !(*left < *right)) ? Pos::after(left, std::nullopt, e.actor())
                                  : rng() % 2 ? Pos::after(left, right, e.actor())
                                              : Pos::between(left, right, e.actor());
            if (at == 0 && rng() % 4 == 0) {
                if (auto slot = e.first_child_slot(parent, std::nullopt)) p = *slot;
            }
            // A right bound made of zero digits can be refused; without it there is room.
            if (!p) p = Pos::after(left, std::nullopt, e.actor());
            bodies.push_back(Create{block, parent, *p, labels[pick(std::size(labels))]});
        } else if (roll < 55) {
            const BlockId block = placed[pick(placed.size())];
            // The parent may be the block itself or one of its descendants, which is how the run
            // comes by cycles.
            Parent parent = rng() % 3 == 0 ? Parent::Root : Parent::Block(placed[pick(placed.size())]);
            auto p = Pos::between(std::nullopt, std::nullopt, e.actor());
            if (rng() % 2) p = Pos{{{static_cast<std::uint32_t>(rng() | 1), e.actor()}}};
            bodies.push_back(Move{block, parent, *p});
        } else if (roll < 63) {
            const BlockId block = placed[pick(placed.size())];
            std::optional<std::vector<FrontierEntry>> frontier;
            if (rng() % 5 != 0) {
                frontier.emplace();
                // The frontier holds the clocks this replica has seen from others, so an edit it
                // has not received yet can suppress the trash.
                for (const auto& [a, c] : e.actor_clocks()) {
                    if (a != e.actor()) frontier->push_back({a, c});
                }
            }
            bodies.push_back(Trash{block, frontier});
        } else if (roll < 70) {
            bodies.push_back(SetType{any[pick(any.size())], labels[pick(std::size(labels))]});
        }
        if (!bodies.empty()) {
            for (auto& body : bodies) {
                auto op = e.mint(std::move(body), r.now == 0 ? 1 : r.now);
                if (!op) return fail("mint failed: " + op.error().message);
                record(r, *op);
            }
            continue;
        }
        // A text splice in some block.
        const BlockId block = any[pick(any.size())];
        const Text* t = e.text(block);
        const std::size_t len = t ? t->visible().size() : 0;
        const std::size_t start = pick(len + 1);
        // Deletes up to three characters but never past the end: with 5 visible and start 4, del
        // is 0 or 1.
        const std::size_t del = pick(std::min<std::size_t>(len - start, 3) + 1);
        auto ops = e.apply_text_splice(block, start, del, snippets[pick(std::size(snippets))], r.now == 0 ? 1 : r.now);
        if (!ops) return fail("splice failed: " + ops.error().message);
        for (const Op& op : *ops) record(r, op);
    }
    outcome.ops = all.size();

    if (states) {
        // Copied before the final delivery, while the replicas may still differ. The final list is
        // filled only after convergence, so a caller must check converged before reading it.
        for (const auto& r : reps) states->partial.push_back(r.engine);
    }
    // Final delivery: everything each replica lacks, shuffled, with some duplicates.
    for (auto& r : reps) {
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!r.known[i] || rng() % 10 == 0) idx.push_back(i);
        }
        std::shuffle(idx.begin(), idx.end(), rng);
        for (std::size_t i : idx) {
            if (!deliver(r, i)) return outcome;
        }
        // Once everything has arrived nothing is left to wait for, so a filled buffer is a
        // failure.
        if (r.engine.buffered_count() != 0) return fail("operations left buffered after full delivery");
    }
    const std::string first = converged_state(reps[0].engine);
    for (std::size_t i = 1; i < n; ++i) {
        const std::string other = converged_state(reps[i].engine);
        if (other != first) {
            return fail("replica 0 and replica " + std::to_string(i) + " differ:\n--- 0\n" + first + "--- " +
                        std::to_string(i) + "\n" + other);
        }
    }
    // The logs are equal by now, so replica 0's gives the counts for the whole run. A record with
    // a frontier is a trash.
    for (const auto& rec : reps[0].engine.move_log()) {
        outcome.cycles += rec.cycle ? 1 : 0;
        if (rec.frontier) {
            (rec.suppressed ? outcome.suppressed_trashes : outcome.applied_trashes) += 1;
        }
    }
    if (states) {
        for (const auto& r : reps) states->final.push_back(r.engine);
    }
    outcome.converged = true;
    return outcome;
}

}  // namespace tovel::sync_engine::testing
