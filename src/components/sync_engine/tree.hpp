#pragma once
// Types of the block tree: where a block hangs, the delete frontier a trash carries, the
// records of the move log and the last-writer-wins type register of each block.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/sync_engine/ids.hpp"

namespace tovel::sync_engine {

// The numbers are the encoded values.
enum class ParentKind : std::uint8_t { Root = 0, Trash = 1, Block = 2 };

struct Parent {
    ParentKind kind = ParentKind::Root;
    BlockId block;  // meaningful only for ParentKind::Block, zero otherwise

    static const Parent Root;
    static const Parent Trash;
    static constexpr Parent Block(BlockId id) { return Parent{ParentKind::Block, id}; }

    bool is_block() const { return kind == ParentKind::Block; }

    friend constexpr auto operator<=>(const Parent&, const Parent&) = default;
};
inline constexpr Parent Parent::Root{ParentKind::Root, BlockId{0}};
inline constexpr Parent Parent::Trash{ParentKind::Trash, BlockId{0}};

std::string to_string(const Parent& parent);

struct TreeNode {
    Parent parent;
    Pos pos;

    friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

struct FrontierEntry {
    ActorId actor;
    Hlc clock;

    friend constexpr auto operator<=>(const FrontierEntry&, const FrontierEntry&) = default;
};

// The deleting device's view of the page when it trashed a block: `All` covers everything
// (never suppressed); a list covers a clock of an actor up to that actor's entry.
struct DeleteFrontier {
    bool all = true;
    std::vector<FrontierEntry> entries;  // strictly ascending by actor when `all` is false

    static DeleteFrontier All() { return {}; }
    static DeleteFrontier List(std::vector<FrontierEntry> entries) { return {false, std::move(entries)}; }

    bool covers(ActorId actor, const Hlc& clock) const {
        if (all) {
            return true;
        }
        auto it = std::lower_bound(entries.begin(), entries.end(), actor,
                                   [](const FrontierEntry& e, ActorId a) { return e.actor < a; });
        return it != entries.end() && it->actor == actor && it->clock >= clock;
    }

    friend bool operator==(const DeleteFrontier&, const DeleteFrontier&) = default;
};

// One tree operation as remembered by the move log, with the fields computed when it was
// last (re)applied.
struct MoveRecord {
    Parent parent;
    Pos pos;
    std::optional<DeleteFrontier> frontier;  // present only for trash records
    OpId id;
    BlockId block;

    std::optional<TreeNode> old;    // the block's place just before this record
    std::vector<BlockId> subtree;   // trash records only, ascending
    bool cycle = false;
    bool suppressed = false;

    friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

struct TypeRegister {
    std::string label;
    OpId writer;

    // Creates the block's register, or replaces it when `writer` sorts strictly above the
    // stored writer; an equal or older writer changes nothing.
    static void write(std::map<BlockId, TypeRegister>& registers, BlockId block, const OpId& writer,
                      const std::string& label);

    friend bool operator==(const TypeRegister&, const TypeRegister&) = default;
};

}  // namespace tovel::sync_engine
