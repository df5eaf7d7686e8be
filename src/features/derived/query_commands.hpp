#pragma once
// The index's query commands: `search`, `list_pages`, `suggest_pages`,
// `references`, `list_tags`, `suggest_tags` (in place), and `link_target`,
// `tag_notes` and `graph_snapshot` (on the blocking pool).

namespace tovel {

class CommandTable;

namespace derived {

void register_query_commands(CommandTable& table);

}  // namespace derived
}  // namespace tovel
