// The reads of the timeline: windows by position, named versions, the echo
// test and the origin. Each step holds the vault's reader lock by itself.
#include <algorithm>
#include <functional>
#include <limits>

#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/timeline.hpp"

namespace tovel::history {
namespace {

// T is named by the caller because it cannot be deduced from the error; this lets one error pass
// between functions whose result types differ.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// SQLite integers are signed 64-bit, so this is the largest value a stored time or seq can take.
constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A plain cast would turn 2^63 into a negative number, which sorts before every real row; clamping
// keeps it at the top end.
std::int64_t clamp_stored(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kMaxStored)); }

// The starting point when the caller has no position yet. The window query compares with a strict
// less-than, so all three parts sit at their maximum to let the newest row through.
const TimelinePosition kAfterEverything{kMaxStored, std::numeric_limits<std::uint64_t>::max(), kMaxStored};

// A unary plus keeps the planner off the primary key (plane first) and on the page index.
std::string select_records(std::string_view where_and_order) {
  // The caller's text lands right after the class condition, so it has to start with AND or ORDER
  // BY. Parameter 1 is taken by the page; further ones start at 2.
  return std::string("SELECT ") + std::string(kHistoryRecordColumns) + std::string(kHistoryRecordFrom) +
         "WHERE r.page IN " + std::string(kAliasClassOf1) + " " + std::string(where_and_order);
}

using Binder = std::function<Result<void>(sqlite::Statement&)>;

// Fills three parameters in a row for a (shown_at_ms, actor, seq) comparison: first = 2 sets ?2,
// ?3 and ?4. The actor goes in as a blob because the column holds blobs, and SQLite never treats
// an integer as equal to one.
Result<void> bind_position(sqlite::Statement& s, int first, const TimelinePosition& p) {
  if (auto r = s.bind(first, clamp_stored(p.shown_at_ms)); !r) return r;
  if (auto r = s.bind_blob(first + 1, actor_blob(p.actor)); !r) return r;
  return s.bind(first + 2, clamp_stored(p.seq));
}

// Rows that fail to decode still count in rows and last, so paging can move past them. With a
// limit of 50 and 3 bad rows, records holds 47 while rows is 50, which still reads as a full
// window.
struct Fetched {
  std::vector<HistoryRecord> records;
  std::size_t rows = 0;                   // rows stepped, decoded or not
  std::optional<TimelinePosition> last;  // the last row stepped
};

// The position of a raw row; an actor blob of the wrong length is padded or cut to 8 bytes.
TimelinePosition raw_position(const StoredRecordRow& row) {
  std::string actor = row.actor;
  actor.resize(8, '\0');
  // Uses the same fallback as the shown_at_ms column, so a position computed here agrees with the
  // order SQL used. The resize above comes first so that the actor conversion has exactly 8 bytes
  // when its result is dereferenced.
  return {sqlite::from_stored(row.at_ms.value_or(row.minted_at_ms)), *actor_of_blob(actor),
          sqlite::from_stored(row.seq)};
}

// Runs a record statement over the page's class; rows that do not decode are left out.
Result<Fetched> fetch_records(sqlite::Connection& conn, const std::string& sql, const HistoryPageId& page,
                              const Binder& bind_rest) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail<Fetched>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Fetched>(std::move(r.error()));
  // An empty binder is allowed for statements whose only parameter is the page.
  if (bind_rest) {
    if (auto r = bind_rest(*stmt); !r) return fail<Fetched>(std::move(r.error()));
  }
  Fetched out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail<Fetched>(std::move(step.error()));
    if (!*step) return out;
    auto row = read_history_record_row(*stmt);
    // A row that cannot be read ends the whole fetch with an error; only a failed decode below is
    // skipped.
    if (!row) return fail<Fetched>(std::move(row.error()));
    ++out.rows;
    // Set before decoding, so an undecodable row still moves the position on.
    out.last = raw_position(*row);
    // Anything that is not a checkpoint goes to the revision decoder, so the SQL passed in has to
    // limit the kinds to these two.
    auto rec = row->kind == "checkpoint" ? decode_checkpoint_record(*row) : decode_revision_record(*row);
    if (rec) out.records.push_back(std::move(*rec));
  }
}

// For callers that read a whole result at once and so need neither the row count nor the last
// position.
Result<std::vector<HistoryRecord>> query_records(sqlite::Connection& conn, const std::string& sql,
                                                 const HistoryPageId& page, const Binder& bind_rest) {
  auto got = fetch_records(conn, sql, page, bind_rest);
  if (!got) return fail<std::vector<HistoryRecord>>(std::move(got.error()));
  return std::move(got->records);
}

// True when the statement yields at least one row; only the first step is taken. Unlike in
// fetch_records, the binder must not be empty, since calling an empty std::function throws.
Result<bool> exists(sqlite::Connection& conn, std::string_view sql, const Binder& bind) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail<bool>(std::move(stmt.error()));
  if (auto r = bind(*stmt); !r) return fail<bool>(std::move(r.error()));
  auto step = stmt->step();
  if (!step) return fail<bool>(std::move(step.error()));
  return *step;
}

// The callers below fetch this list while they hold no reader, then take the hold and pass the
// list in.
std::vector<std::uint64_t> machine_actors_of(HistoryDb& db, std::string_view vault_id) {
  return db.health_snapshot(vault_id).machine_actors;
}

// A null state and one without a comparable digest both become nullopt, so two such sides count as
// equal.
bool same_content(const ContentState* a, const ContentState* b) {
  return (a ? a->comparable() : std::nullopt) == (b ? b->comparable() : std::nullopt);
}

// The same order as the SQL: time, then actor, then seq. (500, 2, 9) comes before (500, 3, 1).
// Comparing actors as unsigned numbers matches the byte order of their big-endian blobs.
bool before(const TimelinePosition& a, const TimelinePosition& b) {
  return std::tie(a.shown_at_ms, a.actor, a.seq) < std::tie(b.shown_at_ms, b.actor, b.seq);
}

}  // namespace

// Returns one row per checkpoint_id, the one minted last, with the newest mint first.
// named_version_is_shown relies on both properties of this list.
Result<std::vector<HistoryRecord>> list_page_checkpoints(HistoryDb& db, std::string_view vault_id,
                                                         const HistoryPageId& page) {
  using Out = std::vector<HistoryRecord>;
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<Out>(std::move(hold.error()));
  if (!hold->conn()) return Out{};
  static const std::string sql =
      select_records("AND r.kind = 'checkpoint' ORDER BY r.minted_at_ms DESC, r.actor DESC, r.seq DESC");
  auto all = query_records(*hold->conn(), sql, page, nullptr);
  if (!all) return all;
  Out out;
  for (auto& rec : *all) {
    const auto* k = rec.checkpoint();
    if (!k) continue;
    // Rows arrive newest mint first, so the first one met for an id wins: with mints at 300 and
    // 100 the row of 300 stays. The scan is linear per row, so cost grows with the square of the
    // number of checkpoints.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const HistoryRecord& kept) {
      return kept.checkpoint()->checkpoint_id == k->checkpoint_id;
    });
    if (!seen) out.push_back(std::move(rec));
  }
  return out;
}

namespace {

// The common test of a window: on a page without aliases the statement reads
// the page index directly instead of building the class for every record.
Result<bool> is_plain_echo(sqlite::Connection& conn, const HistoryRecord& rec, const ContentHash& digest,
                           bool single_page) {
  // A plain revision is an echo when a lower (actor, seq) on the same plane has the same content
  // at the same instant. If actors 3 and 7 both record one digest at 500, the row of 3 finds
  // nothing lower and stays, while the row of 7 finds it and is an echo. COALESCE lets a row whose
  // content is still owed match by its blob hash.
  static const std::string rest =
      " AND +plane = ?2 AND kind = 'revision' AND revision_kind <> 'projection' AND shown_at_ms = ?3"
      " AND COALESCE(content, blob_sha) = ?4 AND (actor, seq) < (?5, ?6) LIMIT 1";
  static const std::string class_sql = "SELECT 1 FROM history_records WHERE page IN " + std::string(kAliasClassOf1) + rest;
  static const std::string single_sql = "SELECT 1 FROM history_records WHERE page = ?1" + rest;
  return exists(conn, single_page ? single_sql : class_sql, [&](sqlite::Statement& s) -> Result<void> {
    if (auto x = s.bind_blob(1, bytes_of(rec.page)); !x) return x;
    if (auto x = s.bind_blob(2, bytes_of(rec.plane)); !x) return x;
    // Compared with shown_at_ms: the schema forces at_ms to be null on revisions, so the two times
    // are equal for them.
    if (auto x = s.bind(3, rec.minted_at_ms); !x) return x;
    if (auto x = s.bind_blob(4, bytes_of(digest)); !x) return x;
    if (auto x = s.bind_blob(5, actor_blob(rec.actor)); !x) return x;
    return s.bind(6, sqlite::to_stored(rec.seq));
  });
}

}  // namespace

// Decides whether a revision repeats one already recorded, in three ways. A non-projection is
// tested against lower coordinates at its own instant. A projection with actors looks for a
// non-projection with the same content by one of them, at whatever time. A projection without
// actors looks for a matching row with own = 0. Records that are not revisions are never echoes.
Result<bool> is_echo_revision(sqlite::Connection& conn, const HistoryRecord& rec,
                              const std::vector<std::uint64_t>& machine_actors) {
  const RevisionBody* r = rec.revision();
  if (!r) return false;
  const std::string cls(kAliasClassOf1);
  if (r->kind.tag != RevisionKindTag::Projection) {
    const auto digest = r->content.comparable();
    // Without a digest there is nothing to match on, so the revision stays visible.
    if (!digest) return false;
    return is_plain_echo(conn, rec, *digest, false);
  }
  if (r->content.kind != ContentState::Kind::Present) return false;
  const ContentHash hash = r->content.digest;
  if (!r->actors.empty()) {
    static const std::string sql =
        "SELECT 1 FROM history_records WHERE page IN " + cls +
        " AND kind = 'revision' AND revision_kind <> 'projection' AND COALESCE(content, blob_sha) = ?2"
        " AND (actor = ?3 OR (?4 = 1 AND own = 1 AND actor = zeroblob(8))) LIMIT 1";
    for (std::uint64_t a : r->actors) {
      // For an actor in the machine list, own rows stored under an actor of eight zero bytes match
      // as well.
      const bool machine = std::find(machine_actors.begin(), machine_actors.end(), a) != machine_actors.end();
      auto found = exists(conn, sql, [&](sqlite::Statement& s) -> Result<void> {
        if (auto x = s.bind_blob(1, bytes_of(rec.page)); !x) return x;
        if (auto x = s.bind_blob(2, bytes_of(hash)); !x) return x;
        if (auto x = s.bind_blob(3, actor_blob(a)); !x) return x;
        return s.bind(4, std::int64_t{machine ? 1 : 0});
      });
      // Stops on an error or on the first actor that matches; false needs every actor to have been
      // tried.
      if (!found || *found) return found;
    }
    return false;
  }
  static const std::string sql = "SELECT 1 FROM history_records WHERE page IN " + cls +
                                 " AND +plane = ?2 AND kind = 'revision' AND own = 0"
                                 " AND COALESCE(content, blob_sha) = ?3 LIMIT 1";
  return exists(conn, sql, [&](sqlite::Statement& s) -> Result<void> {
    if (auto x = s.bind_blob(1, bytes_of(rec.page)); !x) return x;
    if (auto x = s.bind_blob(2, bytes_of(rec.plane)); !x) return x;
    return s.bind_blob(3, bytes_of(hash));
  });
}

// Walks the revisions from the oldest and returns the first that decodes and is not an echo, or an
// empty optional when there is none.
Result<std::optional<HistoryRecord>> find_origin_revision(sqlite::Connection& conn, const HistoryPageId& page,
                                                          const std::vector<std::uint64_t>& machine_actors) {
  using Out = std::optional<HistoryRecord>;
  // A page without aliases walks its index in order; a class merges its pages in a sort.
  auto members = history_page_class(conn, page);
  if (!members) return fail<Out>(std::move(members.error()));
  // The single member must be the page itself, because the short statement matches r.page directly
  // and would miss rows stored under another id.
  const bool single = members->size() == 1 && members->front() == page;
  const std::string order = "AND r.kind = 'revision' ORDER BY r.shown_at_ms, r.actor, r.seq";
  // Not cached: the echo tests run on the same connection while this walk steps.
  auto stmt = conn.prepare(single ? std::string("SELECT ") + std::string(kHistoryRecordColumns) +
                                        std::string(kHistoryRecordFrom) + "WHERE r.page = ?1 " + order
                                  : select_records(order));
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail<Out>(std::move(step.error()));
    if (!*step) return Out();
    auto row = read_history_record_row(*stmt);
    if (!row) return fail<Out>(std::move(row.error()));
    auto rec = decode_revision_record(*row);
    if (!rec) continue;
    auto echo = is_echo_revision(conn, *rec, machine_actors);
    if (!echo) return fail<Out>(std::move(echo.error()));
    if (!*echo) return Out(std::move(*rec));
  }
}

// Tells whether checkpoint k gets a timeline row of its own. It must be the latest row of its id,
// carry a label, come first among labelled checkpoints of the same moment and content, and have no
// visible revision there with that content. `named` must be the list from list_page_checkpoints.
// The function takes its own reader hold, so callers release theirs first.
Result<bool> named_version_is_shown(const std::vector<HistoryRecord>& named, HistoryDb& db, std::string_view vault_id,
                                    const HistoryPageId& page, const HistoryRecord& k) {
  const CheckpointBody* body = k.checkpoint();
  if (!body) return false;
  auto is_k = [&](const HistoryRecord& x) { return x.actor == k.actor && x.seq == k.seq; };
  for (const auto& n : named) {
    if (n.checkpoint()->checkpoint_id != body->checkpoint_id) continue;
    // A newer row of the same id replaces k. If an id has a labelled row minted at 100 and an
    // unlabelled one at 300, the first fails here and the second fails the label test, so neither
    // shows.
    if (!is_k(n)) return false;
    break;
  }
  if (!body->label) return false;
  for (const auto& n : named) {
    const auto* nb = n.checkpoint();
    // The first match in the list is the one minted last, so of several names for one moment and
    // content only that one is shown.
    if (!nb->label || nb->at_ms != body->at_ms || !same_content(&nb->content, &body->content)) continue;
    if (!is_k(n)) return false;
    break;
  }
  const auto machine = machine_actors_of(db, vault_id);
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<bool>(std::move(hold.error()));
  // With no connection there is no revision to carry the name, so the checkpoint stands alone.
  if (!hold->conn()) return true;
  static const std::string sql = select_records("AND r.kind = 'revision' AND r.shown_at_ms = ?2");
  auto at_moment = query_records(*hold->conn(), sql, page,
                                 [&](sqlite::Statement& s) { return s.bind(2, body->at_ms); });
  if (!at_moment) return fail<bool>(std::move(at_moment.error()));
  for (const auto& rev : *at_moment) {
    if (!rev.revision() || !same_content(rev.content(), &body->content)) continue;
    // An echo is left off the timeline and so cannot carry the name; the search goes on to the
    // next revision.
    auto echo = is_echo_revision(*hold->conn(), rev, machine);
    if (!echo) return fail<bool>(std::move(echo.error()));
    if (!*echo) return false;  // that revision's row carries the name
  }
  return true;
}

// Finds the page's origin and its named versions. The earliest non-echo revision is the first
// guess, and a shown checkpoint that sorts before it takes its place. The inner scope ends the
// reader hold before the helpers take their own.
Result<TimelineContext> timeline_page_context(HistoryDb& db, std::string_view vault_id, const HistoryPageId& page) {
  const auto machine = machine_actors_of(db, vault_id);
  std::optional<HistoryRecord> origin;
  {
    auto hold = hold_history_reader(db, vault_id);
    if (!hold) return fail<TimelineContext>(std::move(hold.error()));
    if (hold->conn()) {
      auto found = find_origin_revision(*hold->conn(), page, machine);
      if (!found) return fail<TimelineContext>(std::move(found.error()));
      origin = std::move(*found);
    }
  }
  auto named = list_page_checkpoints(db, vault_id, page);
  if (!named) return fail<TimelineContext>(std::move(named.error()));
  std::vector<const HistoryRecord*> candidates;
  for (const auto& n : *named) {
    // With the revision at 500 and checkpoints at 300 and 700, only the one at 300 is tried.
    // Without a revision all of them are.
    if (!origin || before(TimelinePosition::of(n), TimelinePosition::of(*origin))) candidates.push_back(&n);
  }
  // The named list is in mint order, so the candidates are sorted by timeline position to make the
  // first shown one the earliest.
  std::sort(candidates.begin(), candidates.end(), [](const HistoryRecord* a, const HistoryRecord* b) {
    return before(TimelinePosition::of(*a), TimelinePosition::of(*b));
  });
  TimelineContext ctx;
  for (const HistoryRecord* c : candidates) {
    auto shown = named_version_is_shown(*named, db, vault_id, page, *c);
    if (!shown) return fail<TimelineContext>(std::move(shown.error()));
    if (*shown) {
      ctx.origin = Coord{c->actor, c->seq};
      break;
    }
  }
  if (!ctx.origin && origin) ctx.origin = Coord{origin->actor, origin->seq};
  // The candidates point into this list, so it is moved out only after the last of them has been
  // used.
  ctx.named = std::move(*named);
  return ctx;
}

// Returns the next stretch of the timeline, newest first, and moves `position` to the last row it
// read. An empty result means the end, so limit must be above zero. A result can be longer than
// limit because of ties, or shorter because echoes and hidden checkpoints are dropped.
Result<std::vector<HistoryRecord>> fetch_timeline_window(HistoryDb& db, std::string_view vault_id,
                                                         const HistoryPageId& page,
                                                         const std::vector<HistoryRecord>& named,
                                                         std::optional<TimelinePosition>& position, std::size_t limit) {
  using Out = std::vector<HistoryRecord>;
  // A page without aliases (the usual case) reads straight along the page
  // index in timeline order; a class of several pages merges them in a sort.
  static const std::string window_order =
      "AND r.kind IN ('revision', 'checkpoint') AND (r.shown_at_ms, r.actor, r.seq) < (?2, ?3, ?4) "
      "ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC LIMIT ?5";
  static const std::string single_window_sql = std::string("SELECT ") + std::string(kHistoryRecordColumns) +
                                               std::string(kHistoryRecordFrom) + "WHERE r.page = ?1 " + window_order;
  static const std::string window_sql = select_records(
      "AND r.kind IN ('revision', 'checkpoint') AND (r.shown_at_ms, r.actor, r.seq) < (?2, ?3, ?4) "
      "ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC LIMIT ?5");
  static const std::string tie_sql = select_records(
      "AND r.kind IN ('revision', 'checkpoint') AND r.shown_at_ms = ?2 AND (r.shown_at_ms, r.actor, r.seq) < (?2, ?3, ?4) "
      "ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC");
  for (;;) {
    Out window;
    bool single = false;
    {
      auto hold = hold_history_reader(db, vault_id);
      if (!hold) return fail<Out>(std::move(hold.error()));
      if (!hold->conn()) return Out{};
      const TimelinePosition from = position.value_or(kAfterEverything);
      auto members = history_page_class(*hold->conn(), page);
      if (!members) return fail<Out>(std::move(members.error()));
      single = members->size() == 1 && members->front() == page;
      auto got = fetch_records(*hold->conn(), single ? single_window_sql : window_sql, page, [&](sqlite::Statement& s) -> Result<void> {
        if (auto r = bind_position(s, 2, from); !r) return r;
        return s.bind(5, static_cast<std::int64_t>(limit));
      });
      if (!got) return fail<Out>(std::move(got.error()));
      // Tests the rows stepped, not the records decoded, so a window of undecodable rows is not
      // taken for the end.
      if (got->rows == 0) return Out{};
      window = std::move(got->records);
      TimelinePosition last = *got->last;
      // A full window may have been cut in the middle of an instant. With limit 2 and rows at 900,
      // 500 and 500, the first query gives 900 and one 500, and the tie query adds the other. A
      // short window has no rows left to add.
      if (got->rows >= limit) {
        // Every further row of the last row's instant joins this window.
        auto ties = fetch_records(*hold->conn(), tie_sql, page,
                                  [&](sqlite::Statement& s) { return bind_position(s, 2, last); });
        if (!ties) return fail<Out>(std::move(ties.error()));
        for (auto& t : ties->records) window.push_back(std::move(t));
        if (ties->last) last = *ties->last;
      }
      // Stored before filtering, so that a window whose rows are all dropped still moves the next
      // pass of the loop forward.
      position = last;
    }
    const auto machine = machine_actors_of(db, vault_id);
    // One flag per window entry, matched by index; checkpoints keep false and are judged in the
    // last pass.
    std::vector<bool> echo(window.size(), false);
    {
      auto hold = hold_history_reader(db, vault_id);
      if (!hold) return fail<Out>(std::move(hold.error()));
      if (!hold->conn()) return Out{};
      for (std::size_t i = 0; i < window.size(); ++i) {
        const RevisionBody* body = window[i].revision();
        if (!body) continue;
        Result<bool> e = false;
        // Takes the cheaper single-page statement where it applies. Projections need the full test
        // even on a single page, and a revision without a digest keeps the default of false.
        if (single && body->kind.tag != RevisionKindTag::Projection) {
          const auto digest = body->content.comparable();
          if (digest) e = is_plain_echo(*hold->conn(), window[i], *digest, true);
        } else {
          e = is_echo_revision(*hold->conn(), window[i], machine);
        }
        if (!e) return fail<Out>(std::move(e.error()));
        echo[i] = *e;
      }
    }
    // Runs after the hold above has ended, because named_version_is_shown takes a hold itself.
    Out kept;
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (window[i].revision()) {
        if (!echo[i]) kept.push_back(std::move(window[i]));
        continue;
      }
      auto shown = named_version_is_shown(named, db, vault_id, page, window[i]);
      if (!shown) return fail<Out>(std::move(shown.error()));
      if (*shown) kept.push_back(std::move(window[i]));
    }
    // If everything was dropped, the loop reads on from the new position; returning nothing here
    // would look like the end.
    if (!kept.empty()) return kept;
  }
}

}  // namespace tovel::history
