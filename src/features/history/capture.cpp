/*
 * Records note contents as revisions in the history database. A capture resolves the plane it
 * writes under and a page hint, then works in one transaction on the writer connection: find or
 * mint the page, update its identity mark, stop if the content is unchanged, draw a coordinate,
 * store bytes and record. Single captures, batches of observed notes and versions found before a
 * write share this path, while an adoption over the ceiling leaves a record without bytes.
 * Retained bytes and ambiguous identities are reported after the lock is released. The capture
 * functions return nothing: their failures end in the log.
 */
#include "features/history/capture.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/history.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/files/context.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/prune.hpp"
#include "kernel/log/log.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel::features::history::capture";

// The view borrows the bytes and is valid only as long as they are.
sync_protocol::ByteView view_of(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

ContentHash sha256_of(std::string_view bytes) {
  const auto hash = sync_protocol::sha256(view_of(bytes));
  ContentHash out{};
  std::copy(hash.begin(), hash.end(), out.begin());
  return out;
}

// The plane for captures that have no usable account data. It also raises the vault's health
// cause, which resolve_history_plane clears again once actor and root can be read.
CapturePlane local_plane(HistoryDb& db, std::string_view vault_id) {
  db.set_health_cause_active(vault_id, true);
  return CapturePlane{};
}

// Derives the history page id that belongs to the note's sync page, from the plane and the 16-byte
// registry id together. The hint is optional: without a registry or a root plane there is none,
// and a failed lookup or an id of another length costs a warning while the capture goes on.
std::optional<HistoryPageId> sync_page_hint(SyncPageRegistry* registry, std::string_view vault_id,
                                            std::string_view rel_path, const HistoryPlane& plane) {
  if (registry == nullptr || plane == kZeroPlane) return std::nullopt;
  auto found = registry->page_id_at(vault_id, rel_path);
  std::string error;
  if (!found) {
    error = found.error().message();
  } else if (!*found) {
    return std::nullopt;
  } else if (auto page = array_of<16>(**found)) {
    return sync_protocol::derive_history_page_id(plane, *page);
  } else {
    error = "page_registry.page_id is not 16 bytes";
  }
  log::warn(kTarget, "history capture could not read the note's sync page", {{"vault_id", vault_id}, {"error", error}});
  return std::nullopt;
}

// Opens the writer connection when the slot holds none.
Result<void> ensure_writer(HistoryDb& db, HistoryVaultSlot& slot, HistoryDb::Guard& guard) {
  if (guard->has_value()) return {};
  auto opened = db.store_for_vault(slot);
  if (!opened) return std::unexpected(std::move(opened.error()));
  *guard = std::move(*opened);
  return {};
}

// The content of the page's newest revision on the plane; none when it holds no 32-byte hash.
Result<std::optional<ContentHash>> newest_content_on_plane(sqlite::Connection& conn, const HistoryPageId& page,
                                                           const HistoryPlane& plane) {
  // The three sort keys make the choice definite when times are equal: of two revisions shown at
  // 100, the one with the higher actor wins, and for the same actor the higher seq.
  auto stmt = conn.prepare_cached(
      "SELECT content FROM history_records WHERE page = ?1 AND plane = ?2 AND kind = 'revision' "
      "ORDER BY shown_at_ms DESC, actor DESC, seq DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind_blob(1, bytes_of(page));
  if (r) r = stmt->bind_blob(2, bytes_of(plane));
  if (!r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A null content counts as none. It then equals no hash, so the next capture of real bytes is
  // not taken for unchanged.
  if (!*row || stmt->column_is_null(0)) return std::optional<ContentHash>();
  return array_of<32>(stmt->column_blob(0));
}

// Looks across all planes, unlike newest_content_on_plane, because a page's history has one
// beginning wherever it was recorded.
Result<bool> page_has_revision(sqlite::Connection& conn, const HistoryPageId& page) {
  auto stmt = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM history_records WHERE page = ?1 AND kind = 'revision')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && stmt->column_int(0) != 0;
}

Result<void> store_content(sqlite::Connection& conn, const ContentHash& hash, std::string_view bytes) {
  // A hash that is stored already is skipped without an error, so revisions with equal bytes can
  // share one row.
  auto stmt = conn.prepare_cached("INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind_blob(1, bytes_of(hash));
  if (r) r = stmt->bind_blob(2, bytes);
  if (r) r = stmt->bind(3, std::int64_t{sync_protocol::is_utf8(view_of(bytes)) ? 1 : 0});
  if (r) r = stmt->run();
  return r;
}

// What one transaction did, for the reports made after the lock is released.
struct WriteOutcome {
  bool recorded = false;
  bool ambiguous = false;
  // True for any changed row, so also when only an identity mark was updated and no revision was
  // recorded.
  bool changed = false;
};

// Runs the body in one transaction on the vault's writer connection. The body returns an error to
// give everything up: the transaction is then dropped without a commit. It must not start another
// capture itself, since that would ask for the connection lock already held here.
template <class Body>
Result<WriteOutcome> in_capture_transaction(HistoryDb& db, std::string_view vault_id, Body&& body) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) return std::unexpected(std::move(slot.error()));
  WriteOutcome outcome;
  // The inner function bounds the life of guard and transaction, so the reports below it are made
  // with the lock released.
  Result<void> done = [&]() -> Result<void> {
    auto guard = db.lock_connection(**slot, ConnectionRole::Writer);
    if (auto r = ensure_writer(db, **slot, guard); !r) return r;
    sqlite::Connection& conn = **guard;
    // The counter runs over the connection's whole life, so only the difference tells what this
    // transaction did: 40 before and 42 after means two changed rows.
    const auto before = conn.total_changes();
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    bool local_fallback = false;
    if (auto r = body(conn, outcome, local_fallback); !r) return r;
    if (auto r = tx->commit(); !r) return r;
    outcome.changed = conn.total_changes() != before;
    // Still under the connection lock, so that a later capture's clearing cannot come first.
    if (local_fallback) db.set_health_cause_active(vault_id, true);
    return {};
  }();
  if (!done) {
    db.exhaustion().note_data_root_result(done);
    return std::unexpected(std::move(done.error()));
  }
  // A failure is noted each time, a success only when rows changed, because a transaction that
  // wrote nothing does not show that the store still takes writes.
  if (outcome.changed) db.exhaustion().note_data_root_result(done);
  if (outcome.ambiguous) db.note_health_cause(vault_id, HealthCause::AmbiguousIdentity);
  return outcome;
}

// Draws the coordinate of the one record a revision writes.
using CoordinateDraw = std::function<Result<DrawnCoordinate>(sqlite::Connection&)>;

// The revision itself inside the caller's transaction: page, identity mark, unchanged rule, record.
// Answers whether a record was written.
Result<bool> write_marked_revision(HistoryDb& db, sqlite::Connection& conn, const CaptureRequest& req,
                                   const HistoryPlane& plane, const std::optional<HistoryPageId>& hint, std::int64_t minted_at_ms,
                                   const CoordinateDraw& draw, bool& ambiguous, bool& local_fallback,
                                   const std::set<std::string, std::less<>>* retired_paths = nullptr) {
  const ContentHash hash = sha256_of(req.bytes);
  auto resolved = resolve_or_mint_page(conn, req.rel_path, req.provenance, hash, hint, db.random(), retired_paths);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Set before the early returns below, so an ambiguous identity is reported even when the content
  // turns out unchanged.
  ambiguous = resolved->ambiguous;
  const HistoryPageId page = resolved->page;

  // Only the mark may have its source page replaced below; the record keeps the provenance as
  // requested.
  IdentityMark mark{hash, req.provenance};
  if (req.provenance.kind == Provenance::Kind::Restore && req.provenance.source.page != page) {
    // A restore from another page of this page's alias class restores this page itself.
    auto cls = history_page_class(conn, page);
    if (!cls) return std::unexpected(std::move(cls.error()));
    if (std::find(cls->begin(), cls->end(), req.provenance.source.page) != cls->end()) mark.provenance.source.page = page;
  }
  // Read before anything is written, since the next rules compare the request with what the last
  // capture left.
  auto stored = query_history_page_mark(conn, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A change seen on disk whose bytes are the ones the page's history last captured is the late
  // echo of a write already recorded (the watcher reports a save after a newer revision came in
  // from another device): it is no change made outside the program.
  if (req.kind.tag == RevisionKindTag::External && *stored && (*stored)->content == hash) return false;
  // Observing unchanged bytes keeps what a restore or a recovery asserted about them.
  const bool keep_stored = *stored && (*stored)->provenance.kind != Provenance::Kind::Observed &&
                           req.provenance.kind == Provenance::Kind::Observed && (*stored)->content == hash;
  // Written only when it differs, so observing the same state twice changes no row. The mark can
  // change here although no revision follows, for example when a restore brings back the bytes
  // that are already the newest.
  if (!keep_stored && *stored != mark) {
    if (auto r = write_history_page_mark(conn, page, mark); !r) return std::unexpected(std::move(r.error()));
  }

  // The unchanged rule looks at one plane only: bytes recorded under the local plane are recorded
  // once more when the vault has got a root.
  auto newest = newest_content_on_plane(conn, page, plane);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (*newest == hash) return false;

  // Drawn only when a record is certain to follow, so an unchanged capture asks for no seq.
  auto drawn = draw(conn);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  // Combined with the earlier value because the notes of a batch share this flag; a later good
  // draw must not hide a fallback.
  local_fallback = local_fallback || drawn->local_fallback;
  if (auto r = store_content(conn, hash, req.bytes); !r) return std::unexpected(std::move(r.error()));
  HistoryRecordRow row;
  row.plane = plane;
  row.actor = drawn->actor;
  row.seq = drawn->seq;
  row.kind = "revision";
  row.page = page;
  row.minted_at_ms = minted_at_ms;
  row.shared = drawn->shared;
  row.nonce = drawn->nonce;
  row.path = std::string(req.rel_path);
  row.revision_kind = std::string(req.kind.label());
  row.actors = encode_actor_list(req.actors);
  row.provenance = req.provenance;
  row.content = hash;
  row.content_state = "present";
  if (auto r = insert_history_record(conn, row); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<void> record_marked_revision(HistoryDb& db, AccountCoordinates* account, const CaptureRequest& req,
                                    const CapturePlane& plane, const std::optional<HistoryPageId>& hint) {
  // The clock is read before the connection lock is taken, so waiting for the lock does not move
  // the revision's time.
  const auto minted_at_ms = static_cast<std::int64_t>(unix_now_ms(db.clock()));
  auto outcome = in_capture_transaction(db, req.vault_id, [&](sqlite::Connection& conn, WriteOutcome& out,
                                                               bool& local_fallback) -> Result<void> {
    auto written = write_marked_revision(
        db, conn, req, plane.plane, hint, minted_at_ms,
        [&](sqlite::Connection& c) { return next_history_seq(c, account, plane.actor, plane.shared, plane.nonce); },
        out.ambiguous, local_fallback);
    if (!written) return std::unexpected(std::move(written.error()));
    out.recorded = *written;
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Counted after the commit, so a revision that was rolled back adds nothing.
  if (outcome->recorded) db.add_retention_bytes(req.vault_id, req.bytes.size());
  return {};
}

// An adoption over the ceiling: a revision without bytes marks where the page's history begins.
Result<bool> record_tombstone_origin(HistoryDb& db, AccountCoordinates* account, const CaptureRequest& req,
                                     const CapturePlane& plane, const std::optional<HistoryPageId>& hint) {
  const std::string actors = encode_actor_list(req.actors);
  const auto minted_at_ms = static_cast<std::int64_t>(unix_now_ms(db.clock()));
  auto outcome = in_capture_transaction(db, req.vault_id, [&](sqlite::Connection& conn, WriteOutcome& out,
                                                               bool& local_fallback) -> Result<void> {
    // The page is resolved with the hash of no bytes, because the payload is not kept, and no
    // identity mark is written on this path.
    auto resolved = resolve_or_mint_page(conn, req.rel_path, Provenance{}, sha256_of({}), hint, db.random());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.ambiguous = resolved->ambiguous;
    auto has = page_has_revision(conn, resolved->page);
    if (!has) return std::unexpected(std::move(has.error()));
    // A page with a revision already has its beginning, so adopting the same oversized note again
    // writes nothing and answers false.
    if (*has) return {};
    auto drawn = next_history_seq(conn, account, plane.actor, plane.shared, plane.nonce);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    local_fallback = drawn->local_fallback;
    HistoryRecordRow row;
    row.plane = plane.plane;
    row.actor = drawn->actor;
    row.seq = drawn->seq;
    row.kind = "revision";
    row.page = resolved->page;
    row.minted_at_ms = minted_at_ms;
    row.shared = drawn->shared;
    row.nonce = drawn->nonce;
    row.path = std::string(req.rel_path);
    row.revision_kind = "adopted";
    row.actors = actors;
    row.provenance = Provenance{};
    // The content field stays unset to match this state, so the first later capture under the
    // ceiling is recorded in full.
    row.content_state = "none";
    if (auto r = insert_history_record(conn, row); !r) return r;
    out.recorded = true;
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->recorded;
}

}  // namespace

// Decides under which plane and actor a capture is written and whether it is pending for sync.
// Without an account, or when actor or root cannot be read, the result is the local plane. A vault
// without a root gets the actor only; with a root, the plane is set too. Only a capture that
// passes the remaining checks gets shared 0 and a nonce.
CapturePlane resolve_history_plane(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id,
                                   bool projection) {
  if (account == nullptr) return local_plane(db, vault_id);
  auto actor = account->device_actor_id();
  if (!actor) {
    log::warn(kTarget, "history capture could not read this device's actor id",
              {{"vault_id", vault_id}, {"error", actor.error().message()}});
    return local_plane(db, vault_id);
  }
  auto root = account->vault_root(vault_id);
  if (!root) {
    log::warn(kTarget, "history capture could not read the vault's root",
              {{"vault_id", vault_id}, {"error", root.error().message()}});
    return local_plane(db, vault_id);
  }
  // Cleared only after both reads succeeded. A coordinate draw that falls back to local can raise
  // it again in in_capture_transaction.
  db.set_health_cause_active(vault_id, false);
  CapturePlane plane;
  plane.actor = *actor;
  if (!*root) return plane;
  plane.plane = **root;
  // Projections and the zero plane keep the default shared value, so no nonce is spent on them.
  if (**root == kZeroPlane || projection) return plane;
  SealNonce nonce{};
  if (auto filled = db.random().fill(nonce); !filled) {
    // Without a fresh nonce the record cannot be sealed later; it stays local.
    log::warn(kTarget, "history capture could not draw a seal nonce; recording local only",
              {{"vault_id", vault_id}, {"error", filled.error().message()}});
    return plane;
  }
  // Shared and nonce are set together as the last step, so a plane leaves here pending only with a
  // nonce.
  plane.shared = 0;
  plane.nonce = nonce;
  return plane;
}

void capture_history(HistoryDb& db, AccountCoordinates* account, SyncPageRegistry* registry,
                     const CaptureRequest& request) {
  const CapturePlane plane =
      resolve_history_plane(db, account, request.vault_id, request.kind.tag == RevisionKindTag::Projection);
  const auto hint = sync_page_hint(registry, request.vault_id, request.rel_path, plane.plane);
  // A payload of exactly the ceiling is still recorded; one byte more is refused.
  if (request.bytes.size() > kCaptureCeiling) {
    log::warn(kTarget, "history capture refused: the payload is over the per-capture ceiling",
              {{"vault_id", request.vault_id},
               {"path", request.rel_path},
               {"bytes", request.bytes.size()},
               {"limit", kCaptureCeiling}});
    db.note_health_cause(request.vault_id, HealthCause::CaptureTooLarge);
    // Only an adoption goes on, because a page seen for the first time still needs a record of
    // where its history begins.
    if (request.kind.tag != RevisionKindTag::Adopted) return;
    auto origin = record_tombstone_origin(db, account, request, plane, hint);
    if (!origin) {
      log::warn(kTarget, "history tombstone origin failed",
                {{"vault_id", request.vault_id}, {"error", origin.error().message()}});
    } else if (*origin) {
      log::debug(kTarget, "history recorded an adoption whose contents were not retained",
                 {{"vault_id", request.vault_id}, {"path", request.rel_path}});
    }
    return;
  }
  if (auto r = record_marked_revision(db, account, request, plane, hint); !r) {
    log::warn(kTarget, "history capture after a file write failed",
              {{"vault_id", request.vault_id}, {"error", r.error().message()}});
  }
}

namespace {

// The coordinates of a batch: one durable range from the account store, handed out in order;
// without a range (a store that draws one at a time) each record draws its own.
class BatchCoordinates {
 public:
  // Plane and random source are held by reference and must outlive the object. The count is the
  // size of the range to ask for, so it must cover one draw per note.
  BatchCoordinates(AccountCoordinates* account, const CapturePlane& plane, RandomSource& random, std::size_t count)
      : account_(account), plane_(plane), random_(random), count_(static_cast<std::int64_t>(count)) {}

  // Tries three sources in order: the batch's range, a single draw from the account, and the local
  // counter. Numbers are not handed back: if the range starts at 50 and the second note is rolled
  // back after taking 51, the third gets 52.
  Result<DrawnCoordinate> draw(sqlite::Connection& conn) {
    if (!drawn_range_) take_range();
    if (next_ && used_ < count_) {
      // The actor can be read without a test here, because take_range sets next_ only when the
      // plane has one.
      DrawnCoordinate c{*plane_.actor, *next_ + used_++, plane_.shared, std::nullopt, false};
      if (auto n = nonce(); n) c.nonce = *n;
      else c.shared = 2;  // without a fresh nonce the record cannot be sealed later; it stays local
      return c;
    }
    // After a failed range the account is not asked again for each note; the rest of the batch
    // goes local at once.
    if (account_ != nullptr && plane_.actor && !range_failed_) {
      // A store that draws one seq at a time.
      auto one = next_history_seq(conn, account_, plane_.actor, plane_.shared, std::nullopt);
      // The draw was made without a nonce, so a pending record must get its own here or become
      // local.
      if (one && one->shared == 0) {
        if (auto n = nonce(); n) one->nonce = *n;
        else one->shared = 2;
      }
      return one;
    }
    // Local coordinates: the store's next seq of actor 0, read once and counted on inside
    // the batch's transaction (nothing else writes the store meanwhile).
    if (!local_next_) {
      auto first = next_history_seq(conn, nullptr, std::nullopt, 2, std::nullopt);
      if (!first) return first;
      local_next_ = first->seq;
    }
    // The last value reports a fallback only when the account failed to give a range. With no
    // account at all, resolve_history_plane has raised the health cause already.
    return DrawnCoordinate{0, (*local_next_)++, 2, std::nullopt, range_failed_};
  }

 private:
  void take_range() {
    // Set before any early return, so the account is asked for a range at most once per batch,
    // even if that fails.
    drawn_range_ = true;
    if (account_ == nullptr || !plane_.actor || count_ < 1) return;
    auto range = account_->draw_history_seq_range(*plane_.actor, count_);
    if (!range) {
      log::warn("tovel::features::history::db", "history could not draw a coordinate; recording local only",
                {{"error", range.error().message()}});
      range_failed_ = true;
      return;
    }
    next_ = *range;
  }
  // Every pending record gets a seal nonce of its own.
  std::optional<SealNonce> nonce() {
    // A plane that is not pending yields none without touching the random source; draw then marks
    // the record as local, just as after a failed fill.
    if (plane_.shared != 0) return std::nullopt;
    SealNonce n{};
    if (auto filled = random_.fill(n); !filled) {
      log::warn(kTarget, "history capture could not draw a seal nonce; recording local only",
                {{"error", filled.error().message()}});
      return std::nullopt;
    }
    return n;
  }

  AccountCoordinates* account_;
  const CapturePlane& plane_;
  RandomSource& random_;
  std::int64_t count_;
  bool drawn_range_ = false;
  // Keeps a failed range apart from a store that offers none: the first sends the batch to local
  // coordinates, the second to single draws.
  bool range_failed_ = false;
  std::optional<std::int64_t> next_;
  std::int64_t used_ = 0;
  std::optional<std::int64_t> local_next_;
};

}  // namespace

// Captures many notes in one transaction, which saves a commit and a range draw per note. Notes
// over the ceiling are set aside and go through capture_history afterwards, each on its own.
void capture_observed_notes(HistoryDb& db, AccountCoordinates* account, SyncPageRegistry* registry,
                            std::string_view vault_id, std::span<const files::ObservedNote> notes) {
  const CapturePlane plane = resolve_history_plane(db, account, vault_id, false);
  std::vector<std::optional<HistoryPageId>> hints;
  std::vector<const files::ObservedNote*> batch;
  std::vector<const files::ObservedNote*> oversized;
  for (const auto& note : notes) {
    (note.bytes.size() > kCaptureCeiling ? oversized : batch).push_back(&note);
  }
  hints.reserve(batch.size());
  // Filled in the order of batch, so hints[i] belongs to batch[i]. The registry is asked here,
  // before the transaction, and not while the writer lock is held.
  for (const files::ObservedNote* note : batch) hints.push_back(sync_page_hint(registry, vault_id, note->rel_path, plane.plane));

  const auto minted_at_ms = static_cast<std::int64_t>(unix_now_ms(db.clock()));
  std::uint64_t recorded_bytes = 0;
  // Counted here because WriteOutcome has room for one flag only, while each ambiguous note is to
  // be reported.
  std::size_t ambiguous = 0;
  // Draws a nonce for each pending record; the one nonce held by the plane is not used for the
  // batch.
  BatchCoordinates coordinates(account, plane, db.random(), batch.size());
  auto outcome = in_capture_transaction(db, vault_id, [&](sqlite::Connection& conn, WriteOutcome&,
                                                          bool& local_fallback) -> Result<void> {
    // Read once for the batch instead of a search of every page per note.
    auto retired = retired_marked_paths(conn);
    if (!retired) return std::unexpected(std::move(retired.error()));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const files::ObservedNote& note = *batch[i];
      // Bounds the writes of one note, so a failure halfway, say after its content was stored, can
      // be undone without losing the notes before it.
      if (auto r = conn.exec("SAVEPOINT observed_note"); !r) return r;
      bool note_ambiguous = false;
      auto written = [&]() -> Result<bool> {
        // A path with a live page is a change from outside; a path without one is an adoption.
        auto live = live_page_at(conn, note.rel_path);
        if (!live) return std::unexpected(std::move(live.error()));
        const CaptureRequest req{vault_id, note.rel_path,
                                 parse_revision_source(*live ? "external" : "adopted"),
                                 Provenance{}, {}, note.bytes};
        return write_marked_revision(db, conn, req, plane.plane, hints[i], minted_at_ms,
                                     [&](sqlite::Connection& c) { return coordinates.draw(c); }, note_ambiguous,
                                     local_fallback, &*retired);
      }();
      if (!written) {
        // Only this note is given up; the batch goes on.
        log::warn(kTarget, "history capture after a file write failed",
                  {{"vault_id", vault_id}, {"error", written.error().message()}});
        // ROLLBACK TO undoes the rows but leaves the savepoint open, so it needs the RELEASE as
        // well. If this fails, the state of the transaction is unknown and the whole batch is
        // given up.
        if (auto r = conn.exec("ROLLBACK TO observed_note; RELEASE observed_note"); !r) return r;
        continue;
      }
      if (auto r = conn.exec("RELEASE observed_note"); !r) return r;
      if (*written) recorded_bytes += note.bytes.size();
      if (note_ambiguous) ++ambiguous;
    }
    return {};
  });
  if (!outcome) {
    log::warn(kTarget, "history capture after a file write failed",
              {{"vault_id", vault_id}, {"error", outcome.error().message()}});
  } else {
    // The tallies grow while the transaction is open and would be wrong after a failed commit, so
    // they are used only on success.
    if (recorded_bytes > 0) db.add_retention_bytes(vault_id, recorded_bytes);
    for (std::size_t i = 0; i < ambiguous; ++i) db.note_health_cause(vault_id, HealthCause::AmbiguousIdentity);
  }
  // Over the ceiling: the single capture's refusal, and the tombstone origin of an adoption.
  for (const files::ObservedNote* note : oversized) {
    // Runs after the batch has ended, since capture_history takes the connection lock for a
    // transaction of its own.
    auto known = db.page_by_path(vault_id, note->rel_path);
    if (!known) {
      log::warn(kTarget, "history capture after a file write failed",
                {{"vault_id", vault_id}, {"error", known.error().message()}});
      continue;
    }
    const bool live = known->kind == HistoryDb::PageLookupKind::Page;
    capture_history(db, account, registry,
                    CaptureRequest{vault_id, note->rel_path, parse_revision_source(live ? "external" : "adopted"),
                                   Provenance{}, {}, note->bytes});
  }
}

// Keeps the version found on disk before a write replaces it. A failed lookup ends the attempt,
// because without it an adoption cannot be told from an outside change. An oversized note without
// a live page still goes on, to get its origin record.
void capture_found_version(HistoryDb& db, AccountCoordinates* account, SyncPageRegistry* registry,
                           std::string_view vault_id, std::string_view rel_path, std::string_view bytes) {
  auto found = db.page_by_path(vault_id, rel_path);
  if (!found) {
    log::warn(kTarget, "history could not look up a note before its write",
              {{"vault_id", vault_id}, {"error", found.error().message()}});
    return;
  }
  const bool live = found->kind == HistoryDb::PageLookupKind::Page;
  // Over the ceiling nothing is recorded for a live page, and the write's own capture reports it.
  if (live && bytes.size() > kCaptureCeiling) return;
  // Bytes history holds already cost no record: capture compares them with the page's newest revision.
  const std::vector<std::uint64_t> actors = local_save_actors(account);
  capture_history(db, account, registry,
                  CaptureRequest{vault_id, rel_path, parse_revision_source(live ? "external" : "adopted"), Provenance{},
                                 actors, bytes});
}

// An empty list means that no actor is known. It is not an error: the save is then recorded
// without one.
std::vector<std::uint64_t> local_save_actors(AccountCoordinates* account) {
  if (account == nullptr) return {};
  auto actor = account->device_actor_id();
  if (!actor) {
    log::warn(kTarget, "history capture could not read this device's actor id", {{"error", actor.error().message()}});
    return {};
  }
  return {*actor};
}

void fill_note_history_services(files::NoteServices& services, const HistoryServices& history) {
  // Without a database the callbacks are left as they were. Otherwise each one holds its own copy
  // of the services, so it does not depend on the argument living on.
  if (!history.db) return;
  // A note write never fails because history could not follow, not even by an exception.
  services.capture_history_after_write = [history](const files::HistoryCapture& capture) {
    try {
      Provenance provenance;
      if (capture.revision_source) {
        const files::RevisionSource& source = *capture.revision_source;
        // Every source kind other than Recovery is taken as a restore and carries page, actor and
        // seq of the revision it came from. Without a source the default provenance stays.
        if (source.kind == files::RevisionSource::Kind::Recovery) {
          provenance.kind = Provenance::Kind::Recovery;
        } else {
          provenance = Provenance{Provenance::Kind::Restore, RestoreSource{source.page, source.actor, source.seq}};
        }
      }
      // Declared outside the condition because the span below may point into it and must stay
      // valid until capture_history returns.
      std::vector<std::uint64_t> own;
      // A given list is used as it is, even when empty; the device's own actor is asked for only
      // when no list was given.
      if (!capture.actors) own = local_save_actors(history.account.get());
      const std::span<const std::uint64_t> actors =
          capture.actors ? *capture.actors : std::span<const std::uint64_t>(own);
      capture_history(*history.db, history.account.get(), history.registry.get(),
                      CaptureRequest{capture.vault_id, capture.rel_path, parse_revision_source(capture.revision_kind),
                                     provenance, actors, capture.contents});
    } catch (const std::exception& e) {
      log::warn(kTarget, "history capture after a file write failed", {{"vault_id", capture.vault_id}, {"error", e.what()}});
    }
  };
  services.capture_observed_notes = [history](std::string_view vault_id, std::span<const files::ObservedNote> notes) {
    try {
      capture_observed_notes(*history.db, history.account.get(), history.registry.get(), vault_id, notes);
    } catch (const std::exception& e) {
      log::warn(kTarget, "history capture after a file write failed", {{"vault_id", vault_id}, {"error", e.what()}});
    }
  };
  // Needs the text still on disk, so it has to be called before the new contents are written.
  services.capture_history_before_write = [history](std::string_view vault_id, std::string_view rel_path,
                                                     std::string_view on_disk) {
    try {
      capture_found_version(*history.db, history.account.get(), history.registry.get(), vault_id, rel_path, on_disk);
    } catch (const std::exception& e) {
      log::warn(kTarget, "history capture before a file write failed", {{"vault_id", vault_id}, {"error", e.what()}});
    }
  };
  services.schedule_history_retention = [history](std::string_view vault_id) {
    try {
      history_retention_pass(*history.db, history.account.get(), vault_id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "history retention pass failed", {{"vault_id", vault_id}, {"error", e.what()}});
    }
  };
}

// Unlike the capture callbacks, this lookup passes a failure on to its caller, so an error stays
// distinct from a path without a page.
void fill_page_by_path_slot(files::NoteServices& services, std::shared_ptr<HistoryDb> db) {
  services.history_page_by_path =
      [db](std::string_view vault_id, std::string_view rel_path) -> Result<std::optional<std::array<std::uint8_t, 16>>> {
    auto found = db->page_by_path(vault_id, rel_path);
    if (!found) return std::unexpected(std::move(found.error()));
    // Lookup kinds other than Page all read as no page; the caller cannot tell them apart.
    if (found->kind != HistoryDb::PageLookupKind::Page) return std::nullopt;
    return found->page;
  };
}

}  // namespace tovel::history
