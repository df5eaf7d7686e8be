#pragma once
// The vault graph the front end draws: one node per note, per tag and per
// link target that names no note, and one undirected edge per pair of nodes
// that links or tags join, weighted by how many rows join them. Computed from
// cache.db alone; the caller's filters pick the kinds of node shown, and the
// answer is capped at 2000 nodes and 12000 edges with what was cut reported.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::derived {

class IndexState;

inline constexpr std::size_t kGraphNodeCap = 2000;
inline constexpr std::size_t kGraphEdgeCap = 12000;
inline constexpr std::uint32_t kGraphHubDegree = 16;
inline constexpr std::uint32_t kFnv32Basis = 2166136261u;

struct GraphFilters {
  bool include_tags = false;
  bool include_unresolved = false;
  bool orphans_only = false;  // only nodes without any neighbour; the other two are then ignored
  friend bool operator==(const GraphFilters&, const GraphFilters&) = default;
};

// A link row named by text: its source note, its stored target and whether it is a tag.
struct GraphLinkRow {
  std::string source;
  std::string target;
  bool is_tag = false;
};

// Normalised title and path keys to the page each names (an index into the
// page list it was built from), the shorter path and then the bytewise smaller
// one winning a shared key.
struct LinkTargetIndex {
  // Looked up by string_view without building a key string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Map = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  Map by_title;
  Map by_path;
};

LinkTargetIndex build_link_target_index(const std::vector<PageRow>& pages);
// The target as stored, looked up by path when it holds "/", else by title.
std::optional<std::size_t> find_link_target(const LinkTargetIndex& index, std::string_view target);

enum class GraphNodeKind : std::uint8_t { Page = 0, Tag = 1, Unresolved = 2 };
std::string_view graph_node_kind_name(GraphNodeKind kind);

// One kept row with both ends resolved: the source page, and the target as a
// page or as the number of its tag or unresolved name.
struct GraphRowEnds {
  std::uint32_t source = 0;  // index into the input's pages
  std::uint32_t target = 0;  // a page index, or an index into the input's tags or unresolved names
  GraphNodeKind kind = GraphNodeKind::Page;
};

// What the graph is computed from: the pages outside "templates/", each
// distinct tag and unresolved target once, and the rows kept, resolved. The
// read shares its page list with the connection's cache rather than copying it.
struct GraphInput {
  std::shared_ptr<const std::vector<PageRow>> pages = std::make_shared<const std::vector<PageRow>>();
  std::vector<std::string> tags;
  std::vector<std::string> unresolved;
  std::vector<GraphRowEnds> rows;
};

// Resolves each row's target once per distinct text, so a vault of a million
// rows keeps one string per name instead of two per row.
class GraphInputBuilder {
 public:
  // `template_index`, when given, names the template pages: a link naming only
  // one of them is dropped.
  // `expected_names` and `expected_rows` size the table of distinct targets and the rows up front
  // (the counts a previous read met), so a large vault's read does not grow them step by step.
  GraphInputBuilder(std::shared_ptr<const std::vector<PageRow>> pages, const LinkTargetIndex& index,
                    const LinkTargetIndex* template_index, std::size_t expected_names = 0,
                    std::size_t expected_rows = 0);
  std::size_t names() const { return names_; }
  std::size_t rows() const { return input_.rows.size(); }
  void add(std::uint32_t source_page, bool is_tag, std::string_view target);
  // A link row whose target page (an index into the pages) is known already.
  void add_to_page(std::uint32_t source_page, std::uint32_t target_page) {
    input_.rows.push_back(GraphRowEnds{source_page, target_page, GraphNodeKind::Page});
  }
  GraphInput finish() &&;

 private:
  static constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
  // Open addressing with each distinct (kind, text) held in its slot beside its hash and what it
  // resolved to, the texts packed in one buffer: a row costs one hash of its target, one slot and
  // one comparison against packed text, where separate name records cost a miss more per row.
  // 32 bytes, two slots to a cache line.
  struct Slot {
    std::uint32_t hash = 0;  // the low half of the target's hash, which also places the slot
    std::uint32_t text_size = 0;
    std::size_t text_at = 0;
    GraphRowEnds ends;  // a tag's kind is Tag, and no other name's is
    bool used = false;
  };
  GraphRowEnds resolve(bool is_tag, std::string_view target);
  void grow();

  const LinkTargetIndex& index_;
  const LinkTargetIndex* template_index_;
  std::string texts_;
  std::size_t names_ = 0;
  std::vector<Slot> slots_;
  GraphInput input_;
};

// The input for rows named by their source's path (rows whose source is not
// among the pages join nothing), with the target index built over the pages.
GraphInput graph_input_of(std::vector<PageRow> pages, const std::vector<GraphLinkRow>& rows);

// The pages and rows of the graph; a link whose target names only template pages is dropped.
Result<GraphInput> read_graph_edges(sqlite::Connection& conn);

struct GraphNode {
  std::uint32_t idx = 0;
  std::string key;
  GraphNodeKind kind = GraphNodeKind::Page;
  std::optional<std::string> rel_path;
  std::string label;
  std::uint32_t degree = 0;
  std::uint32_t vault_degree = 0;
  bool is_orphan = true;
  bool is_hub = false;
  std::uint8_t size_bucket = 0;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint16_t weight = 0;
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct GraphTruncation {
  std::string cause;  // "nodes" or "edges"
  std::uint32_t shown = 0;
  std::uint32_t total = 0;
  friend bool operator==(const GraphTruncation&, const GraphTruncation&) = default;
};

struct GraphTotals {
  std::uint32_t nodes = 0;
  std::uint32_t edges = 0;
  friend bool operator==(const GraphTotals&, const GraphTotals&) = default;
};

struct GraphSnapshot {
  std::uint64_t epoch = 0;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<GraphTruncation> truncation;
  GraphTotals totals;
  std::uint32_t seed = kFnv32Basis;
};

// The whole part of the square root of a vault degree, at most 4.
std::uint8_t graph_size_bucket(std::uint32_t vault_degree);

// Nodes, edges, filters, caps and assembly over what was read; `epoch` is left 0.
GraphSnapshot assemble_graph(const GraphInput& input, const GraphFilters& filters);

// The vault's next graph epoch (1 for the first snapshot of this run).
Result<std::uint64_t> next_graph_epoch(IndexState& state, std::string_view vault_id);

// The command's blocking body: the query frame, the read and the epoch under
// the cache lock, then the graph on private data.
Result<GraphSnapshot> build_graph_snapshot(AppHandle& app, std::string_view vault_id, const GraphFilters& filters);

}  // namespace tovel::derived
