/*
 * Resolves revision ids to stored records and text, and builds diffs between two states of a note.
 * An id is accepted only if its page belongs to the class of the page now live at the path, so an
 * id from another note is refused. Reading a revision goes from parsing to locating the record to
 * loading its content by hash, with the UTF-8 check left to the callers that need text. The diff
 * command instead does its history reads under one reader hold, copies out what it needs, and
 * compares after the hold has ended.
 */
#include "features/history/commands/read.hpp"

#include <algorithm>
#include <tuple>

#include "features/history/commands/resolve.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/reader.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"

namespace tovel {

// Only the two exact lower-case words are accepted. A non-string and an unknown word get different
// messages, so the caller can tell a wrong type from a wrong value.
std::expected<history::DiffVersus, std::string> ArgTraits<history::DiffVersus>::decode(const Json& v) {
  if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "one of `predecessor`, `current`"));
  const auto& text = v.get_ref<const std::string&>();
  if (text == "predecessor") return history::DiffVersus::Predecessor;
  if (text == "current") return history::DiffVersus::Current;
  return std::unexpected("unknown variant `" + text + "`, expected one of `predecessor`, `current`");
}

}  // namespace tovel

namespace tovel::history {
namespace {

template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// Orders by shown time, then actor, then seq, the same order the predecessor query sorts by. So
// (100, 2, 9) comes before (100, 3, 1): seq counts only when the first two are equal. The two
// orders must stay in step.
bool key_less(const TimelinePosition& a, const TimelinePosition& b) {
  return std::tie(a.shown_at_ms, a.actor, a.seq) < std::tie(b.shown_at_ms, b.actor, b.seq);
}

// The page is bound as parameter 1, and the query covers its whole alias class. The text passed in
// continues the WHERE clause, so it must start with AND and number its own parameters from ?2.
std::string select_in_class(std::string_view rest) {
  return std::string("SELECT ") + std::string(kHistoryRecordColumns) + std::string(kHistoryRecordFrom) +
         "WHERE r.page IN " + std::string(kAliasClassOf1) + " " + std::string(rest);
}

Json reply_kind(std::string_view kind) { return Json{{"kind", kind}}; }

Json reply_with_hunks(std::string_view kind, const std::vector<DiffHunk>& hunks) {
  Json j = Json::object();
  j["kind"] = kind;
  j["hunks"] = diff_hunks_json(hunks);
  return j;
}

// An identical outcome still sends its hunks; only the kind tells the two cases apart.
Json diff_reply(const DiffOutcome& outcome) {
  return reply_with_hunks(outcome.identical ? "identical" : "changed", outcome.hunks);
}

}  // namespace

AppError revision_io_error(std::string message) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(message)));
}

// Serves anchors as well as revisions, with the id text exactly as the caller sent it.
AppError not_belonging(std::string_view id_text, std::string_view rel_path) {
  return revision_io_error("revision " + std::string(id_text) + " does not belong to " + std::string(rel_path));
}

// Nests hunks, lines and runs in their given order. A line that has no number on one side gets
// null there, not 0.
Json diff_hunks_json(const std::vector<DiffHunk>& hunks) {
  Json out = Json::array();
  for (const auto& hunk : hunks) {
    Json lines = Json::array();
    for (const auto& line : hunk.lines) {
      Json runs = Json::array();
      for (const auto& run : line.runs) {
        Json r = Json::object();
        r["text"] = run.text;
        r["emphasis"] = run.emphasis;
        runs.push_back(std::move(r));
      }
      Json l = Json::object();
      l["old_line"] = line.old_line ? Json(*line.old_line) : Json(nullptr);
      l["new_line"] = line.new_line ? Json(*line.new_line) : Json(nullptr);
      l["runs"] = std::move(runs);
      lines.push_back(std::move(l));
    }
    Json h = Json::object();
    h["kind"] = hunk_kind_label(hunk.kind);
    h["lines"] = std::move(lines);
    out.push_back(std::move(h));
  }
  return out;
}

// An empty result means that no such record was found in the class; errors are kept for failures
// of the store. The page may be any member of the class, as the query widens it.
Result<std::optional<HistoryRecord>> query_revision_row(sqlite::Connection& conn, const HistoryPageId& page,
                                                        std::uint64_t actor, std::uint64_t seq) {
  using Out = std::optional<HistoryRecord>;
  // Built once and kept for the life of the process, so repeated calls hand prepare_cached the
  // same text. Checkpoints are admitted besides revisions because an id may name either.
  static const std::string sql =
      select_in_class("AND r.actor = ?2 AND r.seq = ?3 AND r.kind IN ('revision', 'checkpoint')");
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, actor_blob(actor)); !r) return fail<Out>(std::move(r.error()));
  if (auto r = stmt->bind(3, sqlite::to_stored(seq)); !r) return fail<Out>(std::move(r.error()));
  auto step = stmt->step();
  if (!step) return fail<Out>(std::move(step.error()));
  if (!*step) return Out();
  auto row = read_history_record_row(*stmt);
  if (!row) return fail<Out>(std::move(row.error()));
  // The query lets through just two kinds, so anything that is not a checkpoint is a revision.
  // Admitting a third kind there needs a decoder here.
  return row->kind == "checkpoint" ? decode_checkpoint_record(*row) : decode_revision_record(*row);
}

// Tells three misses apart: no live page at the path, a page outside the class, and a class
// without that record. Callers word their errors by these, so they are values and not failures.
Result<LocatedRevision> locate_revision(HistoryDb& db, std::string_view vault_id, std::string_view rel_path,
                                        const RevisionId& id) {
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<LocatedRevision>(std::move(hold.error()));
  if (!hold->conn()) return LocatedRevision(NoPageAtPath{});
  sqlite::Connection& conn = *hold->conn();
  // The live page, its class and the record are read in one transaction, so a write in between
  // cannot mix two states. The transaction is declared after the hold and thus ends before the
  // connection is given back.
  auto tx = sqlite::Transaction::begin_deferred(conn);
  if (!tx) return fail<LocatedRevision>(std::move(tx.error()));
  auto live = live_page_at(conn, rel_path);
  if (!live) return fail<LocatedRevision>(std::move(live.error()));
  if (!*live) return LocatedRevision(NoPageAtPath{});
  auto members = history_page_class(conn, **live);
  if (!members) return fail<LocatedRevision>(std::move(members.error()));
  // Must come before the record query. That query widens whatever page it is given, so a page from
  // another note would find that note's own record.
  if (std::find(members->begin(), members->end(), id.page) == members->end()) return LocatedRevision(NotInClass{});
  auto record = query_revision_row(conn, id.page, id.actor, id.seq);
  if (!record) return fail<LocatedRevision>(std::move(record.error()));
  if (!*record) return LocatedRevision(NoSuchRecord{});
  return LocatedRevision(std::move(**record));
}

// Takes a hold of its own, separate from the one that located the record. The content can be gone
// by then, and a missing connection or missing bytes both end in the same message.
Result<std::string> load_revision_content(HistoryDb& db, std::string_view vault_id, const ContentHash& hash,
                                          std::string_view id_text) {
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<std::string>(std::move(hold.error()));
  std::optional<std::string> bytes;
  if (hold->conn()) {
    auto read = read_history_content(*hold->conn(), hash);
    if (!read) return fail<std::string>(std::move(read.error()));
    bytes = std::move(*read);
  }
  if (!bytes) {
    return fail<std::string>(
        revision_io_error("revision " + std::string(id_text) + " is recorded but its stored text is gone"));
  }
  return std::move(*bytes);
}

// Returns the record along with its bytes, which need not be valid UTF-8. A path without a page
// and an unknown record both read as "no such revision"; only a page outside the class is reported
// as not belonging.
Result<std::pair<HistoryRecord, std::string>> read_revision(HistoryDb& db, std::string_view vault_id,
                                                            std::string_view rel_path, std::string_view id_text) {
  using Out = std::pair<HistoryRecord, std::string>;
  auto id = parse_revision_id(id_text);
  if (!id) return fail<Out>(std::move(id.error()));
  auto located = locate_revision(db, vault_id, rel_path, *id);
  if (!located) return fail<Out>(std::move(located.error()));
  if (std::holds_alternative<NotInClass>(*located)) return fail<Out>(not_belonging(id_text, rel_path));
  auto* record = std::get_if<HistoryRecord>(&*located);
  if (!record) return fail<Out>(no_such_revision(id_text));
  const ContentState& content = *record->content();
  switch (content.kind) {
    case ContentState::Kind::Present: {
      // The content reference points into the record, so the digest has to be used before the
      // record is moved into the result.
      auto bytes = load_revision_content(db, vault_id, content.digest, id_text);
      if (!bytes) return fail<Out>(std::move(bytes.error()));
      return Out(std::move(*record), std::move(*bytes));
    }
    // The record exists but its bytes are not held here, so the message says so instead of denying
    // the revision.
    case ContentState::Kind::PresentNotHeld:
    case ContentState::Kind::Owed:
      return fail<Out>(
          revision_io_error("revision " + std::string(id_text) + " is recorded but its stored text is gone"));
    case ContentState::Kind::None:
      return fail<Out>(revision_io_error("revision " + std::string(id_text) +
                                         " records an adoption whose contents were not retained"));
    // Damaged content falls to the last return and is reported like an unknown revision.
    case ContentState::Kind::Damaged: break;
  }
  return fail<Out>(no_such_revision(id_text));
}

Result<std::string> read_revision_bytes(HistoryDb& db, std::string_view vault_id, std::string_view rel_path,
                                        std::string_view id_text) {
  auto read = read_revision(db, vault_id, rel_path, id_text);
  if (!read) return fail<std::string>(std::move(read.error()));
  return std::move(read->second);
}

// Invalid UTF-8 refuses the whole text; nothing is replaced or cut. The bytes are taken by value,
// so a caller can move them through without a copy.
Result<std::string> revision_bytes_to_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) return fail<std::string>(AppError::revision_not_text());
  return bytes;
}

// Looks for a revision strictly below the key, so the record at the key itself cannot be returned.
// Checkpoints are excluded by the query. A row that does not decode, or that is_echo_revision
// reports as an echo for these machine actors, is not returned either.
Result<std::optional<HistoryRecord>> query_latest_revision_matching(sqlite::Connection& conn, const HistoryPageId& page,
                                                                    const TimelinePosition& key,
                                                                    const std::vector<std::uint64_t>& machine_actors) {
  using Out = std::optional<HistoryRecord>;
  static const std::string sql = select_in_class(
      "AND r.kind = 'revision' AND (r.shown_at_ms, r.actor, r.seq) < (?2, ?3, ?4) "
      "ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC LIMIT 1");
  TimelinePosition below = key;
  for (;;) {
    std::optional<HistoryRecord> found;
    TimelinePosition found_key{};
    {
      // The statement lives only in this inner block, so it is finished before the echo check runs
      // on the same connection.
      auto stmt = conn.prepare_cached(sql);
      if (!stmt) return fail<Out>(std::move(stmt.error()));
      constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
      if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
      // SQLite integers are signed, and a plain cast of a larger value would turn negative and
      // sort below every real row. Capping at INT64_MAX keeps such a key at the top.
      if (auto r = stmt->bind(2, static_cast<std::int64_t>(std::min(below.shown_at_ms, kMax))); !r) {
        return fail<Out>(std::move(r.error()));
      }
      if (auto r = stmt->bind_blob(3, actor_blob(below.actor)); !r) return fail<Out>(std::move(r.error()));
      if (auto r = stmt->bind(4, static_cast<std::int64_t>(std::min(below.seq, kMax))); !r) {
        return fail<Out>(std::move(r.error()));
      }
      auto step = stmt->step();
      if (!step) return fail<Out>(std::move(step.error()));
      if (!*step) return Out();
      auto row = read_history_record_row(*stmt);
      if (!row) return fail<Out>(std::move(row.error()));
      found = decode_revision_record(*row);
      std::string actor = row->actor;
      actor.resize(8, '\0');
      found_key = {sqlite::from_stored(row->minted_at_ms), *actor_of_blob(actor), sqlite::from_stored(row->seq)};
    }
    if (found) {
      auto echo = is_echo_revision(conn, *found, machine_actors);
      if (!echo) return fail<Out>(std::move(echo.error()));
      if (!*echo) return found;
    }
    below = found_key;
  }
}

// An empty optional stands for content that is absent or not held, so callers can report it
// without treating it as a store failure. A present but empty text is still a value.
Result<std::optional<std::string>> read_row_content(sqlite::Connection& conn, const HistoryRecord& record) {
  const ContentState* content = record.content();
  if (!content || content->kind != ContentState::Kind::Present) return std::optional<std::string>();
  return read_history_content(conn, content->digest);
}

// Replies with the revision's text as a plain JSON string, or an error.
Result<Json> history_content(std::string vault_id, std::string rel_path, std::string revision_id, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto db = app.states().get<HistoryDb>();
  auto bytes = read_revision_bytes(*db, vault_id, rel_path, revision_id);
  if (!bytes) return fail<Json>(std::move(bytes.error()));
  auto text = revision_bytes_to_text(std::move(*bytes));
  if (!text) {
    // The refusal is recorded on the vault's health before the error goes back, so it leaves a
    // trace beyond this one reply.
    db->note_health_cause(vault_id, HealthCause::EncodingRefusal);
    return fail<Json>(std::move(text.error()));
  }
  return Json(std::move(*text));
}

// The anchor marks where the compared stretch begins, and the predecessor is sought below the
// anchor, not below the revision. With plain revisions at 100, 200 and 300, revision 300 with
// anchor 200 is compared with 100; with itself as anchor it is compared with 200.
Result<Json> history_diff(std::string vault_id, std::string rel_path, std::string revision_id, std::string anchor_id,
                          std::optional<DiffVersus> versus_arg, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  const DiffVersus versus = versus_arg.value_or(DiffVersus::Predecessor);
  auto rev_id = parse_revision_id(revision_id);
  if (!rev_id) return fail<Json>(std::move(rev_id.error()));
  auto anchor = parse_revision_id(anchor_id);
  if (!anchor) return fail<Json>(std::move(anchor.error()));
  auto db = app.states().get<HistoryDb>();
  const auto machine = db->health_snapshot(vault_id).machine_actors;

  TimelinePosition rev_key{};
  TimelinePosition anchor_key{};
  std::optional<std::string> rev_bytes;
  // Kept apart from pred_bytes, which is empty both when there is no predecessor and when its text
  // is not held. The first gives an "origin" reply, the second "missing".
  bool has_predecessor = false;
  std::optional<std::string> pred_bytes;
  {
    // One lock hold and one transaction: every read below sees one state of the store.
    auto hold = hold_history_reader(*db, vault_id);
    if (!hold) return fail<Json>(std::move(hold.error()));
    if (!hold->conn()) return fail<Json>(no_such_revision(revision_id));
    sqlite::Connection& conn = *hold->conn();
    auto tx = sqlite::Transaction::begin_deferred(conn);
    if (!tx) return fail<Json>(std::move(tx.error()));
    auto live = live_page_at(conn, rel_path);
    if (!live) return fail<Json>(std::move(live.error()));
    if (!*live) return fail<Json>(no_such_revision(revision_id));
    auto members = history_page_class(conn, **live);
    if (!members) return fail<Json>(std::move(members.error()));
    auto member = [&](const HistoryPageId& p) { return std::find(members->begin(), members->end(), p) != members->end(); };
    if (!member(rev_id->page)) return fail<Json>(not_belonging(revision_id, rel_path));
    if (!member(anchor->page)) return fail<Json>(not_belonging(anchor_id, rel_path));
    // The live page can stand in for the page in the id because the query covers the whole class.
    // The membership tests above must run first, as they are what rejects ids from other notes.
    auto rev = query_revision_row(conn, **live, rev_id->actor, rev_id->seq);
    if (!rev) return fail<Json>(std::move(rev.error()));
    auto anc = query_revision_row(conn, **live, anchor->actor, anchor->seq);
    if (!anc) return fail<Json>(std::move(anc.error()));
    if (!*rev || !*anc) return fail<Json>(no_such_revision(revision_id));
    rev_key = TimelinePosition::of(**rev);
    anchor_key = TimelinePosition::of(**anc);
    std::optional<HistoryRecord> predecessor;
    // The predecessor is looked up only when asked for; a diff against the current file has no use
    // for it.
    if (versus == DiffVersus::Predecessor) {
      auto found = query_latest_revision_matching(conn, **live, anchor_key, machine);
      if (!found) return fail<Json>(std::move(found.error()));
      predecessor = std::move(*found);
    }
    auto bytes = read_row_content(conn, **rev);
    if (!bytes) return fail<Json>(std::move(bytes.error()));
    rev_bytes = std::move(*bytes);
    if (predecessor) {
      has_predecessor = true;
      auto pbytes = read_row_content(conn, *predecessor);
      if (!pbytes) return fail<Json>(std::move(pbytes.error()));
      pred_bytes = std::move(*pbytes);
    }
  }
  // Equal keys pass, so a revision may be its own anchor.
  if (key_less(rev_key, anchor_key)) {
    return fail<Json>(revision_io_error("anchor " + anchor_id + " is newer than the revision it anchors: " + revision_id));
  }
  // Applies to both kinds of diff: without readable text of the revision itself, neither the file
  // nor a predecessor is considered.
  if (!rev_bytes) return reply_kind("missing");
  if (!is_valid_utf8(*rev_bytes)) return reply_kind("unreadable");

  if (versus == DiffVersus::Current) {
    auto state = app.states().get<AppState>();
    if (!state) return fail<Json>(revision_io_error("configuration is not loaded"));
    auto root = find_registered_vault(*state, vault_id);
    if (!root) return fail<Json>(std::move(root.error()));
    auto path = resolve_vault_path(*root, rel_path);
    if (!path) return fail<Json>(std::move(path.error()));
    auto file = read_file_if_present(*path);
    if (!file) return fail<Json>(std::move(file.error()));
    // A file that is not there is compared as empty text, so a deleted note still gets a diff.
    const std::string current = file->value_or("");
    // The page at the path may have changed since the lookup above.
    auto ids = history_ids_for_path(*db, vault_id, rel_path);
    if (!ids) return fail<Json>(std::move(ids.error()));
    if (std::find(ids->begin(), ids->end(), rev_id->page) == ids->end()) {
      return fail<Json>(not_belonging(revision_id, rel_path));
    }
    if (!is_valid_utf8(current)) return reply_kind("unreadable");
    // The older side goes first: here the revision is old and the file new, while below the
    // predecessor is old and the revision new. Swapping the arguments would turn additions into
    // removals.
    return diff_reply(diff_or_identical(*rev_bytes, current));
  }
  // With nothing before it, the revision is compared with empty text, and the kind "origin" tells
  // this apart from an ordinary change.
  if (!has_predecessor) return reply_with_hunks("origin", diff_revisions("", *rev_bytes));
  if (!pred_bytes) return reply_kind("missing");
  if (!is_valid_utf8(*pred_bytes)) return reply_kind("unreadable");
  return diff_reply(diff_or_identical(*pred_bytes, *rev_bytes));
}

}  // namespace tovel::history
