/*
 * Builds history fixtures row by row through SQL, so a timeline or command test can state exactly
 * what the store holds. A RecordWriter opens the vault's store once and keeps that connection for
 * its lifetime. Page ids and content hashes are computed from small numbers and texts, and equal
 * inputs give equal keys, which is how pages, aliases and records written by separate calls come
 * to refer to one another. A refused bind or insert throws, and a page has to be written before
 * the records that name it.
 */
#include "records_support.hpp"

#include <stdexcept>

namespace tovel::history::testing {
namespace {
void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().message());
}
}  // namespace

HistoryPageId page_of(std::uint8_t n) {
  HistoryPageId id{};
  id.fill(n);
  return id;
}

ContentHash hash_of(std::string_view text) {
  // Not a real digest; distinct texts of a test give distinct values.
  ContentHash h{};
  std::uint64_t x = 1469598103934665603ull;
  // The state x carries over from one output byte to the next, and each round runs the whole text
  // through it again before mixing in the index. An empty text skips the inner loop, but the index
  // still changes x, so it gets a fixed hash as well.
  for (std::size_t i = 0; i < h.size(); ++i) {
    for (char c : text) x = (x ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
    x = (x ^ i) * 1099511628211ull;
    h[i] = static_cast<std::uint8_t>(x >> 56);
  }
  return h;
}

RecordWriter::RecordWriter(HistoryDb& db, std::string_view vault_id) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) throw std::runtime_error(slot.error().message());
  auto conn = db.store_for_vault(**slot);
  if (!conn) throw std::runtime_error(conn.error().message());
  conn_ = std::move(*conn);
}

void RecordWriter::exec(std::string_view sql) { check(conn_.exec(sql)); }

std::int64_t RecordWriter::count(std::string_view sql) {
  auto stmt = conn_.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message());
  auto row = stmt->step();
  // A failed step and a step that finds no row both end here, so column_int reads a real row.
  if (!row || !*row) throw std::runtime_error("no row");
  return stmt->column_int(0);
}

void RecordWriter::page(std::uint8_t n, std::string_view path) {
  auto stmt = conn_.prepare("INSERT INTO history_pages (id, path) VALUES (?1, ?2)");
  check(stmt->bind_blob(1, bytes_of(page_of(n))));
  check(stmt->bind(2, path));
  check(stmt->run());
}

void RecordWriter::retired_page(std::uint8_t n, std::string_view retired_path, std::int64_t at_ms) {
  auto stmt = conn_.prepare("INSERT INTO history_pages (id, retired_path, retired_at_ms) VALUES (?1, ?2, ?3)");
  check(stmt->bind_blob(1, bytes_of(page_of(n))));
  check(stmt->bind(2, retired_path));
  check(stmt->bind(3, at_ms));
  check(stmt->run());
}

void RecordWriter::alias(std::uint8_t alias, std::uint8_t canonical) {
  auto stmt = conn_.prepare("INSERT INTO history_aliases (alias, canonical) VALUES (?1, ?2)");
  check(stmt->bind_blob(1, bytes_of(page_of(alias))));
  check(stmt->bind_blob(2, bytes_of(page_of(canonical))));
  check(stmt->run());
}

ContentHash RecordWriter::content(std::string_view text, bool binary) {
  const ContentHash h = hash_of(text);
  // OR IGNORE lets several revisions share one text, since a repeated hash inserts nothing. The
  // first row also keeps its utf8 flag: content("x", true) after content("x") leaves it at 1.
  auto stmt = conn_.prepare("INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)");
  check(stmt->bind_blob(1, bytes_of(h)));
  check(stmt->bind_blob(2, text));
  check(stmt->bind(3, std::int64_t{binary ? 0 : 1}));
  check(stmt->run());
  return h;
}

void RecordWriter::revision(const Rev& r) {
  HistoryRecordRow row;
  row.plane = r.plane;
  row.actor = r.actor;
  row.seq = r.seq;
  row.kind = "revision";
  row.page = page_of(r.page);
  row.minted_at_ms = r.ms;
  row.own = r.own;
  row.shared = 2;
  row.path = "a.md";
  row.revision_kind = r.kind;
  row.actors = encode_actor_list(r.actors);
  row.provenance = Provenance{};
  if (r.source_actor) {
    row.provenance = Provenance{Provenance::Kind::Restore, RestoreSource{page_of(r.page), *r.source_actor, r.source_seq}};
  }
  row.content_state = r.state;
  if (r.state == "present") row.content = content(r.text, r.binary);
  // An owed record gets no content row. It carries the 6-byte blob "sealed" with the matching
  // blob_len, and r.text reaches the row just as blob_sha.
  if (r.state == "owed") {
    row.blob = "sealed";
    row.blob_len = 6;
    row.blob_sha = std::string(bytes_of(hash_of(r.text)));
    row.blob_nonce = std::string(24, 'n');
  }
  check(insert_history_record(conn_, row));
}

void RecordWriter::named(const Named& n) {
  HistoryRecordRow row;
  row.actor = n.actor;
  row.seq = n.seq;
  row.kind = "checkpoint";
  row.page = page_of(n.page);
  row.minted_at_ms = n.minted_ms;
  row.at_ms = n.at_ms;
  row.own = true;
  row.shared = 2;
  // The byte fills the whole id: id 3 becomes sixteen 0x03 bytes.
  row.checkpoint_id = std::string(16, static_cast<char>(n.id));
  row.label = n.label;
  row.content_state = n.text ? "present" : "none";
  if (n.text) row.content = content(*n.text);
  check(insert_history_record(conn_, row));
}

}  // namespace tovel::history::testing
