// What page history can tell about a note at a reused path: whether its bytes are the document
// whose identity mark history keeps for that path, and bringing that document's history back to
// the path once the user said it is the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "features/history/db/mod.hpp"
#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

enum class IdentityVerdict : std::uint8_t { Same = 0, Different = 1, Ambiguous = 2 };

// The live page at the path when its mark matches the bytes; otherwise the most recently retired
// page at the path that still carries a mark decides. No such page, or any failure on the way
// (warned), answers ambiguous.
IdentityVerdict read_identity_mark(history::HistoryDb& db, std::string_view vault_id, std::string_view path,
                                   std::string_view bytes);

// The most recently retired page at the path that still carries an identity mark.
Result<std::optional<history::HistoryPageId>> query_retired_page_with_mark(sqlite::Connection& conn,
                                                                           std::string_view path);

// When no live history page holds the path, the most recently retired one with a mark is bound to
// it again. Whether history.db changed; a vault without a history store changes nothing.
Result<bool> rebind_history_for_ruling(history::HistoryDb& db, std::string_view vault_id, std::string_view path);

}  // namespace tovel::sync
