/*
 * Takes operations in, orders them and folds them into a block tree and one text per block. A
 * local edit goes through mint, which must find it ready; a foreign one goes through apply, which
 * parks it in buffered_ if the element it names is absent. Both record the id and clocks first and
 * then integrate by kind. Each integrated text element is pushed to woken_, and drain_woken uses
 * those keys to release parked operations. Tree operations live in move_log_, sorted by id: a late
 * one is placed by undoing the newer records, inserting it and redoing them. An integration error
 * sets fault_, which the entry points check before working.
 */
#include "components/sync_engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <type_traits>

namespace tovel::sync_engine {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Relaxed ordering is enough because callers compare revisions only for equality; the atomic
// increment alone keeps two threads from drawing the same number.
std::uint64_t Engine::fresh_revision() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The baseline actor is left out of actor clocks, touches and the element index, so an engine
// writing under that id would not record its own work.
EngineResult<Engine> Engine::create(ActorId actor) {
    if (actor == ActorId::BASELINE) {
        return engine_error("ActorId::BASELINE is reserved for first-sync seeding");
    }
    return Engine(actor);
}

// ---- checks and bookkeeping --------------------------------------------------------------

EngineResult<void> Engine::check_usable() const {
    if (fault_) {
        return std::unexpected(*fault_);
    }
    return {};
}

EngineResult<void> Engine::poison(EngineError error) {
    // The error is copied into fault_ before it is moved into the result; swapping the two steps
    // would store a moved-from error.
    fault_ = error;
    return std::unexpected(std::move(error));
}

// Shared by mint and apply, and run before either records anything, so a refused insert is not
// marked as applied. The duplicate test looks only in the insert's own block, and a block without
// a text passes it.
EngineResult<void> Engine::check_text_insert(const TextInsert& ins) const {
    if (!ins.parent && ins.side == Side::Left) {
        return engine_error("a document-start insert must anchor Side::Right (malformed op)");
    }
    if (const Text* t = text(ins.block); t && t->contains(ins.id)) {
        return engine_error("duplicate element id " + to_string(ins.id) +
                            " in a block's sequence (malformed op stream)");
    }
    return {};
}

// Local operations are held to a stricter rule than received ones: where apply would buffer an
// operation with an absent parent or target, this refuses it. The trash can be entered only
// through a Trash body, because that is the kind that carries a frontier.
EngineResult<void> Engine::check_local(const OpBody& body) const {
    if (const auto* c = std::get_if<Create>(&body); c && c->parent.kind == ParentKind::Trash) {
        return engine_error("create or move names the trash as its parent");
    }
    if (const auto* m = std::get_if<Move>(&body); m && m->parent.kind == ParentKind::Trash) {
        return engine_error("create or move names the trash as its parent");
    }
    if (const auto* ins = std::get_if<TextInsert>(&body)) {
        if (auto ok = check_text_insert(*ins); !ok) {
            return ok;
        }
        const Text* t = text(ins->block);
        // An insert without a parent is accepted even when the block has no text yet; integrate_op
        // creates the text on first use.
        if (ins->parent && (!t || !t->contains(*ins->parent))) {
            return engine_error("a text insert integrates only once its parent is present");
        }
    }
    if (const auto* del = std::get_if<TextDelete>(&body)) {
        const Text* t = text(del->block);
        if (!t || !t->contains(del->target)) {
            return engine_error("a text delete integrates only once its element is present");
        }
    }
    return {};
}

// Runs once for an operation, when it is accepted and not when it integrates. A buffered edit
// therefore already counts as a touch on its block and can suppress a trash while it is still
// waiting.
void Engine::bookkeeping(const Op& op, bool from_v2) {
    if (op.id.actor == ActorId::BASELINE) {
        return;
    }
    auto [it, inserted] = actor_clocks_.try_emplace(op.id.actor, op.id.clock);
    // Operations of one actor can arrive out of order, so only a later clock replaces the stored
    // one.
    if (!inserted && op.id.clock > it->second) {
        it->second = op.id.clock;
    }
    if (from_v2) {
        recheck_trash(op);
    }
}

// Elements of this actor can also come in through apply, and their counters must not be handed out
// again: after counter 7 the next is at least 8. At the top of the range the value stays put
// instead of wrapping to 0, and apply_text_splice then refuses to insert.
void Engine::raise_counter(const Op& op) {
    if (const auto* ins = std::get_if<TextInsert>(&op.body); ins && ins->id.actor == actor_) {
        const std::uint64_t next = ins->id.counter == kU64Max ? kU64Max : ins->id.counter + 1;
        next_counter_ = std::max(next_counter_, next);
    }
}

// ---- operations ----------------------------------------------------------------------------

EngineResult<Op> Engine::mint(OpBody body, std::uint64_t now_ms) {
    changed();
    if (auto ok = check_usable(); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = check_local(body); !ok) {
        return std::unexpected(ok.error());
    }
    // Kept so that the refusal below can put the clock back after tick has advanced it.
    const Hlc before = clock_;
    auto ticked = clock_.tick(now_ms);
    if (!ticked) {
        return std::unexpected(ticked.error());
    }
    // The body is moved here, so every check that reads it has to come earlier.
    Op op{OpId{*ticked, actor_}, std::move(body)};
    // Only a clock behind an applied id (a malformed state) could repeat one; two operations
    // must never share an id.
    if (!applied_.insert(op.id).second) {
        clock_ = before;
        return engine_error("the clock is at the top of its range — no new operation id (malformed state)");
    }
    bookkeeping(op, true);
    raise_counter(op);
    // Nothing is drained here. The key of a minted insert stays in woken_ until an apply that
    // integrates its operation, or drain_buffered, works through the list.
    if (auto ok = integrate_ready(op); !ok) {
        return std::unexpected(ok.error());
    }
    return op;
}

EngineResult<void> Engine::apply(const Op& op, std::uint64_t now_ms, bool from_v2) {
    changed();
    if (auto ok = check_usable(); !ok) {
        return ok;
    }
    // Ids enter applied_ before readiness is known, so this also drops a second copy of an
    // operation that is still buffered.
    if (applied_.contains(op.id)) {
        return {};
    }
    if (const auto* ins = std::get_if<TextInsert>(&op.body)) {
        if (auto ok = check_text_insert(*ins); !ok) {
            return ok;
        }
    }
    applied_.insert(op.id);
    bookkeeping(op, from_v2);
    clock_.receive(op.id.clock, now_ms);
    raise_counter(op);
    // A parked operation adds no element and so cannot wake another; returning without a drain
    // loses nothing.
    if (!is_ready(op)) {
        push_buffered(op);
        return {};
    }
    if (auto ok = integrate_ready(op); !ok) {
        return ok;
    }
    return drain_woken();
}

bool Engine::is_ready(const Op& op) const { return !missing_dependency(op).has_value(); }

// An operation waits for at most one element: an insert for its parent, a delete for its target.
// Inserts at the document start and all tree and type operations have no dependency and count as
// ready.
std::optional<Engine::ElemKey> Engine::missing_dependency(const Op& op) const {
    std::optional<ElemKey> need;
    if (const auto* ins = std::get_if<TextInsert>(&op.body); ins && ins->parent) {
        need = ElemKey{ins->block, *ins->parent};
    } else if (const auto* del = std::get_if<TextDelete>(&op.body)) {
        need = ElemKey{del->block, del->target};
    }
    if (!need) {
        return std::nullopt;
    }
    const Text* t = text(need->first);
    if (t && t->contains(need->second)) {
        return std::nullopt;
    }
    return need;
}

// The arrival number is the key in buffered_ and the entry in waiting_. An operation that is
// already ready gets no waiting_ entry, so no element can wake it; only the walk in drain_buffered
// finds it.
void Engine::push_buffered(const Op& op) {
    const std::uint64_t seq = next_buffer_seq_++;
    buffered_.emplace(seq, op);
    if (auto need = missing_dependency(op)) {
        waiting_[*need].push_back(seq);
    }
}

std::vector<Op> Engine::buffered() const {
    std::vector<Op> out;
    out.reserve(buffered_.size());
    for (const auto& [seq, op] : buffered_) {
        out.push_back(op);
    }
    return out;
}

EngineResult<void> Engine::integrate_ready(const Op& op) {
    if (auto ok = integrate_op(op); !ok) {
        return poison(ok.error());
    }
    return {};
}

// Readiness changes only when an element integrates, so waking the operations that wait for
// each new element gives the same result as repeated passes over the whole buffer.
EngineResult<void> Engine::drain_woken() {
    while (!woken_.empty()) {
        // Integrating an insert pushes its own key, so chains unwind in this one loop: if B waits
        // for A and C for B, integrating A releases B, whose key then releases C.
        const ElemKey key = woken_.back();
        woken_.pop_back();
        auto w = waiting_.find(key);
        if (w == waiting_.end()) {
            continue;
        }
        // The list is taken out of waiting_ before the loop because an operation that is still not
        // ready is put back into waiting_, which must not alter the list being walked.
        std::vector<std::uint64_t> seqs = std::move(w->second);
        waiting_.erase(w);
        for (std::uint64_t seq : seqs) {
            auto it = buffered_.find(seq);
            // A number can be stale: drain_buffered removes operations from buffered_ without
            // clearing their numbers from waiting_.
            if (it == buffered_.end()) {
                continue;
            }
            if (auto need = missing_dependency(it->second)) {
                waiting_[*need].push_back(seq);
                continue;
            }
            // Moved into a local because the map node is erased before integration, which still
            // needs the operation.
            const Op op = std::move(it->second);
            buffered_.erase(it);
            if (auto ok = integrate_ready(op); !ok) {
                return ok;
            }
        }
    }
    return {};
}

EngineResult<void> Engine::drain_buffered() {
    changed();
    if (auto ok = check_usable(); !ok) {
        return ok;
    }
    // Operations placed in the buffer from outside (a loaded state) may already be ready.
    // Walk by arrival number: integrating may take later entries out of the buffer.
    for (std::uint64_t cursor = 0;;) {
        auto it = buffered_.lower_bound(cursor);
        if (it == buffered_.end()) {
            break;
        }
        // A number survives erasures where an iterator would not. With entries 3, 4 and 7,
        // handling 3 sets the cursor to 4; if the drain also took out 4, the next lookup lands on
        // 7.
        cursor = it->first + 1;
        if (missing_dependency(it->second)) {
            continue;
        }
        const Op op = std::move(it->second);
        buffered_.erase(it);
        if (auto ok = integrate_ready(op); !ok) {
            return ok;
        }
        if (auto ok = drain_woken(); !ok) {
            return ok;
        }
    }
    // Covers keys that were already in woken_ when the walk found nothing ready, such as those
    // left by mint.
    return drain_woken();
}

EngineResult<void> Engine::integrate_op(const Op& op) {
    changed();
    return std::visit(
        [&](const auto& b) -> EngineResult<void> {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Create>) {
                // The tree step goes first because it can refuse a repeated id; the type is then
                // left unwritten.
                if (auto ok = integrate_tree_op(op.id, b.block, b.parent, b.pos, std::nullopt); !ok) {
                    return ok;
                }
                TypeRegister::write(types_, b.block, op.id, b.label);
                return {};
            } else if constexpr (std::is_same_v<T, Move>) {
                return integrate_tree_op(op.id, b.block, b.parent, b.pos, std::nullopt);
            } else if constexpr (std::is_same_v<T, Trash>) {
                // A trash without a frontier becomes All, which redo does not test against
                // touches, so such a trash is not suppressed.
                DeleteFrontier frontier =
                    b.frontier ? DeleteFrontier::List(*b.frontier) : DeleteFrontier::All();
                return integrate_tree_op(op.id, b.block, Parent::Trash, trash_pos(), std::move(frontier));
            } else if constexpr (std::is_same_v<T, SetType>) {
                TypeRegister::write(types_, b.block, op.id, b.label);
                return {};
            } else if constexpr (std::is_same_v<T, TextInsert>) {
                // Indexing creates an empty text for a block seen for the first time. The block
                // need not be in the tree, since text and placement arrive as separate operations.
                if (auto ok = integrate_text_insert(texts_[b.block], b.id, b.parent, b.side, b.ch); !ok) {
                    return ok;
                }
                note_element(b.block, b.id.actor);
                woken_.push_back(ElemKey{b.block, b.id});
                return {};
            } else {
                // TextDelete is the one kind left for this branch. It uses find so that a delete
                // does not create a text.
                auto it = texts_.find(b.block);
                if (it == texts_.end()) {
                    return engine_error("a text delete integrates only once its element is present");
                }
                return integrate_text_delete(it->second, b.target);
            }
        },
        op.body);
}

EngineResult<std::vector<Op>> Engine::apply_text_splice(BlockId block, std::size_t start,
                                                        std::size_t delete_count,
                                                        std::string_view text_utf8,
                                                        std::uint64_t now_ms) {
    changed();
    if (auto ok = check_usable(); !ok) {
        return std::unexpected(ok.error());
    }
    // Checked here as well as by the clock so that a zero time is refused before any operation is
    // minted.
    if (now_ms == 0) {
        return engine_error("now_ms must be positive — physical 0 is the baseline band");
    }
    auto chars = decode_utf8(text_utf8);
    if (!chars) {
        return engine_error("splice text is not valid UTF-8");
    }
    // The visible characters are copied once, before the deletes, so the indexes below keep
    // referring to the text as the caller saw it.
    const Text* t = text(block);
    const std::vector<VisibleChar> v = t ? t->visible() : std::vector<VisibleChar>{};
    // Written as a subtraction because start + delete_count could wrap around and pass as a small
    // number; the first test keeps the subtraction from going below zero.
    if (start > v.size() || delete_count > v.size() - start) {
        // Saturate so the message never shows a wrapped end.
        const std::size_t end =
            delete_count > std::numeric_limits<std::size_t>::max() - start ? std::numeric_limits<std::size_t>::max()
                                                                           : start + delete_count;
        return engine_error("splice range " + std::to_string(start) + ".." + std::to_string(end) +
                            " exceeds visible length " + std::to_string(v.size()));
    }
    // Each character uses one counter. Testing the whole amount up front avoids running out
    // halfway, which would poison the engine.
    if (chars->size() > kU64Max - next_counter_) {
        return engine_error("element counter exhausted — the id space is spent (malformed state)");
    }

    std::vector<Op> minted;
    minted.reserve(delete_count + chars->size());
    auto mint_one = [&](OpBody body) -> EngineResult<void> {
        auto op = mint(std::move(body), now_ms);
        if (!op) {
            // Earlier operations of this splice are already applied: the state is partial. A
            // splice refused at its first operation (the clock has no id left) changed nothing.
            if (minted.empty()) {
                return std::unexpected(op.error());
            }
            // Later changes would build on half a splice, so the engine is closed to them.
            return poison(op.error());
        }
        minted.push_back(std::move(*op));
        return {};
    };
    for (std::size_t i = start; i < start + delete_count; ++i) {
        if (auto ok = mint_one(TextDelete{block, v[i].id}); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // For "abcd" with start 1, delete_count 2 and text "XY", b and c are deleted and prev is a. X
    // takes its anchor from insertion_anchor(a), and Y hangs to the right of X.
    std::optional<ElemId> prev;
    if (start > 0) {
        prev = v[start - 1].id;
    }
    std::optional<ElemId> last;
    for (char32_t c : *chars) {
        Anchor anchor{last, Side::Right};
        if (!last) {
            const Text* current = text(block);
            // Looked up after the deletes have been applied. Without a text the visible length was
            // 0, so start is 0 and prev is empty, giving a document-start insert on the right
            // side.
            anchor = current ? current->insertion_anchor(prev) : Anchor{prev, Side::Right};
        }
        // Minting raises the counter past `id`.
        const ElemId id{actor_, next_counter_};
        if (auto ok = mint_one(TextInsert{block, id, anchor.parent, anchor.side, c}); !ok) {
            return std::unexpected(ok.error());
        }
        last = id;
    }
    return minted;
}

// ---- tree ----------------------------------------------------------------------------------

void Engine::attach(BlockId block, const Parent& parent, const Pos& pos) {
    // The old sibling key is built from the old position, so it must go before the node is
    // overwritten. Since this erases the node, parent and pos must not be references into
    // tree_nodes_.
    detach(block);
    siblings_[parent].insert(SiblingKey{pos, block});
    tree_nodes_.insert_or_assign(block, TreeNode{parent, pos});
}

void Engine::detach(BlockId block) {
    auto it = tree_nodes_.find(block);
    if (it == tree_nodes_.end()) {
        return;
    }
    auto s = siblings_.find(it->second.parent);
    if (s != siblings_.end()) {
        s->second.erase(SiblingKey{it->second.pos, block});
        // Empty sets are dropped, so a parent found in siblings_ has at least one child.
        if (s->second.empty()) {
            siblings_.erase(s);
        }
    }
    tree_nodes_.erase(it);
}

// Correct only when records are undone newest first, because rec.old describes the tree as it was
// just before this record. A cyclic or suppressed record did not move its block, so there is
// nothing to restore.
void Engine::undo(MoveRecord& rec) {
    if (rec.cycle || rec.suppressed) {
        return;
    }
    if (rec.old) {
        attach(rec.block, rec.old->parent, rec.old->pos);
    } else {
        detach(rec.block);
    }
}

// Climbs from the proposed parent towards the root. With A under B, moving B under A climbs from A
// to B and reports a cycle; a block moved under itself is caught on the first step.
bool Engine::would_cycle(BlockId block, BlockId parent) const {
    BlockId current = parent;
    std::size_t steps = 0;
    for (;;) {
        if (current == block) {
            return true;
        }
        auto it = tree_nodes_.find(current);
        if (it == tree_nodes_.end() || !it->second.parent.is_block()) {
            return false;
        }
        current = it->second.parent.block;
        // A climb longer than the number of placed blocks must be going round in a loop; the limit
        // ends it and refuses the move.
        if (++steps > tree_nodes_.size()) {
            return true;
        }
    }
}

// Everything derived is recomputed against the current tree, since an earlier record may have been
// inserted since the last run. That covers the old place, the cycle flag, the subtree and the
// suppression.
void Engine::redo(MoveRecord& rec) {
    auto it = tree_nodes_.find(rec.block);
    rec.old = it == tree_nodes_.end() ? std::nullopt : std::optional<TreeNode>(it->second);
    rec.cycle = rec.parent.is_block() && would_cycle(rec.block, rec.parent.block);
    rec.subtree.clear();
    rec.suppressed = false;
    if (rec.frontier) {
        // Collected while the block is still at its old place, and kept for recheck_trash to
        // search later.
        rec.subtree = subtree(rec.block);
        if (!rec.frontier->all) {
            for (BlockId b : rec.subtree) {
                auto t = touches_.find(b);
                if (t == touches_.end()) {
                    continue;
                }
                for (const auto& [a, c] : t->second) {
                    // A single touch inside the subtree by another actor, unknown to the frontier,
                    // is enough to cancel the trash. Touches by the trashing actor do not count
                    // against it.
                    if (a != rec.id.actor && !rec.frontier->covers(a, c)) {
                        rec.suppressed = true;
                        break;
                    }
                }
                if (rec.suppressed) {
                    break;
                }
            }
        }
    }
    if (!rec.cycle && !rec.suppressed) {
        attach(rec.block, rec.parent, rec.pos);
    }
}

EngineResult<void> Engine::integrate_tree_op(const OpId& id, BlockId block, Parent parent, Pos pos,
                                             std::optional<DeleteFrontier> frontier) {
    changed();
    auto at = std::lower_bound(move_log_.begin(), move_log_.end(), id,
                               [](const MoveRecord& r, const OpId& v) { return r.id < v; });
    // Tested before any record is undone, so a repeated id leaves both tree and log as they were.
    if (at != move_log_.end() && at->id == id) {
        return engine_error("move op " + to_string(id) + " is already in the move log (malformed op stream)");
    }
    const std::size_t k = static_cast<std::size_t>(at - move_log_.begin());
    // Makes the result independent of arrival order. With ids 10, 20 and 40 in the log and 30
    // arriving, k is 2: 40 is undone, 30 is inserted, then 30 and 40 are redone.
    for (std::size_t i = move_log_.size(); i > k; --i) {
        undo(move_log_[i - 1]);
    }
    // Only a trash may carry a frontier; redo would otherwise test an ordinary move for
    // suppression.
    if (parent.kind != ParentKind::Trash) {
        frontier.reset();
    }
    if (frontier && !frontier->all) {
        // Counts list frontiers only, as these are the ones a later touch can suppress;
        // recheck_trash skips its scan while the count is zero.
        ++list_trash_records_;
    }
    MoveRecord rec;
    rec.parent = parent;
    rec.pos = std::move(pos);
    rec.frontier = std::move(frontier);
    rec.id = id;
    rec.block = block;
    move_log_.insert(move_log_.begin() + static_cast<std::ptrdiff_t>(k), std::move(rec));
    for (std::size_t i = k; i < move_log_.size(); ++i) {
        redo(move_log_[i]);
    }
    return {};
}

bool Engine::touch(BlockId block, ActorId actor, const Hlc& clock) {
    changed();
    if (clock == Hlc{}) {
        return false;  // a missing entry already counts as {0, 0}
    }
    // Indexing adds an entry for the block, so the zero clock is turned away first.
    auto& per_actor = touches_[block];
    auto [it, inserted] = per_actor.try_emplace(actor, clock);
    if (inserted) {
        return true;
    }
    if (clock > it->second) {
        it->second = clock;
        return true;
    }
    return false;
}

// Names the block whose content an operation changes. A create or move counts for the new parent,
// which gains a child, and not for the block being placed; under the root or the trash it counts
// for none.
std::optional<BlockId> Engine::touched_block(const Op& op) const {
    if (op.id.actor == ActorId::BASELINE) {
        return std::nullopt;
    }
    return std::visit(
        [](const auto& b) -> std::optional<BlockId> {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Move>) {
                if (b.parent.is_block()) {
                    return b.parent.block;
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Trash>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, SetType>) {
                // Renumbering an ordered list is not an edit of the block.
                if (b.label.starts_with("ordered:")) {
                    return std::nullopt;
                }
                return b.block;
            } else {
                return b.block;
            }
        },
        op.body);
}

void Engine::recheck_trash(const Op& op) {
    changed();
    const auto block = touched_block(op);
    // The touch is stored even when no trash is in the log, because a trash arriving later reads
    // it in redo.
    if (!block || !touch(*block, op.id.actor, op.id.clock)) {
        return;
    }
    if (list_trash_records_ == 0) {
        return;
    }
    for (std::size_t r = 0; r < move_log_.size(); ++r) {
        const MoveRecord& rec = move_log_[r];
        if (rec.suppressed || !rec.frontier || rec.frontier->all || rec.id.actor == op.id.actor ||
            !std::binary_search(rec.subtree.begin(), rec.subtree.end(), *block) ||
            rec.frontier->covers(op.id.actor, op.id.clock)) {
            continue;
        }
        for (std::size_t i = move_log_.size(); i > r; --i) {
            undo(move_log_[i - 1]);
        }
        // Redoing from the first affected record also re-evaluates the later ones against the new
        // touch, so the scan can stop here.
        for (std::size_t i = r; i < move_log_.size(); ++i) {
            redo(move_log_[i]);
        }
        return;
    }
}

std::vector<BlockId> Engine::sorted_children(const Parent& parent) const {
    std::vector<BlockId> out;
    auto it = siblings_.find(parent);
    if (it != siblings_.end()) {
        out.reserve(it->second.size());
        for (const auto& [pos, block] : it->second) {
            out.push_back(block);
        }
    }
    return out;
}

// Offers one fixed position near the front of the parent, with this actor's id in its second
// level. No result means a child already sits at or before it, and the caller needs another way to
// find a place.
std::optional<Pos> Engine::first_child_slot(const Parent& parent, std::optional<BlockId> exclude) const {
    Pos candidate{{{0, ActorId::BASELINE}, {Pos::FRESH_DIGIT, actor_}}};
    auto it = siblings_.find(parent);
    if (it != siblings_.end()) {
        for (const auto& [pos, block] : it->second) {
            if (exclude && block == *exclude) {
                continue;
            }
            // Comparing at most two levels, with a longer position sorting after an equal
            // two-level prefix, is the ordinary position order.
            if (!(candidate < pos)) {
                return std::nullopt;
            }
            // Children are in ascending order, so the first one that is not excluded decides for
            // the rest.
            break;
        }
    }
    return candidate;
}

// The output doubles as the queue of a breadth-first walk, indexed because push_back may
// reallocate. The block itself is included, even when it is not placed. The walk ends because redo
// does not attach a move that would close a loop.
std::vector<BlockId> Engine::subtree(BlockId block) const {
    std::vector<BlockId> out{block};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = siblings_.find(Parent::Block(out[i]));
        if (it == siblings_.end()) {
            continue;
        }
        for (const auto& [pos, child] : it->second) {
            out.push_back(child);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Engine::note_element(BlockId block, ActorId actor) {
    if (actor == ActorId::BASELINE) {
        return;
    }
    std::vector<BlockId>& blocks = element_blocks_[actor];
    // An actor mostly writes on in the block it wrote last.
    if (!blocks.empty() && blocks.back() == block) {
        return;
    }
    // Keeps the list sorted and free of duplicates, which this search itself depends on.
    auto at = std::lower_bound(blocks.begin(), blocks.end(), block);
    if (at == blocks.end() || *at != block) {
        blocks.insert(at, block);
    }
}

bool Engine::element_in_other_block(BlockId block, const ElemId& id) const {
    auto holds = [&](BlockId b, const Text& t) { return b != block && t.contains(id); };
    // Baseline elements fill every seeded block and are not indexed.
    if (id.actor == ActorId::BASELINE) {
        return std::any_of(texts_.begin(), texts_.end(),
                           [&](const auto& entry) { return holds(entry.first, entry.second); });
    }
    auto listed = element_blocks_.find(id.actor);
    if (listed == element_blocks_.end()) {
        return false;
    }
    // The index may name blocks that do not hold this element, so each listed text is still asked.
    return std::any_of(listed->second.begin(), listed->second.end(), [&](BlockId b) {
        const Text* t = text(b);
        return t != nullptr && holds(b, *t);
    });
}

// The pointer refers to a map entry: adding texts for other blocks does not move it, but it ends
// with the entry or the engine.
const Text* Engine::text(BlockId block) const {
    auto it = texts_.find(block);
    return it == texts_.end() ? nullptr : &it->second;
}

// A block without a text and one whose characters are all deleted both give an empty string; use
// text to tell them apart.
std::string Engine::visible_text(BlockId block) const {
    const Text* t = text(block);
    return t ? t->visible_string() : std::string{};
}

}  // namespace tovel::sync_engine
