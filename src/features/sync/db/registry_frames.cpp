/*
 * Ships registry frames in batches, first those the journal names, read back from the frame log,
 * then newly sealed ones for stored registers that the registry state does not yet reflect. A new
 * frame is sealed under the state's next seq, stored, applied to the state and only then added to
 * the batch, so whatever is pushed is already in the log. The database calls each finish before
 * the push starts. The journal and the state belong to the caller and carry progress from one call
 * to the next; the table cursor lasts for one call only.
 */
#include "features/sync/db/registry_frames.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "features/sync/db/frames.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::bound;

constexpr std::string_view kTarget = "tovel::sync::db";

// Every number is bound; the list holds placeholders only.
std::string journaled_frames_sql(std::size_t count) {
  // Parameters 1 and 2 are the page and the actor, so the seq list starts at 3: a count of 3 gives
  // (?3,?4,?5).
  std::string sql =
      "SELECT frame FROM sync_frames\n"
      "    WHERE page = ?1 AND actor = ?2 AND seq IN (";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ",";
    sql += "?" + std::to_string(i + 3);
  }
  // A seq of 2^63 or more is stored as a negative integer. Sorting on the sign first puts those
  // after the others and so keeps unsigned order.
  return sql + ") ORDER BY seq < 0, seq";
}

// Returns one row for each distinct seq found. A repeated or absent seq makes the result shorter
// than the request and is no error here.
Result<std::vector<Bytes>> read_journaled(SyncDb& db, std::string_view vault, std::uint64_t actor,
                                          const std::vector<std::uint64_t>& seqs) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<std::vector<Bytes>> {
    // Not cached: the text differs with every batch size.
    auto stmt = conn.prepare(journaled_frames_sql(seqs.size()));
    if (!stmt) return fail<std::vector<Bytes>>(std::move(stmt.error()));
    if (auto r = stmt->expect_parameters(static_cast<int>(seqs.size() + 2)); !r) {
      return fail<std::vector<Bytes>>(std::move(r.error()));
    }
    if (auto r = stmt->bind_blob(1, std::span<const std::uint8_t>(sync_protocol::kRegistryPageId)); !r) {
      return fail<std::vector<Bytes>>(std::move(r.error()));
    }
    if (auto r = stmt->bind_u64(2, actor); !r) return fail<std::vector<Bytes>>(std::move(r.error()));
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      if (auto r = stmt->bind_u64(static_cast<int>(i + 3), seqs[i]); !r) {
        return fail<std::vector<Bytes>>(std::move(r.error()));
      }
    }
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

struct StoredRegisterRow {
  std::string path;
  Bytes blob;
};

// Pages through the register table by path, starting after the cursor, so each call continues
// where the last row left off. Blobs come back still encoded; the caller decodes them.
Result<std::vector<StoredRegisterRow>> read_registers_after(SyncDb& db, std::string_view vault,
                                                            const std::string& cursor, std::size_t room) {
  using Answer = std::vector<StoredRegisterRow>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn,
                      "SELECT path, blob FROM sync_page_registers\n"
                      "    WHERE path > ?1 ORDER BY path LIMIT ?2",
                      {std::string_view(cursor), static_cast<std::int64_t>(room)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return rows;
      auto path = stmt->column_text_strict(0);
      if (!path) return fail<Answer>(std::move(path.error()));
      auto bytes = stmt->column_blob_strict(1);
      if (!bytes) return fail<Answer>(std::move(bytes.error()));
      rows.push_back(StoredRegisterRow{std::move(*path), std::move(*bytes)});
    }
  });
}

// Whether the state already reflects the register: the same out-of-range register, or an entry
// for its page that it does not beat.
bool reflected(const RegistryState& state, const PageRegister& reg) {
  if (auto it = state.out_of_range.find(reg.page); it != state.out_of_range.end() && it->second == reg) return true;
  const PageRegister* held = state.registers.find(reg.page);
  return held != nullptr && !register_beats(reg, *held);
}

}  // namespace

Result<void> store_registry_frames(SyncDb& db, std::string_view vault, std::uint64_t actor, std::uint64_t seq,
                                   std::span<const std::uint8_t> frame, const PageRegister& reg) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto r = insert_frame_row(conn, RegistryFrameRow{actor, seq, Bytes(frame.begin(), frame.end())}); !r) return r;
    // The frame row is still committed in this case; only the vault clock is left alone, so an
    // out-of-range clock cannot push up the clocks minted later.
    if (clock_out_of_range(reg.clock)) return {};
    auto vault_clock = register_clock(conn);
    if (!vault_clock) return fail<void>(std::move(vault_clock.error()));
    if (reg.clock > *vault_clock) return store_register_clock(conn, reg.clock);
    return {};
  });
}

// The actor passed in must be the state's own actor: new frames are stored under the state's
// actor, and if they are requeued, the next call looks them up under this argument.
Result<void> journaled_registry_frames(RegistryPusher& pusher, SyncDb& db, std::string_view vault, std::uint64_t actor,
                                       KeyView key, std::deque<std::uint64_t>& journal, RegistryState& state,
                                       RandomBytes& random) {
  std::string cursor;
  bool backstop_exhausted = false;
  for (;;) {
    std::vector<RegistryBatchFrame> batch;
    // A batch's journal entries leave only once it was pushed; what the backstop minted for a batch
    // that did not go out joins them at the front, so the next call ships it from the frame log
    // (the registry state already reflects those registers: the backstop would not mint them again).
    const std::size_t take = std::min(journal.size(), kRegistryBatchLimit);
    const auto taken_end = journal.begin() + static_cast<std::ptrdiff_t>(take);
    std::vector<std::uint64_t> minted;
    // Rebuilds the journal's front after a failure. With entries 5 and 6 taken and 9 minted, the
    // front becomes 5, 6, 9, followed by whatever was not taken. With nothing minted the journal
    // is already right, since taken entries have not been erased yet.
    auto requeue = [&] {
      if (minted.empty()) return;
      std::vector<std::uint64_t> front(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(take));
      front.insert(front.end(), minted.begin(), minted.end());
      std::sort(front.begin(), front.end());
      journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(take));
      journal.insert(journal.begin(), front.begin(), front.end());
    };
    auto built = [&]() -> Result<void> {
      if (take > 0) {
        std::vector<std::uint64_t> seqs(journal.begin(), taken_end);
        auto frames = read_journaled(db, vault, actor, seqs);
        if (!frames) return fail<void>(std::move(frames.error()));
        // Counts distinct seqs because the query returns a repeated one once: 4, 4, 5 should give
        // two rows, not three.
        const std::size_t asked = std::set<std::uint64_t>(seqs.begin(), seqs.end()).size();
        if (frames->size() != asked) {
          log::warn(kTarget, "the durable log is missing journaled registry frames; shipping what it holds",
                    {{"found", static_cast<std::uint64_t>(frames->size())}, {"asked", static_cast<std::uint64_t>(asked)}});
        }
        for (Bytes& bytes : *frames) {
          auto envelope = sync_protocol::Envelope::decode(bytes);
          if (!envelope) return fail<void>(AppError::sync("corrupt stored registry frame: " + envelope.error().message()));
          batch.push_back(RegistryBatchFrame{std::move(*envelope), std::move(bytes)});
        }
      }

      // Reflected registers use up rows but no batch space, so one read may not fill the batch.
      // With 2000 journaled frames the room is 48; if all 48 rows read are reflected, the next
      // pass asks for 48 more.
      while (batch.size() < kRegistryBatchLimit && !backstop_exhausted) {
        const std::size_t room = kRegistryBatchLimit - batch.size();
        auto rows = read_registers_after(db, vault, cursor, room);
        if (!rows) return fail<void>(std::move(rows.error()));
        // A short read means the table's end was reached. If exactly as many rows as asked for
        // remained, one more read returns none and sets the flag.
        if (rows->size() < room) backstop_exhausted = true;
        for (const StoredRegisterRow& row : *rows) {
          // Moves on before the row is judged, so skipped rows are not read again in later passes
          // or batches.
          cursor = row.path;
          auto reg = sync_protocol::decode_page_register(row.blob);
          if (!reg) return fail<void>(corrupt_local_register_error(reg.error()));
          if (reflected(state, *reg)) continue;
          // The seq is taken only once the frame is stored: a failed store must not leave a gap in
          // this device's registry stream.
          const std::uint64_t seq = state.next_seq;
          // Comes before sealing and storing, so a refused seq leaves no frame row and no change
          // to the state.
          if (auto next = check_forest_next(state, state.actor, seq); !next) return next;
          auto record = seal_register_frame(key, state.vault_id, state.actor, seq, *reg, random);
          if (!record) return fail<void>(std::move(record.error()));
          if (auto stored = store_registry_frames(db, vault, state.actor, seq, record->frame, *reg); !stored) {
            return stored;
          }
          // Noted as soon as the frame is in the log and before the state changes, so a failure in
          // the next step still requeues it.
          minted.push_back(seq);
          auto applied = apply_minted_register_frame(state, *record);
          if (!applied) return fail<void>(std::move(applied.error()));
          batch.push_back(RegistryBatchFrame{record->envelope, record->frame});
        }
      }
      return {};
    }();
    // Frames minted earlier in this batch were committed one by one and stay in the log even
    // though building stopped, so their seqs must be requeued here too.
    if (!built) {
      requeue();
      return built;
    }
    if (batch.empty()) return {};
    if (auto pushed = pusher.push(batch); !pushed) {
      requeue();
      return pushed;
    }
    // Only the taken entries are removed; minted seqs enter the journal on failure alone. The loop
    // then builds the next batch from what is left.
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(take));
  }
}

}  // namespace tovel::sync
