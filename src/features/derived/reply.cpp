/*
 * Turns the derived index's answer records into JSON by plain copying, with small builders for a
 * page, a block hit or a tag count reused inside the larger replies. The JSON type keeps keys in
 * the order they are first assigned, so the order of the assignments is the order in the reply,
 * and moving a line changes the output. Lists start as explicit arrays so that an empty one is
 * written as an empty array and not as null. Nothing here sorts, filters or cuts.
 */
#include "features/derived/reply.hpp"

namespace tovel::derived {

ReplyJson page_ref_json(const PageRef& page) {
  ReplyJson out = ReplyJson::object();
  out["rel_path"] = page.rel_path;
  out["title"] = page.title;
  return out;
}

// Keeps the runs in order, so joining their texts gives the whole snippet: a plain run "a "
// followed by a highlighted run "cat" becomes two objects, the second with highlight true.
ReplyJson snippet_json(const std::vector<SnippetRun>& runs) {
  ReplyJson out = ReplyJson::array();
  for (const auto& run : runs) {
    ReplyJson item = ReplyJson::object();
    item["text"] = run.text;
    item["highlight"] = run.highlight;
    out.push_back(std::move(item));
  }
  return out;
}

// Shared by the search results, the tagged list of page references and the tag notes, so a key
// changed here changes in all three replies.
ReplyJson block_hit_json(const BlockHit& hit) {
  ReplyJson out = ReplyJson::object();
  out["rel_path"] = hit.rel_path;
  out["title"] = hit.title;
  out["seq"] = hit.seq;
  out["block_type"] = hit.block_type;
  out["snippet"] = snippet_json(hit.snippet);
  return out;
}

ReplyJson search_results_json(const SearchResults& results) {
  ReplyJson out = ReplyJson::object();
  out["pages"] = page_list_json(results.pages);
  ReplyJson blocks = ReplyJson::array();
  for (const auto& hit : results.blocks) blocks.push_back(block_hit_json(hit));
  out["blocks"] = std::move(blocks);
  // `run_search_sql` sets this from the block pass alone; it does not tell whether the page list
  // stopped at its limit.
  out["truncated"] = results.truncated;
  return out;
}

ReplyJson page_list_json(const std::vector<PageRef>& pages) {
  ReplyJson out = ReplyJson::array();
  for (const auto& page : pages) out.push_back(page_ref_json(page));
  return out;
}

ReplyJson page_suggestions_json(const PageSuggestions& suggestions) {
  ReplyJson hits = ReplyJson::array();
  for (const auto& hit : suggestions.hits) {
    ReplyJson item = ReplyJson::object();
    item["rel_path"] = hit.rel_path;
    item["title"] = hit.title;
    item["insert_target"] = hit.insert_target;
    hits.push_back(std::move(item));
  }
  // The hits are built first and moved in, which spares a deep copy of the array; the key order
  // depends only on the assignments to `out`.
  ReplyJson out = ReplyJson::object();
  out["hits"] = std::move(hits);
  out["truncated"] = suggestions.truncated;
  return out;
}

namespace {

// A missing context becomes JSON null, so the "context" key of a reference hit is present either
// way.
ReplyJson context_json(const std::optional<BlockContext>& context) {
  if (!context) return nullptr;
  ReplyJson out = ReplyJson::object();
  out["kind"] = context_kind_name(context->kind);
  out["text"] = context->text;
  out["chain"] = context->chain;
  return out;
}

ReplyJson tag_count_json(const TagCount& tag) {
  ReplyJson out = ReplyJson::object();
  out["name"] = tag.name;
  out["count"] = tag.count;
  return out;
}

}  // namespace

ReplyJson reference_hit_json(const ReferenceHit& hit) {
  ReplyJson out = ReplyJson::object();
  out["rel_path"] = hit.rel_path;
  out["title"] = hit.title;
  out["seq"] = hit.seq;
  out["block_type"] = hit.block_type;
  // Goes in as the record holds it, without the split into highlighted runs that `block_hit_json`
  // writes under the same key.
  out["snippet"] = hit.snippet;
  out["context"] = context_json(hit.context);
  out["target"] = hit.target;
  return out;
}

ReplyJson page_references_json(const PageReferences& references) {
  ReplyJson linked = ReplyJson::array();
  for (const auto& hit : references.linked) linked.push_back(reference_hit_json(hit));
  ReplyJson tagged = ReplyJson::array();
  for (const auto& hit : references.tagged) tagged.push_back(block_hit_json(hit));
  ReplyJson block_refs = ReplyJson::array();
  for (const auto& hit : references.block_refs) block_refs.push_back(reference_hit_json(hit));
  // The three lists are built above in any convenient order; only these assignments fix where they
  // stand in the reply.
  ReplyJson out = ReplyJson::object();
  out["linked"] = std::move(linked);
  out["tagged"] = std::move(tagged);
  out["block_refs"] = std::move(block_refs);
  return out;
}

ReplyJson tag_counts_json(const std::vector<TagCount>& tags) {
  ReplyJson out = ReplyJson::array();
  for (const auto& tag : tags) out.push_back(tag_count_json(tag));
  return out;
}

ReplyJson tag_suggestions_json(const TagSuggestions& suggestions) {
  ReplyJson out = ReplyJson::object();
  out["hits"] = tag_counts_json(suggestions.hits);
  out["truncated"] = suggestions.truncated;
  return out;
}

// Nests the block hit under its own key instead of adding the time to it, so the hit keeps the
// same form as in the other replies.
ReplyJson tag_notes_json(const std::vector<TagNote>& notes) {
  ReplyJson out = ReplyJson::array();
  for (const auto& note : notes) {
    ReplyJson item = ReplyJson::object();
    item["hit"] = block_hit_json(note.hit);
    // Null is assigned first so that the key exists, and has its place, even without a time; a
    // later assignment replaces the value and leaves the position alone.
    item["changed_at_ms"] = nullptr;
    if (note.changed_at_ms) item["changed_at_ms"] = *note.changed_at_ms;
    out.push_back(std::move(item));
  }
  return out;
}

ReplyJson graph_snapshot_json(const GraphSnapshot& snapshot) {
  ReplyJson nodes = ReplyJson::array();
  for (const auto& node : snapshot.nodes) {
    ReplyJson item = ReplyJson::object();
    item["idx"] = node.idx;
    item["key"] = node.key;
    item["kind"] = graph_node_kind_name(node.kind);
    // Same pattern as for the time of a tag note: a node without a path still carries the key, as
    // null.
    item["rel_path"] = nullptr;
    if (node.rel_path) item["rel_path"] = *node.rel_path;
    item["label"] = node.label;
    item["degree"] = node.degree;
    item["vault_degree"] = node.vault_degree;
    item["is_orphan"] = node.is_orphan;
    item["is_hub"] = node.is_hub;
    item["size_bucket"] = node.size_bucket;
    nodes.push_back(std::move(item));
  }
  ReplyJson edges = ReplyJson::array();
  for (const auto& edge : snapshot.edges) {
    ReplyJson item = ReplyJson::object();
    item["source"] = edge.source;
    item["target"] = edge.target;
    item["weight"] = edge.weight;
    edges.push_back(std::move(item));
  }
  // One entry for each recorded cut, in the snapshot's order; a snapshot without cuts gives an
  // empty array.
  ReplyJson truncation = ReplyJson::array();
  for (const auto& cut : snapshot.truncation) {
    ReplyJson item = ReplyJson::object();
    item["cause"] = cut.cause;
    item["shown"] = cut.shown;
    item["total"] = cut.total;
    truncation.push_back(std::move(item));
  }
  // Copied from the snapshot and not counted from the arrays above, so these numbers need not
  // equal the lengths of "nodes" and "edges".
  ReplyJson totals = ReplyJson::object();
  totals["nodes"] = snapshot.totals.nodes;
  totals["edges"] = snapshot.totals.edges;
  ReplyJson out = ReplyJson::object();
  out["epoch"] = snapshot.epoch;
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["truncation"] = std::move(truncation);
  out["totals"] = std::move(totals);
  out["seed"] = snapshot.seed;
  return out;
}

}  // namespace tovel::derived
