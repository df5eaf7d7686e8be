#pragma once
// The one way history rows are read: a column list, a row reader and a
// decoder that turns a row into a typed record. A row that cannot be trusted
// is degraded (safe values, never published) or skipped, never fatal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

// Selected FROM history_records r LEFT JOIN history_content c ON c.hash = r.content.
inline constexpr std::string_view kHistoryRecordColumns =
    "r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, r.at_ms, r.own, r.shared, r.path, r.revision_kind, "
    "r.actors, r.provenance, r.source_page, r.source_actor, r.source_seq, r.content, r.content_state, "
    "r.checkpoint_id, r.label, r.generation, r.page_id, c.utf8, c.hash, r.blob_sha";
inline constexpr std::string_view kHistoryRecordFrom =
    " FROM history_records r LEFT JOIN history_content c ON c.hash = r.content ";

// One row as read; blobs are held as byte strings.
struct StoredRecordRow {
  std::string plane;
  std::string actor;
  std::int64_t seq = 0;
  std::string kind;
  std::string page;
  std::int64_t minted_at_ms = 0;
  std::optional<std::int64_t> at_ms;
  std::int64_t own = 1;
  std::int64_t shared = 2;
  std::optional<std::string> path;
  std::optional<std::string> revision_kind;
  std::optional<std::string> actors;
  std::optional<std::string> provenance;
  std::optional<std::string> source_page;
  std::optional<std::string> source_actor;
  std::optional<std::int64_t> source_seq;
  std::optional<std::string> content;
  std::optional<std::string> content_state;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> label;
  std::optional<std::string> generation;
  std::optional<std::string> page_id;
  std::optional<std::int64_t> content_utf8;
  std::optional<std::string> content_hash;  // the joined content row's hash: NULL when it is gone
  std::optional<std::string> blob_sha;
};

// A column of the wrong storage type fails the read.
Result<StoredRecordRow> read_history_record_row(const sqlite::Statement& stmt);

struct ContentState {
  enum class Kind : std::uint8_t { Present, PresentNotHeld, Owed, None, Damaged } kind = Kind::None;
  ContentHash digest{};  // the content hash (present kinds) or the blob's SHA-256 (owed)
  // The digest the echo and label rules compare: held or owed bytes only.
  std::optional<ContentHash> comparable() const {
    if (kind == Kind::Present || kind == Kind::Owed) return digest;
    return std::nullopt;
  }
  friend bool operator==(const ContentState&, const ContentState&) = default;
};

enum class TextFlag : std::uint8_t { Text, Binary, Unknown };

struct RevisionBody {
  std::string path;
  RevisionKind kind;
  std::vector<std::uint64_t> actors;
  Provenance provenance;
  ContentState content;
  TextFlag text = TextFlag::Unknown;
};
struct CheckpointBody {
  std::array<std::uint8_t, 16> checkpoint_id{};
  std::int64_t at_ms = 0;
  std::optional<std::string> label;
  ContentState content;
  TextFlag text = TextFlag::Unknown;
};
struct ForgetBody {};
struct BindBody {
  std::array<std::uint8_t, 16> generation{};
  std::array<std::uint8_t, 16> page_id{};
};

struct HistoryRecord {
  HistoryPlane plane{};
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  HistoryPageId page{};
  std::int64_t minted_at_ms = 0;
  bool own = false;
  int shared = 2;
  bool degraded = false;
  std::variant<RevisionBody, CheckpointBody, ForgetBody, BindBody> body;

  const RevisionBody* revision() const { return std::get_if<RevisionBody>(&body); }
  const CheckpointBody* checkpoint() const { return std::get_if<CheckpointBody>(&body); }
  // The time the timeline shows: a checkpoint's at_ms, otherwise minted_at_ms.
  std::int64_t shown_at_ms() const;
  const ContentState* content() const;
};

// Nothing when the row is skipped; the caller goes on with the next row.
std::optional<HistoryRecord> decode_history_record(const StoredRecordRow& row);
std::optional<HistoryRecord> decode_revision_record(const StoredRecordRow& row);
std::optional<HistoryRecord> decode_checkpoint_record(const StoredRecordRow& row);

// Decodes the varint actor list; nothing when it does not decode whole.
std::optional<std::vector<std::uint64_t>> decode_actor_list(std::string_view bytes);

bool is_publishable_record(const HistoryRecord& record);

// The stored bytes of a content hash, or nothing when no row holds them.
Result<std::optional<std::string>> read_history_content(sqlite::Connection& conn, const ContentHash& hash);

}  // namespace tovel::history
