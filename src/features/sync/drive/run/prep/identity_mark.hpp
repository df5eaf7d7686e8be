// Bringing a document's history back to a reused path once the user said the note there is the
// same one (whether its bytes are that document is `history_lane::read_identity_mark`'s).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "features/history/db/mod.hpp"
#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// When no live history page holds the path, the most recently retired one with a mark is bound to
// it again. Whether history.db changed; a vault without a history store changes nothing.
Result<bool> rebind_history_for_ruling(history::HistoryDb& db, std::string_view vault_id, std::string_view path);

}  // namespace tovel::sync
