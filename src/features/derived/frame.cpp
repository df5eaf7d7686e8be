/*
 * Runs a query in a fixed order: find the vault's root, reconcile its index, then hand the body to
 * the cache. The overload taking the application gathers the states and delegates to the other, so
 * both keep that order, and the first failing step ends the query with its error.
 */
#include "features/derived/frame.hpp"

#include "features/derived/capture.hpp"
#include "features/derived/index_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::derived {
namespace {

AppError missing_state(std::string_view name) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::string(name) + " is not registered"));
}

}  // namespace

// The pointers are non-owning, so the states must outlive the result. When several are missing,
// only the first is named.
Result<QueryStates> query_states(AppHandle& app) {
  QueryStates states;
  states.state = app.states().get<AppState>().get();
  states.cache = app.states().get<CacheDb>().get();
  states.index_state = app.states().get<IndexState>().get();
  if (states.state == nullptr) return std::unexpected(missing_state("AppState"));
  if (states.cache == nullptr) return std::unexpected(missing_state("CacheDb"));
  if (states.index_state == nullptr) return std::unexpected(missing_state("IndexState"));
  return states;
}

Result<void> run_index_query(const QueryStates& states, const CaptureContext& capture, std::string_view vault_id,
                             const QueryBody& body, const IndexProgress& progress) {
  auto root = find_registered_vault(*states.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Comes before the body, which would otherwise read an index not yet reconciled.
  if (auto r = states.index_state->ensure_reconciled(*states.cache, capture, vault_id, *root, progress); !r) return r;
  // A recovery can run the body twice, so it must not accumulate results across runs.
  auto ran = states.cache->with_conn_recovering(vault_id, *root, body);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

Result<void> run_index_query(AppHandle& app, std::string_view vault_id, const QueryBody& body) {
  auto states = query_states(app);
  if (!states) return std::unexpected(std::move(states.error()));
  // The callee dereferences the state pointers unchecked; the lookup above has ruled out null.
  return run_index_query(*states, capture_context(app), vault_id, body, index_progress_events(app, vault_id));
}

}  // namespace tovel::derived
