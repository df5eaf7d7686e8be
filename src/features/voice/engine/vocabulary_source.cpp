// The vocabulary's names, read from the vault's cache.db.
#include <algorithm>
#include <map>
#include <tuple>

#include "components/dates/civil_date.hpp"
#include "components/markdown/model.hpp"
#include "features/derived/links.hpp"
#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/engine/vocabulary.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::vocabulary";
// Block order, then row order within a block, puts the note's names in a stable sequence; it
// matters because the prompt is later cut from the end.
constexpr std::string_view kNoteLinks =
    "SELECT l.target, l.display FROM links l JOIN blocks b ON b.id = l.source_block_id JOIN pages p ON p.id = "
    "b.page_id WHERE p.rel_path = ?1 AND l.kind = 'wikilink' ORDER BY b.seq, l.rowid";
constexpr std::string_view kVaultLinks =
    "SELECT l.target, sp.rel_path FROM links l JOIN blocks b ON b.id = l.source_block_id JOIN pages sp ON sp.id = "
    "b.page_id WHERE l.kind = 'wikilink'";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_journal_target(std::string_view target) { return dates::journal_date_of_path(target).has_value(); }

bool under_templates(std::string_view path) { return path.starts_with("templates/"); }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é" is two bytes but
// counts as 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Names {
  std::vector<std::string> note;
  std::vector<std::string> vault;
};

Result<Names> read_names(sqlite::Connection& conn, std::optional<std::string_view> note_path) {
  auto pages = list_page_titles(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  const derived::LinkResolver resolver(*pages);
  auto resolve = [&](std::string_view target) { return resolver.pick(markdown::normalize_page(target)); };
  Names names;

  if (note_path) {
    auto stmt = conn.prepare(kNoteLinks);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, *note_path); !r) return std::unexpected(std::move(r.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const std::string target = stmt->column_text(0);
      const std::string display = stmt->column_text(1);
      if (is_journal_target(target)) continue;
      // A link without display text lends the title of the page it resolves to; if it resolves to
      // none, it gives no name.
      if (trim(display).empty()) {
        if (const PageRow* page = resolve(target)) names.note.push_back(page->title);
        continue;
      }
      // Display text that merely repeats the target is reduced to its last path part: target
      // "projects/Alpha" shown as "projects/Alpha#Goals" gives "Alpha". Any other display text is
      // an alias and is kept whole. With no '#', find gives npos and substr keeps everything.
      const std::string_view shown = std::string_view(display).substr(0, display.find('#'));
      if (markdown::normalize_page(shown) == markdown::normalize_page(target)) {
        const auto slash = shown.rfind('/');
        names.note.emplace_back(slash == std::string_view::npos ? shown : shown.substr(slash + 1));
      } else {
        names.note.push_back(display);
      }
    }
  }

  std::map<std::pair<std::string, std::string>, std::size_t> counts;  // (path, title) → links
  auto stmt = conn.prepare(kVaultLinks);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // Links written inside template pages do not add to a page's rank.
    if (under_templates(stmt->column_text(1))) continue;
    if (const PageRow* page = resolve(stmt->column_text(0))) ++counts[{page->rel_path, page->title}];
  }
  // The pointers go into *pages, so that vector must not change until the titles have been copied
  // below.
  struct Ranked {
    std::size_t links;
    const PageRow* page;
  };
  std::vector<Ranked> ranked;
  for (const auto& page : *pages) {
    if (under_templates(page.rel_path) || is_journal_target(page.title)) continue;
    // Pages nobody links to stay in the list with 0 links, so they can still fill the remaining
    // places.
    auto it = counts.find({page.rel_path, page.title});
    ranked.push_back({it == counts.end() ? 0 : it->second, &page});
  }
  // The link counts are swapped between the two sides, which sorts them downwards, while title and
  // path sort upwards. "Zoo" with 5 links comes before "Ada" with 3, and "Ada" before "Bo" with 3.
  // The path settles equal titles, so the order does not vary between runs.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(b.links, a.page->title, a.page->rel_path) < std::tie(a.links, b.page->title, b.page->rel_path);
  });
  for (const auto& r : ranked) names.vault.push_back(r.page->title);
  return names;
}

}  // namespace

std::vector<std::string> collect_vault_vocabulary(const SpeechEngine& engine, CacheDb& cache, std::string_view vault_id,
                                                  std::optional<std::string_view> note_path) {
  // An engine that takes no vocabulary costs no database access.
  if (!engine.accepts_vocabulary()) return {};
  // The cache lock lives as long as this lambda runs. Names owns its strings, so the logging and
  // filtering below work without the lock.
  Result<Names> names = [&]() -> Result<Names> {
    auto guard = cache.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto conn = cache.connection(*guard, vault_id);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return read_names(**conn, note_path);
  }();
  if (!names) {
    log::warn(kTarget, "the vault's names were not read for transcription", {{"error", names.error().message()}});
    return {};
  }
  std::vector<std::string> out;
  std::vector<std::string> seen;
  // The note's names go first, so they win both the limited places and the spelling kept for a
  // duplicate.
  for (const auto* list : {&names->note, &names->vault}) {
    for (const auto& candidate : *list) {
      if (out.size() == kMaxVocabularyNames) return out;
      const std::string_view name = trim(candidate);
      const std::size_t length = scalar_count(name);
      // The limits count characters after trimming, and both 2 and 64 are accepted.
      if (length < 2 || length > 64) continue;
      std::string key = markdown::normalize_page(name);
      // Names with the same normalized form count as one, and the first spelling stays. The linear
      // search stays short because seen grows in step with out, which is capped.
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.emplace_back(name);
    }
  }
  return out;
}

}  // namespace tovel::voice
