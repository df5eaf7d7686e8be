/*
 * Maintains, for each vault, the register stored at a path, the page id listed for that path, and
 * the clock that stamps new registers. A proposal goes through minting, which advances the stored
 * clock, and the resulting register is encoded and written. Functions that take a connection open
 * no transaction themselves; the database-level ones wrap them in a single write, so clock, rows
 * and frame commit or fail together. For a new page, the in-memory registry state receives its
 * frame only after that commit.
 */
#include "features/sync/db/registers.hpp"

#include <limits>

#include "features/sync/db/frames.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using detail::Null;
using sqlite::to_stored;

constexpr std::string_view kUpsertRegister =
    "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)\n"
    "    ON CONFLICT(path) DO UPDATE SET blob = excluded.blob";
constexpr std::string_view kUpsertRegistry =
    "INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)\n"
    "    ON CONFLICT(path) DO UPDATE SET page_id = excluded.page_id";
// A page that already has a pending move keeps its first row: after moves from a to b and from b
// to c, `from_path` is still a, along with the mark recorded then.
constexpr std::string_view kInsertPendingMove =
    "INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (?1, ?2, ?3)\n"
    "    ON CONFLICT(page) DO NOTHING";

// Mints the proposal and stores its register row; the registry row only when asked.
Result<PageRegister> mint_and_store(sqlite::Connection& conn, const RegisterProposal& proposal, bool registry_row) {
  auto minted = mint_register(conn, proposal);
  if (!minted) return minted;
  // The encoding has to follow minting, because the proposal holds only a base clock and the final
  // stamp is known once the stored clock has been consulted.
  const Bytes bytes = sync_protocol::encode_page_register(*minted);
  if (auto r = upsert_register_row(conn, minted->path, bytes); !r) return fail<PageRegister>(std::move(r.error()));
  if (registry_row) {
    if (auto r = upsert_registry_row(conn, minted->path, minted->page); !r) {
      return fail<PageRegister>(std::move(r.error()));
    }
  }
  return minted;
}

}  // namespace

Result<PageId> page_id_from_registry_blob(std::span<const std::uint8_t> bytes) {
  // The copy below writes into a fixed 16-byte id, so a longer blob would run past its end and a
  // shorter one would leave zero bytes that look like a real id.
  if (bytes.size() != PageId{}.size()) {
    return fail<PageId>(AppError::io(IoError::with_message(IoErrorKind::Other, "page_registry.page_id is not 16 bytes")));
  }
  PageId page{};
  std::copy(bytes.begin(), bytes.end(), page.begin());
  return page;
}

Result<PageId> page_id_column(const sqlite::Statement& stmt, int index) {
  auto bytes = stmt.column_blob_strict(index);
  if (!bytes) return fail<PageId>(std::move(bytes.error()));
  return page_id_from_registry_blob(*bytes);
}

// Expects the page id in column 0 and runs the statement to its end. One failed step or malformed
// id discards the ids collected so far, so a caller never mistakes part of the list for all of it.
Result<std::vector<PageId>> page_id_rows(sqlite::Statement& stmt) {
  std::vector<PageId> pages;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail<std::vector<PageId>>(std::move(row.error()));
    if (!*row) return pages;
    auto page = page_id_column(stmt, 0);
    if (!page) return fail<std::vector<PageId>>(std::move(page.error()));
    pages.push_back(*page);
  }
}

AppError corrupt_local_register_error(const sync_protocol::BlobError& error) {
  return AppError::sync("corrupt local register: " + error.message());
}

Result<RegisterClock> register_clock(sqlite::Connection& conn) {
  auto stmt = bound(conn, "SELECT physical, logical FROM sync_register_clock WHERE id = 0", {});
  if (!stmt) return fail<RegisterClock>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<RegisterClock>(std::move(row.error()));
  // The clock row has to exist already. Its absence is an error and not a zero clock, from which
  // new stamps could fall behind registers already issued.
  if (!*row) return fail<RegisterClock>(sqlite::no_rows_failure());
  auto physical = stmt->column_u64(0);
  if (!physical) return fail<RegisterClock>(std::move(physical.error()));
  auto logical = stmt->column_u64(1);
  if (!logical) return fail<RegisterClock>(std::move(logical.error()));
  return RegisterClock{*physical, *logical};
}

Result<void> store_register_clock(sqlite::Connection& conn, const RegisterClock& clock) {
  // A plain UPDATE that creates no row; in mint_register the preceding register_clock call has
  // already established that row 0 exists.
  return execute(conn, "UPDATE sync_register_clock SET physical = ?1, logical = ?2 WHERE id = 0",
                 {to_stored(clock.physical), to_stored(clock.logical)});
}

// Produces the next stamp from the wall clock, the vault's stored clock and the proposal's base.
// With (100, 3) stored and a base of (100, 5), a time of 90 gives (100, 6) and a time of 101 gives
// (101, 0). A wall clock that stands still or runs backwards therefore does not pull the stamp
// back.
Result<PageRegister> mint_register(sqlite::Connection& conn, const RegisterProposal& proposal) {
  auto vault_clock = register_clock(conn);
  if (!vault_clock) return fail<PageRegister>(std::move(vault_clock.error()));
  const RegisterClock top = std::max(*vault_clock, proposal.base);
  RegisterClock next;
  if (proposal.now_ms > top.physical) {
    next = RegisterClock{proposal.now_ms, 0};
  } else {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The logical part stops at its maximum; wrapping to 0 would place the new stamp below the old
    // one.
    next = RegisterClock{top.physical, top.logical == max ? max : top.logical + 1};
  }
  // Stored before the register is returned, so a second mint on the same connection counts on from
  // this one. Callers need a surrounding write transaction, otherwise the clock could advance
  // without the register it was advanced for.
  if (auto r = store_register_clock(conn, next); !r) return fail<PageRegister>(std::move(r.error()));
  return PageRegister{next, proposal.actor, proposal.deleted, proposal.page, proposal.path};
}

Result<void> upsert_register_row(sqlite::Connection& conn, std::string_view path, std::span<const std::uint8_t> bytes) {
  // Replaces whatever the path holds without comparing clocks; deciding which register wins is up
  // to the caller.
  return execute(conn, kUpsertRegister, {path, bytes});
}

Result<void> upsert_registry_row(sqlite::Connection& conn, std::string_view path, const PageId& page) {
  return execute(conn, kUpsertRegistry, {path, blob(page)});
}

// Applies one register change as a fixed sequence on the caller's transaction: the frame, the
// removal of the old path, the new rows, then an optional second register. An error at any step is
// returned at once, and the caller must let it abort the transaction, since earlier steps have
// already run.
Result<void> apply_register_changes(sqlite::Connection& conn, std::string_view path, const PageId& page,
                                    std::span<const std::uint8_t> register_bytes, const std::optional<RegisterMove>& move,
                                    const std::optional<RegistryFrameRow>& frame,
                                    const std::optional<RegisterProposal>& second) {
  if (auto r = insert_frame_row(conn, frame); !r) return r;
  if (move) {
    const std::string_view from = move->from_path;
    // The old path is removed before the new rows are written. In the reverse order, a move whose
    // two paths are equal would delete the rows it had just stored.
    if (auto r = execute(conn, "DELETE FROM sync_page_registers WHERE path = ?1", {from}); !r) return r;
    if (auto r = execute(conn, "DELETE FROM page_registry WHERE path = ?1", {from}); !r) return r;
    // A marked move keeps its content bytes and an unmarked one stores NULL, so the two remain
    // distinguishable in the table. With another mark value the rows move but no pending move is
    // recorded.
    if (move->mark == RegisterMove::Mark::Marked) {
      if (auto r = execute(conn, kInsertPendingMove, {blob(page), from, std::span<const std::uint8_t>(move->content)}); !r) {
        return r;
      }
    } else if (move->mark == RegisterMove::Mark::Unmarked) {
      if (auto r = execute(conn, kInsertPendingMove, {blob(page), from, Null{}}); !r) return r;
    }
  }
  if (auto r = upsert_register_row(conn, path, register_bytes); !r) return r;
  if (auto r = upsert_registry_row(conn, path, page); !r) return r;
  if (second) {
    // Minted last, from the clock as it stands at this point, and listed in the registry as well.
    // If its path equals the first one, its rows replace those just written.
    if (auto r = mint_and_store(conn, *second, true); !r) return fail<void>(std::move(r.error()));
  }
  return {};
}

Result<std::optional<PageRegister>> page_register(SyncDb& db, std::string_view vault, std::string_view path) {
  using Answer = std::optional<PageRegister>;
  auto bytes = db.query_blob_by_path(vault, "SELECT blob FROM sync_page_registers WHERE path = ?1", path);
  if (!bytes) return fail<Answer>(std::move(bytes.error()));
  // An absent register is an ordinary answer, while one that cannot be decoded is an error that
  // names the path.
  if (!*bytes) return Answer();
  auto reg = sync_protocol::decode_page_register(**bytes);
  if (!reg) return fail<Answer>(AppError::sync("corrupt local register for " + std::string(path) + ": " + reg.error().message()));
  return Answer(std::move(*reg));
}

// Consults the registry table alone, so a path whose register is a tombstone still gives its page
// id as long as the row is there.
Result<std::optional<PageId>> page_id_for_path(SyncDb& db, std::string_view vault, std::string_view path) {
  using Answer = std::optional<PageId>;
  auto bytes = db.query_blob_by_path(vault, "SELECT page_id FROM page_registry WHERE path = ?1", path);
  if (!bytes) return fail<Answer>(std::move(bytes.error()));
  if (!*bytes) return Answer();
  auto page = page_id_from_registry_blob(**bytes);
  if (!page) return fail<Answer>(std::move(page.error()));
  return Answer(*page);
}

Result<std::optional<std::string>> path_for_page(SyncDb& db, std::string_view vault, const PageId& page) {
  using Answer = std::optional<std::string>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT path FROM page_registry WHERE page_id = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto path = stmt->column_text_strict(0);
    if (!path) return fail<Answer>(std::move(path.error()));
    return Answer(std::move(*path));
  });
}

Result<std::vector<RegistryEntry>> registry_with_registers(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<RegistryEntry>;
  Answer entries;
  // The result is checked only for an error. If the callback does not run, `entries` stays empty
  // and the vault simply lists no pages.
  auto present = db.run_if_present(vault, SyncDb::Access::Read, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = bound(conn,
                      "SELECT r.path, s.blob FROM page_registry r\n"
                      "LEFT JOIN sync_page_registers s ON s.path = r.path\n"
                      "ORDER BY r.path",
                      {});
    if (!stmt) return fail<void>(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<void>(std::move(row.error()));
      if (!*row) return {};
      auto path = stmt->column_text_strict(0);
      if (!path) return fail<void>(std::move(path.error()));
      bool deleted = false;
      // The LEFT JOIN keeps paths that have no register; their column is NULL, so they skip
      // decoding and are listed as not deleted.
      if (stmt->column_is_blob(1)) {
        // An undecodable register reads as live: the list only steers watchers and reports.
        auto reg = sync_protocol::decode_page_register(stmt->column_bytes(1));
        deleted = reg && reg->deleted;
      }
      entries.push_back(RegistryEntry{std::move(*path), deleted});
    }
  });
  if (!present) return fail<Answer>(std::move(present.error()));
  return entries;
}

// Minting happens inside the same transaction as the row changes, so a failure further down also
// takes back the clock advance. The minted register is returned because its stamp is not known to
// the caller beforehand.
Result<PageRegister> apply_register_batch(SyncDb& db, std::string_view vault, const RegisterProposal& proposal,
                                          const std::optional<RegisterMove>& move,
                                          const std::optional<RegistryFrameRow>& frame) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<PageRegister> {
    auto minted = mint_register(conn, proposal);
    if (!minted) return minted;
    const Bytes bytes = sync_protocol::encode_page_register(*minted);
    if (auto r = apply_register_changes(conn, minted->path, minted->page, bytes, move, frame, std::nullopt); !r) {
      return fail<PageRegister>(std::move(r.error()));
    }
    return minted;
  });
}

// Takes register bytes that are already encoded and stores them as given. The vault clock moves
// only if `second` is present, as that one is minted here.
Result<void> apply_register_write(SyncDb& db, std::string_view vault, std::string_view path, const PageId& page,
                                  std::span<const std::uint8_t> register_bytes, const std::optional<RegisterMove>& move,
                                  const std::optional<RegistryFrameRow>& frame,
                                  const std::optional<RegisterProposal>& second) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return apply_register_changes(conn, path, page, register_bytes, move, frame, second);
  });
}

Result<PageRegister> store_page_register(SyncDb& db, std::string_view vault, const RegisterProposal& proposal) {
  // Passes false for the registry row: the register is stored, but the path's listing in
  // `page_registry` stays as it was.
  return db.write(vault,
                  [&](sqlite::Connection& conn) -> Result<PageRegister> { return mint_and_store(conn, proposal, false); });
}

Result<PageRegister> write_page_register(SyncDb& db, std::string_view vault, std::uint64_t actor,
                                         const PageRegister& current, std::string_view path, bool deleted,
                                         std::uint64_t now_ms) {
  return store_page_register(db, vault, new_page_register(actor, current, path, deleted, now_ms));
}

// Drops the path from both tables without leaving a tombstone. Paths without rows are no error,
// and the clock is not touched.
Result<void> remove_page_register(SyncDb& db, std::string_view vault, std::string_view path,
                                  const std::optional<RegistryFrameRow>& frame) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto r = insert_frame_row(conn, frame); !r) return r;
    if (auto r = execute(conn, "DELETE FROM sync_page_registers WHERE path = ?1", {path}); !r) return r;
    return execute(conn, "DELETE FROM page_registry WHERE path = ?1", {path});
  });
}

// Gives a path a fresh random page id. If the path already holds a register, the old page is first
// retired by a tombstone that travels as a sealed frame, while the path's own row goes straight to
// the new page.
Result<NewPage> register_new_page(SyncDb& db, RegistryState& state, KeyView key, std::string_view vault,
                                  std::string_view path, std::uint64_t actor, RandomBytes& random) {
  NewPage out;
  if (auto drawn = random.fill(out.page); !drawn) return fail<NewPage>(random_source_error(drawn.error()));
  auto current = page_register(db, vault, path);
  if (!current) return fail<NewPage>(std::move(current.error()));
  const std::uint64_t now = unix_now_ms(db.clock());

  std::optional<RegisterProposal> retirement;
  RegisterClock base;
  // A tombstone counts as a current register too; its clock becomes the base for both proposals.
  if (*current) {
    base = (*current)->clock;
    retirement = RegisterProposal{std::string(path), base, now, actor, (*current)->page, true};
  }
  const RegisterProposal fresh{std::string(path), base, now, actor, out.page, false};

  std::optional<RegistryFrameRecord> sealed;
  auto written = db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // Starts each run of the callback without a record, so that what is applied after the commit
    // belongs to the run that committed.
    sealed.reset();
    std::optional<RegistryFrameRow> row;
    if (retirement) {
      auto retired = mint_register(conn, *retirement);
      if (!retired) return fail<void>(std::move(retired.error()));
      auto record = seal_register_frame_if_newer(state, key, *retired, random);
      if (!record) return fail<void>(std::move(record.error()));
      if (*record) {
        // Refused here, inside the transaction, so that applying it after the commit cannot fail.
        if (auto next = check_forest_next(state, (*record)->envelope.actor, (*record)->envelope.seq); !next) return next;
        row = RegistryFrameRow{(*record)->envelope.actor, (*record)->envelope.seq, (*record)->frame};
        sealed = std::move(*record);
      }
    }
    // Minted after the retirement, which has already advanced the stored clock, so the new page
    // outranks the tombstone: from (100, 5) at time 200 the retirement gets (200, 0) and the new
    // page (200, 1).
    auto minted = mint_register(conn, fresh);
    if (!minted) return fail<void>(std::move(minted.error()));
    const Bytes bytes = sync_protocol::encode_page_register(*minted);
    return apply_register_changes(conn, path, out.page, bytes, std::nullopt, row, std::nullopt);
  });
  if (!written) return fail<NewPage>(std::move(written.error()));
  if (sealed) {
    // Waits for the commit, because applying the frame earlier would leave the state holding a
    // frame that a rollback had removed from the database. The returned sequence number goes into
    // the journal; without a sealed frame the journal stays empty.
    auto seq = apply_minted_register_frame(state, *sealed);
    if (!seq) return fail<NewPage>(std::move(seq.error()));
    out.journal.push_back(*seq);
  }
  return out;
}

// Uses the current register's clock as the base, so minting counts from at least that stamp even
// if the vault's stored clock is behind it. The page id is carried over; path and deletion flag
// come from the caller.
RegisterProposal new_page_register(std::uint64_t actor, const PageRegister& current, std::string_view path,
                                   bool deleted, std::uint64_t now_ms) {
  return RegisterProposal{std::string(path), current.clock, now_ms, actor, current.page, deleted};
}

Result<RegisterProposal> conflict_copy_register_proposal(SyncDb& db, std::string_view vault, std::string_view path,
                                                         const PageRegister& current, const PageId& second,
                                                         std::uint64_t actor, std::uint64_t now_ms,
                                                         const ConflictCopyChooser& choose) {
  auto chosen = choose(db, vault, path, current.page, second);
  if (!chosen) return fail<RegisterProposal>(std::move(chosen.error()));
  // The base is the greater of the chooser's clock and the current register's, so the copy is
  // stamped from whichever is further ahead. The proposal is only built here; minting and storing
  // it are left to the caller.
  return RegisterProposal{std::move(chosen->first), std::max(chosen->second, current.clock), now_ms, actor,
                          current.page, current.deleted};
}

}  // namespace tovel::sync
