#pragma once
// One operation of the page model. The variant's alternative index is the kind number used on
// the wire: Create 0, Move 1, Trash 2, SetType 3, TextInsert 4, TextDelete 5.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/sync_engine/ids.hpp"
#include "components/sync_engine/tree.hpp"

namespace tovel::sync_engine {

struct Create {
    BlockId block;
    Parent parent;
    Pos pos;
    std::string label;
    friend bool operator==(const Create&, const Create&) = default;
};

struct Move {
    BlockId block;
    Parent parent;
    Pos pos;
    friend bool operator==(const Move&, const Move&) = default;
};

struct Trash {
    BlockId block;
    std::optional<std::vector<FrontierEntry>> frontier;  // absent = the trash covers everything
    friend bool operator==(const Trash&, const Trash&) = default;
};

struct SetType {
    BlockId block;
    std::string label;
    friend bool operator==(const SetType&, const SetType&) = default;
};

struct TextInsert {
    BlockId block;
    ElemId id;                      // the new element
    std::optional<ElemId> parent;   // the element it hangs on; absent = start of the text
    Side side = Side::Right;
    char32_t ch = 0;
    friend bool operator==(const TextInsert&, const TextInsert&) = default;
};

struct TextDelete {
    BlockId block;
    ElemId target;
    friend bool operator==(const TextDelete&, const TextDelete&) = default;
};

using OpBody = std::variant<Create, Move, Trash, SetType, TextInsert, TextDelete>;

enum class OpKind : std::uint8_t { Create = 0, Move = 1, Trash = 2, SetType = 3, TextInsert = 4, TextDelete = 5 };

struct Op {
    OpId id;
    OpBody body;

    OpKind kind() const { return static_cast<OpKind>(body.index()); }
    BlockId block() const {
        return std::visit([](const auto& b) { return b.block; }, body);
    }

    friend bool operator==(const Op&, const Op&) = default;
};

}  // namespace tovel::sync_engine
