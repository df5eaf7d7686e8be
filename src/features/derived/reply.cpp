#include "features/derived/reply.hpp"

namespace tovel::derived {

ReplyJson page_ref_json(const PageRef& page) {
  ReplyJson out = ReplyJson::object();
  out["rel_path"] = page.rel_path;
  out["title"] = page.title;
  return out;
}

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
  ReplyJson out = ReplyJson::object();
  out["hits"] = std::move(hits);
  out["truncated"] = suggestions.truncated;
  return out;
}

}  // namespace tovel::derived
