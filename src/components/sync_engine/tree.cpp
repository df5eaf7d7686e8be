/*
 * Renders a parent as readable text and settles which write gives a block its type label.
 */
#include "components/sync_engine/tree.hpp"

namespace tovel::sync_engine {

std::string to_string(const Parent& parent) {
    switch (parent.kind) {
        case ParentKind::Root:
            return "Parent::Root";
        case ParentKind::Trash:
            return "Parent::Trash";
        case ParentKind::Block:
            break;
    }
    return "Parent::Block(" + to_string(parent.block) + ")";
}

void TypeRegister::write(std::map<BlockId, TypeRegister>& registers, BlockId block,
                         const OpId& writer, const std::string& label) {
    auto it = registers.find(block);
    if (it == registers.end()) {
        registers.emplace(block, TypeRegister{label, writer});
    } else if (writer > it->second.writer) {
        it->second = TypeRegister{label, writer};
    }
}

}  // namespace tovel::sync_engine
