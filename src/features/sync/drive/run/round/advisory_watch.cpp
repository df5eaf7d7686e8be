/*
 * Folds the rows of `sync_confirmed` into one hash and stores it in row 0 of `sync_advisory_watch`
 * beside a frame count and a time. The reads and the upsert run inside a single `SyncDb::write`
 * callback on one connection, and the first step that fails ends it with its error. The hash
 * covers a byte encoding built here, so changing that encoding makes the next observation look
 * like a moved frontier.
 */
#include "features/sync/drive/run/round/advisory_watch.hpp"

#include <bit>
#include <vector>

namespace tovel::sync {
namespace {

// Lowest byte first whatever the machine's byte order, so 258 goes out as 2, 1 and then six zeros.
void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length goes first so that neighbouring fields can't run together: "ab" then "c" and "a" then
// "bc" give different bytes.
void append_sized(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_u64_le(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// In the update, the right-hand sides read the row as it was, so `digest = ?1` compares the old
// digest although `digest` is assigned too. With 40 stored and the digest unchanged, a count of 55
// leaves `frames_since` at 40 and sets `frames_now` to 55.
constexpr std::string_view kUpsert =
    "INSERT INTO sync_advisory_watch (id, digest, since_ms, frames_since, frames_now)\n"
    "VALUES (0, ?1, ?2, ?3, ?3)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "since_ms     = CASE WHEN digest = ?1 THEN since_ms ELSE ?2 END,\n"
    "frames_since = CASE WHEN digest = ?1 THEN frames_since ELSE ?3 END,\n"
    "frames_now   = ?3,\n"
    "digest       = ?1";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

Result<std::uint64_t> confirmed_digest(sqlite::Connection& conn) {
  // Without a fixed order the same rows could give a different digest.
  auto stmt = conn.prepare("SELECT page, actor, advisory FROM sync_confirmed ORDER BY page, actor");
  if (!stmt) return fail<std::uint64_t>(std::move(stmt.error()));
  std::vector<std::uint8_t> buffer;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail<std::uint64_t>(std::move(row.error()));
    if (!*row) break;
    append_sized(buffer, stmt->column_bytes(0));
    append_u64_le(buffer, static_cast<std::uint64_t>(stmt->column_int(1)));
    append_sized(buffer, stmt->column_bytes(2));
  }
  return fnv1a64(buffer);
}

Result<std::int64_t> frame_count(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM sync_frames");
  if (!stmt) return fail<std::int64_t>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<std::int64_t>(std::move(row.error()));
  return *row ? stmt->column_int(0) : 0;
}

}  // namespace

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Result<void> observe_advisory_watch(SyncDb& sync_db, std::string_view local_id, const Clock& clock) {
  const auto now_ms = static_cast<std::int64_t>(unix_now_ms(clock));
  return sync_db.write(local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto digest = confirmed_digest(conn);
    if (!digest) return fail<void>(std::move(digest.error()));
    auto frames = frame_count(conn);
    if (!frames) return fail<void>(std::move(frames.error()));
    auto stmt = conn.prepare(kUpsert);
    if (!stmt) return fail<void>(std::move(stmt.error()));
    // The column is signed; it holds the digest's bits.
    if (auto b = stmt->bind(1, std::bit_cast<std::int64_t>(*digest)); !b) return b;
    if (auto b = stmt->bind(2, now_ms); !b) return b;
    if (auto b = stmt->bind(3, *frames); !b) return b;
    auto done = stmt->step();
    if (!done) return fail<void>(std::move(done.error()));
    return {};
  });
}

}  // namespace tovel::sync
