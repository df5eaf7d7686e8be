// The history pages of synced notes as the lane reads them: the pages bound to a sync page, a
// page's alias class, whether a page is a disposable leftover of a projection, the absorb that
// folds such a page into a bound one, and the path-reuse verdict from identity marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync::history_lane {

using HistoryPageIds = std::vector<history::HistoryPageId>;

// Ascending; empty without a store. A stored page of another length than 16 bytes is an error.
Result<HistoryPageIds> history_pages_bound_to(history::HistoryDb& db, std::string_view vault_id,
                                              const VaultId& generation, const PageId& page_id);
Result<HistoryPageIds> select_bound_history_pages(sqlite::Connection& conn, const VaultId& generation,
                                                  const PageId& page_id);
Result<HistoryPageIds> history_alias_class(history::HistoryDb& db, std::string_view vault_id,
                                           const history::HistoryPageId& page);

// A disposable page: no mark of its own (or an observed one), no binding, no alias, and nothing on
// it but this device's local-only projection revisions.
Result<bool> history_page_is_observed(history::HistoryDb& db, std::string_view vault_id,
                                      const history::HistoryPageId& page);
Result<bool> query_history_page_observed(sqlite::Connection& conn, const history::HistoryPageId& page);
// Whether a retired page (and no live one) was last at the path.
Result<bool> retired_page_holds_path(sqlite::Connection& conn, std::string_view path);

// Moves every record of `from` onto `into`, deletes `from`, and answers the mark `from` carried.
Result<std::optional<history::IdentityMark>> absorb_history_page(sqlite::Connection& conn, RandomSource& random,
                                                                 const history::HistoryPageId& from,
                                                                 const history::HistoryPageId& into);

// The most recently retired page at the path that still carries an identity mark.
Result<std::optional<history::HistoryPageId>> query_retired_page_with_mark(sqlite::Connection& conn,
                                                                           std::string_view path);

enum class PathReuseVerdict : std::uint8_t { SameDocument = 0, DifferentDocument = 1, Ambiguous = 2 };

// Whether the bytes continue the page whose mark is given.
PathReuseVerdict identity_mark_matches(const history::IdentityMark& mark, std::string_view bytes);

// For a note's bytes about to appear at a path: the live page's mark, else the newest retired
// page's mark at the path decides; ambiguous without either, and on any store error (logged).
PathReuseVerdict read_identity_mark(history::HistoryDb& db, std::string_view vault_id, std::string_view path,
                                    std::string_view bytes);

}  // namespace tovel::sync::history_lane
