// When a tagged note last changed, by its page history: the newest revision
// of the bytes the note holds, and for bytes another device wrote (a sync
// projection) the time that device recorded them, unless other content came
// between.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "features/derived/tags.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/types.hpp"
#include "kernel/log/log.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTarget = "tovel::features::derived";

// Gives a page's newest revision. A NULL ?2 accepts whatever bytes the revision holds; otherwise
// the content hash, or the blob hash where no content hash is stored, must equal it. The LEFT JOIN
// keeps a revision that has no history_content row. Ties on time fall to actor, then seq, the same
// fields order_key compares between pages.
constexpr std::string_view kLatestRevisionSql =
    "SELECT r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, r.at_ms, r.own, r.shared, r.path, "
    "r.revision_kind, r.actors, r.provenance, r.source_page, r.source_actor, r.source_seq, r.content, "
    "r.content_state, r.checkpoint_id, r.label, r.generation, r.page_id, c.utf8, c.hash, r.blob_sha "
    "FROM history_records r LEFT JOIN history_content c ON c.hash = r.content "
    "WHERE r.page = ?1 AND r.kind = 'revision' AND (?2 IS NULL OR COALESCE(r.content, r.blob_sha) = ?2) "
    "ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC LIMIT 1";

// Finds when one actor itself recorded the bytes, no later than ?3. Leaving out projections keeps
// a received copy from passing as the source. With ?5 set, rows with own = 1 stored under the
// actor in ?6 match too; date_projection uses this for actor 0 when the actor sought belongs to
// this machine.
constexpr std::string_view kOwnRevisionByActorSql =
    "SELECT r.shown_at_ms, r.revision_kind FROM history_records r WHERE r.page = ?1 AND r.kind = 'revision' "
    "AND r.revision_kind <> 'projection' AND COALESCE(r.content, r.blob_sha) = ?2 AND r.shown_at_ms <= ?3 "
    "AND (r.actor = ?4 OR (?5 AND r.own = 1 AND r.actor = ?6)) ORDER BY r.shown_at_ms DESC LIMIT 1";

// The fallback for a projection that names no actors: it takes rows of the projection's plane with
// own = 0, so an own revision with equal bytes cannot stand in as the origin.
constexpr std::string_view kOwnRevisionByPlaneSql =
    "SELECT r.shown_at_ms, r.revision_kind FROM history_records r WHERE r.page = ?1 AND r.kind = 'revision' "
    "AND r.revision_kind <> 'projection' AND COALESCE(r.content, r.blob_sha) = ?2 AND r.shown_at_ms <= ?3 "
    "AND r.own = 0 AND r.plane = ?4 ORDER BY r.shown_at_ms DESC LIMIT 1";

// IS NOT also counts a revision that has neither hash as other content, where <> would yield NULL
// and pass it over. Both time limits are exclusive: between 1000 and 5000, a revision at 1001
// counts and one at 1000 or 5000 does not.
constexpr std::string_view kContentBetweenSql =
    "SELECT 1 FROM history_records r WHERE r.page = ?1 AND r.kind = 'revision' "
    "AND COALESCE(r.content, r.blob_sha) IS NOT ?2 AND r.shown_at_ms > ?3 AND r.shown_at_ms < ?4 LIMIT 1";

// Column positions of kLatestRevisionSql.
enum Column : int { kPlane = 0, kActor = 1, kSeq = 2, kMinted = 5, kAt = 6, kRevisionKind = 10, kActors = 11,
                    kContent = 16, kBlobSha = 24 };

// The fields of a revision the dating reads.
struct Revision {
  history::HistoryPlane plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  std::int64_t shown_at_ms = 0;
  history::RevisionKind kind;
  std::vector<std::uint64_t> actors;
  std::optional<std::string> content_key;  // the content hash, or the blob hash of bytes a peer owes
};

// The result ends up in HistoryVerdict::outside_change, which lets note_changed_at prefer an
// earlier file time.
bool is_outside_change(const history::RevisionKind& kind) {
  return kind.tag == history::RevisionKindTag::External || kind.tag == history::RevisionKindTag::Adopted;
}

// A count, then each actor, every number an unsigned LEB128 varint; nothing when malformed.
std::optional<std::vector<std::uint64_t>> decode_actor_list(std::string_view bytes) {
  std::size_t at = 0;
  auto varint = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    // Ten groups of seven bits, lowest group first, cover 64 bits with shifts 0 to 63.
    for (int shift = 0; shift < 70; shift += 7) {
      if (at >= bytes.size()) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(bytes[at++]);
      // The tenth byte has room for bit 63 alone; a value above 1 would overflow or run on into an
      // eleventh byte.
      if (shift == 63 && byte > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  // Bytes 02 05 AC 02 read as count 2, then actor 5, then actor 0x2C + (2 << 7) = 300.
  const auto count = varint();
  // An actor takes at least one byte, so a count above the blob's size cannot be true and is
  // refused before the loop.
  if (!count || *count > bytes.size()) return std::nullopt;
  std::vector<std::uint64_t> actors;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto actor = varint();
    if (!actor) return std::nullopt;
    actors.push_back(*actor);
  }
  // Leftover bytes mean that count and data disagree, so the list is refused as a whole rather
  // than used in part.
  if (at != bytes.size()) return std::nullopt;
  return actors;
}

// Nothing for a row that yields no revision (its coordinate or time does not
// read); an unreadable actor list degrades to none.
std::optional<Revision> decode_revision(const sqlite::Statement& stmt) {
  Revision rev;
  const auto plane = history::array_of<16>(stmt.column_blob(kPlane));
  const auto actor = history::actor_of_blob(stmt.column_blob(kActor));
  if (!plane || !actor || !stmt.column_is_integer(kSeq) || !stmt.column_is_integer(kMinted)) return std::nullopt;
  rev.plane = *plane;
  rev.actor = *actor;
  rev.seq = stmt.column_int(kSeq);
  // The recorded time wins and the minted time fills in. date_projection binds this value against
  // the shown_at_ms column, so it has to follow the same rule as that column.
  rev.shown_at_ms = stmt.column_is_integer(kAt) ? stmt.column_int(kAt) : stmt.column_int(kMinted);
  rev.kind = history::parse_revision_source(stmt.column_text(kRevisionKind));
  if (!stmt.column_is_null(kActors)) rev.actors = decode_actor_list(stmt.column_blob(kActors)).value_or(std::vector<std::uint64_t>{});
  // Same precedence as COALESCE(r.content, r.blob_sha) in the queries, so this key can be matched
  // against what they compare.
  if (!stmt.column_is_null(kContent)) rev.content_key = stmt.column_blob(kContent);
  else if (!stmt.column_is_null(kBlobSha)) rev.content_key = stmt.column_blob(kBlobSha);
  return rev;
}

// Tuples compare field by field: at equal times actor 7 beats actor 3, whatever their seq.
auto order_key(const Revision& rev) { return std::tuple(rev.shown_at_ms, rev.actor, rev.seq); }

// Handles one member page; date_note picks the newest across members. An empty optional means no
// matching row or a row that does not decode, while a failing statement is an error.
Result<std::optional<Revision>> latest_revision(sqlite::Connection& conn, const history::HistoryPageId& member,
                                                const std::optional<history::ContentHash>& mark) {
  auto stmt = conn.prepare_cached(kLatestRevisionSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind_blob(1, history::bytes_of(member));
  // Without a mark the NULL switches the content filter off, so the newest revision of whatever
  // content is taken.
  if (r) r = mark ? stmt->bind_blob(2, history::bytes_of(*mark)) : stmt->bind_null(2);
  if (!r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Revision>();
  return decode_revision(*stmt);
}

struct OwnRevision {
  std::int64_t at_ms = 0;
  history::RevisionKind kind;
};

// Runs either of the two origin queries. Both select the time first and the revision kind second,
// which the reads below rely on; the caller binds the parameters because the two differ from ?4
// on. A time that is not an integer counts as not found.
template <class Bind>
Result<std::optional<OwnRevision>> own_revision(sqlite::Connection& conn, std::string_view sql, Bind&& bind) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = bind(*stmt); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !stmt->column_is_integer(0)) return std::optional<OwnRevision>();
  return std::optional<OwnRevision>(OwnRevision{stmt->column_int(0), history::parse_revision_source(stmt->column_text(1))});
}

Result<bool> content_changed_between(sqlite::Connection& conn, const history::HistoryPageId& member,
                                     std::string_view key, std::int64_t after, std::int64_t before) {
  auto stmt = conn.prepare_cached(kContentBetweenSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind_blob(1, history::bytes_of(member));
  if (r) r = stmt->bind_blob(2, key);
  if (r) r = stmt->bind(3, after);
  if (r) r = stmt->bind(4, before);
  if (!r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row;
}

// Bytes another device wrote: when that device recorded them, if nothing else came between.
Result<HistoryVerdict> date_projection(sqlite::Connection& conn, const std::vector<history::HistoryPageId>& members,
                                       const Revision& latest, const std::optional<history::ContentHash>& mark,
                                       const std::vector<std::uint64_t>& machine_actors) {
  // The fallback wherever no origin can be proved: the time of the projection itself, not flagged
  // as an outside change.
  const HistoryVerdict at_latest{latest.shown_at_ms, false};
  std::string key;
  // When a mark exists, latest was already selected by that hash, so the search stays on the same
  // bytes. With neither hash there is nothing to search for.
  if (mark) key = std::string(history::bytes_of(*mark));
  else if (latest.content_key) key = *latest.content_key;
  else return at_latest;
  const std::int64_t until = latest.shown_at_ms;

  std::optional<OwnRevision> origin;
  // Keeps the latest origin over the members and actors searched; on equal times the first one
  // found stays.
  auto consider = [&](const std::optional<OwnRevision>& found) {
    if (found && (!origin || found->at_ms > origin->at_ms)) origin = found;
  };
  for (const auto& member : members) {
    if (!latest.actors.empty()) {
      for (const std::uint64_t actor : latest.actors) {
        // This machine's own revisions may be stored under actor 0 instead of its real number, so
        // a match here opens the second branch of the query through ?5.
        const bool mine = std::find(machine_actors.begin(), machine_actors.end(), actor) != machine_actors.end();
        auto found = own_revision(conn, kOwnRevisionByActorSql, [&](sqlite::Statement& stmt) {
          Result<void> r = stmt.bind_blob(1, history::bytes_of(member));
          if (r) r = stmt.bind_blob(2, std::string_view(key));
          if (r) r = stmt.bind(3, until);
          if (r) r = stmt.bind_blob(4, std::string_view(history::actor_blob(actor)));
          if (r) r = stmt.bind(5, std::int64_t{mine ? 1 : 0});
          if (r) r = stmt.bind_blob(6, std::string_view(history::actor_blob(0)));
          return r;
        });
        if (!found) return std::unexpected(std::move(found.error()));
        consider(*found);
      }
    } else {
      auto found = own_revision(conn, kOwnRevisionByPlaneSql, [&](sqlite::Statement& stmt) {
        Result<void> r = stmt.bind_blob(1, history::bytes_of(member));
        if (r) r = stmt.bind_blob(2, std::string_view(key));
        if (r) r = stmt.bind(3, until);
        if (r) r = stmt.bind_blob(4, history::bytes_of(latest.plane));
        return r;
      });
      if (!found) return std::unexpected(std::move(found.error()));
      consider(*found);
    }
  }
  if (!origin) return at_latest;
  // The members are checked one by one, not just the one holding the origin, since other content
  // in a sibling page also breaks the link. With origin 1000 and projection 5000, different bytes
  // at 3000 in one member give 5000; without them the note is dated 1000.
  for (const auto& member : members) {
    auto changed = content_changed_between(conn, member, key, origin->at_ms, until);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) return at_latest;
  }
  // The flag follows the origin's kind, so an outside edit made on the other device is still
  // marked as one here.
  return HistoryVerdict{origin->at_ms, is_outside_change(origin->kind)};
}

// Goes from path to live page, to its mark and page class, to the newest revision over that class.
// Empty means history has no answer and the file decides; an error stops this note alone, as the
// caller goes on with the next.
Result<std::optional<HistoryVerdict>> date_note(sqlite::Connection& conn, std::string_view rel_path,
                                                const std::vector<std::uint64_t>& machine_actors) {
  using Out = std::optional<HistoryVerdict>;
  auto page = history::live_page_at(conn, rel_path);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return Out();
  auto mark_read = history::query_history_page_mark(conn, **page);
  if (!mark_read) return std::unexpected(std::move(mark_read.error()));
  // Stays empty when the page has no mark or the mark carries no content; latest_revision then
  // does not filter by bytes.
  std::optional<history::ContentHash> mark;
  if (*mark_read) mark = (*mark_read)->content;
  auto members = history::history_page_class(conn, **page);
  if (!members) return std::unexpected(std::move(members.error()));

  std::optional<Revision> latest;
  for (const auto& member : *members) {
    auto found = latest_revision(conn, member, mark);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found && (!latest || order_key(**found) > order_key(*latest))) latest = std::move(*found);
  }
  if (!latest) return Out();
  // Other kinds were recorded where the change was seen, so their own time stands. A projection's
  // time tells when the bytes arrived, which is why it needs the search for an origin.
  if (latest->kind.tag != history::RevisionKindTag::Projection) {
    return Out(HistoryVerdict{latest->shown_at_ms, is_outside_change(latest->kind)});
  }
  auto dated = date_projection(conn, *members, *latest, mark, machine_actors);
  if (!dated) return std::unexpected(std::move(dated.error()));
  return Out(*dated);
}

void warn_store(std::string_view vault_id, const AppError& error) {
  log::warn(kTarget, "history could not date the tagged notes; the files date them",
            {{"vault_id", vault_id}, {"error", error.message()}});
}

}  // namespace

// The steps depend on each other: slot, reader lock, open connection, transaction, then the notes.
// A failure before the loop returns an empty map after one warning for the vault.
HistoryVerdicts date_notes_by_history(history::HistoryDb* db, std::string_view vault_id,
                                      const std::vector<std::string>& rel_paths) {
  HistoryVerdicts verdicts;
  if (db == nullptr || rel_paths.empty()) return verdicts;
  auto slot = db->vault_slot(vault_id);
  if (!slot) {
    warn_store(vault_id, slot.error());
    return verdicts;
  }
  // Declared before the transaction, so the lock is released after the transaction is gone on
  // whichever path leaves the function.
  auto guard = db->lock_connection(**slot, history::ConnectionRole::Reader);
  if (!guard->has_value()) {
    // A vault without a store has no history yet; none is made for a read.
    auto opened = db->connection_for_vault(**slot);
    if (!opened) {
      warn_store(vault_id, opened.error());
      return verdicts;
    }
    if (!opened->has_value()) return verdicts;
    *guard = std::move(*opened);
  }
  sqlite::Connection& conn = **guard;
  // One transaction spans the whole loop, so the several queries behind a verdict read the same
  // state of the store.
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) {
    warn_store(vault_id, tx.error());
    return verdicts;
  }
  const std::vector<std::uint64_t> machine_actors = db->health_snapshot(vault_id).machine_actors;
  for (const auto& path : rel_paths) {
    auto verdict = date_note(conn, path, machine_actors);
    if (!verdict) {
      log::warn(kTarget, "history could not date a note; its file dates it",
                {{"path", path}, {"error", verdict.error().message()}});
      // A note that fails is left out of the map, and the verdicts already gathered are kept.
      continue;
    }
    if (*verdict) verdicts.emplace(path, **verdict);
  }
  // A read: nothing to keep.
  (void)tx->rollback();
  return verdicts;
}

}  // namespace tovel::derived
