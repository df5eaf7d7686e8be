/*
 * Checks how a vault's pages, links and tags become a graph snapshot, at four levels. Hand-made
 * rows go straight into `assemble_graph` to pin filtering, degrees, weights, order and caps. Files
 * written through an index fixture then pass through `rebuild` or `index_page`, `read_graph_edges`
 * and `assemble_graph`, and one test compares the JSON of that path with a slower reference built
 * here from plain SQL rows. The `GraphCommand` tests send `graph_snapshot` requests through an
 * application harness to check the reply's fields, its epoch and its argument errors. The last
 * test feeds raw text to the filter parser.
 */
#include "features/derived/graph.hpp"
#include "features/derived/graph_filters.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "features/derived/page_keys.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/reply.hpp"
#include "features/derived/reconcile.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

// The fields in order are include_tags, include_unresolved and orphans_only.
constexpr GraphFilters kEverything{true, true, false};
constexpr GraphFilters kPagesOnly{false, false, false};
constexpr GraphFilters kOrphans{true, true, true};

// The source is a page's path with its ".md"; the target is the text of the link, such as "b" for
// the page "b.md". The last field tells tags from links.
GraphLinkRow link(std::string source, std::string target) { return {std::move(source), std::move(target), false}; }
GraphLinkRow tag(std::string source, std::string name) { return {std::move(source), std::move(name), true}; }

GraphInput graph_input(std::vector<PageRow> pages, const std::vector<GraphLinkRow>& rows) {
  return graph_input_of(std::move(pages), rows);
}

// "name.md" pages titled by their stem.
std::vector<PageRow> pages_named(const std::vector<std::string>& stems) {
  std::vector<PageRow> pages;
  for (const auto& stem : stems) pages.push_back({stem + ".md", stem});
  return pages;
}

// Zero padding makes text order equal number order, which the cap tests rely on: 7 gives "p00007",
// before "p00010". Keep i below 100000, as the unsigned 5 - digits.size() would wrap for a sixth
// digit.
std::string page_name(std::size_t i) {
  std::string digits = std::to_string(i);
  return "p" + std::string(5 - digits.size(), '0') + digits;
}

// Keeps the snapshot's node order, so comparing the result with a list checks the order as well as
// the set.
std::vector<std::string> keys_of(const GraphSnapshot& snapshot) {
  std::vector<std::string> keys;
  for (const auto& node : snapshot.nodes) keys.push_back(node.key);
  return keys;
}

// The reference points into the snapshot, so the snapshot must outlive it. A missing key throws,
// which fails the test by name instead of reading past the last node.
const GraphNode& node_by_key(const GraphSnapshot& snapshot, std::string_view key) {
  const auto it = std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                               [&](const GraphNode& node) { return node.key == key; });
  if (it == snapshot.nodes.end()) throw std::runtime_error("no node " + std::string(key));
  return *it;
}

// The expected seed, worked out apart from the code under test. With no keys the start value comes
// back unchanged.
std::uint32_t fnv1a32_of_keys(const std::vector<std::string>& keys) {
  std::uint32_t hash = 2166136261u;
  for (const auto& key : keys) {
    // The zero byte ends each key, so that the split between keys counts: {"ab", "c"} and {"a",
    // "bc"} feed different bytes.
    for (const char c : key + std::string(1, '\0')) {
      // Without the cast, a byte above 127 could be sign-extended where char is signed and would
      // flip the upper 24 bits too.
      hash ^= static_cast<unsigned char>(c);
      hash *= 16777619u;
    }
  }
  return hash;
}

// No key is hashed here, so the seed must be the hash's start value and not zero.
TEST(GraphAssembly, EmptyVaultAnswersNothingWithTheBasisSeed) {
  const auto snapshot = assemble_graph(graph_input({}, {}), kEverything);
  EXPECT_TRUE(snapshot.nodes.empty());
  EXPECT_TRUE(snapshot.edges.empty());
  EXPECT_TRUE(snapshot.truncation.empty());
  EXPECT_EQ(snapshot.totals, (GraphTotals{0, 0}));
  EXPECT_EQ(snapshot.seed, 2166136261u);
}

// Both rows resolve to the page they start from. Such rows make no edge and add no degree, however
// often they are repeated.
TEST(GraphAssembly, ANoteLinkingOnlyToItselfIsAnOrphan) {
  const auto snapshot = assemble_graph(graph_input(pages_named({"a"}), {link("a.md", "a"), link("a.md", "a")}), kEverything);
  ASSERT_EQ(snapshot.nodes.size(), 1u);
  EXPECT_TRUE(snapshot.edges.empty());
  EXPECT_EQ(snapshot.nodes[0].vault_degree, 0u);
  EXPECT_TRUE(snapshot.nodes[0].is_orphan);
  EXPECT_EQ(snapshot.nodes[0].size_bucket, 0);
}

// The pages go in as b, a and must come out in key order, so a is node 0. Two links a to b and one
// back make a single edge of weight 3, while each degree stays 1, because degrees count neighbours
// and not links.
TEST(GraphAssembly, LinksBothWaysAddToOneEdgeFromTheFirstKey) {
  const auto snapshot =
      assemble_graph(graph_input(pages_named({"b", "a"}), {link("a.md", "b"), link("a.md", "b"), link("b.md", "a")}),
                     kEverything);
  EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"page:a.md", "page:b.md"}));
  ASSERT_EQ(snapshot.edges.size(), 1u);
  EXPECT_EQ(snapshot.edges[0], (GraphEdge{0, 1, 3}));
  for (const auto& node : snapshot.nodes) {
    EXPECT_EQ(node.degree, 1u) << node.key;
    EXPECT_EQ(node.vault_degree, 1u) << node.key;
    // Dropping the five characters of "page:" from the key must leave the path.
    EXPECT_EQ(node.rel_path, node.key.substr(5));
  }
  EXPECT_EQ(snapshot.totals, (GraphTotals{2, 1}));
  EXPECT_EQ(snapshot.seed, fnv1a32_of_keys({"page:a.md", "page:b.md"}));
}

TEST(GraphAssembly, TagAndUnresolvedNodesAreKeyedAndLabelledByTheStoredTarget) {
  const auto snapshot = assemble_graph(
      graph_input(pages_named({"a", "b", "c"}),
                  {tag("a.md", "work"), tag("b.md", "work"), tag("c.md", "work"), link("a.md", "missing note")}),
      kEverything);
  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"page:a.md", "page:b.md", "page:c.md", "tag:work", "unresolved:missing note"}));
  const auto& work = node_by_key(snapshot, "tag:work");
  EXPECT_EQ(work.label, "#work");
  EXPECT_EQ(work.kind, GraphNodeKind::Tag);
  EXPECT_FALSE(work.rel_path.has_value());
  EXPECT_EQ(work.vault_degree, 3u);
  const auto& missing = node_by_key(snapshot, "unresolved:missing note");
  EXPECT_EQ(missing.label, "missing note");
  EXPECT_EQ(missing.kind, GraphNodeKind::Unresolved);
  ASSERT_EQ(snapshot.edges.size(), 4u);
  // Page nodes come before tags and unresolved targets, so the three pages have the indexes 0 to
  // 2. The fourth edge is the one from a.md to the missing note.
  for (std::uint32_t page = 0; page < 3; ++page) {
    EXPECT_NE(std::find(snapshot.edges.begin(), snapshot.edges.end(), GraphEdge{page, work.idx, 1}),
              snapshot.edges.end())
        << page;
  }
}

// Degrees within the vault are counted before the filters apply. That is why orphans_only leaves
// just "lonely": a and b each have a neighbour, even when the filter hides that neighbour's kind.
TEST(GraphAssembly, FiltersHideKindsButNotTheirDegree) {
  const auto input = graph_input(pages_named({"a", "b", "lonely"}),
                                 {tag("a.md", "work"), link("b.md", "nowhere")});
  struct Case {
    GraphFilters filters;
    std::vector<std::string> keys;
    GraphTotals totals;
  };
  const Case cases[] = {
      {kEverything, {"page:a.md", "page:b.md", "page:lonely.md", "tag:work", "unresolved:nowhere"}, {5, 2}},
      {{true, false, false}, {"page:a.md", "page:b.md", "page:lonely.md", "tag:work"}, {4, 1}},
      {{false, true, false}, {"page:a.md", "page:b.md", "page:lonely.md", "unresolved:nowhere"}, {4, 1}},
      {kPagesOnly, {"page:a.md", "page:b.md", "page:lonely.md"}, {3, 0}},
      {kOrphans, {"page:lonely.md"}, {1, 0}},
      {{false, false, true}, {"page:lonely.md"}, {1, 0}},
  };
  for (const auto& c : cases) {
    const auto snapshot = assemble_graph(input, c.filters);
    EXPECT_EQ(keys_of(snapshot), c.keys);
    EXPECT_EQ(snapshot.totals, c.totals);
    EXPECT_EQ(snapshot.edges.empty(), c.totals.edges == 0);
  }
  const auto pages_only = assemble_graph(input, kPagesOnly);
  const auto& a = node_by_key(pages_only, "page:a.md");
  // The tag is hidden, so no shown edge touches the page, yet its vault degree still counts the
  // tag and keeps it from being an orphan.
  EXPECT_EQ(a.degree, 0u);
  EXPECT_EQ(a.vault_degree, 1u);
  EXPECT_FALSE(a.is_orphan);
}

// The pairs sit on both sides of each bucket border: 0, then 1 to 3, 4 to 8, 9 to 15, and 16
// upwards.
TEST(GraphAssembly, HubsAndSizeBucketsFollowTheVaultDegree) {
  const std::pair<std::uint32_t, std::uint8_t> buckets[] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {8, 2},
                                                             {9, 3}, {15, 3}, {16, 4}, {1000, 4}};
  for (const auto& [degree, bucket] : buckets) EXPECT_EQ(graph_size_bucket(degree), bucket) << degree;
  // One neighbour below the hub limit and one exactly on it: 15 gives bucket 3 and no hub, 16
  // gives bucket 4 and a hub.
  for (const std::size_t neighbours : {std::size_t{15}, std::size_t{16}}) {
    std::vector<std::string> stems{"hub"};
    std::vector<GraphLinkRow> rows;
    for (std::size_t i = 0; i < neighbours; ++i) {
      stems.push_back(page_name(i));
      rows.push_back(link("hub.md", page_name(i)));
    }
    const auto snapshot = assemble_graph(graph_input(pages_named(stems), rows), kPagesOnly);
    const auto& hub = node_by_key(snapshot, "page:hub.md");
    EXPECT_EQ(hub.vault_degree, neighbours);
    EXPECT_EQ(hub.is_hub, neighbours >= 16);
    EXPECT_EQ(hub.size_bucket, neighbours >= 16 ? 4 : 3);
  }
}

// A weight has 16 bits. Merely narrowing 70000 would leave 70000 - 65536 = 4464, so the count has
// to be clamped first.
TEST(GraphAssembly, WeightSaturatesAt65535) {
  std::vector<GraphLinkRow> rows(70000, link("a.md", "b"));
  const auto snapshot = assemble_graph(graph_input(pages_named({"a", "b"}), std::move(rows)), kPagesOnly);
  ASSERT_EQ(snapshot.edges.size(), 1u);
  EXPECT_EQ(snapshot.edges[0].weight, 65535);
}

// Runs once exactly at the cap and once a single page above it, since the nodes are reordered by
// degree only when something must be cut.
TEST(GraphAssembly, NodeCapKeepsTheBestConnectedThenKeyOrder) {
  for (const std::size_t count : {std::size_t{2000}, std::size_t{2001}}) {
    std::vector<std::string> stems;
    for (std::size_t i = 0; i < count; ++i) stems.push_back(page_name(i));
    // The two last pages are the only connected ones.
    const auto snapshot = assemble_graph(
        graph_input(pages_named(stems), {link(page_name(count - 1) + ".md", page_name(count - 2))}), kPagesOnly);
    ASSERT_EQ(snapshot.nodes.size(), 2000u);
    EXPECT_EQ(snapshot.totals.nodes, count);
    // At the cap nothing is cut, so the plain key order stays, even though the two linked pages
    // are the last ones.
    if (count == 2000) {
      EXPECT_TRUE(snapshot.truncation.empty());
      EXPECT_TRUE(std::is_sorted(snapshot.nodes.begin(), snapshot.nodes.end(),
                                 [](const GraphNode& a, const GraphNode& b) { return a.key < b.key; }));
      continue;
    }
    EXPECT_EQ(snapshot.truncation, (std::vector<GraphTruncation>{{"nodes", 2000, 2001}}));
    EXPECT_EQ(snapshot.nodes[0].key, "page:" + page_name(1999) + ".md");
    EXPECT_EQ(snapshot.nodes[1].key, "page:" + page_name(2000) + ".md");
    EXPECT_EQ(snapshot.nodes[2].key, "page:" + page_name(0) + ".md");
    // The two linked pages take places 0 and 1, so page k stands at place k + 2. The last place,
    // 1999, goes to page 1997, and page 1998 is the one cut.
    EXPECT_EQ(snapshot.nodes.back().key, "page:" + page_name(1997) + ".md");
    ASSERT_EQ(snapshot.edges.size(), 1u);
    // Edge ends are places in the reply, not numbers from before the cut: pages 1999 and 2000
    // appear here as 0 and 1.
    EXPECT_EQ(snapshot.edges[0], (GraphEdge{0, 1, 1}));
    for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) EXPECT_EQ(snapshot.nodes[i].idx, i);
  }
}

TEST(GraphAssembly, EdgeCapKeepsTheHeaviestInEndpointOrder) {
  // 160 pages give 12720 pairs; the first 12001 of them are linked, one of the last twice.
  std::vector<std::string> stems;
  for (std::size_t i = 0; i < 160; ++i) stems.push_back(page_name(i));
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Both loops test the limit, so the list stops at exactly 12001 pairs. Pages 0 to 120 supply
  // 11979 of them and page 121 the other 22, which makes (121, 143) the last pair.
  for (std::size_t a = 0; a < stems.size() && pairs.size() < 12001; ++a) {
    for (std::size_t b = a + 1; b < stems.size() && pairs.size() < 12001; ++b) pairs.emplace_back(a, b);
  }
  std::vector<GraphLinkRow> rows;
  for (const auto& [a, b] : pairs) rows.push_back(link(stems[a] + ".md", stems[b]));
  const auto heavy = pairs.back();
  // Written in the other direction, so the weight of 2 also depends on both directions adding to
  // one edge.
  rows.push_back(link(stems[heavy.second] + ".md", stems[heavy.first]));
  const auto snapshot = assemble_graph(graph_input(pages_named(stems), rows), kPagesOnly);
  EXPECT_EQ(snapshot.truncation, (std::vector<GraphTruncation>{{"edges", 12000, 12001}}));
  EXPECT_EQ(snapshot.totals, (GraphTotals{160, 12001}));
  ASSERT_EQ(snapshot.edges.size(), 12000u);
  EXPECT_TRUE(std::is_sorted(snapshot.edges.begin(), snapshot.edges.end(), [](const GraphEdge& x, const GraphEdge& y) {
    return std::pair(x.source, x.target) < std::pair(y.source, y.target);
  }));
  // The heavy pair stays; the lightest pair with the greatest keys goes.
  const auto at = [&](std::size_t a, std::size_t b) {
    // Comparing indexes with page numbers works because all 160 pages are shown in key order,
    // which makes each page's index its number.
    return std::find_if(snapshot.edges.begin(), snapshot.edges.end(), [&](const GraphEdge& e) {
      return e.source == a && e.target == b;
    });
  };
  ASSERT_NE(at(heavy.first, heavy.second), snapshot.edges.end());
  EXPECT_EQ(at(heavy.first, heavy.second)->weight, 2);
  // Here that is (121, 142), the last pair in order among those of weight 1, as (121, 143) has
  // weight 2.
  const auto dropped = pairs[pairs.size() - 2];
  EXPECT_EQ(at(dropped.first, dropped.second), snapshot.edges.end());
}

// The template folder is matched by case: "templates/form.md" gives no node and no #templated tag,
// while "Templates/daily.md" is an ordinary page. The link to "form" matches just a template, so
// it is dropped instead of becoming an unresolved node. "plan" goes to Plan.md, the shorter path
// of that title, and "Notes/PLAN" reaches the longer one in spite of its case.
TEST(GraphRead, TemplatesAreLeftOutAndTitlesPickTheShortestPath) {
  IndexFixture fx;
  fx.write("a.md", "- see [[plan]] and [[form]] and [[nowhere]] and [[Notes/PLAN]] #Work\n");
  fx.write("Notes/Plan.md", "- the long plan\n");
  fx.write("Plan.md", "- the plan\n");
  fx.write("templates/form.md", "- [[plan]] #templated\n");
  fx.write("Templates/daily.md", "- [[a]]\n");
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  auto input = read_graph_edges(fx.conn);
  ASSERT_TRUE(input) << input.error().message();
  const auto snapshot = assemble_graph(*input, kEverything);
  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"page:Notes/Plan.md", "page:Plan.md", "page:Templates/daily.md", "page:a.md",
                                      "tag:work", "unresolved:nowhere"}));
  const auto& a = node_by_key(snapshot, "page:a.md");
  EXPECT_EQ(a.vault_degree, 5u);  // both plans, the tag, the unresolved target, Templates/daily
  EXPECT_EQ(node_by_key(snapshot, "page:Plan.md").vault_degree, 1u);
  EXPECT_EQ(node_by_key(snapshot, "page:Notes/Plan.md").vault_degree, 1u);
  EXPECT_EQ(node_by_key(snapshot, "tag:work").label, "#work");

  // The page list the read keeps follows a page indexed since: the link to "form" now names it.
  ASSERT_TRUE(index_page(fx.conn, "form.md", "- a form\n"));
  auto again = read_graph_edges(fx.conn);
  ASSERT_TRUE(again) << again.error().message();
  const auto after = assemble_graph(*again, kEverything);
  EXPECT_EQ(node_by_key(after, "page:form.md").vault_degree, 1u);
  // The five neighbours from before plus form.md, whose link was dropped while only a template had
  // that title.
  EXPECT_EQ(node_by_key(after, "page:a.md").vault_degree, 6u);
}

// The graph as first written: every row read as strings in path order and resolved one by one,
// kept here as the reference the read and assembly must answer byte for byte.
GraphSnapshot reference_snapshot(sqlite::Connection& conn, const GraphFilters& filters) {
  auto keys = page_keys(conn);
  if (!keys) throw std::runtime_error(keys.error().message());
  std::vector<PageRow> pages;
  std::vector<PageRow> templates;
  for (const PageKey& key : (*keys)->pages) (is_templates_path(key.row.rel_path) ? templates : pages).push_back(key.row);
  // The lookup index built next answers with positions in this vector, and nodes later hold
  // pointers and views into it. So the sort must come first, and the vector must not change
  // afterwards.
  std::sort(pages.begin(), pages.end(), [](const PageRow& a, const PageRow& b) { return a.rel_path < b.rel_path; });
  const LinkTargetIndex index = build_link_target_index(pages);
  const LinkTargetIndex template_index = build_link_target_index(templates);
  struct Row {
    std::string source;
    std::string target;
    bool is_tag;
  };
  std::vector<Row> rows;
  auto stmt = conn.prepare(
      "SELECT sp.rel_path, l.kind, l.target FROM links l JOIN blocks b ON b.id = l.source_block_id "
      "JOIN pages sp ON sp.id = b.page_id ORDER BY sp.rel_path, l.kind, l.target");
  if (!stmt) throw std::runtime_error(stmt.error().message());
  while (*stmt->step()) {
    std::string source = stmt->column_text(0);
    std::string target = stmt->column_text(2);
    const bool is_tag = stmt->column_text(1) == "tag";
    // Links and tags written inside a template do not count, so neither their rows nor names used
    // there alone reach the graph.
    if (is_templates_path(source)) continue;
    // A link is dropped when a template is the only thing it names. An ordinary page of that name
    // comes first and keeps the link; a target that names neither stays as unresolved.
    if (!is_tag && !templates.empty() && !find_link_target(index, target) && find_link_target(template_index, target)) continue;
    rows.push_back(Row{std::move(source), std::move(target), is_tag});
  }

  // For a page, `page` is set and `target` is empty; for tags and unresolved targets `page` is
  // null. `target` is a view into `rows`, which must not be changed once nodes exist.
  struct Node {
    std::string key;
    GraphNodeKind kind;
    const PageRow* page;
    std::string_view target;
  };
  std::vector<Node> nodes;
  std::vector<std::uint32_t> node_of_page(pages.size());
  std::unordered_map<std::string_view, std::uint32_t> node_of_path;
  // Nodes are numbered pages first, then tags, then unresolved targets, each group in byte order.
  // Since "page:" < "tag:" < "unresolved:", number order is key order, and later steps compare
  // numbers in place of keys.
  for (std::size_t p = 0; p < pages.size(); ++p) {
    node_of_page[p] = static_cast<std::uint32_t>(nodes.size());
    node_of_path.emplace(pages[p].rel_path, node_of_page[p]);
    nodes.push_back(Node{"page:" + pages[p].rel_path, GraphNodeKind::Page, &pages[p], {}});
  }
  std::map<std::string_view, std::uint32_t> tags;
  std::map<std::string_view, std::uint32_t> unresolved;
  // Repeated names fall together in the maps, giving one node per name. The zero is replaced when
  // the node gets its number.
  for (const Row& row : rows) (row.is_tag ? tags : unresolved).emplace(row.target, 0);
  // Targets that name a page are removed, so only those naming nothing become nodes. `erase` hands
  // back the next iterator, which keeps the loop valid.
  for (auto it = unresolved.begin(); it != unresolved.end();) {
    it = find_link_target(index, it->first) ? unresolved.erase(it) : std::next(it);
  }
  for (auto* names : {&tags, &unresolved}) {
    for (auto& [name, number] : *names) {
      number = static_cast<std::uint32_t>(nodes.size());
      const bool tag = names == &tags;
      nodes.push_back(Node{std::string(tag ? "tag:" : "unresolved:") + std::string(name),
                           tag ? GraphNodeKind::Tag : GraphNodeKind::Unresolved, nullptr, name});
    }
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> pair_count;
  for (const Row& row : rows) {
    const std::uint32_t source = node_of_path.at(row.source);
    std::uint32_t target = 0;
    if (row.is_tag) {
      target = tags.at(row.target);
    } else if (auto page = find_link_target(index, row.target)) {
      target = node_of_page[*page];
    } else {
      target = unresolved.at(row.target);
    }
    // Must come before the count, or a page linking to itself would gain an edge and stop being an
    // orphan.
    if (source == target) continue;
    // Putting the smaller number first gives links in both directions the same entry, so the count
    // becomes the weight of one undirected edge.
    ++pair_count[std::minmax(source, target)];
  }
  std::vector<std::uint32_t> vault_degree(nodes.size(), 0);
  // Each pair adds one to either end whatever its count, so three links between two pages still
  // give each a degree of 1.
  for (const auto& [pair, count] : pair_count) {
    ++vault_degree[pair.first];
    ++vault_degree[pair.second];
  }
  auto admitted = [&](std::uint32_t n) {
    // Comes before the kind checks, so the include flags have no say here. Tags and unresolved
    // targets still stay out, as each was made from a page's row and so has at least one
    // neighbour.
    if (filters.orphans_only) return vault_degree[n] == 0;
    if (nodes[n].kind == GraphNodeKind::Tag) return filters.include_tags;
    if (nodes[n].kind == GraphNodeKind::Unresolved) return filters.include_unresolved;
    return true;
  };
  GraphSnapshot out;
  std::vector<std::uint32_t> shown;
  for (std::uint32_t n = 0; n < nodes.size(); ++n) {
    if (admitted(n)) shown.push_back(n);
  }
  std::uint32_t admitted_edges = 0;
  for (const auto& [pair, count] : pair_count) admitted_edges += admitted(pair.first) && admitted(pair.second) ? 1 : 0;
  // Totals are taken after the filters but before the caps, so the reply can tell how much there
  // was to show.
  out.totals = GraphTotals{static_cast<std::uint32_t>(shown.size()), admitted_edges};
  if (shown.size() > kGraphNodeCap) {
    std::stable_sort(shown.begin(), shown.end(), [&](std::uint32_t a, std::uint32_t b) {
      // Best connected first; equal degrees fall back to the node number, which is key order.
      return vault_degree[a] != vault_degree[b] ? vault_degree[a] > vault_degree[b] : a < b;
    });
    // Record the full size before `resize` throws it away.
    out.truncation.push_back(GraphTruncation{"nodes", static_cast<std::uint32_t>(kGraphNodeCap), static_cast<std::uint32_t>(shown.size())});
    shown.resize(kGraphNodeCap);
  }
  // Maps a node's number to its place in the reply. A node that was filtered out or cut has no
  // entry, which is how its edges are recognised and dropped below.
  std::map<std::uint32_t, std::uint32_t> position;
  for (std::uint32_t p = 0; p < shown.size(); ++p) position[shown[p]] = p;
  struct Edge {
    std::uint32_t low, high, count;
  };
  std::vector<Edge> kept;
  for (const auto& [pair, count] : pair_count) {
    if (position.contains(pair.first) && position.contains(pair.second)) kept.push_back(Edge{pair.first, pair.second, count});
  }
  if (kept.size() > kGraphEdgeCap) {
    // The sort must be stable: the edges arrive in order of their ends, and keeping that order
    // among equal weights means the cut takes the last pairs of the lightest weight.
    std::stable_sort(kept.begin(), kept.end(), [](const Edge& a, const Edge& b) { return a.count > b.count; });
    // This counts edges whose two ends survived the node cap, so it can be smaller than
    // totals.edges.
    out.truncation.push_back(GraphTruncation{"edges", static_cast<std::uint32_t>(kGraphEdgeCap), static_cast<std::uint32_t>(kept.size())});
    kept.resize(kGraphEdgeCap);
    // Puts the remaining edges back in order of their ends, by node number and not by place in the
    // reply.
    std::sort(kept.begin(), kept.end(), [](const Edge& a, const Edge& b) { return std::pair(a.low, a.high) < std::pair(b.low, b.high); });
  }
  for (std::uint32_t p = 0; p < shown.size(); ++p) {
    const Node& node = nodes[shown[p]];
    const std::uint32_t degree = vault_degree[shown[p]];
    GraphNode reply;
    reply.idx = p;
    reply.key = node.key;
    reply.kind = node.kind;
    if (node.page != nullptr) reply.rel_path = node.page->rel_path;
    reply.label = node.kind == GraphNodeKind::Page ? node.page->title
                  : node.kind == GraphNodeKind::Tag ? "#" + std::string(node.target)
                                                      : std::string(node.target);
    reply.vault_degree = degree;
    reply.is_orphan = degree == 0;
    reply.is_hub = degree >= kGraphHubDegree;
    reply.size_bucket = graph_size_bucket(degree);
    out.nodes.push_back(std::move(reply));
  }
  for (const Edge& edge : kept) {
    // Low and high refer to node numbers. After a node cut the places follow degree, so the
    // source's index can be greater than the target's.
    const std::uint32_t source = position.at(edge.low);
    const std::uint32_t target = position.at(edge.high);
    // Clamp in 32 bits before narrowing, or a large count would wrap to a small weight.
    out.edges.push_back(GraphEdge{source, target, static_cast<std::uint16_t>(std::min<std::uint32_t>(edge.count, 65535))});
    // `degree` counts just the edges that are shown, unlike `vault_degree`, which was settled
    // before filters and caps.
    ++out.nodes[source].degree;
    ++out.nodes[target].degree;
  }
  // The seed covers the shown keys in reply order, so a filter or a cut that changes the nodes
  // changes what is hashed.
  std::vector<std::string> shown_keys;
  for (const auto& node : out.nodes) shown_keys.push_back(node.key);
  out.seed = fnv1a32_of_keys(shown_keys);
  return out;
}

// A generated vault with every case the read tells apart: shared titles, path links, template
// sources and targets, self links, repeated links, tags and targets naming nothing, enough notes
// and pairs to cut both caps.
void write_generated_vault(const IndexFixture& fx, std::size_t notes) {
  // A fixed start value gives the same vault on each run, so a mismatch can be reproduced.
  std::uint64_t state = 17;
  auto below = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 31 bits are used because the low bits of a generator that wraps at a power of two
    // repeat after short periods.
    return (state >> 33) % n;
  };
  for (std::size_t i = 0; i < notes; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\n";
    const std::size_t links = 1 + below(30);
    for (std::size_t k = 0; k < links; ++k) {
      // Cases 0 to 3 take an eighth of the lines each, and the other four values share the
      // default, so about half are ordinary title links.
      switch (below(8)) {
        case 0: text += "- a tag #t" + std::to_string(below(40)) + "\n"; break;
        case 1: text += "- nothing by that name [[ghost " + std::to_string(below(50)) + "]]\n"; break;
        // Only notes whose number divides by three are written under dir/, so about two thirds of
        // these paths have no file there.
        case 2: text += "- by path [[dir/" + page_name(below(notes)) + "]]\n"; break;
        case 3: text += "- itself [[" + page_name(i) + "]] and the form [[form]]\n"; break;
        // The random divisor favours low page numbers, which spreads the degrees: with 2600 notes
        // and a divisor of 30, just the first 86 pages can be picked. The `max` keeps the range
        // above zero when there are fewer notes than the divisor.
        default: text += "- see [[" + page_name(below(std::max<std::size_t>(1, notes / (1 + below(30))))) + "]]\n"; break;
      }
    }
    fx.write((i % 3 == 0 ? "dir/" : "") + page_name(i) + ".md", text);
  }
  // Note 0 was also written under dir/, so this title now has two paths, and the link names the
  // longer one explicitly.
  fx.write(page_name(0) + ".md", "- the shorter path wins the title [[dir/" + page_name(0) + "]] #t1 #T1\n");
  fx.write("templates/form.md", "- [[" + page_name(1) + "]] #templated\n");
  fx.write("Templates/daily.md", "- [[" + page_name(2) + "]] [[form]]\n");
  fx.write("shared.md", "- a tag and a link of one text stay two nodes #t3 [[t3]]\n");
}

// 2600 notes are more than the 2000 nodes a reply holds, so the cut and its tie order are compared
// too. Both sides are turned into JSON text, which makes any difference in order, field or number
// fail.
TEST(GraphRead, RepliesEqualTheFirstWrittenGraphOverAGeneratedVault) {
  IndexFixture fx;
  write_generated_vault(fx, 2600);
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  auto check = [&](std::string_view when) {
    for (const GraphFilters& filters : {kEverything, kPagesOnly, kOrphans, GraphFilters{true, false, false}}) {
      auto input = read_graph_edges(fx.conn);
      ASSERT_TRUE(input) << input.error().message();
      const auto snapshot = assemble_graph(*input, filters);
      const auto reference = reference_snapshot(fx.conn, filters);
      // Two empty graphs would agree without proving anything.
      ASSERT_FALSE(reference.nodes.empty());
      EXPECT_EQ(graph_snapshot_json(snapshot).dump(), graph_snapshot_json(reference).dump())
          << when << " tags " << filters.include_tags << " unresolved " << filters.include_unresolved << " orphans "
          << filters.orphans_only;
    }
  };
  check("rebuilt");
  {
    // Guards the generator: if a change to it stopped filling both caps, the comparisons above
    // would pass without reaching those branches.
    const auto whole = assemble_graph(*read_graph_edges(fx.conn), kEverything);
    EXPECT_EQ(whole.truncation.size(), 2u) << "the vault should cut both caps";
  }
  // A page indexed since, and one gone, through the kept page list.
  ASSERT_TRUE(index_page(fx.conn, "ghost 3.md", "- now a page [[" + page_name(5) + "]]\n"));
  // 7 does not divide by three, so this path is a generated note being replaced, and its earlier
  // links must disappear. Links to "ghost 3", unresolved until now, must lead to the page just
  // added.
  ASSERT_TRUE(index_page(fx.conn, page_name(7) + ".md", "- only one link now [[ghost 4]] #t2\n"));
  check("after reindex");
}

// Gives each test an application with one empty vault already registered. `id` belongs to that
// registration, so another harness must register the folder itself and use the id it gets.
class GraphCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
  }
  tovel::testing::Reply snapshot(tovel::testing::Harness& app, Json filters) {
    return app.invoke("graph_snapshot", Json{{"vaultId", id}, {"filters", std::move(filters)}});
  }
  // The names must match the request's fields exactly, as missing ones are refused.
  static Json filters(bool tags, bool unresolved, bool orphans) {
    return Json{{"include_tags", tags}, {"include_unresolved", unresolved}, {"orphans_only", orphans}};
  }
  tovel::testing::Harness h;
  std::string id;
};

// Comparing the whole text pins the order of the fields as well as their values. The epoch rises
// with the second request although its filters differ and the vault is unchanged.
TEST_F(GraphCommand, EmptyVaultAnswersInOrderAndTheEpochAdvances) {
  const auto first = snapshot(h, filters(true, true, false));
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value.dump(),
            R"({"epoch":1,"nodes":[],"edges":[],"truncation":[],"totals":{"nodes":0,"edges":0},"seed":2166136261})");
  const auto second = snapshot(h, filters(false, false, true));
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["epoch"], 2);
}

// The first application has reached epoch 2 when a second one opens the same folder. Its answer of
// 1 shows that the count is not carried over with the vault.
TEST_F(GraphCommand, ARestartCountsEpochsFromOneAgain) {
  ASSERT_TRUE(snapshot(h, filters(true, true, false)).ok);
  ASSERT_TRUE(snapshot(h, filters(true, true, false)).ok);
  tovel::testing::Harness restarted;
  auto vault = vaults::register_vault_folder(*restarted.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault);
  const auto reply = restarted.invoke("graph_snapshot", Json{{"vaultId", vault->id}, {"filters", filters(true, false, false)}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["epoch"], 1);
}

// The hidden tag explains the two degrees of a.md: one shown neighbour, b.md, but two in the
// vault, which also puts it in size bucket 1.
TEST_F(GraphCommand, NodeAndEdgeFieldsAreWrittenInOrder) {
  testing::write_note(h.root() / "vault", "a.md", "- [[b]] #x\n");
  testing::write_note(h.root() / "vault", "b.md", "- b\n");
  const auto reply = snapshot(h, filters(false, false, false));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["nodes"][0].dump(),
            R"({"idx":0,"key":"page:a.md","kind":"page","rel_path":"a.md","label":"a","degree":1,"vault_degree":2,)"
            R"("is_orphan":false,"is_hub":false,"size_bucket":1})");
  EXPECT_EQ(reply.value["edges"].dump(), R"([{"source":0,"target":1,"weight":1}])");
}

// Covers a missing field, a wrong type, a null and a value that is no object. Each failure must
// name the argument and the command, and an unknown extra field is accepted.
TEST_F(GraphCommand, FiltersAreRequiredBooleansNamedInTheFailure) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"include_tags", true}, {"include_unresolved", false}}, "missing field `orphans_only`"},
      {Json{{"include_tags", "yes"}, {"include_unresolved", false}, {"orphans_only", false}}, "`include_tags`"},
      {Json{{"include_tags", true}, {"include_unresolved", nullptr}, {"orphans_only", false}}, "`include_unresolved`"},
      {Json::array({true, false, false}), "invalid type"},
  };
  for (const auto& [value, needle] : cases) {
    const auto reply = snapshot(h, value);
    ASSERT_FALSE(reply.ok) << value.dump();
    // A plain string is taken as it is, since `dump` would add quotes and escapes to the text
    // being searched.
    const std::string text = reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    EXPECT_NE(text.find("invalid args `filters` for command `graph_snapshot`"), std::string::npos) << text;
    EXPECT_NE(text.find(needle), std::string::npos) << text;
  }
  const auto extra = snapshot(h, Json{{"include_tags", true}, {"include_unresolved", false}, {"orphans_only", false},
                                      {"zoom", 3}});
  EXPECT_TRUE(extra.ok) << extra.value.dump();
}

// Goes to the parser with raw text because a Json object holds one value per key, so a repeated
// key could not be expressed through the command helper. The second text shows that the order of
// the keys does not matter.
TEST(GraphFiltersText, RepeatedKeysAreRefusedByName) {
  const auto repeated =
      parse_graph_filters(R"({"include_tags":true,"include_tags":false,"include_unresolved":true,"orphans_only":false})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("`include_tags`"), std::string::npos) << repeated.error();
  const auto fine = parse_graph_filters(R"({"orphans_only":true,"include_tags":false,"include_unresolved":true})");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(*fine, (GraphFilters{false, true, true}));
}

}  // namespace
}  // namespace tovel::derived
