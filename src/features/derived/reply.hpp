#pragma once
// The JSON forms of the derived index's shared answer records, written in
// their fixed key order. Include only where replies are written.

#include <nlohmann/json.hpp>

#include "features/derived/graph.hpp"
#include "features/derived/links.hpp"
#include "features/derived/pages.hpp"
#include "features/derived/references.hpp"
#include "features/derived/search.hpp"
#include "features/derived/tags.hpp"

namespace tovel::derived {

using ReplyJson = nlohmann::ordered_json;

ReplyJson page_ref_json(const PageRef& page);
ReplyJson snippet_json(const std::vector<SnippetRun>& runs);
ReplyJson block_hit_json(const BlockHit& hit);
ReplyJson search_results_json(const SearchResults& results);
ReplyJson page_list_json(const std::vector<PageRef>& pages);
ReplyJson page_suggestions_json(const PageSuggestions& suggestions);
ReplyJson reference_hit_json(const ReferenceHit& hit);
ReplyJson page_references_json(const PageReferences& references);
ReplyJson tag_counts_json(const std::vector<TagCount>& tags);
ReplyJson tag_suggestions_json(const TagSuggestions& suggestions);
ReplyJson tag_notes_json(const std::vector<TagNote>& notes);
ReplyJson graph_snapshot_json(const GraphSnapshot& snapshot);

}  // namespace tovel::derived
