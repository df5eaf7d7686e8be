/*
 * Gives a name to a moment in a note's history, or clears it, by appending checkpoint records;
 * earlier records are not edited. The command trims and checks the label, parses the revision id,
 * chooses the plane, and then runs one write transaction. Inside it the named record is found, an
 * existing labelled checkpoint for the same moment and content lends its id, and a new record is
 * added under that id. The newest record of a checkpoint id decides its name, so a rename or a
 * clearing takes effect by being later.
 */
#include "features/history/commands/label.hpp"

#include "features/history/commands/resolve.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/timeline.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::history {
namespace {

// The result type has to be named at each call, as the error alone does not determine it.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The code point starting at `i` and its length, for valid UTF-8.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  // The first byte gives the length, and the clamp keeps a cut-off sequence from being read past
  // the end. The bytes E2 80 89 give length 3 and start at 2; adding six bits twice makes 0x80,
  // then 0x2009, which is_white_space accepts as a thin space.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  n = std::min(n, s.size() - i);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// These are the code points with the Unicode White_Space property. Zero width space (0x200B) lies
// just outside the range, so it is not trimmed and counts as a character.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// What a new checkpoint needs from the record it names: the moment, the page and either the
// content hash or the blob reference. The blob fields are filled just for an owed record.
struct NamedRow {
  std::int64_t shown_at_ms = 0;
  std::optional<std::string> content;
  bool owed = false;
  std::optional<std::string> blob;
  std::optional<std::int64_t> blob_len;
  std::optional<std::string> blob_sha;
  std::optional<std::string> blob_nonce;
  HistoryPageId page{};
};

// Looks across the whole alias class, because the id may carry a different member's page than the
// one that stores the record. An empty optional means there is no revision or checkpoint with that
// actor and seq.
Result<std::optional<NamedRow>> read_named_row(sqlite::Connection& conn, const RevisionId& id) {
  using Out = std::optional<NamedRow>;
  // IS, unlike =, gives 0 for a null state, so the owed column is never null.
  static const std::string sql =
      "SELECT shown_at_ms, content, content_state IS 'owed', blob, blob_len, blob_sha, blob_nonce, page "
      "FROM history_records WHERE page IN " +
      std::string(kAliasClassOf1) + " AND actor = ?2 AND seq = ?3 AND kind IN ('revision', 'checkpoint')";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(id.page)); !r) return fail<Out>(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, actor_blob(id.actor)); !r) return fail<Out>(std::move(r.error()));
  if (auto r = stmt->bind(3, sqlite::to_stored(id.seq)); !r) return fail<Out>(std::move(r.error()));
  auto step = stmt->step();
  if (!step) return fail<Out>(std::move(step.error()));
  if (!*step) return Out();
  NamedRow row;
  row.shown_at_ms = stmt->column_int(0);
  if (!stmt->column_is_null(1)) row.content = stmt->column_blob(1);
  row.owed = stmt->column_int(2) == 1;
  if (row.owed) {
    row.blob = stmt->column_is_null(3) ? std::nullopt : std::optional<std::string>(stmt->column_blob(3));
    row.blob_len = stmt->column_is_null(4) ? std::nullopt : std::optional<std::int64_t>(stmt->column_int(4));
    row.blob_sha = stmt->column_is_null(5) ? std::nullopt : std::optional<std::string>(stmt->column_blob(5));
    row.blob_nonce = stmt->column_is_null(6) ? std::nullopt : std::optional<std::string>(stmt->column_blob(6));
  }
  const std::string page = stmt->column_blob(7);
  auto p = array_of<16>(page);
  if (!p) {
    return fail<Out>(AppError::io(IoError::with_message(
        IoErrorKind::InvalidData, "history page id: expected 16 bytes, found " + std::to_string(page.size()))));
  }
  row.page = *p;
  return Out(std::move(row));
}

// Finds a checkpoint id that currently names this moment and content. NOT EXISTS keeps just the
// newest record of each id, so a cleared name does not count: labelled at 10 and cleared at 20,
// the first record is outranked and the second has no label, so nothing is found.
Result<std::optional<std::string>> query_labelled_checkpoint_id(sqlite::Connection& conn, const HistoryPageId& page,
                                                                std::int64_t at_ms,
                                                                const std::optional<std::string>& key) {
  using Out = std::optional<std::string>;
  static const std::string sql =
      "SELECT r.checkpoint_id FROM history_records r WHERE r.page IN " + std::string(kAliasClassOf1) +
      " AND r.kind = 'checkpoint' AND r.at_ms = ?2 AND COALESCE(r.content, r.blob_sha) IS ?3"
      " AND r.label IS NOT NULL AND NOT EXISTS (SELECT 1 FROM history_records n WHERE n.page = r.page"
      " AND n.kind = 'checkpoint' AND n.checkpoint_id = r.checkpoint_id"
      " AND (n.minted_at_ms, n.actor, n.seq) > (r.minted_at_ms, r.actor, r.seq))"
      " ORDER BY r.minted_at_ms DESC, r.actor DESC, r.seq DESC LIMIT 1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
  if (auto r = stmt->bind(2, at_ms); !r) return fail<Out>(std::move(r.error()));
  // A missing key is bound as null, and IS then matches records that have neither content nor blob
  // hash.
  auto bound = key ? stmt->bind_blob(3, std::string_view(*key)) : stmt->bind_null(3);
  if (!bound) return fail<Out>(std::move(bound.error()));
  auto step = stmt->step();
  if (!step) return fail<Out>(std::move(step.error()));
  if (!*step || stmt->column_is_null(0)) return Out();
  std::string id = stmt->column_blob(0);
  if (id.size() != 16) return Out();
  return Out(std::move(id));
}

// Whether one of the current names carries a label for this moment and content.
bool moment_has_label(const std::vector<HistoryRecord>& named, std::int64_t moment,
                      const std::optional<ContentHash>& key) {
  for (const auto& n : named) {
    const auto* k = n.checkpoint();
    // Two absent contents compare equal here, in step with the null match in
    // query_labelled_checkpoint_id.
    if (k && k->label && k->at_ms == moment && k->content.comparable() == key) return true;
  }
  return false;
}

}  // namespace

// Trims white space at both ends and then measures, so padding never makes a name too long. A
// label of nothing but white space is refused as empty. Inner spaces stay as they are.
Result<std::string> apply_label_rule(std::string_view label) {
  std::size_t begin = 0;
  std::size_t end = label.size();
  while (begin < end) {
    auto [cp, n] = code_point_at(label, begin);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  // Trailing white space: walk back to each code point's first byte.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(label, start).first)) break;
    end = start;
  }
  const std::string_view trimmed = label.substr(begin, end - begin);
  if (trimmed.empty()) return fail<std::string>(AppError::version_name_empty());
  std::size_t chars = 0;
  // Counts bytes that are not UTF-8 continuation bytes, which is the number of code points: "é"
  // takes two bytes and counts as one.
  for (char c : trimmed) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > kMaxVersionNameChars) {
    return fail<std::string>(AppError::version_name_too_long(err::VersionNameTooLong{kMaxVersionNameChars}));
  }
  return std::string(trimmed);
}

// Writes the checkpoint record for a label, or for a clearing when `label` is empty. The label is
// expected to have passed apply_label_rule, as it is stored unchanged. Cases the caller must tell
// apart come back as outcomes, while errors are left for failures of the store.
Result<LabelOutcome> resolve_checkpoint_for_label(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id,
                                                  std::string_view rel_path, const RevisionId& id,
                                                  const CapturePlane& plane, std::int64_t now_ms,
                                                  const std::optional<std::string>& label) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) return fail<LabelOutcome>(std::move(slot.error()));
  bool fell_back = false;
  Result<LabelOutcome> outcome = [&]() -> Result<LabelOutcome> {
    auto guard = db.lock_connection(**slot, ConnectionRole::Writer);
    if (!guard->has_value()) {
      auto opened = db.connection_for_vault(**slot);
      if (!opened) return fail<LabelOutcome>(std::move(opened.error()));
      if (!opened->has_value()) return LabelOutcome(NoPageAtPath{});
      *guard = std::move(*opened);
    }
    sqlite::Connection& conn = **guard;
    // The write lock is taken before the path is looked up, so no other writer can move the path
    // to another page between the checks and the insert.
    auto tx = sqlite::Transaction::begin_immediate(conn);
    if (!tx) return fail<LabelOutcome>(std::move(tx.error()));
    auto live = live_page_at(conn, rel_path);
    if (!live) return fail<LabelOutcome>(std::move(live.error()));
    if (!*live) return LabelOutcome(NoPageAtPath{});
    auto members = history_page_class(conn, **live);
    if (!members) return fail<LabelOutcome>(std::move(members.error()));
    // The id must belong to the note now at this path; otherwise a revision of one note could be
    // named through the path of another.
    if (std::find(members->begin(), members->end(), id.page) == members->end()) return LabelOutcome(NotInClass{});
    auto named = read_named_row(conn, id);
    if (!named) return fail<LabelOutcome>(std::move(named.error()));
    if (!*named) return LabelOutcome(NoSuchRecord{});
    const NamedRow& row = **named;
    // The key is the content hash, or the blob hash while the content is owed. It must be 32
    // bytes; with neither, it stays empty and matches as null.
    std::optional<std::string> key;
    if (row.content && row.content->size() == 32) key = row.content;
    else if (row.owed && row.blob_sha && row.blob_sha->size() == 32) key = row.blob_sha;
    auto existing = query_labelled_checkpoint_id(conn, id.page, row.shown_at_ms, key);
    if (!existing) return fail<LabelOutcome>(std::move(existing.error()));
    std::string checkpoint_id;
    // Reusing the id makes a rename replace the old name. A fresh id would leave both names
    // standing for the same moment.
    if (*existing) {
      checkpoint_id = **existing;
    } else {
      std::array<std::uint8_t, 16> fresh{};
      if (auto r = db.random().fill(fresh); !r) return fail<LabelOutcome>(std::move(r.error()));
      checkpoint_id = std::string(bytes_of(fresh));
    }
    auto drawn = next_history_seq(conn, account, plane.actor, plane.shared, plane.nonce);
    if (!drawn) return fail<LabelOutcome>(std::move(drawn.error()));
    fell_back = drawn->local_fallback;
    HistoryRecordRow record;
    record.plane = plane.plane;
    record.actor = drawn->actor;
    record.seq = drawn->seq;
    record.kind = "checkpoint";
    // The record goes on the page that holds the named record, not on the one written in the id.
    // The newest-record test compares within a page, so a later name has to land beside the
    // earlier one to outrank it.
    record.page = row.page;
    record.minted_at_ms = now_ms;
    // This is the moment being named, whereas minted_at_ms orders the names. Naming at 9000 a
    // version shown at 1000 stores 1000 here, and the next lookup matches on that.
    record.at_ms = row.shown_at_ms;
    record.own = true;
    record.shared = drawn->shared;
    record.nonce = drawn->nonce;
    record.checkpoint_id = checkpoint_id;
    record.label = label;
    record.content_state = "none";
    // A clearing keeps the state "none" and refers to no content. A label carries the content
    // hash, or copies the blob reference as it stands when the content is still owed.
    if (label) {
      if (row.content && row.content->size() == 32) {
        record.content = array_of<32>(*row.content);
        record.content_state = "present";
      } else if (row.owed) {
        record.content_state = "owed";
        record.blob = row.blob;
        record.blob_len = row.blob_len;
        record.blob_sha = row.blob_sha;
        record.blob_nonce = row.blob_nonce;
      }
    }
    if (auto r = insert_history_record(conn, record); !r) return fail<LabelOutcome>(std::move(r.error()));
    if (auto r = tx->commit(); !r) return fail<LabelOutcome>(std::move(r.error()));
    // The writer guard ends with the lambda, so the health and exhaustion notes below are made
    // without it.
    return LabelOutcome(LabelWritten{});
  }();
  if (fell_back) db.set_health_cause_active(vault_id, true);
  db.exhaustion().note_data_root_result(outcome);
  return outcome;
}

Result<Json> history_set_label(std::string vault_id, std::string rel_path, std::string revision_id,
                               std::optional<std::string> label, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  if (label) {
    auto ruled = apply_label_rule(*label);
    if (!ruled) return fail<Json>(std::move(ruled.error()));
    label = std::move(*ruled);
  }
  auto id = parse_revision_id(revision_id);
  if (!id) return fail<Json>(std::move(id.error()));
  auto db = app.states().get<HistoryDb>();
  // Clearing a name that is not there succeeds without writing, so repeated clearing does not pile
  // up records. The check compares both moment and content with the current checkpoints of the
  // record's page.
  if (!label) {
    auto located = locate_revision(*db, vault_id, rel_path, *id);
    if (!located) return fail<Json>(std::move(located.error()));
    if (std::holds_alternative<NotInClass>(*located)) return fail<Json>(not_belonging(revision_id, rel_path));
    const auto* record = std::get_if<HistoryRecord>(&*located);
    if (!record) return fail<Json>(no_such_revision(revision_id));
    auto named = list_page_checkpoints(*db, vault_id, record->page);
    if (!named) return fail<Json>(std::move(named.error()));
    const ContentState* content = record->content();
    if (!moment_has_label(*named, record->shown_at_ms(), content ? content->comparable() : std::nullopt)) {
      return Json(nullptr);
    }
  }
  auto services = app.states().get<HistoryReadServices>();
  AccountCoordinates* account = services ? services->account.get() : nullptr;
  const CapturePlane plane = resolve_history_plane(*db, account, vault_id, false);
  const auto now = static_cast<std::int64_t>(unix_now_ms(db->clock()));
  auto outcome = resolve_checkpoint_for_label(*db, account, vault_id, rel_path, *id, plane, now, label);
  if (!outcome) return fail<Json>(std::move(outcome.error()));
  if (std::holds_alternative<NotInClass>(*outcome)) return fail<Json>(not_belonging(revision_id, rel_path));
  // A path without a live page and a record that does not exist both land here and give the same
  // answer.
  if (!std::holds_alternative<LabelWritten>(*outcome)) return fail<Json>(no_such_revision(revision_id));
  return Json(nullptr);
}

}  // namespace tovel::history
