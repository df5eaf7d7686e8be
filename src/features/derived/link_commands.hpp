#pragma once
// The front-end commands of links and block references: resolving and
// following links, the unresolved links, following a block reference, the
// blocks of a page and minting a block anchor.

namespace tovel {
class CommandTable;
namespace derived {
void register_link_commands(CommandTable& table);
}
}  // namespace tovel
