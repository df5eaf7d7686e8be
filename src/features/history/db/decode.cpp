/*
 * Reads history rows in two stages and judges the result. The row reader copies the current
 * statement row into plain fields, where a bad storage type is an error that ends the read. The
 * record decoder then picks a body by the row's kind and checks the values: a fault in something
 * the record cannot do without drops the row, and lesser faults set its degraded flag and leave a
 * fallback value. That flag is shared by the coordinate, content and body steps, and the
 * publishing test reads it for revisions and checkpoints.
 */
#include "features/history/db/decode.hpp"

#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel_client_lib::features::history::db::decode";

// T is named at the call because the error alone cannot tell the compiler which Result the caller
// returns.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// Copies bytes one for one, so the string may hold zero bytes or invalid UTF-8 and its length is
// the blob's length.
std::string as_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Two layers come back: the outer one carries a read error, the inner one is empty for NULL. A
// NULL column is therefore a success.
Result<std::optional<std::string>> opt_blob(const sqlite::Statement& s, int i) {
  auto v = s.column_optional_blob(i);
  if (!v) return fail<std::optional<std::string>>(std::move(v.error()));
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(as_string(**v));
}

// NULL is tested before the strict read, so an absent value gives an empty optional while a value
// of the wrong storage type is still an error.
Result<std::optional<std::int64_t>> opt_int(const sqlite::Statement& s, int i) {
  if (s.column_is_null(i)) return std::optional<std::int64_t>();
  auto v = s.column_int_strict(i);
  if (!v) return fail<std::optional<std::int64_t>>(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<std::string>> opt_text(const sqlite::Statement& s, int i) {
  if (s.column_is_null(i)) return std::optional<std::string>();
  auto v = s.column_text_strict(i);
  if (!v) return fail<std::optional<std::string>>(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// Logs the row's seq and the field name, never the value. It does not touch the degraded flag, so
// a caller that keeps the record has to set that itself.
void field_warning(const StoredRecordRow& row, std::string_view field) {
  log::warn(kTarget, "history row field would not decode; degrading the row", {{"seq", row.seq}, {"field", field}});
}

struct Coordinate {
  HistoryPlane plane{};
  std::uint64_t actor = 0;
  HistoryPageId page{};
};

// Plane and page must be 16 bytes and the actor must decode, since no later step can supply them;
// otherwise the row is dropped. Faults in own and shared have a fallback and only degrade the
// record.
std::optional<HistoryRecord> decode_history_row_coordinate(const StoredRecordRow& row) {
  auto plane = array_of<16>(row.plane);
  auto actor = actor_of_blob(row.actor);
  auto page = array_of<16>(row.page);
  if (!plane || !actor || !page) {
    log::warn(kTarget, "history row names no addressable coordinate or page; skipping the row", {{"seq", row.seq}});
    return std::nullopt;
  }
  HistoryRecord rec;
  rec.plane = *plane;
  rec.actor = *actor;
  rec.seq = sqlite::from_stored(row.seq);
  rec.page = *page;
  rec.minted_at_ms = row.minted_at_ms;
  // Only 0 and 1 are accepted. A stored 2 leaves own at its default of false and degrades the
  // record.
  if (row.own == 0 || row.own == 1) {
    rec.own = row.own == 1;
  } else {
    field_warning(row, "own");
    rec.degraded = true;
  }
  if (row.shared >= 0 && row.shared <= 2) {
    rec.shared = static_cast<int>(row.shared);
  } else {
    // Anything out of range reads as local only, so it is never published.
    field_warning(row, "shared");
    rec.degraded = true;
    rec.shared = 2;
  }
  return rec;
}

// The row's content must be set, as it is dereferenced unchecked; decode_content_state returns
// earlier when it is NULL.
ContentState by_content(const StoredRecordRow& row, bool& degraded) {
  auto hash = array_of<32>(*row.content);
  if (!hash) {
    field_warning(row, "content");
    degraded = true;
    return ContentState{ContentState::Kind::Damaged, {}};
  }
  // The joined hash is NULL when no history_content row matched. The digest is still known then,
  // so it is kept, but the state says the bytes are not held.
  return ContentState{row.content_hash ? ContentState::Kind::Present : ContentState::Kind::PresentNotHeld, *hash};
}

// The content column outweighs the state text. With content set, even an "owed" row is classified
// by its hash; with content NULL, "owed" needs a 32-byte blob_sha and "present" is damaged. An
// absent or unknown state degrades the record but still yields a state: None without content,
// otherwise whatever the hash gives.
ContentState decode_content_state(const StoredRecordRow& row, bool& degraded) {
  const std::string_view state = row.content_state ? std::string_view(*row.content_state) : std::string_view();
  const bool known = row.content_state && (state == "present" || state == "none" || state == "owed");
  if (known && state == "owed" && !row.content) {
    auto sha = row.blob_sha ? array_of<32>(*row.blob_sha) : std::nullopt;
    if (!sha) {
      field_warning(row, "blob_sha");
      degraded = true;
      return ContentState{ContentState::Kind::Damaged, {}};
    }
    return ContentState{ContentState::Kind::Owed, *sha};
  }
  if (!known) {
    field_warning(row, "content_state");
    degraded = true;
  }
  if (state == "present" && !row.content) {
    field_warning(row, "content");
    degraded = true;
    return ContentState{ContentState::Kind::Damaged, {}};
  }
  if (!row.content) return ContentState{ContentState::Kind::None, {}};
  return by_content(row, degraded);
}

// The flag comes from the joined content row, so it is Unknown when the join found nothing. Any
// stored value other than 1 counts as Binary.
TextFlag text_flag(const StoredRecordRow& row) {
  if (!row.content_utf8) return TextFlag::Unknown;
  return *row.content_utf8 == 1 ? TextFlag::Text : TextFlag::Binary;
}

}  // namespace

// The indexes 0 to 24 follow the order of kHistoryRecordColumns, so a column added or moved there
// must be changed here too. For example, 22 and 23 are the joined utf8 and hash, and 24 returns to
// the record's own blob_sha. The first column that fails ends the read.
Result<StoredRecordRow> read_history_record_row(const sqlite::Statement& s) {
  StoredRecordRow row;
  auto need_blob = [&](int i, std::string& out) -> Result<void> {
    auto v = s.column_blob_strict(i);
    if (!v) return std::unexpected(std::move(v.error()));
    out = as_string(*v);
    return {};
  };
  auto need_int = [&](int i, std::int64_t& out) -> Result<void> {
    auto v = s.column_int_strict(i);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  };
// Both macros return from the enclosing function on error, so they belong in its body and not
// inside a lambda. They are undefined again after the last column.
#define TOVEL_TRY(expr)                                               \
  if (auto r_ = (expr); !r_) return fail<StoredRecordRow>(std::move(r_.error()));
#define TOVEL_OPT(field, reader, i)                                   \
  {                                                                   \
    auto v_ = reader(s, i);                                           \
    if (!v_) return fail<StoredRecordRow>(std::move(v_.error()));     \
    row.field = std::move(*v_);                                       \
  }
  TOVEL_TRY(need_blob(0, row.plane));
  TOVEL_TRY(need_blob(1, row.actor));
  TOVEL_TRY(need_int(2, row.seq));
  {
    auto kind = s.column_text_strict(3);
    if (!kind) return fail<StoredRecordRow>(std::move(kind.error()));
    row.kind = std::move(*kind);
  }
  TOVEL_TRY(need_blob(4, row.page));
  TOVEL_TRY(need_int(5, row.minted_at_ms));
  TOVEL_OPT(at_ms, opt_int, 6);
  TOVEL_TRY(need_int(7, row.own));
  TOVEL_TRY(need_int(8, row.shared));
  TOVEL_OPT(path, opt_text, 9);
  TOVEL_OPT(revision_kind, opt_text, 10);
  TOVEL_OPT(actors, opt_blob, 11);
  TOVEL_OPT(provenance, opt_text, 12);
  TOVEL_OPT(source_page, opt_blob, 13);
  TOVEL_OPT(source_actor, opt_blob, 14);
  TOVEL_OPT(source_seq, opt_int, 15);
  TOVEL_OPT(content, opt_blob, 16);
  TOVEL_OPT(content_state, opt_text, 17);
  TOVEL_OPT(checkpoint_id, opt_blob, 18);
  TOVEL_OPT(label, opt_text, 19);
  TOVEL_OPT(generation, opt_blob, 20);
  TOVEL_OPT(page_id, opt_blob, 21);
  TOVEL_OPT(content_utf8, opt_int, 22);
  TOVEL_OPT(content_hash, opt_blob, 23);
  TOVEL_OPT(blob_sha, opt_blob, 24);
#undef TOVEL_TRY
#undef TOVEL_OPT
  return row;
}

std::int64_t HistoryRecord::shown_at_ms() const {
  if (const auto* k = checkpoint()) return k->at_ms;
  return minted_at_ms;
}

// The pointer leads into this record's own body and is valid only while the record lives and its
// body is not replaced. Forget and bind records give null.
const ContentState* HistoryRecord::content() const {
  if (const auto* r = revision()) return &r->content;
  if (const auto* k = checkpoint()) return &k->content;
  return nullptr;
}

// The list is a count followed by that many numbers, each in 7-bit groups, lowest first, with the
// high bit set when another byte follows. Bytes 02 05 AC 02 give count 2, then 5, then 44 + (2 <<
// 7) = 300. Empty input fails, while a single 00 is a valid empty list.
std::optional<std::vector<std::uint64_t>> decode_actor_list(std::string_view bytes) {
  std::size_t pos = 0;
  auto next = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) return std::nullopt;
      const auto b = static_cast<std::uint8_t>(bytes[pos++]);
      const std::uint64_t part = b & 0x7F;
      // The tenth byte lands at shift 63, where only one bit is left; a larger part would lose
      // bits without notice.
      if (shift == 63 && part > 1) return std::nullopt;
      v |= part << shift;
      if ((b & 0x80) == 0) return v;
    }
    // Reached when the tenth byte still announces another one.
    return std::nullopt;
  };
  auto count = next();
  // Each number takes at least one byte, so a count above the input length cannot be met. Testing
  // it here also bounds the reserve below.
  if (!count || *count > bytes.size()) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto a = next();
    if (!a) return std::nullopt;
    out.push_back(*a);
  }
  // Leftover bytes mean the count and the data disagree, so the whole list is refused.
  if (pos != bytes.size()) return std::nullopt;
  return out;
}

// Past the coordinate, nothing drops a revision: a bad field degrades it and the rest is still
// decoded.
std::optional<HistoryRecord> decode_revision_record(const StoredRecordRow& row) {
  auto rec = decode_history_row_coordinate(row);
  if (!rec) return std::nullopt;
  RevisionBody body;
  body.path = row.path.value_or("");
  const std::string kind_text =
      row.revision_kind && is_valid_utf8(*row.revision_kind) ? *row.revision_kind : std::string();
  body.kind = parse_revision_source(kind_text);
  if (body.kind.tag == RevisionKindTag::Other) {
    field_warning(row, "revision_kind");
    rec->degraded = true;
  }
  // A NULL actors column is treated like one that does not decode: the list stays empty and the
  // record is degraded.
  auto actors = row.actors ? decode_actor_list(*row.actors) : std::nullopt;
  if (actors) {
    body.actors = std::move(*actors);
  } else {
    field_warning(row, "actors");
    rec->degraded = true;
  }
  std::optional<RestoreSource> source;
  // A restore source needs all three columns. If one is NULL there is no source and no
  // degradation; if all are set but one is invalid, such as a seq of 0, the source is left out and
  // the record degraded.
  if (row.source_page && row.source_actor && row.source_seq) {
    auto page = array_of<16>(*row.source_page);
    auto actor = actor_of_blob(*row.source_actor);
    if (page && actor && *row.source_seq >= 1) {
      source = RestoreSource{*page, *actor, *row.source_seq};
    } else {
      field_warning(row, "source");
      rec->degraded = true;
    }
  }
  body.provenance = Provenance::from_label(row.provenance.value_or(""), source);
  body.content = decode_content_state(row, rec->degraded);
  body.text = text_flag(row);
  rec->body = std::move(body);
  return rec;
}

std::optional<HistoryRecord> decode_checkpoint_record(const StoredRecordRow& row) {
  auto rec = decode_history_row_coordinate(row);
  if (!rec) return std::nullopt;
  // Unlike a revision's fields, the id has no fallback, so a checkpoint without a 16-byte id is
  // dropped.
  auto id = row.checkpoint_id ? array_of<16>(*row.checkpoint_id) : std::nullopt;
  if (!id) {
    field_warning(row, "checkpoint_id");
    return std::nullopt;
  }
  CheckpointBody body;
  body.checkpoint_id = *id;
  body.at_ms = row.at_ms.value_or(row.minted_at_ms);
  body.label = row.label;
  body.content = decode_content_state(row, rec->degraded);
  body.text = text_flag(row);
  rec->body = std::move(body);
  return rec;
}

// Revisions and checkpoints decode their own coordinate, while forget and bind share the call
// below. An unknown kind is refused before any coordinate work.
std::optional<HistoryRecord> decode_history_record(const StoredRecordRow& row) {
  if (row.kind == "revision") return decode_revision_record(row);
  if (row.kind == "checkpoint") return decode_checkpoint_record(row);
  if (row.kind != "forget" && row.kind != "bind") {
    field_warning(row, "kind");
    return std::nullopt;
  }
  auto rec = decode_history_row_coordinate(row);
  if (!rec) return std::nullopt;
  if (row.kind == "forget") {
    rec->body = ForgetBody{};
    return rec;
  }
  auto generation = row.generation ? array_of<16>(*row.generation) : std::nullopt;
  auto page_id = row.page_id ? array_of<16>(*row.page_id) : std::nullopt;
  // A binding needs both 16-byte ids; with only one the row is dropped.
  if (!generation || !page_id) {
    field_warning(row, "binding");
    return std::nullopt;
  }
  rec->body = BindBody{*generation, *page_id};
  return rec;
}

bool is_publishable_record(const HistoryRecord& record) {
  // None passes because there are no bytes to miss. PresentNotHeld, Owed and Damaged fail because
  // the bytes are not at hand.
  auto content_ok = [](const ContentState& c) {
    return c.kind == ContentState::Kind::Present || c.kind == ContentState::Kind::None;
  };
  if (const auto* r = record.revision()) {
    return !record.degraded && !r->path.empty() && r->kind.tag != RevisionKindTag::Other &&
           r->kind.tag != RevisionKindTag::Projection && content_ok(r->content);
  }
  if (const auto* k = record.checkpoint()) return !record.degraded && content_ok(k->content);
  return true;
}

// A hash without a row is an empty optional, not an error; errors come only from prepare, bind or
// step. The hash is bound as a blob because SQLite never finds text equal to a blob.
Result<std::optional<std::string>> read_history_content(sqlite::Connection& conn, const ContentHash& hash) {
  auto stmt = conn.prepare_cached("SELECT bytes FROM history_content WHERE hash = ?1");
  if (!stmt) return fail<std::optional<std::string>>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(hash)); !r) return fail<std::optional<std::string>>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::optional<std::string>>(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_blob(0));
}

}  // namespace tovel::history
