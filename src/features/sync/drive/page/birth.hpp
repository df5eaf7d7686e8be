// Which text a page's replicated history starts from on its first sync here: the bytes this
// device's history store recorded when the note was created (its birth bytes), when it still holds
// them; otherwise the page's current bytes. Nothing here writes history, and no history problem
// fails a round: each degrades to the current bytes with a warning that says what follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/history/db/decode.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// What this device's earliest own revision of a page says about its birth.
struct BirthLookup {
  enum class Kind : std::uint8_t {
    Found,    // a "created" revision whose body is still held: `bytes`
    Adopted,  // the page came in adopted; it seeds from its current bytes without a warning
    Absent,   // nothing usable
  };
  Kind kind = Kind::Absent;
  std::string bytes;

  static BirthLookup found(std::string bytes) { return {Kind::Found, std::move(bytes)}; }
  static BirthLookup adopted() { return {Kind::Adopted, {}}; }
  static BirthLookup absent() { return {Kind::Absent, {}}; }
  friend bool operator==(const BirthLookup&, const BirthLookup&) = default;
};

// Runs a prepared statement of exactly one parameter, bound to the history page id, and maps its
// first row; the query-returned-no-rows error when it yields none, the invalid-parameter-count
// error for a statement with another number of parameters.
Result<history::StoredRecordRow> query_history_row_by_page(sqlite::Statement& stmt, const history::HistoryPageId& page);

// The page's birth as this device's history store has it, read in a transaction that is rolled
// back. The store's errors come back unchanged.
Result<BirthLookup> read_own_birth_revision(history::HistoryDb& db, std::string_view local_id, std::string_view path);

// Before a page's first local commit: stores the mapping seeded from its birth bytes as the page's
// baseline when they differ from `current`, so the commit that follows carries the difference as
// this device's edit. Fails only with the baseline's store error (the state is then stale); every
// other case leaves the commit to seed from `current`.
Result<void> seed_page_birth_bytes(history::HistoryDb* db, SyncDb& sync_db, PageState& state,
                                   std::string_view local_id, std::string_view path, std::string_view current);

// Whether `bytes` are exactly this device's birth bytes of the page; never fails.
bool birth_bytes_equal(history::HistoryDb* db, std::string_view local_id, std::string_view path,
                       std::string_view bytes);

}  // namespace tovel::sync
