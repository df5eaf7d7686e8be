/*
 * Answers the tag commands from the index and dates tagged notes from history and the file system.
 * Counting, suggesting and reading a tag's blocks each run on an index connection supplied by
 * query_index; suggestions are ranked from the full count. For a tag's notes, the rows are read
 * first, then the vault root and the history store are looked up, and date_tag_hits combines them.
 * It asks for one verdict per distinct path, weighs it against the file in note_changed_at, and
 * sorts the dated rows. Index errors reach the caller, whereas missing history merely leaves the
 * dating to the files.
 */
#include "features/derived/tags.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "components/markdown/model.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/page_keys.hpp"
#include "features/history/db/mod.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTarget = "tovel::features::derived";

// One row per link instead of a GROUP BY, because the path is needed to leave out templates before
// counting.
constexpr std::string_view kTagCountSql =
    "SELECT l.target, sp.rel_path FROM links l JOIN blocks b ON b.id = l.source_block_id "
    "JOIN pages sp ON sp.id = b.page_id WHERE l.kind = 'tag' ORDER BY l.target";

// DISTINCT folds repeated links within a block: a block with two link rows for one tag adds 2 to
// that tag's count but appears here once.
constexpr std::string_view kTagRowsSql =
    "SELECT DISTINCT sp.rel_path, sp.title, b.seq, b.block_type, b.content FROM links l "
    "JOIN blocks b ON b.id = l.source_block_id JOIN pages sp ON sp.id = b.page_id "
    "WHERE l.kind = 'tag' AND l.target = ?1 ORDER BY sp.rel_path, b.seq";

// The strict reads turn a column of the wrong type into an error, and read_tag_rows then fails as
// a whole instead of dropping the row.
Result<BlockHit> decode_tag_row(const sqlite::Statement& stmt) {
  BlockHit hit;
  auto rel_path = stmt.column_text_strict(0);
  if (!rel_path) return std::unexpected(std::move(rel_path.error()));
  auto title = stmt.column_text_strict(1);
  if (!title) return std::unexpected(std::move(title.error()));
  auto seq = stmt.column_int_strict(2);
  if (!seq) return std::unexpected(std::move(seq.error()));
  // Checked before the cast below, which would change the number: 2147483648 does not fit in 32
  // signed bits.
  if (*seq < 0 || *seq > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(AppError::io(
        IoError::with_message(IoErrorKind::InvalidData, "block seq out of range: " + std::to_string(*seq))));
  }
  auto block_type = stmt.column_text_strict(3);
  if (!block_type) return std::unexpected(std::move(block_type.error()));
  auto content = stmt.column_text_strict(4);
  if (!content) return std::unexpected(std::move(content.error()));
  hit.rel_path = std::move(*rel_path);
  hit.title = std::move(*title);
  hit.seq = static_cast<std::int32_t>(*seq);
  hit.block_type = std::move(*block_type);
  hit.snippet.push_back(SnippetRun{std::move(*content), false});
  return hit;
}

// Prefix 0, inner 1, no match nothing; a byte comparison against the stored name.
std::optional<int> tag_rank(std::string_view name, std::string_view needle) {
  const auto at = name.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at == 0 ? 0 : 1;
}

// Milliseconds since the epoch of the file's modification time, and its size.
struct FileFacts {
  std::optional<std::int64_t> mtime_ms;
  std::uint64_t size = 0;
};

// Nothing when the path does not resolve inside the vault or stat fails, for instance because the
// note was deleted after indexing.
std::optional<FileFacts> file_facts(const std::filesystem::path& root, std::string_view rel_path) {
  auto path = resolve_vault_path(root, rel_path);
  if (!path) return std::nullopt;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 leaves mtime_ms empty, yet the size is still reported for the limit check
  // in note_changed_at.
  if (st.st_mtim.tv_sec >= 0) {
    // 12 s and 345678901 ns become 12345 ms; the rest of the nanoseconds is cut off.
    facts.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  return facts;
}

}  // namespace

Result<std::vector<TagCount>> count_tag_links(sqlite::Connection& conn) {
  auto stmt = conn.prepare(kTagCountSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The ordered map gives the byte order of names that the result promises.
  std::map<std::string, std::uint32_t, std::less<>> counts;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto target = stmt->column_text_strict(0);
    if (!target) return std::unexpected(std::move(target.error()));
    auto rel_path = stmt->column_text_strict(1);
    if (!rel_path) return std::unexpected(std::move(rel_path.error()));
    if (is_templates_path(*rel_path)) continue;
    // Reached after the template check, so a tag used in templates alone gets no entry, not even
    // one with count 0. The count stops at its maximum rather than wrapping to 0.
    auto& count = counts[std::move(*target)];
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  std::vector<TagCount> out;
  out.reserve(counts.size());
  for (auto& [name, count] : counts) out.push_back(TagCount{name, count});
  return out;
}

Result<TagSuggestions> rank_tag_suggestions(sqlite::Connection& conn, std::string_view query) {
  auto tags = count_tag_links(conn);
  if (!tags) return std::unexpected(std::move(tags.error()));
  const std::string needle = markdown::normalize_page(query);
  struct Ranked {
    int rank = 0;
    TagCount tag;
  };
  std::vector<Ranked> ranked;
  for (auto& tag : *tags) {
    // An empty needle gives every tag rank 0, so the list falls back to most used, then name.
    const auto rank = needle.empty() ? std::optional<int>(0) : tag_rank(tag.name, needle);
    if (rank) ranked.push_back(Ranked{*rank, std::move(tag)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.tag.count != b.tag.count) return a.tag.count > b.tag.count;
    return a.tag.name < b.tag.name;
  });
  TagSuggestions out;
  // Must be read before the resize: 21 matches give 20 hits and true, exactly 20 give false.
  out.truncated = ranked.size() > kTagSuggestionLimit;
  if (out.truncated) ranked.resize(kTagSuggestionLimit);
  for (auto& item : ranked) out.hits.push_back(std::move(item.tag));
  return out;
}

Result<std::vector<BlockHit>> read_tag_rows(sqlite::Connection& conn, std::string_view tag) {
  // Stored names are lower-cased, so the tag has to be folded the same way to match. The string is
  // a named local and outlives the stepping of the statement it is bound to.
  const std::string key = fold_case(tag);
  auto stmt = conn.prepare(kTagRowsSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(key)); !r) return std::unexpected(std::move(r.error()));
  std::vector<BlockHit> hits;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto hit = decode_tag_row(*stmt);
    if (!hit) return std::unexpected(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  std::erase_if(hits, [](const BlockHit& hit) { return is_templates_path(hit.rel_path); });
  return hits;
}

// File size is judged first, then the verdict, then whether the change came from outside. Without
// a file the verdict alone decides, and without a verdict the file time does.
std::optional<std::int64_t> note_changed_at(const std::filesystem::path& root, std::string_view rel_path,
                                            const std::optional<HistoryVerdict>& verdict) {
  const auto facts = file_facts(root, rel_path);
  const std::optional<std::int64_t> file_time = facts ? facts->mtime_ms : std::nullopt;
  // History keeps no bytes of such a file, so its revisions say nothing about them.
  if (facts && facts->size > kHistoryDatedFileLimit) return file_time;
  if (!verdict) return file_time;
  // An outside edit is recorded when the program notices it, which can be long after the file changed.
  if (verdict->outside_change && file_time) return std::min(verdict->at_ms, *file_time);
  return verdict->at_ms;
}

std::vector<TagNote> date_tag_hits(history::HistoryDb* db, std::string_view vault_id,
                                   const std::filesystem::path& root, std::vector<BlockHit> hits) {
  std::vector<std::string> paths;
  {
    // The set holds views into the hits' own strings, so its scope ends before the hits are moved
    // from further down.
    std::set<std::string_view> seen;
    for (const auto& hit : hits) {
      if (seen.insert(hit.rel_path).second) paths.push_back(hit.rel_path);
    }
  }
  const HistoryVerdicts verdicts = date_notes_by_history(db, vault_id, paths);
  std::map<std::string, std::optional<std::int64_t>, std::less<>> dates;
  for (const auto& path : paths) {
    const auto found = verdicts.find(path);
    dates[path] = note_changed_at(root, path, found == verdicts.end() ? std::nullopt : std::optional(found->second));
  }
  std::vector<TagNote> out;
  out.reserve(hits.size());
  for (auto& hit : hits) {
    // Read before the move on the next line, which would empty the path used as the key. The
    // lookup cannot miss, because the map was filled from these same hits.
    auto date = dates.at(hit.rel_path);
    out.push_back(TagNote{std::move(hit), date});
  }
  std::stable_sort(out.begin(), out.end(), [](const TagNote& a, const TagNote& b) {
    if (a.changed_at_ms.has_value() != b.changed_at_ms.has_value()) return a.changed_at_ms.has_value();
    // Past the check above, both dates are set or both are empty. Empty ones compare equal, so the
    // dereference happens with two real values.
    if (a.changed_at_ms != b.changed_at_ms) return *a.changed_at_ms > *b.changed_at_ms;
    if (a.hit.rel_path != b.hit.rel_path) return a.hit.rel_path < b.hit.rel_path;
    return a.hit.seq < b.hit.seq;
  });
  return out;
}

Result<std::vector<TagCount>> list_tags_query(AppHandle& app, std::string_view vault_id) {
  return query_index<std::vector<TagCount>>(app, vault_id, &count_tag_links);
}

Result<TagSuggestions> suggest_tags_query(AppHandle& app, std::string_view vault_id, std::string_view query) {
  return query_index<TagSuggestions>(app, vault_id,
                                     [&](sqlite::Connection& conn) { return rank_tag_suggestions(conn, query); });
}

Result<std::vector<TagNote>> tag_notes_blocking(AppHandle& app, std::string_view vault_id, std::string_view tag) {
  // Runs first, so an unknown vault or a failing index ends the command before files or history
  // are touched.
  auto hits = query_index<std::vector<BlockHit>>(app, vault_id,
                                                 [&](sqlite::Connection& conn) { return read_tag_rows(conn, tag); });
  if (!hits) return std::unexpected(std::move(hits.error()));
  // The frame found the vault already; its root dates the files.
  auto states = query_states(app);
  if (!states) return std::unexpected(std::move(states.error()));
  auto root = find_registered_vault(*states->state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // A missing store is reported here because date_notes_by_history returns silently on a null
  // pointer; the rows are still returned, dated by their files.
  auto history = app.states().get<history::HistoryDb>();
  if (!history) {
    log::warn(kTarget, "history could not date the tagged notes; the files date them",
              {{"vault_id", vault_id}, {"error", "HistoryDb is not registered"}});
  }
  return date_tag_hits(history.get(), vault_id, *root, std::move(*hits));
}

}  // namespace tovel::derived
