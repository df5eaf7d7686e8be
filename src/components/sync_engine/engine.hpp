#pragma once
// The replicated model of one page on one device: the block tree with its move log, one text
// per block, and the bookkeeping that makes operations idempotent, orders them in time and
// holds back those that cannot integrate yet. Pure: callers pass the time value `now_ms`.
//
// Every failure is an EngineError value. Argument checks (a zero `now_ms`, a splice range past
// the text, a malformed or unready local operation) leave the engine unchanged. A fault found
// while integrating operations that were already accepted leaves a partial state: the engine
// then refuses every further change with the same error, and the caller rebuilds the page.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_engine/error.hpp"
#include "components/sync_engine/ids.hpp"
#include "components/sync_engine/op.hpp"
#include "components/sync_engine/snapshot.hpp"
#include "components/sync_engine/text.hpp"
#include "components/sync_engine/tree.hpp"

namespace tovel::sync_engine {

// Trashed blocks all sit at this position; order inside the trash is not used.
inline const Pos& trash_pos() {
    static const Pos pos{{{Pos::FRESH_DIGIT, ActorId::BASELINE}}};
    return pos;
}

// One block of a first-sync seed: placed by the baseline operation `op`, typed `label`, and
// holding `text` as one run of baseline elements 0, 1, ... each hanging right of the one before.
struct SeedBlock {
    OpId op;
    BlockId block;
    Parent parent;
    Pos pos;
    std::string label;
    std::u32string text;
};

class Engine {
public:
    using Touches = std::map<ActorId, Hlc>;

    // An empty engine for `actor`; refuses ActorId::BASELINE.
    static EngineResult<Engine> create(ActorId actor);

    // Mints a local operation with a fresh OpId and applies it to the state.
    EngineResult<Op> mint(OpBody body, std::uint64_t now_ms);
    // Applies an operation from another replica or from the store; a repeated one has no effect.
    // `from_v2` is false exactly for operations decoded from version-1 payloads.
    EngineResult<void> apply(const Op& op, std::uint64_t now_ms, bool from_v2);
    bool is_ready(const Op& op) const;
    // Integrates every buffered operation that has become ready.
    EngineResult<void> drain_buffered();
    // Kind dispatch of one ready operation (no bookkeeping).
    EngineResult<void> integrate_op(const Op& op);
    // Replaces `delete_count` visible characters from visible index `start` by `text` (UTF-8);
    // returns the minted operations, deletes first.
    EngineResult<std::vector<Op>> apply_text_splice(BlockId block, std::size_t start,
                                                    std::size_t delete_count, std::string_view text,
                                                    std::uint64_t now_ms);

    // Snapshots. `snapshot` is canonical; `load_snapshot` rebuilds an engine whose snapshot is
    // equal to the one given (the buffer is kept as listed, not drained; only a buffered
    // version-1 trash, which has no frontier, integrates at once). Loading checks only
    // what the engine's own structures need; received states are validated before they get here.
    EngineSnapshot snapshot() const;
    static EngineResult<Engine> load_snapshot(const EngineSnapshot& snapshot);
    // An engine for `actor` built from a snapshot that another actor may have written; its
    // counter starts past every element `actor` minted in that snapshot.
    static EngineResult<Engine> resume_from_snapshot(ActorId actor, EngineSnapshot snapshot);
    // The smallest counter above every element of `actor` in the snapshot (text records and
    // buffered inserts); 0 when there is none.
    static std::uint64_t highest_own_counter(ActorId actor, const EngineSnapshot& snapshot);

    // True while nothing was applied, placed, typed, written, buffered or touched, and no fault
    // is set.
    bool holds_nothing() const;
    // Writes a seed (blocks ascending by op) into an engine that holds nothing, leaving the state
    // that loading its snapshot with the seed's entries added would leave, without building the
    // per-character records of such a snapshot. Refused, engine unchanged, when it holds
    // something, the ops are not strictly ascending or a block comes twice.
    EngineResult<void> seed_fresh(const std::vector<SeedBlock>& blocks);

    // Tree machinery.
    EngineResult<void> integrate_tree_op(const OpId& id, BlockId block, Parent parent, Pos pos,
                                         std::optional<DeleteFrontier> frontier);
    // Records the clock of `actor` for `block`; true when the stored clock advanced.
    bool touch(BlockId block, ActorId actor, const Hlc& clock);
    // Records the operation's touch and, when it advanced, suppresses the first trash whose
    // frontier did not cover it.
    void recheck_trash(const Op& op);
    std::vector<BlockId> sorted_children(const Parent& parent) const;
    std::optional<Pos> first_child_slot(const Parent& parent, std::optional<BlockId> exclude) const;
    std::vector<BlockId> subtree(BlockId block) const;
    bool element_in_other_block(BlockId block, const ElemId& id) const;

    // Read side.
    ActorId actor() const { return actor_; }
    const Hlc& clock() const { return clock_; }
    std::uint64_t next_counter() const { return next_counter_; }
    const std::set<OpId>& applied() const { return applied_; }
    const std::map<ActorId, Hlc>& actor_clocks() const { return actor_clocks_; }
    // Buffered operations in arrival order.
    std::vector<Op> buffered() const;
    std::size_t buffered_count() const { return buffered_.size(); }
    const std::map<BlockId, TreeNode>& tree_nodes() const { return tree_nodes_; }
    const std::vector<MoveRecord>& move_log() const { return move_log_; }
    const std::map<BlockId, Touches>& touches() const { return touches_; }
    const std::map<BlockId, TypeRegister>& types() const { return types_; }
    const std::map<BlockId, Text>& texts() const { return texts_; }
    const Text* text(BlockId block) const;
    std::string visible_text(BlockId block) const;
    // Set once a fault left the state partial; every change is then refused.
    const std::optional<EngineError>& fault() const { return fault_; }
    // Drawn afresh from a process-wide counter whenever the state may change (every call of a
    // changing member, even one that turns out to change nothing) and for every new engine; a copy
    // keeps it with the state it copies. Two engines with the same revision hold the same state,
    // which lets a caller keep what it derived from an engine until the revision moves.
    std::uint64_t revision() const { return revision_; }

private:
    explicit Engine(ActorId actor) : actor_(actor) {}

    using SiblingKey = std::pair<Pos, BlockId>;
    using ElemKey = std::pair<BlockId, ElemId>;

    EngineResult<void> check_usable() const;
    EngineResult<void> check_local(const OpBody& body) const;
    EngineResult<void> check_text_insert(const TextInsert& ins) const;
    EngineResult<void> poison(EngineError error);
    void bookkeeping(const Op& op, bool from_v2);
    void raise_counter(const Op& op);

    EngineResult<void> integrate_ready(const Op& op);
    EngineResult<void> drain_woken();
    void push_buffered(const Op& op);
    std::optional<ElemKey> missing_dependency(const Op& op) const;

    // Whether a seed's blocks can be placed straight into an empty tree: each under the root,
    // the trash or a block of smaller id.
    static bool places_directly(const std::vector<SeedBlock>& blocks);
    void place_seed_tree(const std::vector<SeedBlock>& blocks);

    void attach(BlockId block, const Parent& parent, const Pos& pos);
    void detach(BlockId block);
    void undo(MoveRecord& rec);
    void redo(MoveRecord& rec);
    bool would_cycle(BlockId block, BlockId parent) const;
    std::optional<BlockId> touched_block(const Op& op) const;

    ActorId actor_;
    Hlc clock_;
    std::uint64_t next_counter_ = 0;
    std::set<OpId> applied_;
    std::map<ActorId, Hlc> actor_clocks_;

    // Buffered operations keyed by arrival number, and which element each one waits for.
    std::map<std::uint64_t, Op> buffered_;
    std::uint64_t next_buffer_seq_ = 0;
    std::map<ElemKey, std::vector<std::uint64_t>> waiting_;
    std::vector<ElemKey> woken_;  // elements integrated since the last drain

    std::map<BlockId, TreeNode> tree_nodes_;
    // Per-parent index of placed blocks in sibling order (position, then block id); holds the
    // children sets of block parents as well as the root and the trash.
    std::map<Parent, std::set<SiblingKey>> siblings_;
    std::vector<MoveRecord> move_log_;
    std::size_t list_trash_records_ = 0;  // trash records whose frontier is a list
    std::map<BlockId, Touches> touches_;
    std::map<BlockId, TypeRegister> types_;
    std::map<BlockId, Text> texts_;
    // For each actor but the baseline, ascending, the blocks whose texts may hold one of its
    // elements (every block that does, perhaps more), so that finding an element's other blocks
    // looks at a few texts instead of all of them.
    std::map<ActorId, std::vector<BlockId>> element_blocks_;
    void note_element(BlockId block, ActorId actor);

    std::optional<EngineError> fault_;
    std::uint64_t revision_ = fresh_revision();

    static std::uint64_t fresh_revision();
    void changed() { revision_ = fresh_revision(); }
};

}  // namespace tovel::sync_engine
