#pragma once
// The index's search and page-list commands: `search`, `list_pages`,
// `suggest_pages` (in place) and `link_target` (on the blocking pool).

namespace tovel {

class CommandTable;

namespace derived {

void register_query_commands(CommandTable& table);

}  // namespace derived
}  // namespace tovel
