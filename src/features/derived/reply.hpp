#pragma once
// The JSON forms of the derived index's shared answer records, written in
// their fixed key order. Include only where replies are written.

#include <nlohmann/json.hpp>

#include "features/derived/pages.hpp"
#include "features/derived/search.hpp"

namespace tovel::derived {

using ReplyJson = nlohmann::ordered_json;

ReplyJson page_ref_json(const PageRef& page);
ReplyJson snippet_json(const std::vector<SnippetRun>& runs);
ReplyJson block_hit_json(const BlockHit& hit);
ReplyJson search_results_json(const SearchResults& results);
ReplyJson page_list_json(const std::vector<PageRef>& pages);
ReplyJson page_suggestions_json(const PageSuggestions& suggestions);

}  // namespace tovel::derived
