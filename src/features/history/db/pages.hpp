#pragma once
// The statements of a capture, each served by an index of the schema: page
// lookup, binding and minting, the identity mark, the alias class, coordinate
// draws and the record insert. Then the binding of a page to its note's path
// as the file moves or goes: renames, retirement and revival.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/history/coordinates.hpp"
#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

class HistoryDb;

// The live page at a path, if any; a stored id that is not 16 bytes is an error.
Result<std::optional<HistoryPageId>> live_page_at(sqlite::Connection& conn, std::string_view rel_path);

struct ResolvedPage {
  HistoryPageId page{};
  bool ambiguous = false;  // identity could not be decided cleanly; a fresh page was minted
};

// The page a capture at `rel_path` belongs to: the live page; a retired page
// revived only when the observation asserts continuity; the hinted page; or a
// freshly minted one.
// `retired_paths`, when given, holds every path a retired page with a mark was retired from
// (read once by retired_marked_paths for many captures in one transaction); a path not in it
// is known to have no such page, and the store is not searched for one.
Result<ResolvedPage> resolve_or_mint_page(sqlite::Connection& conn, std::string_view rel_path,
                                          const Provenance& provenance, const ContentHash& content,
                                          const std::optional<HistoryPageId>& hint, RandomSource& random,
                                          const std::set<std::string, std::less<>>* retired_paths = nullptr);
Result<std::set<std::string, std::less<>>> retired_marked_paths(sqlite::Connection& conn);

struct IdentityMark {
  ContentHash content{};
  Provenance provenance;
  friend bool operator==(const IdentityMark&, const IdentityMark&) = default;
};
// A missing or malformed mark reads as none; an unknown provenance as "observed".
Result<std::optional<IdentityMark>> query_history_page_mark(sqlite::Connection& conn, const HistoryPageId& page);
Result<void> write_history_page_mark(sqlite::Connection& conn, const HistoryPageId& page, const IdentityMark& mark);

// The page's canonical id with every alias of it, ascending.
Result<std::vector<HistoryPageId>> history_page_class(sqlite::Connection& conn, const HistoryPageId& page);

struct DrawnCoordinate {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  int shared = 2;
  std::optional<SealNonce> nonce;
  bool local_fallback = false;  // a drawer existed and failed
};
// Draws from `drawer` for `actor`; without either, or when the draw fails,
// actor 0 with one more than its highest seq in this store, local only.
Result<DrawnCoordinate> next_history_seq(sqlite::Connection& conn, AccountCoordinates* drawer,
                                         std::optional<std::uint64_t> actor, int shared,
                                         const std::optional<SealNonce>& nonce);

// One row of `history_records`; unset values are NULL (`blob_missing` takes its default).
struct HistoryRecordRow {
  HistoryPlane plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  std::string kind;  // "revision", "checkpoint", "forget", "bind"
  HistoryPageId page{};
  std::int64_t minted_at_ms = 0;
  std::optional<std::int64_t> at_ms;
  bool own = true;
  int shared = 2;
  std::optional<SealNonce> nonce;
  std::optional<std::string> path;
  std::optional<std::string> revision_kind;
  std::optional<std::string> actors;
  std::optional<Provenance> provenance;  // the source columns follow a "restore"
  std::optional<ContentHash> content;
  std::optional<std::string> content_state;  // "present", "none", "owed"
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> label;
  std::optional<std::string> generation;
  std::optional<std::string> page_id;
  std::optional<std::string> blob;
  std::optional<std::int64_t> blob_len;
  std::optional<std::string> blob_sha;
  std::optional<std::string> blob_nonce;
};
Result<void> insert_history_record(sqlite::Connection& conn, const HistoryRecordRow& row);

// ---- Renames and retirement -------------------------------------------------------------------
//
// A page is its id; the path is only its current binding. A move carries the
// page to a free path, a deletion retires it (the rows stay, the path is freed)
// and only capture brings a retired page back. None of these touch the
// page's identity mark, records or content.

enum class HistoryRenameOutcome : std::uint8_t {
  Moved,                // the page now has the destination path
  NoSource,             // no live page at the source, no store, or the rename failed
  DestinationOccupied,  // another live page holds the destination; the source page was retired
};
std::string_view history_rename_outcome_label(HistoryRenameOutcome outcome);

// Frees the path: its live page keeps it only as `retired_path`, with the time.
// Whether a page was retired.
Result<bool> retire_history_page_path(sqlite::Connection& conn, std::string_view rel_path, std::int64_t now_ms);
// Binds the page to the path again and clears its retirement.
Result<void> revive_history_page(sqlite::Connection& conn, const HistoryPageId& page, std::string_view rel_path);

// Follows a note's move from `from` to `to` in one transaction. Never fails:
// a failure is logged, rolled back and answered as NoSource. A vault without a
// store gets none. Equal paths answer Moved and touch nothing.
HistoryRenameOutcome rename_history_after_move(HistoryDb& db, std::string_view vault_id, std::string_view from,
                                               std::string_view to);

// Retires the page of a deleted note (the history step of a delete; the
// recovery slot is its caller's). Never fails; a vault without a store gets none.
void retire_history_page_after_delete(HistoryDb& db, std::string_view vault_id, std::string_view rel_path);

}  // namespace tovel::history
