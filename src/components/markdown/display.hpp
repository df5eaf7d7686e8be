#pragma once
// Display runs of a whole block: its marker syntax inside the text, its inline runs, the
// task-field tail of a task line and its anchor. The run texts concatenate to the text.

#include <string_view>
#include <vector>

#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"

namespace tovel::markdown {

std::vector<InlineRun> block_display_runs(BlockKind kind, std::string_view text);

}  // namespace tovel::markdown
