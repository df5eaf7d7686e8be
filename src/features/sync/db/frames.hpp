#pragma once
// The frame log, the receive frontier and the page mapping baseline of each page. The SyncDb
// accessors are declared with the handle (sync_db.hpp); this header holds what runs inside a
// caller's own transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// Writes a registry frame under the all-zero page id with INSERT OR IGNORE, inside the caller's
// open transaction (a write accessor's work runs in one); with no frame given nothing runs. A
// connection outside a transaction is refused, so the frame can never land without the rows that
// travel with it.
Result<void> insert_frame_row(sqlite::Connection& conn, const std::optional<RegistryFrameRow>& frame);

// One frame with INSERT OR IGNORE: a coordinate already stored keeps its bytes.
Result<void> insert_frame(sqlite::Connection& conn, const PageId& page, std::uint64_t actor, std::uint64_t seq,
                          std::span<const std::uint8_t> frame);
// Every frame of a page's window the same way, through one prepared statement: a served window
// brings thousands, and looking the statement up again for each one showed in the poll's store.
Result<void> insert_frames(sqlite::Connection& conn, const PageId& page, std::span<const StoredFrame> frames);
// Hands each stored frame of the page to `visit` in (actor, seq) order, seqs ordered as unsigned
// values, and stops at the first failure either side meets. The frame is the visitor's to keep.
// Lets a caller that only looks at each frame once do so without holding the whole log.
Result<void> each_page_frame(sqlite::Connection& conn, const PageId& page,
                             const std::function<Result<void>(StoredFrame&&)>& visit);

// One stored frame as the scan reads it; the bytes are valid only while the visitor runs.
struct StoredFrameView {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::ByteView frame;
};
// `each_page_frame` without copying each frame out of the store: for a visitor that is done with
// the bytes when it returns (a restore opens and hashes every frame once).
Result<void> each_page_frame_view(sqlite::Connection& conn, const PageId& page,
                                  const std::function<Result<void>(const StoredFrameView&)>& visit);
// The same frames in the same order, handed over in groups of up to `group` (at least one),
// their bytes copied into one buffer the scan reuses and valid only while the visitor runs. For a
// visitor with heavy work per frame: taking turns every few hundred rows rather than every row
// keeps the store's code and data and the visitor's in the caches between turns.
Result<void> each_page_frame_group(sqlite::Connection& conn, const PageId& page, std::size_t group,
                                   const std::function<Result<void>(std::span<const StoredFrameView>)>& visit);
// A stored baseline decoded as `SyncDb::load_page_mapping` does, with its error.
Result<sync_mappings::PageMapping> decode_page_mapping(const PageId& page, std::span<const std::uint8_t> baseline);
// A stored baseline as `SyncDb::load_page_mapping` reads it: none when no baseline is stored.
Result<std::optional<sync_mappings::PageMapping>> decode_stored_mapping(const PageId& page,
                                                                        const std::optional<Bytes>& baseline);
// Replaces the page's stored baseline with the encoded one.
Result<void> upsert_baseline_row(sqlite::Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded);
// Replaces the page's stored frontier with the encoded one.
Result<void> upsert_frontier_row(sqlite::Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded);

}  // namespace tovel::sync
