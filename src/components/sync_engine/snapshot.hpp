#pragma once
// The canonical list form of an engine: everything that cannot be recomputed, each list sorted
// by a key, so that two engines holding the same replicated state (and the same own actor,
// clock and counter) give equal snapshots. Kept as a page's checkpoint and exchanged in
// compactions; the byte form lives with the sync wire formats.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_engine/ids.hpp"
#include "components/sync_engine/op.hpp"
#include "components/sync_engine/text.hpp"
#include "components/sync_engine/tree.hpp"

namespace tovel::sync_engine {

// The operation fields of a move record; the computed fields are rebuilt on load.
struct MoveEntry {
    OpId id;
    BlockId block;
    Parent parent;
    Pos pos;
    std::optional<DeleteFrontier> frontier;

    friend bool operator==(const MoveEntry&, const MoveEntry&) = default;
};

struct TypeEntry {
    BlockId block;
    std::string label;
    OpId writer;

    friend bool operator==(const TypeEntry&, const TypeEntry&) = default;
};

struct TextEntry {
    BlockId block;
    std::vector<TextRecord> records;  // parent before child, as Text::records writes them

    friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

struct TouchEntry {
    BlockId block;
    std::vector<FrontierEntry> clocks;  // (actor, clock), ascending by actor

    friend bool operator==(const TouchEntry&, const TouchEntry&) = default;
};

struct EngineSnapshot {
    ActorId actor;
    Hlc clock;
    std::uint64_t next_counter = 0;
    std::vector<OpId> applied;         // strictly ascending
    std::vector<MoveEntry> moves;      // strictly ascending by id
    std::vector<TypeEntry> types;      // ascending by block
    std::vector<TextEntry> texts;      // ascending by block
    std::vector<Op> buffered;          // ascending by id
    std::vector<TouchEntry> touches;   // ascending by block
    // False only for a state decoded from the older byte form (which has no touches and no
    // trash frontiers); loading ignores it.
    bool from_v2 = true;

    friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
};

}  // namespace tovel::sync_engine
