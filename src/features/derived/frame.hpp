#pragma once
// The frame every query of the derived index stands on: find the registered
// vault, reconcile its index once per run, then run the query body on the
// vault's cache.db connection under the cache lock (a corrupt or vanished
// file is recreated, rebuilt from the notes and the body run once more).

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "features/derived/index_progress.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {

class AppHandle;
class AppState;
class CacheDb;

namespace derived {

class IndexState;
struct CaptureContext;

// The managed states the frame needs; `capture` feeds the once-per-run reconcile.
struct QueryStates {
  AppState* state = nullptr;
  CacheDb* cache = nullptr;
  IndexState* index_state = nullptr;
};

using QueryBody = std::function<Result<void>(sqlite::Connection&)>;

// Looks the states up in the application; an unregistered one is an Io error.
Result<QueryStates> query_states(AppHandle& app);

// `progress` hears how far the vault's first walk of the run has come, when this query makes it.
Result<void> run_index_query(const QueryStates& states, const CaptureContext& capture, std::string_view vault_id,
                             const QueryBody& body, const IndexProgress& progress = {});
Result<void> run_index_query(AppHandle& app, std::string_view vault_id, const QueryBody& body);

// The same for a body that answers a value; the value of the run that succeeded.
template <class T, class F>
Result<T> query_index(AppHandle& app, std::string_view vault_id, F&& body) {
  std::optional<T> out;
  auto done = run_index_query(app, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    Result<T> value = body(conn);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*out);
}

}  // namespace derived
}  // namespace tovel
