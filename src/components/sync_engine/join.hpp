#pragma once
// Joining two snapshots of one page into one state, as if one replica had received everything
// either had seen. Only two views of one op history join: everything they share must agree.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "components/sync_engine/error.hpp"
#include "components/sync_engine/ids.hpp"
#include "components/sync_engine/snapshot.hpp"

namespace tovel::sync_engine {

// The first disagreement found between two snapshots, naming the offending identity.
struct JoinError {
    enum class Kind : std::uint8_t { Baselines, Element, MoveOp, TypeWriter, BufferedOp };

    Kind kind = Kind::Baselines;
    std::variant<BlockId, ElemId, OpId> id;  // BlockId for Baselines, ElemId for Element, else OpId

    std::string message() const;

    friend bool operator==(const JoinError&, const JoinError&) = default;
};

// Nothing when the two snapshots are two views of one op history, else the first disagreement.
std::optional<JoinError> check_joinable(const EngineSnapshot& a, const EngineSnapshot& b);

// The joined snapshot, owned by A's actor, canonical (loaded, drained and snapshotted again).
// Callers run check_joinable first; a refusal here is reported as a contract fault.
EngineResult<EngineSnapshot> join_snapshots(const EngineSnapshot& a, const EngineSnapshot& b);

}  // namespace tovel::sync_engine
