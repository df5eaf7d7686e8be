/*
 * Stores and reads each page's frame log, receive frontier and mapping baseline. Functions that
 * take a connection run inside the caller's transaction, and the SyncDb methods wrap such work in
 * a read or write of their own. Frames are kept as first written, while frontiers and baselines
 * are replaced whole. The page walks all rest on each_page_frame_view, which puts seqs into
 * unsigned order; the others add an owned copy or grouping on top. Seqs sit in signed columns with
 * the same bits, so each comparison and ordering of them has to allow for negative stored values.
 */
#include "features/sync/db/frames.hpp"

#include <algorithm>

#include "components/sync_mappings/baseline_blob.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using detail::sync_error;
using sqlite::to_stored;

// Shared by the single and the bulk insert. insert_frames binds parameters 2 to 4 by number, so
// their order here must not change on its own.
constexpr std::string_view kInsertFrame =
    "INSERT OR IGNORE INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

Result<void> insert_frame_row(sqlite::Connection& conn, const std::optional<RegistryFrameRow>& frame) {
  // Tested before the transaction check, so a call without a frame succeeds on any connection.
  if (!frame) return {};
  // Outside a transaction SQLite would commit the insert by itself at once.
  if (!conn.in_transaction()) {
    return fail<void>(AppError::io(IoError::with_message(IoErrorKind::Other, "a registry frame is written only inside a transaction")));
  }
  return insert_frame(conn, sync_protocol::kRegistryPageId, frame->actor, frame->seq, frame->frame);
}

Result<void> insert_frame(sqlite::Connection& conn, const PageId& page, std::uint64_t actor, std::uint64_t seq,
                          std::span<const std::uint8_t> frame) {
  // Storing a coordinate that already exists succeeds without a change, so a frame delivered twice
  // is no error, and the caller is not told which case it was.
  return execute(conn, kInsertFrame, {blob(page), to_stored(actor), to_stored(seq), frame});
}

Result<void> insert_frames(sqlite::Connection& conn, const PageId& page, std::span<const StoredFrame> frames) {
  if (frames.empty()) return {};
  // Only the page is a real value here; the other three are placeholders that the loop overwrites
  // for each frame.
  auto stmt = bound(conn, kInsertFrame, {blob(page), std::int64_t{0}, std::int64_t{0}, std::span<const std::uint8_t>()});
  if (!stmt) return fail<void>(std::move(stmt.error()));
  for (const StoredFrame& frame : frames) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset. A reset
    // keeps the bindings, which is why the page is bound once and not again in the loop.
    if (auto r = stmt->reset(); !r) return r;
    if (auto r = stmt->bind_u64(2, frame.actor); !r) return r;
    if (auto r = stmt->bind_u64(3, frame.seq); !r) return r;
    if (auto r = stmt->bind_blob(4, std::span<const std::uint8_t>(frame.frame)); !r) return r;
    // A failure leaves the earlier frames of the batch in the caller's transaction, which has to
    // roll back to drop them.
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

Result<void> upsert_baseline_row(sqlite::Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded) {
  return execute(
      conn, "INSERT INTO sync_baselines (page, blob) VALUES (?1, ?2) ON CONFLICT(page) DO UPDATE SET blob = excluded.blob",
      {blob(page), encoded});
}

// The new vector is not merged with the stored one, so the caller must pass the complete frontier.
Result<void> upsert_frontier_row(sqlite::Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded) {
  return execute(conn,
                 "INSERT INTO sync_frontier (page, vv) VALUES (?1, ?2) ON CONFLICT(page) DO UPDATE SET vv = excluded.vv",
                 {blob(page), encoded});
}

Result<void> each_page_frame_view(sqlite::Connection& conn, const PageId& page,
                                  const std::function<Result<void>(const StoredFrameView&)>& visit) {
  // Read in the primary key's order, which needs no sort; seqs are stored signed, so each
  // actor's seqs from 2^63 up come first and are held back (copied, as the row's bytes go with
  // the next step) until the actor's other rows are out.
  auto stmt = bound(conn, "SELECT actor, seq, frame FROM sync_frames WHERE page = ?1 ORDER BY actor, seq",
                    {blob(page)});
  if (!stmt) return fail<void>(std::move(stmt.error()));
  // Holds rows of one actor at a time, already in ascending order, since negative integers sort
  // the same way as the unsigned values they stand for.
  std::vector<StoredFrame> high;
  const auto release_high = [&]() -> Result<void> {
    for (const StoredFrame& frame : high) {
      if (auto r = visit(StoredFrameView{frame.actor, frame.seq, frame.frame}); !r) return r;
    }
    high.clear();
    return {};
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<void>(std::move(row.error()));
    // No later row will trigger the release for the last actor, so its held rows go out here.
    if (!*row) return release_high();
    auto actor = stmt->column_u64(0);
    if (!actor) return fail<void>(std::move(actor.error()));
    auto seq = stmt->column_u64(1);
    if (!seq) return fail<void>(std::move(seq.error()));
    auto frame = stmt->column_blob_view_strict(2);
    if (!frame) return fail<void>(std::move(frame.error()));
    // Must come before the current row is visited, or the previous actor's high seqs would land
    // among the next actor's frames.
    if (!high.empty() && high.front().actor != *actor) {
      if (auto r = release_high(); !r) return r;
    }
    // For stored seqs 3, 9 and 2^63 the query returns 2^63 first. It is held back, 3 and 9 are
    // visited, and 2^63 follows at the change of actor or at the end.
    if (*seq >= (1ULL << 63)) {
      high.push_back(StoredFrame{*actor, *seq, Bytes(frame->begin(), frame->end())});
    } else if (auto r = visit(StoredFrameView{*actor, *seq, *frame}); !r) {
      return r;
    }
  }
}

Result<void> each_page_frame_group(sqlite::Connection& conn, const PageId& page, std::size_t group,
                                   const std::function<Result<void>(std::span<const StoredFrameView>)>& visit) {
  // A group of 0 would never equal held.size(), and the whole log would pile up in the buffer.
  group = std::max<std::size_t>(group, 1);
  // Marks a frame by its offset in the buffer and not by pointer, because the buffer can
  // reallocate as later frames are appended.
  struct Held {
    std::uint64_t actor, seq;
    std::size_t from, size;
  };
  std::vector<Held> held;
  held.reserve(group);
  Bytes buffer;
  std::vector<StoredFrameView> views;
  views.reserve(group);
  // The views are made only when the group is handed over: the buffer may move while it fills.
  const auto hand_over = [&]() -> Result<void> {
    views.clear();
    for (const Held& h : held) views.push_back(StoredFrameView{h.actor, h.seq, sync_protocol::ByteView(buffer).subspan(h.from, h.size)});
    // Cleared before the visitor runs, so that after a failed visit the tail of the function finds
    // nothing held and returns that failure without handing the group over a second time.
    held.clear();
    auto r = visit(views);
    // The views point into the buffer, so it may be emptied only after the visitor has returned.
    // Clearing keeps its capacity for the next group.
    buffer.clear();
    return r;
  };
  auto walked = each_page_frame_view(conn, page, [&](const StoredFrameView& row) -> Result<void> {
    held.push_back(Held{row.actor, row.seq, buffer.size(), row.frame.size()});
    buffer.insert(buffer.end(), row.frame.begin(), row.frame.end());
    if (held.size() == group) return hand_over();
    return {};
  });
  // A row that cannot be read fails the walk only after the rows before it were handed over, as
  // one at a time would have: their own failure, if any, is the one answered.
  if (held.empty()) return walked;
  // Delivers the last, partly filled group: five rows in groups of two arrive as two, two and one.
  if (auto r = hand_over(); !r) return r;
  return walked;
}

// Copies every frame so that the visitor can keep it after the scan has moved on.
Result<void> each_page_frame(sqlite::Connection& conn, const PageId& page,
                             const std::function<Result<void>(StoredFrame&&)>& visit) {
  return each_page_frame_view(conn, page, [&](const StoredFrameView& row) {
    return visit(StoredFrame{row.actor, row.seq, Bytes(row.frame.begin(), row.frame.end())});
  });
}

// Loads the page's whole log into memory; a caller that needs each frame only once can use one of
// the walks instead.
Result<std::vector<StoredFrame>> SyncDb::page_frames(std::string_view vault, const PageId& page) {
  return read(vault, [&](sqlite::Connection& conn) -> Result<std::vector<StoredFrame>> {
    std::vector<StoredFrame> frames;
    auto read_all = each_page_frame(conn, page, [&frames](StoredFrame&& frame) -> Result<void> {
      frames.push_back(std::move(frame));
      return {};
    });
    if (!read_all) return fail<std::vector<StoredFrame>>(std::move(read_all.error()));
    return frames;
  });
}

// The bound is exclusive, so a caller continues by passing the last seq it has. Only the frame
// bytes come back, without their seqs. SQLite treats a negative limit as no limit.
Result<std::vector<Bytes>> SyncDb::frames_after(std::string_view vault, const PageId& page, std::uint64_t actor,
                                                std::uint64_t after, std::int64_t limit) {
  return read(vault, [&](sqlite::Connection& conn) -> Result<std::vector<Bytes>> {
    // Seqs compare and order as unsigned values: a negative stored integer is 2^63 or more.
    static const std::string sql = "SELECT frame FROM sync_frames WHERE page = ?1 AND actor = ?2 AND " +
                                   detail::unsigned_greater("seq", "?3") + " ORDER BY seq < 0, seq LIMIT ?4";
    // The order puts seq < 0 first as a key: it is 0 for ordinary seqs and 1 for those from 2^63
    // up. With 4, 5 and 2^63 stored and after at 4, the result is 5 and then 2^63.
    auto stmt = bound(conn, sql,
                      {blob(page), to_stored(actor), to_stored(after), limit});
    if (!stmt) return fail<std::vector<Bytes>>(std::move(stmt.error()));
    std::vector<Bytes> frames;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<std::vector<Bytes>>(std::move(row.error()));
      if (!*row) return frames;
      auto frame = stmt->column_blob_strict(0);
      if (!frame) return fail<std::vector<Bytes>>(std::move(frame.error()));
      frames.push_back(std::move(*frame));
    }
  });
}

// The bound is inclusive: an entry of 5 removes seqs 4 and 5 and keeps 6. Actors without an entry
// in the vector lose nothing.
Result<void> SyncDb::prune_frames_through(std::string_view vault, const VersionVector& bound_vv, const PageId& page) {
  return write_each(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // Ascending actor order; each delete is durable once it returns, so a later prune with the
    // same bound finishes a partial one.
    for (const auto& [actor, seq] : bound_vv.entries()) {
      static const std::string sql = "DELETE FROM sync_frames WHERE page = ?1 AND actor = ?2 AND NOT " +
                                     detail::unsigned_greater("seq", "?3");
      // The first failure ends the loop, and the actors already handled stay pruned.
      if (auto r = execute(conn, sql,
                           {blob(page), to_stored(actor), to_stored(seq)});
          !r) {
        return r;
      }
    }
    return {};
  });
}

Result<void> SyncDb::store_frontier(std::string_view vault, const PageId& page, const VersionVector& frontier) {
  // Encoded ahead of the write, so the transaction covers only the upsert.
  const Bytes encoded = sync_protocol::encode_version_vector(frontier);
  return write(vault, [&](sqlite::Connection& conn) { return upsert_frontier_row(conn, page, encoded); });
}

Result<std::optional<VersionVector>> SyncDb::frontier(std::string_view vault, const PageId& page) {
  using Answer = std::optional<VersionVector>;
  return read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT vv FROM sync_frontier WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    // None means that no frontier was stored. A blob that does not decode is an error, so damage
    // is not taken for a page that never received anything.
    if (!*row) return Answer();
    auto bytes = stmt->column_blob_strict(0);
    if (!bytes) return fail<Answer>(std::move(bytes.error()));
    auto decoded = sync_protocol::decode_version_vector(*bytes);
    if (!decoded) return fail<Answer>(sync_error("decode sync frontier", decoded.error().message()));
    return Answer(std::move(*decoded));
  });
}

// Returns the bytes undecoded, so this read does not fail over a baseline whose content is
// corrupt; that shows only when the mapping is decoded.
Result<std::optional<Bytes>> SyncDb::page_baseline(std::string_view vault, const PageId& page) {
  using Answer = std::optional<Bytes>;
  return read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT blob FROM sync_baselines WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto bytes = stmt->column_blob_strict(0);
    if (!bytes) return fail<Answer>(std::move(bytes.error()));
    return Answer(std::move(*bytes));
  });
}

Result<std::optional<sync_mappings::PageMapping>> SyncDb::load_page_mapping(std::string_view vault,
                                                                            const PageId& page) {
  // The read has ended by the time the mapping is decoded, so the decoding does not take place
  // inside it.
  auto baseline = page_baseline(vault, page);
  if (!baseline) return fail<std::optional<sync_mappings::PageMapping>>(std::move(baseline.error()));
  return decode_stored_mapping(page, *baseline);
}

// Separate from the store access, so that a caller which already holds the baseline bytes gets the
// same result and the same error as load_page_mapping.
Result<std::optional<sync_mappings::PageMapping>> decode_stored_mapping(const PageId& page,
                                                                        const std::optional<Bytes>& baseline) {
  using Answer = std::optional<sync_mappings::PageMapping>;
  if (!baseline) return Answer();
  auto mapping = decode_page_mapping(page, *baseline);
  if (!mapping) return fail<Answer>(std::move(mapping.error()));
  return Answer(std::move(*mapping));
}

Result<sync_mappings::PageMapping> decode_page_mapping(const PageId& page, std::span<const std::uint8_t> baseline) {
  auto mapping = sync_mappings::decode_mapping_baseline(baseline);
  if (!mapping) {
    // The error names the page in hex, since the decoder sees only the bytes and cannot tell which
    // page they belong to.
    return fail<sync_mappings::PageMapping>(
        sync_error("corrupt page mapping for page " + sync_protocol::encode_hex16(page), mapping.error().message()));
  }
  return std::move(*mapping);
}

Result<void> SyncDb::store_baseline(std::string_view vault, const PageId& page,
                                    const sync_mappings::PageMapping& mapping) {
  return store_encoded_baseline(vault, page, sync_mappings::encode_mapping_baseline(mapping));
}

// Takes bytes that are already encoded and stores them as given. They must be in the form
// encode_mapping_baseline produces, because a mismatch surfaces only when the mapping is next
// loaded.
Result<void> SyncDb::store_encoded_baseline(std::string_view vault, const PageId& page,
                                            std::span<const std::uint8_t> encoded) {
  return write(vault, [&](sqlite::Connection& conn) { return upsert_baseline_row(conn, page, encoded); });
}

}  // namespace tovel::sync
