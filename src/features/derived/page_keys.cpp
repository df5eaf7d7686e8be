#include "features/derived/page_keys.hpp"

#include <mutex>
#include <unordered_map>

#include "components/unicode/ascii.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::derived {
namespace {

// Temporary objects live and die with the connection, so a connection that
// lacks them (a new one, even at a reused address) is never trusted.
constexpr std::string_view kInstallSql =
    "CREATE TEMP TABLE IF NOT EXISTS page_keys_epoch (n INTEGER NOT NULL);"
    "INSERT INTO temp.page_keys_epoch SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM temp.page_keys_epoch);"
    "CREATE TEMP TRIGGER IF NOT EXISTS page_keys_insert AFTER INSERT ON main.pages "
    "BEGIN UPDATE page_keys_epoch SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS page_keys_update AFTER UPDATE ON main.pages "
    "BEGIN UPDATE page_keys_epoch SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS page_keys_delete AFTER DELETE ON main.pages "
    "BEGIN UPDATE page_keys_epoch SET n = n + 1; END;";

struct Stamp {
  std::int64_t epoch = -1;
  std::int64_t data_version = -1;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Entry {
  Stamp stamp;
  std::shared_ptr<const PageKeys> keys;
};

std::mutex g_mutex;
std::unordered_map<const void*, Entry> g_entries;

Result<std::int64_t> single_integer(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(sqlite::no_rows_failure());
  return stmt->column_int(0);
}

// The connection's stamp; nothing when the trigger is not (yet) in place.
std::optional<Stamp> read_stamp(sqlite::Connection& conn) {
  // Only with all three triggers in place does the epoch say anything.
  auto epoch = single_integer(conn,
                              "SELECT n FROM temp.page_keys_epoch WHERE (SELECT count(*) FROM temp.sqlite_master "
                              "WHERE type = 'trigger' AND name IN ('page_keys_insert', 'page_keys_update', "
                              "'page_keys_delete')) = 3");
  if (!epoch) return std::nullopt;
  auto version = single_integer(conn, "PRAGMA data_version");
  if (!version) return std::nullopt;
  return Stamp{*epoch, *version};
}

Result<std::shared_ptr<const PageKeys>> read_page_keys(sqlite::Connection& conn) {
  auto rows = list_pages_by_path(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto keys = std::make_shared<PageKeys>();
  keys->title_counts = count_title_keys(*rows);
  keys->pages.reserve(rows->size());
  for (auto& row : *rows) {
    std::string folded_path = fold_case(row.rel_path);
    std::string folded_title = fold_case(row.title);
    keys->pages.push_back({std::move(row), std::move(folded_path), std::move(folded_title)});
  }
  return keys;
}

}  // namespace

Result<std::shared_ptr<const PageKeys>> page_keys(sqlite::Connection& conn) {
  std::lock_guard lock(g_mutex);
  auto stamp = read_stamp(conn);
  if (stamp) {
    const auto it = g_entries.find(conn.handle());
    if (it != g_entries.end() && it->second.stamp == *stamp) return it->second.keys;
  } else if (conn.exec(kInstallSql)) {
    stamp = read_stamp(conn);
  }
  auto keys = read_page_keys(conn);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Without a stamp the list answers this once and is not kept.
  if (stamp) g_entries[conn.handle()] = Entry{*stamp, *keys};
  else g_entries.erase(conn.handle());
  return keys;
}

namespace {
bool ascii_only(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}
}  // namespace

std::string fold_case(std::string_view text) {
  if (!ascii_only(text)) return unicode::to_lower_full(text);
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tovel::derived
