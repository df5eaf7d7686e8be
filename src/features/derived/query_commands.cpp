/*
 * Binds the index's command names to handlers and turns their answers into JSON. Handlers that are
 * given the app's states run their query through in_frame, which lends them a connection and
 * carries a typed value back out. The others take just the app handle and pass it to a function
 * that does the whole job. On both paths an error is moved on to the caller unchanged, and JSON is
 * built only from a successful result.
 */
#include "features/derived/query_commands.hpp"

#include "features/derived/capture.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/graph.hpp"
#include "features/derived/graph_filters.hpp"
#include "features/derived/index_state.hpp"
#include "features/derived/pages.hpp"
#include "features/derived/reply.hpp"
#include "features/derived/references.hpp"
#include "features/derived/search.hpp"
#include "features/derived/tags.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/store/cache_db.hpp"

// The graph's `filters` object: three required booleans, read strictly.
template <>
struct tovel::ArgTraits<tovel::derived::GraphFilters> {
  static constexpr std::string_view type_name = "graph filters";
  // Leaves all checking to read_graph_filters and returns its error text as it is.
  static std::expected<tovel::derived::GraphFilters, std::string> decode(const tovel::Json& v) {
    return tovel::derived::read_graph_filters(v);
  }
};

namespace tovel::derived {
namespace {

// Runs a body answering a value in the frame, with the states the command was handed.
template <class T, class F>
Result<T> in_frame(AppState& state, CacheDb& cache, IndexState& index, AppHandle& app, std::string_view vault_id,
                   F&& body) {
  // Holds plain pointers to the caller's states, so it is good only for the length of this call.
  const QueryStates states{&state, &cache, &index};
  // The query callback can report only success or an error, so the value leaves through this
  // variable. Being optional, it also lets T be a type without a default constructor.
  std::optional<T> out;
  auto done = run_index_query(states, capture_context(app), vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    Result<T> value = body(conn);
    // Passing the body's error back as the callback's own lets run_index_query see that the query
    // failed.
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  }, index_progress_events(app, vault_id));
  if (!done) return std::unexpected(std::move(done.error()));
  // Reached only on success; the dereference relies on the callback having run and filled `out`.
  return std::move(*out);
}

// The lambda borrows `query` by reference, which holds because in_frame finishes with it before
// this function returns.
Result<Json> search(std::string vault_id, std::string query, AppState& state, CacheDb& cache, IndexState& index,
                    AppHandle& app) {
  auto results = in_frame<SearchResults>(state, cache, index, app, vault_id,
                                         [&](sqlite::Connection& conn) { return run_search_sql(conn, query); });
  if (!results) return std::unexpected(std::move(results.error()));
  return search_results_json(*results);
}

Result<Json> list_pages(std::string vault_id, AppState& state, CacheDb& cache, IndexState& index, AppHandle& app) {
  auto pages = in_frame<std::vector<PageRef>>(state, cache, index, app, vault_id,
                                              [](sqlite::Connection& conn) { return list_pages_in(conn); });
  if (!pages) return std::unexpected(std::move(pages.error()));
  return page_list_json(*pages);
}

// An empty query is not an error: suggest_pages_in then offers pages without ranking them. The cap
// and its truncated flag are set there too, not here.
Result<Json> suggest_pages(std::string vault_id, std::string query, AppState& state, CacheDb& cache,
                           IndexState& index, AppHandle& app) {
  auto hits = in_frame<PageSuggestions>(state, cache, index, app, vault_id,
                                        [&](sqlite::Connection& conn) { return suggest_pages_in(conn, query); });
  if (!hits) return std::unexpected(std::move(hits.error()));
  return page_suggestions_json(*hits);
}

// Takes no states, since link_target_blocking finds them through the app handle. The single key
// has the same name as the `insert_target` field of a page suggestion, both being the text a link
// inserts.
Result<Json> link_target(std::string vault_id, std::string rel_path, AppHandle& app) {
  auto target = link_target_blocking(app, vault_id, rel_path);
  if (!target) return std::unexpected(std::move(target.error()));
  Json out = Json::object();
  out["insert_target"] = std::move(*target);
  return out;
}

// Hands the path to page_references as given; unlike link_target, this handler makes no file check
// of its own.
Result<Json> references(std::string vault_id, std::string rel_path, AppState& state, CacheDb& cache,
                        IndexState& index, AppHandle& app) {
  auto found = in_frame<PageReferences>(state, cache, index, app, vault_id,
                                        [&](sqlite::Connection& conn) { return page_references(conn, rel_path); });
  if (!found) return std::unexpected(std::move(found.error()));
  return page_references_json(*found);
}

Result<Json> list_tags(std::string vault_id, AppState& state, CacheDb& cache, IndexState& index, AppHandle& app) {
  // count_tag_links can be passed directly, as it needs nothing but the connection; the queries
  // with a further argument need a lambda.
  auto tags = in_frame<std::vector<TagCount>>(state, cache, index, app, vault_id, &count_tag_links);
  if (!tags) return std::unexpected(std::move(tags.error()));
  return tag_counts_json(*tags);
}

Result<Json> suggest_tags(std::string vault_id, std::string query, AppState& state, CacheDb& cache,
                          IndexState& index, AppHandle& app) {
  auto hits = in_frame<TagSuggestions>(state, cache, index, app, vault_id,
                                       [&](sqlite::Connection& conn) { return rank_tag_suggestions(conn, query); });
  if (!hits) return std::unexpected(std::move(hits.error()));
  return tag_suggestions_json(*hits);
}

Result<Json> tag_notes(std::string vault_id, std::string tag, AppHandle& app) {
  auto notes = tag_notes_blocking(app, vault_id, tag);
  if (!notes) return std::unexpected(std::move(notes.error()));
  return tag_notes_json(*notes);
}

// The filters arrive already decoded through the ArgTraits specialization above, so a malformed
// object never reaches this body.
Result<Json> graph_snapshot(std::string vault_id, GraphFilters filters, AppHandle& app) {
  auto snapshot = build_graph_snapshot(app, vault_id, filters);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return graph_snapshot_json(*snapshot);
}

}  // namespace

// Each list names the handler's parameters by position, so a parameter added, dropped or moved in
// a handler needs the same change here. For search, `vaultId` stands for the first parameter and
// `app` for the sixth.
void register_query_commands(CommandTable& table) {
  table.add("search", CommandRun::InPlace, {"vaultId", "query", "state", "cache", "index", "app"}, &search);
  table.add("list_pages", CommandRun::InPlace, {"vaultId", "state", "cache", "index", "app"}, &list_pages);
  table.add("suggest_pages", CommandRun::InPlace, {"vaultId", "query", "state", "cache", "index", "app"},
            &suggest_pages);
  // Runs as SpawnedBlocking because it examines the file system as well as the index. The handlers
  // registered this way take no state references, only the app handle and their own arguments.
  table.add("link_target", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &link_target);
  table.add("references", CommandRun::InPlace, {"vaultId", "relPath", "state", "cache", "index", "app"},
            &references);
  table.add("list_tags", CommandRun::InPlace, {"vaultId", "state", "cache", "index", "app"}, &list_tags);
  table.add("suggest_tags", CommandRun::InPlace, {"vaultId", "query", "state", "cache", "index", "app"},
            &suggest_tags);
  table.add("tag_notes", CommandRun::SpawnedBlocking, {"vaultId", "tag", "app"}, &tag_notes);
  // `filters` is the one argument here that is neither a string nor an app object, and the reason
  // for the ArgTraits specialization.
  table.add("graph_snapshot", CommandRun::SpawnedBlocking, {"vaultId", "filters", "app"}, &graph_snapshot);
}

}  // namespace tovel::derived
