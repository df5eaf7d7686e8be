/*
 * Turns the link table of a vault into a graph snapshot of pages, tags and unresolved names.
 * Control runs from the snapshot builder at the end, which reads rows under the index query,
 * through a builder that resolves each link text to a numbered end, to an assembly step that works
 * on numbers alone. Assembly merges rows into weighted edges, measures degrees over the whole
 * vault and only then filters and caps what is shown. Page lists and their lookup tables are kept
 * per connection behind a mutex and rebuilt when the page list changes.
 */
#include "features/derived/graph.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <numeric>
#include <optional>
#include <vector>
#include <utility>

#include "components/markdown/model.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/index_state.hpp"
#include "features/derived/links.hpp"
#include "features/derived/page_keys.hpp"
#include "kernel/fs/vault_entry.hpp"

namespace tovel::derived {
namespace {

// No order: the assembly numbers names and pairs itself, and a sort of every row by path and target
// was most of the statement's time. The link table alone is read: each row's source page is stored
// with it (looked up through its block only where it is not), and a row with its target page stored
// is read as two numbers; only the others have their kind and text read and matched.
constexpr std::string_view kGraphRowsSql =
    "SELECT coalesce(l.source_page, (SELECT b.page_id FROM blocks b WHERE b.id = l.source_block_id)), l.target_page, "
    "CASE WHEN l.target_page IS NULL THEN l.kind END, CASE WHEN l.target_page IS NULL THEN l.target END, l.rowid "
    "FROM links l";
// The main statement returns NULL for kind and text wherever a target page is stored, so a row
// that must be matched by its text after all is fetched again by rowid.
constexpr std::string_view kGraphRowTextSql = "SELECT kind, target FROM links WHERE rowid = ?1";
constexpr std::string_view kGraphPageIdsSql = "SELECT id, rel_path FROM pages";

// Serves both as the ceiling of saturating counters and as the mark for an unknown page or a
// hidden node, so no real index may take this value.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_u32(std::size_t n) { return n > kU32Max ? kU32Max : static_cast<std::uint32_t>(n); }

// Stops at the ceiling instead of wrapping, as a wrap to 0 would turn the busiest node into an
// orphan.
void add_saturating(std::uint32_t& counter) {
  if (counter != kU32Max) ++counter;
}

// The shorter path wins and byte order settles equal lengths: "b.md" beats "a/b.md", and "a/x.md"
// beats "b/x.md". Equal paths beat neither way, so the page already held stays.
bool wins_over(const PageRow& candidate, const PageRow& held) {
  if (candidate.rel_path.size() != held.rel_path.size()) return candidate.rel_path.size() < held.rel_path.size();
  return candidate.rel_path < held.rel_path;
}

// Several pages may share a key; the holder is replaced only by a page that wins over it, so for
// distinct paths the result doesn't depend on the order of the offers. The stored number is a
// position in `pages` and means nothing against another list.
void offer(LinkTargetIndex::Map& keys, std::string key, const std::vector<PageRow>& pages,
           std::size_t page) {
  auto [it, inserted] = keys.try_emplace(std::move(key), page);
  if (!inserted && wins_over(pages[page], pages[it->second])) it->second = page;
}

// Keys and labels are written only for the nodes shown, so a node is its kind and its name.
struct WorkingNode {
  GraphNodeKind kind = GraphNodeKind::Page;
  const PageRow* page = nullptr;  // page nodes
  // A view into the strings of the graph input, which must outlive the node.
  std::string_view target;        // tag and unresolved nodes: the stored target
};

// The prefix keeps kinds apart: a tag and an unresolved name both spelled "x" become "tag:x" and
// "unresolved:x". Assembly relies on the prefixes sorting in the order page, tag, unresolved.
std::string node_key(const WorkingNode& node) {
  switch (node.kind) {
    case GraphNodeKind::Page: return "page:" + node.page->rel_path;
    case GraphNodeKind::Tag: return "tag:" + std::string(node.target);
    case GraphNodeKind::Unresolved: break;
  }
  return "unresolved:" + std::string(node.target);
}

std::string node_label(const WorkingNode& node) {
  switch (node.kind) {
    case GraphNodeKind::Page: return node.page->title;
    case GraphNodeKind::Tag: return "#" + std::string(node.target);
    case GraphNodeKind::Unresolved: break;
  }
  return std::string(node.target);
}

// The orphan filter overrides the two others. It tests the degree in the whole vault, so a page
// whose only neighbours are hidden tags is still no orphan.
bool admitted(const WorkingNode& node, std::uint32_t vault_degree, const GraphFilters& filters) {
  if (filters.orphans_only) return vault_degree == 0;
  switch (node.kind) {
    case GraphNodeKind::Page: return true;
    case GraphNodeKind::Tag: return filters.include_tags;
    case GraphNodeKind::Unresolved: break;
  }
  return filters.include_unresolved;
}

// The hash depends on the keys and their order, so the same nodes shown in the same order give the
// same value. Unsigned arithmetic wraps by design.
std::uint32_t fnv1a32_keys(const std::vector<GraphNode>& nodes) {
  std::uint32_t hash = kFnv32Basis;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 16777619u;
  };
  for (const auto& node : nodes) {
    for (const char c : node.key) mix(static_cast<unsigned char>(c));
    // The zero byte ends each key; without it the keys "ab", "c" and "a", "bc" would hash alike.
    mix(0);
  }
  return hash;
}

}  // namespace

std::string_view graph_node_kind_name(GraphNodeKind kind) {
  switch (kind) {
    case GraphNodeKind::Page: return "page";
    case GraphNodeKind::Tag: return "tag";
    case GraphNodeKind::Unresolved: break;
  }
  return "unresolved";
}

// Titles and paths are folded before they become keys, while the lookup takes its target as given,
// so link targets have to be stored in the same folded form.
LinkTargetIndex build_link_target_index(const std::vector<PageRow>& pages) {
  LinkTargetIndex index;
  index.by_title.reserve(pages.size());
  index.by_path.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    offer(index.by_title, markdown::normalize_page(pages[i].title), pages, i);
    offer(index.by_path, link_path_key(pages[i].rel_path), pages, i);
  }
  return index;
}

// A slash alone decides the table: "a/b" is tried against paths and "b" against titles, with no
// second try in the other. The result is a position in the page list the index was built from.
std::optional<std::size_t> find_link_target(const LinkTargetIndex& index, std::string_view target) {
  const auto& keys = target.find('/') != std::string_view::npos ? index.by_path : index.by_title;
  const auto found = keys.find(target);
  if (found == keys.end()) return std::nullopt;
  return found->second;
}

namespace {

// The graph's page lists and their target indexes, built from one version of a connection's page
// list (whose keys are folded already) and kept until the list changes.
struct GraphPages {
  // Held for its identity as well: while this pointer lives, no newer key list can be allocated at
  // the same address, so comparing pointers is enough to notice a change.
  std::shared_ptr<const PageKeys> keys;
  std::vector<PageRow> pages;      // outside "templates/", in rel_path order
  LinkTargetIndex index;
  LinkTargetIndex template_index;  // only consulted for links that name no page outside "templates/"
  bool has_templates = false;
  LinkTargetIndex::Map page_of_path;  // rel_path to its index in `pages`
};

// `pages` and `keys` run in parallel: entry i of both describes the same page, and i is what the
// index stores.
void index_keys(LinkTargetIndex& index, const std::vector<PageRow>& pages, const std::vector<const PageKey*>& keys) {
  index.by_title.reserve(keys.size());
  index.by_path.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    offer(index.by_title, keys[i]->title_key, pages, i);
    offer(index.by_path, keys[i]->path_key, pages, i);
  }
}

std::shared_ptr<const GraphPages> graph_pages_of(std::shared_ptr<const PageKeys> keys) {
  auto out = std::make_shared<GraphPages>();
  std::vector<PageRow> templates;
  std::vector<const PageKey*> page_keys_of;
  std::vector<const PageKey*> template_keys;
  // Each key goes to the same side as its row, which keeps the two pairs of vectors parallel for
  // the indexing below.
  for (const PageKey& key : keys->pages) {
    const bool in_templates = is_templates_path(key.row.rel_path);
    (in_templates ? templates : out->pages).push_back(key.row);
    (in_templates ? template_keys : page_keys_of).push_back(&key);
  }
  index_keys(out->index, out->pages, page_keys_of);
  out->page_of_path.reserve(out->pages.size());
  for (std::size_t i = 0; i < out->pages.size(); ++i) out->page_of_path.try_emplace(out->pages[i].rel_path, i);
  // The positions stored here refer to the local `templates` list, which ends with this function.
  // Callers can therefore ask only whether a target is present, never which page it names.
  index_keys(out->template_index, templates, template_keys);
  out->has_templates = !templates.empty();
  out->keys = std::move(keys);
  return out;
}

// Guards the map below and its entries; the page lists themselves are const once published and are
// read without it.
std::mutex g_graph_pages_mutex;
// Per connection: its graph pages, and how many distinct targets its last read met (kept across
// page list changes, which barely move it), to size the next read's table.
struct HeldGraphPages {
  std::shared_ptr<const GraphPages> pages;
  std::size_t names_seen = 0;
  std::size_t rows_seen = 0;
};
std::unordered_map<const void*, HeldGraphPages> g_graph_pages;

// A copy taken under the lock. Its shared pointer keeps the lists alive for a running read even if
// another thread replaces the map entry meanwhile.
struct CurrentGraphPages {
  std::shared_ptr<const GraphPages> pages;
  std::size_t names_seen = 0;
  std::size_t rows_seen = 0;
};

Result<CurrentGraphPages> current_graph_pages(sqlite::Connection& conn) {
  auto keys = page_keys(conn);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::lock_guard lock(g_graph_pages_mutex);
  auto& entry = g_graph_pages[conn.handle()];
  // Pointer comparison, not content: a new key list means new graph pages, while the counts from
  // the last read stay in the entry.
  if (!entry.pages || entry.pages->keys != *keys) entry.pages = graph_pages_of(*keys);
  return CurrentGraphPages{entry.pages, entry.names_seen, entry.rows_seen};
}

// The counts only size the next read's tables; a wrong one costs memory or regrowth, not
// correctness.
void note_names_seen(sqlite::Connection& conn, std::size_t names, std::size_t rows) {
  std::lock_guard lock(g_graph_pages_mutex);
  auto& entry = g_graph_pages[conn.handle()];
  entry.names_seen = names;
  entry.rows_seen = rows;
}

}  // namespace

// First maps page ids to positions in the held page list, then streams the link rows into the
// builder. Rows from a page outside that list are skipped, and a column of an unexpected type
// fails the whole read rather than losing a link silently.
Result<GraphInput> read_graph_edges(sqlite::Connection& conn) {
  auto held = current_graph_pages(conn);
  if (!held) return std::unexpected(std::move(held.error()));
  const GraphPages& graph_pages = *held->pages;

  // Page ids to page indexes; template notes and ids of no listed page stay unknown. Ids are mostly
  // dense (a rebuild numbers pages 1, 2, ...), so a table indexed by id serves unless they are not.
  constexpr std::uint32_t kUnknown = kU32Max;
  std::vector<std::pair<std::int64_t, std::uint32_t>> id_pages;
  id_pages.reserve(graph_pages.pages.size());
  // Starting at 0 gives a table of one entry when no page is listed, and keeps the size from going
  // negative.
  std::int64_t max_id = 0;
  {
    auto ids = conn.prepare(kGraphPageIdsSql);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (;;) {
      auto more = ids->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // The type is tested first so that the row can be read as a view without a copy; the strict
      // read is made just for its error.
      if (!ids->column_is_text(1)) return std::unexpected(std::move(ids->column_text_strict(1).error()));
      const auto found = graph_pages.page_of_path.find(ids->column_text_view(1));
      if (found != graph_pages.page_of_path.end()) {
        const std::int64_t id = ids->column_int(0);
        id_pages.emplace_back(id, static_cast<std::uint32_t>(found->second));
        max_id = std::max(max_id, id);
      }
    }
  }
  // With 100 listed pages the limit is 1424: a largest id of 1424 gets a table of 1425 entries,
  // while a single id of 5000 switches to the hash map. Memory thus stays in proportion to the
  // pages, whatever ids occur.
  const bool dense = max_id <= static_cast<std::int64_t>(4 * id_pages.size() + 1024);
  std::vector<std::uint32_t> page_at_id;
  std::unordered_map<std::int64_t, std::uint32_t> page_of_id;
  if (dense) {
    page_at_id.assign(static_cast<std::size_t>(max_id) + 1, kUnknown);
    for (const auto& [id, page] : id_pages) {
      if (id >= 0) page_at_id[static_cast<std::size_t>(id)] = page;
    }
  } else {
    page_of_id.reserve(id_pages.size());
    for (const auto& [id, page] : id_pages) page_of_id.emplace(id, page);
  }
  // The range is checked before indexing, because link rows can hold ids beyond the largest listed
  // one, such as those of template notes.
  const auto page_of = [&](std::int64_t id) {
    if (dense) return id >= 0 && id <= max_id ? page_at_id[static_cast<std::size_t>(id)] : kUnknown;
    const auto found = page_of_id.find(id);
    return found == page_of_id.end() ? kUnknown : found->second;
  };

  // The pointer shares ownership of the whole held object but points at its page list, so the
  // finished input keeps the pages alive without copying them. With no templates the null pointer
  // spares the second lookup.
  GraphInputBuilder builder(std::shared_ptr<const std::vector<PageRow>>(held->pages, &graph_pages.pages),
                            graph_pages.index, graph_pages.has_templates ? &graph_pages.template_index : nullptr,
                            held->names_seen, held->rows_seen);
  auto stmt = conn.prepare(kGraphRowsSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::optional<sqlite::Statement> row_text;
  // Rows of one block, and mostly of one note, come together: one id lookup per run of them.
  std::int64_t last_id = 0;
  std::uint32_t last_page = kUnknown;
  // Needed because 0 is itself a possible id: without the flag, a first row with id 0 would pass
  // for one already looked up.
  bool have_last = false;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (stmt->column_is_null(0)) continue;  // a row of no block joins nothing
    const std::int64_t id = stmt->column_int(0);
    if (!have_last || id != last_id) {
      last_page = page_of(id);
      last_id = id;
      have_last = true;
    }
    if (last_page == kUnknown) continue;
    if (stmt->column_is_integer(1)) {
      const std::uint32_t target = page_of(stmt->column_int(1));
      if (target != kUnknown) {
        builder.add_to_page(last_page, target);
        continue;
      }
      // A stored page that is not among the pages shown: the row is matched by its text.
      if (!row_text) {
        auto prepared = conn.prepare(kGraphRowTextSql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        row_text = std::move(*prepared);
      }
      if (auto r = row_text->bind(1, stmt->column_int(4)); !r) return std::unexpected(std::move(r.error()));
      auto found = row_text->step();
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        for (const int column : {0, 1}) {
          if (!row_text->column_is_text(column)) {
            return std::unexpected(std::move(row_text->column_text_strict(column).error()));
          }
        }
        // The builder copies a text it has not met before, so these views need to last only until
        // the reset below.
        builder.add(last_page, row_text->column_text_view(0) == "tag", row_text->column_text_view(1));
      }
      (void)row_text->reset();
      continue;
    }
    // Past this point the target page must be NULL; any other type is an error, reported through
    // the strict read.
    if (!stmt->column_is_null(1)) return std::unexpected(std::move(stmt->column_int_strict(1).error()));
    for (const int column : {2, 3}) {
      if (!stmt->column_is_text(column)) return std::unexpected(std::move(stmt->column_text_strict(column).error()));
    }
    builder.add(last_page, stmt->column_text_view(2) == "tag", stmt->column_text_view(3));
  }
  // Reached only after every row was read, so a failed read leaves the earlier counts in place.
  note_names_seen(conn, builder.names(), builder.rows());
  return std::move(builder).finish();
}

GraphInputBuilder::GraphInputBuilder(std::shared_ptr<const std::vector<PageRow>> pages, const LinkTargetIndex& index,
                                     const LinkTargetIndex* template_index, std::size_t expected_names,
                                     std::size_t expected_rows)
    : index_(index), template_index_(template_index) {
  input_.pages = std::move(pages);
  // A little over the last count, as a vault grows between reads.
  input_.rows.reserve(expected_rows + expected_rows / 16);
  // At most half full once the expected names are in; grown from there if more come.
  std::size_t slots = 1024;
  while (slots < expected_names * 2 + 2 && slots < (std::size_t{1} << 31)) slots *= 2;
  // The count must be a power of two, as probing masks the hash instead of dividing. For 3000
  // expected names the loop wants 6002 slots and stops at 8192.
  slots_.resize(slots);
}

// The resolved ends are shared by all rows with this target, so their source is a placeholder and
// the row's own page is filled in here. A target that names only a template yields no row at all.
void GraphInputBuilder::add(std::uint32_t source_page, bool is_tag, std::string_view target) {
  const GraphRowEnds ends = resolve(is_tag, target);
  if (ends.source == kDropped) return;
  input_.rows.push_back(GraphRowEnds{source_page, ends.target, ends.kind});
}

// Matches each distinct target once and remembers the answer in an open-addressed table with
// linear probing; repeats return from the probe. Pages outside the templates come first, then
// templates, and what is left counts as unresolved.
GraphRowEnds GraphInputBuilder::resolve(bool is_tag, std::string_view target) {
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(target) ^ (is_tag ? 0x9E3779B97F4A7C15ULL : 0));
  const std::size_t mask = slots_.size() - 1;
  // The probe ends at the first free slot, and there is one because the table is never more than
  // half full. Entries are never removed, so a free slot proves the name is new.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (!slot.used) break;
    if (slot.hash != hash || slot.text_size != target.size()) continue;
    // A tag and a link may share a spelling, so the kind is compared too. Every non-tag outcome,
    // dropped ones included, counts as a link here.
    if ((slot.ends.kind == GraphNodeKind::Tag) == is_tag &&
        std::string_view(texts_).substr(slot.text_at, slot.text_size) == target) {
      return slot.ends;
    }
  }
  GraphRowEnds ends;
  if (is_tag) {
    // The number is the place the name is about to take, so the size has to be read before the
    // push: the first tag gets 0.
    ends = GraphRowEnds{0, static_cast<std::uint32_t>(input_.tags.size()), GraphNodeKind::Tag};
    input_.tags.emplace_back(target);
  } else if (auto page = find_link_target(index_, target)) {
    ends = GraphRowEnds{0, static_cast<std::uint32_t>(*page), GraphNodeKind::Page};
  } else if (template_index_ != nullptr && find_link_target(*template_index_, target)) {
    // The dropped outcome goes into the table like any other, so a template linked many times is
    // looked up once.
    ends = GraphRowEnds{kDropped, 0, GraphNodeKind::Page};
  } else {
    ends = GraphRowEnds{0, static_cast<std::uint32_t>(input_.unresolved.size()), GraphNodeKind::Unresolved};
    input_.unresolved.emplace_back(target);
  }
  // An offset instead of a pointer, because appending may move the whole buffer.
  const std::size_t text_at = texts_.size();
  texts_.append(target);
  ++names_;
  // With 1024 slots the 513th name doubles the table.
  if (names_ * 2 > slots_.size()) grow();
  // Placed after growing, so the slot is found in the table as it now is.
  const std::size_t hash_mask = slots_.size() - 1;
  std::size_t at = hash & hash_mask;
  while (slots_[at].used) at = (at + 1) & hash_mask;
  slots_[at] = Slot{hash, static_cast<std::uint32_t>(target.size()), text_at, ends, true};
  return ends;
}

// Doubling keeps the size a power of two. The names are known to differ, so the stored hashes
// suffice and no text is compared.
void GraphInputBuilder::grow() {
  std::vector<Slot> wider(slots_.size() * 2);
  const std::size_t mask = wider.size() - 1;
  for (const Slot& slot : slots_) {
    if (!slot.used) continue;
    std::size_t at = slot.hash & mask;
    while (wider[at].used) at = (at + 1) & mask;
    wider[at] = slot;
  }
  slots_ = std::move(wider);
}

// Callable only on an expiring builder, as the input is moved out and the builder is spent.
GraphInput GraphInputBuilder::finish() && { return std::move(input_); }

// Builds the same input from rows that name their source by path. Rows whose source is not in
// `pages` are skipped, and with no template index a target matching no given page becomes
// unresolved.
GraphInput graph_input_of(std::vector<PageRow> pages, const std::vector<GraphLinkRow>& rows) {
  auto shared = std::make_shared<const std::vector<PageRow>>(std::move(pages));
  const LinkTargetIndex index = build_link_target_index(*shared);
  LinkTargetIndex::Map page_of_path;
  for (std::size_t i = 0; i < shared->size(); ++i) page_of_path.try_emplace((*shared)[i].rel_path, i);
  GraphInputBuilder builder(shared, index, nullptr);
  for (const auto& row : rows) {
    const auto found = page_of_path.find(row.source);
    if (found != page_of_path.end()) builder.add(static_cast<std::uint32_t>(found->second), row.is_tag, row.target);
  }
  return std::move(builder).finish();
}

// Tested from the top down, so each line needs only its lower bound: a degree of 8 gives 2 and 9
// gives 3.
std::uint8_t graph_size_bucket(std::uint32_t vault_degree) {
  if (vault_degree >= 16) return 4;
  if (vault_degree >= 9) return 3;
  if (vault_degree >= 4) return 2;
  if (vault_degree >= 1) return 1;
  return 0;
}

// Every node and edge of the vault is numbered before any filter applies, so degrees do not change
// with what is shown. Totals count what the filters admit before the caps cut it, and the nodes
// that remain are renumbered for the reply.
GraphSnapshot assemble_graph(const GraphInput& input, const GraphFilters& filters) {
  const std::vector<PageRow>& pages = *input.pages;
  // Nodes in key order: "page:" sorts before "tag:", which sorts before "unresolved:".
  std::vector<std::size_t> page_order(pages.size());
  std::iota(page_order.begin(), page_order.end(), std::size_t{0});
  const auto by_path = [&](std::size_t a, std::size_t b) { return pages[a].rel_path < pages[b].rel_path; };
  // The read hands the pages over in path order already.
  if (!std::is_sorted(page_order.begin(), page_order.end(), by_path)) {
    std::stable_sort(page_order.begin(), page_order.end(), by_path);
  }
  std::vector<WorkingNode> nodes;
  nodes.reserve(pages.size() + input.tags.size() + input.unresolved.size());
  std::vector<std::uint32_t> node_of_page(pages.size());
  for (const std::size_t p : page_order) {
    const PageRow& page = pages[p];
    // Sorting made equal paths neighbours, so rows of the same path share one node. Only page
    // nodes exist so far, hence `page` is set.
    if (!nodes.empty() && nodes.back().page->rel_path == page.rel_path) {
      node_of_page[p] = static_cast<std::uint32_t>(nodes.size() - 1);
      continue;
    }
    node_of_page[p] = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(WorkingNode{GraphNodeKind::Page, &page, {}});
  }
  // Names in byte order, so that internal order stays key order.
  auto number = [&](const std::vector<std::string>& names, GraphNodeKind kind) {
    std::vector<std::uint32_t> sorted(names.size());
    std::iota(sorted.begin(), sorted.end(), std::uint32_t{0});
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
    std::vector<std::uint32_t> node_of_name(names.size());
    for (const std::uint32_t name : sorted) {
      node_of_name[name] = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back(WorkingNode{kind, nullptr, names[name]});
    }
    return node_of_name;
  };
  // Tags have to be numbered before unresolved names, or node numbers would no longer follow key
  // order, which the tie-breaks below depend on.
  const std::vector<std::uint32_t> node_of_tag = number(input.tags, GraphNodeKind::Tag);
  const std::vector<std::uint32_t> node_of_unresolved = number(input.unresolved, GraphNodeKind::Unresolved);

  // Working edges, ascending by (lower, higher) endpoint; both directions add to one pair. The
  // rows are grouped by their lower end in a counting pass and each group's higher ends sorted,
  // which is linear in the rows where one sort of every row was most of the assembly.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_pairs;
  row_pairs.reserve(input.rows.size());
  std::vector<std::uint32_t> group_start(nodes.size() + 1, 0);
  for (const GraphRowEnds& row : input.rows) {
    const std::uint32_t source = node_of_page[row.source];
    std::uint32_t target = 0;
    switch (row.kind) {
      case GraphNodeKind::Page: target = node_of_page[row.target]; break;
      case GraphNodeKind::Tag: target = node_of_tag[row.target]; break;
      case GraphNodeKind::Unresolved: target = node_of_unresolved[row.target]; break;
    }
    // A page linking to itself makes no edge and so does not stop being an orphan.
    if (target == source) continue;
    // The pair holds references to `source` and `target`, which is fine as it is used within this
    // iteration only.
    const auto pair = std::minmax(source, target);
    row_pairs.emplace_back(pair.first, pair.second);
    // Counted one place up so that the running sum yields starts. For three nodes and low ends 0,
    // 0, 2 the counts 0, 2, 0, 1 become 0, 2, 2, 3: group 0 is [0, 2), group 1 is empty and group
    // 2 is [2, 3).
    ++group_start[pair.first + 1];
  }
  std::partial_sum(group_start.begin(), group_start.end(), group_start.begin());
  std::vector<std::uint32_t> highs(row_pairs.size());
  {
    // A moving copy of the starts, since the originals still delimit the groups in the loop below.
    std::vector<std::uint32_t> next(group_start.begin(), group_start.end() - 1);
    for (const auto& [low, high] : row_pairs) highs[next[low]++] = high;
  }
  struct WorkingEdge {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t count = 0;
  };
  std::vector<WorkingEdge> edges;
  edges.reserve(row_pairs.size());
  // Counts distinct neighbours, not links: ten links between two pages add one to each.
  std::vector<std::uint32_t> vault_degree(nodes.size(), 0);
  for (std::uint32_t low = 0; low < nodes.size(); ++low) {
    const auto first = highs.begin() + group_start[low];
    const auto last = highs.begin() + group_start[low + 1];
    std::sort(first, last);
    for (auto it = first; it != last; ++it) {
      // A new higher end opens an edge and a repeat only raises its count: for low end 1, the
      // sorted ends 3, 3, 5 give edge (1, 3) with count 2 and (1, 5) with count 1.
      if (it == first || *it != *(it - 1)) {
        edges.push_back(WorkingEdge{low, *it, 0});
        add_saturating(vault_degree[low]);
        add_saturating(vault_degree[*it]);
      }
      add_saturating(edges.back().count);
    }
  }

  GraphSnapshot out;
  std::vector<std::uint32_t> shown;
  std::vector<bool> is_admitted(nodes.size(), false);
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (!admitted(nodes[i], vault_degree[i], filters)) continue;
    is_admitted[i] = true;
    shown.push_back(i);
  }
  std::size_t admitted_edges = 0;
  for (const auto& edge : edges) admitted_edges += is_admitted[edge.low] && is_admitted[edge.high] ? 1 : 0;
  out.totals = GraphTotals{saturating_u32(shown.size()), saturating_u32(admitted_edges)};

  // Over the cap the best connected nodes stay, and the reply then lists them by falling degree;
  // under it they remain in key order.
  if (shown.size() > kGraphNodeCap) {
    // Internal order is key order, so the index breaks ties by key.
    std::stable_sort(shown.begin(), shown.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (vault_degree[a] != vault_degree[b]) return vault_degree[a] > vault_degree[b];
      return a < b;
    });
    out.truncation.push_back(GraphTruncation{"nodes", static_cast<std::uint32_t>(kGraphNodeCap), saturating_u32(shown.size())});
    shown.resize(kGraphNodeCap);
  }
  constexpr std::uint32_t kHidden = kU32Max;
  // Maps a vault-wide node number to its index in the reply; filtered and cut nodes keep the
  // hidden mark.
  std::vector<std::uint32_t> position(nodes.size(), kHidden);
  for (std::size_t p = 0; p < shown.size(); ++p) position[shown[p]] = static_cast<std::uint32_t>(p);

  std::vector<WorkingEdge> kept;
  for (const auto& edge : edges) {
    if (position[edge.low] != kHidden && position[edge.high] != kHidden) kept.push_back(edge);
  }
  if (kept.size() > kGraphEdgeCap) {
    // Over the cap the edges with the most links stay, with ties settled by endpoints so that the
    // choice is repeatable. The sort after the cut restores endpoint order.
    std::stable_sort(kept.begin(), kept.end(), [](const WorkingEdge& a, const WorkingEdge& b) {
      if (a.count != b.count) return a.count > b.count;
      if (a.low != b.low) return a.low < b.low;
      return a.high < b.high;
    });
    out.truncation.push_back(GraphTruncation{"edges", static_cast<std::uint32_t>(kGraphEdgeCap), saturating_u32(kept.size())});
    kept.resize(kGraphEdgeCap);
    std::sort(kept.begin(), kept.end(), [](const WorkingEdge& a, const WorkingEdge& b) {
      return std::pair(a.low, a.high) < std::pair(b.low, b.high);
    });
  }

  out.nodes.reserve(shown.size());
  for (std::size_t p = 0; p < shown.size(); ++p) {
    const WorkingNode& node = nodes[shown[p]];
    const std::uint32_t degree_in_vault = vault_degree[shown[p]];
    GraphNode reply;
    reply.idx = saturating_u32(p);
    reply.key = node_key(node);
    reply.kind = node.kind;
    if (node.kind == GraphNodeKind::Page) reply.rel_path = node.page->rel_path;
    reply.label = node_label(node);
    reply.vault_degree = degree_in_vault;
    reply.is_orphan = degree_in_vault == 0;
    reply.is_hub = degree_in_vault >= kGraphHubDegree;
    reply.size_bucket = graph_size_bucket(degree_in_vault);
    out.nodes.push_back(std::move(reply));
  }
  out.edges.reserve(kept.size());
  for (const auto& edge : kept) {
    // After the node cap the reply order follows degree, so `source` may be the larger index of
    // the two.
    const std::uint32_t source = position[edge.low];
    const std::uint32_t target = position[edge.high];
    // Clipped before narrowing: 70000 links give 65535, where the cast alone would give 4464.
    const auto weight = static_cast<std::uint16_t>(std::min<std::uint32_t>(edge.count, 65535));
    out.edges.push_back(GraphEdge{source, target, weight});
    // Counts only edges in the reply, unlike the vault degree, so it can be lower when filters or
    // caps hide neighbours.
    add_saturating(out.nodes[source].degree);
    add_saturating(out.nodes[target].degree);
  }
  out.seed = fnv1a32_keys(out.nodes);
  return out;
}

Result<std::uint64_t> next_graph_epoch(IndexState& state, std::string_view vault_id) {
  return state.bump_graph_epoch(vault_id);
}

Result<GraphSnapshot> build_graph_snapshot(AppHandle& app, std::string_view vault_id, const GraphFilters& filters) {
  auto states = query_states(app);
  if (!states) return std::unexpected(std::move(states.error()));
  struct Read {
    GraphInput input;
    std::uint64_t epoch = 0;
  };
  // Only the read and the epoch happen inside the query. A failed read returns before the epoch is
  // bumped and so uses none up.
  auto read = query_index<Read>(app, vault_id, [&](sqlite::Connection& conn) -> Result<Read> {
    auto input = read_graph_edges(conn);
    if (!input) return std::unexpected(std::move(input.error()));
    // Still under the cache lock, so concurrent snapshots get their epochs in read order.
    auto epoch = next_graph_epoch(*states->index_state, vault_id);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    return Read{std::move(*input), *epoch};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Runs after the query has returned, on data the input owns or shares, so sorting a large vault
  // does not hold up other users of the index.
  GraphSnapshot snapshot = assemble_graph(read->input, filters);
  snapshot.epoch = read->epoch;
  return snapshot;
}

}  // namespace tovel::derived
