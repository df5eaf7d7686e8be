#include "features/derived/page_keys.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "components/unicode/ascii.hpp"
#include "components/markdown/model.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::derived {

std::string link_path_key(std::string_view rel_path) {
  if (rel_path.ends_with(".md")) rel_path.remove_suffix(3);
  return markdown::normalize_page(rel_path);
}

namespace {

// Temporary objects live and die with the connection, so a connection that
// lacks them (a new one, even at a reused address) is never trusted.
constexpr std::string_view kInstallSql =
    "CREATE TEMP TABLE IF NOT EXISTS page_keys_epoch (n INTEGER NOT NULL);"
    "CREATE TEMP TABLE IF NOT EXISTS page_keys_log (rel_path TEXT NOT NULL);"
    "INSERT INTO temp.page_keys_epoch SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM temp.page_keys_epoch);"
    "CREATE TEMP TRIGGER IF NOT EXISTS page_keys_insert AFTER INSERT ON main.pages "
    "BEGIN UPDATE page_keys_epoch SET n = n + 1; INSERT INTO page_keys_log VALUES (new.rel_path); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS page_keys_update AFTER UPDATE ON main.pages "
    "BEGIN UPDATE page_keys_epoch SET n = n + 1; "
    "INSERT INTO page_keys_log VALUES (old.rel_path); INSERT INTO page_keys_log VALUES (new.rel_path); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS page_keys_delete AFTER DELETE ON main.pages "
    "BEGIN UPDATE page_keys_epoch SET n = n + 1; INSERT INTO page_keys_log VALUES (old.rel_path); END;";

// More logged changes than this read the list whole: a rebuild or a rename of a folder, not a save.
constexpr std::int64_t kPatchLimit = 256;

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

PageKey page_key(PageRow row) {
  PageKey key;
  key.folded_path = fold_case(row.rel_path);
  key.folded_title = fold_case(row.title);
  // The key is the folded title less its outer white space: most titles have none to trim.
  key.title_key = unicode::trim_white_space(row.title).size() == row.title.size() ? key.folded_title
                                                                                  : markdown::normalize_page(row.title);
  key.path_key = link_path_key(row.rel_path);
  key.row = std::move(row);
  return key;
}

void count_title(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key, bool add) {
  if (add) {
    ++counts[key];
  } else if (auto it = counts.find(key); it != counts.end() && --it->second == 0) {
    counts.erase(it);
  }
}

Result<std::shared_ptr<PageKeys>> read_page_keys(sqlite::Connection& conn) {
  auto rows = list_pages_by_path(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto keys = std::make_shared<PageKeys>();
  keys->pages.reserve(rows->size());
  for (auto& row : *rows) keys->pages.push_back(page_key(std::move(row)));
  // The same counts as `count_title_keys`, from the keys just folded rather than folding every title again.
  for (const auto& key : keys->pages) count_title(keys->title_counts, key.title_key, true);
  return keys;
}

// The distinct paths logged since the log was last emptied; nothing when there are too many.
Result<std::optional<std::vector<std::string>>> logged_paths(sqlite::Connection& conn) {
  auto count = single_integer(conn, "SELECT count(*) FROM temp.page_keys_log");
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kPatchLimit) return std::optional<std::vector<std::string>>();
  auto stmt = conn.prepare_cached("SELECT DISTINCT rel_path FROM temp.page_keys_log");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> paths;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto path = stmt->column_text_strict(0);
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
}

Result<std::optional<PageRow>> page_row(sqlite::Connection& conn, const std::string& rel_path) {
  auto stmt = conn.prepare_cached("SELECT rel_path, title FROM pages WHERE rel_path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(rel_path)); !r) return std::unexpected(std::move(r.error()));
  auto found = stmt->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<PageRow>();
  auto path = stmt->column_text_strict(0);
  if (!path) return std::unexpected(std::move(path.error()));
  auto title = stmt->column_text_strict(1);
  if (!title) return std::unexpected(std::move(title.error()));
  return std::optional<PageRow>(PageRow{std::move(*path), std::move(*title)});
}


// The list as it is now, from the kept one and the rows of the changed paths; nothing when no
// path or title changed (a save rewrites only the page's hash).
Result<std::shared_ptr<PageKeys>> patch_page_keys(sqlite::Connection& conn, const PageKeys& kept,
                                                  const std::vector<std::string>& paths) {
  const auto by_path = [](const PageKey& key, const std::string& path) { return key.row.rel_path < path; };
  // The rows as they are now, each with the kept row of its path; copying the list is left until a
  // row really differs.
  std::vector<std::pair<std::string, std::optional<PageRow>>> now;
  bool differs = false;
  for (const auto& path : paths) {
    auto row = page_row(conn, path);
    if (!row) return std::unexpected(std::move(row.error()));
    const auto at = std::lower_bound(kept.pages.begin(), kept.pages.end(), path, by_path);
    const bool held = at != kept.pages.end() && at->row.rel_path == path;
    differs = differs || held != row->has_value() || (held && at->row != **row);
    now.emplace_back(path, std::move(*row));
  }
  if (!differs) return std::shared_ptr<PageKeys>();
  auto keys = std::make_shared<PageKeys>();
  keys->pages = kept.pages;
  keys->title_counts = kept.title_counts;
  keys->patched = true;
  for (auto& [path, row] : now) {
    auto at = std::lower_bound(keys->pages.begin(), keys->pages.end(), path, by_path);
    if (at != keys->pages.end() && at->row.rel_path == path) {
      if (row && at->row == *row) continue;
      count_title(keys->title_counts, at->title_key, false);
      keys->dropped.push_back(std::move(*at));
      at = keys->pages.erase(at);
    }
    if (row) {
      PageKey key = page_key(std::move(*row));
      count_title(keys->title_counts, key.title_key, true);
      keys->taken.push_back(key);
      keys->pages.insert(at, std::move(key));
    }
  }
  return keys;
}

}  // namespace

Result<std::shared_ptr<const PageKeys>> page_keys(sqlite::Connection& conn) {
  std::lock_guard lock(g_mutex);
  auto stamp = read_stamp(conn);
  const auto it = g_entries.find(conn.handle());
  std::shared_ptr<const PageKeys> kept;
  if (stamp) {
    if (it != g_entries.end() && it->second.stamp == *stamp) return it->second.keys;
    // Only changes through this connection are logged; another's leave the log incomplete.
    if (it != g_entries.end() && it->second.stamp.data_version == stamp->data_version) kept = it->second.keys;
  } else if (conn.exec(kInstallSql)) {
    stamp = read_stamp(conn);
  }
  std::shared_ptr<PageKeys> keys;
  if (kept) {
    auto paths = logged_paths(conn);
    if (!paths) return std::unexpected(std::move(paths.error()));
    if (*paths) {
      auto patched = patch_page_keys(conn, *kept, **paths);
      if (!patched) return std::unexpected(std::move(patched.error()));
      if (!*patched) {
        if (conn.exec("DELETE FROM temp.page_keys_log")) it->second.stamp = *stamp;
        return kept;
      }
      keys = std::move(*patched);
    }
  }
  if (!keys) {
    auto read = read_page_keys(conn);
    if (!read) return std::unexpected(std::move(read.error()));
    keys = std::move(*read);
  }
  // Without a stamp (or a log that cannot be emptied) the list answers this once and is not kept.
  if (stamp && conn.exec("DELETE FROM temp.page_keys_log")) {
    keys->version = it != g_entries.end() ? it->second.keys->version + 1 : 0;
    g_entries[conn.handle()] = Entry{*stamp, keys};
  } else {
    g_entries.erase(conn.handle());
  }
  return std::shared_ptr<const PageKeys>(std::move(keys));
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
