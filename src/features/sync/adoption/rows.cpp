/*
 * Builds the four dispatch rows, all answered through serve_decision. It takes the request's
 * arguments, collects the dispatch states into a PageVerbInput and runs the verb given by the row,
 * answering JSON null on success and the verb's error otherwise.
 */
#include "features/sync/adoption/rows.hpp"

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/adoption/adoption.hpp"
#include "features/history/commands/list.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/slots.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/recovery/forward.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

using S = DispatchState;

// The vault's folder first; then the verb over the dispatch states (the application's clock when
// one is managed, as tests do).
template <class Verb>
SyncAnswer serve_decision(DispatchContext& d, Verb&& verb) {
  // The cast gives null both for a request without arguments and for arguments of another type, so
  // either gets the same error.
  const auto* arguments = dynamic_cast<const PageDecisionArguments*>(d.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the request carries no arguments"));
  auto folder = resolve_present_vault(*d.config, d.sync_db->data_root(), arguments->vault_id);
  if (!folder) return fail(folder);
  // PageVerbInput keeps references and raw pointers, so this handle and those fetched below have
  // to stay in scope until the verb returns.
  auto write_lock = d.app.states().get<FileWriteLock>();
  if (!write_lock) return std::unexpected(sync_state_not_initialised());
  auto clock_hold = d.app.states().get<Clock>();
  // Filled by position, so the order must follow the fields of PageVerbInput. Fields after the
  // clock keep their defaults unless set below.
  PageVerbInput input{arguments->vault_id,
                            std::move(*folder),
                            d.scheduler.relay_client(),
                            *d.account,
                            *d.sync_db,
                            *d.sync_state,
                            *d.unlocked,
                            *write_lock,
                            d.sync_db->exhaustion(),
                            sync_protocol::os_random_bytes(),
                            clock_hold ? *clock_hold : system_clock()};
  // The revision store and the account's view of its plane, passed on when managed.
  auto history = d.app.states().get<history::HistoryDb>();
  auto reads = d.app.states().get<history::HistoryReadServices>();
  input.history = history.get();
  // Set when both states are managed; with a revision store alone the account pointer stays null.
  if (history && reads) input.history_account = reads->account.get();
  auto slots = d.app.states().get<recovery::RecoveryStore>();
  input.slots = slots.get();
  if (auto done = verb(input, arguments->path); !done) return fail(done);
  return nlohmann::ordered_json(nullptr);
}

// The rows differ in tag and verb alone, so they share one list of states.
DispatchRow decision_row(std::uint8_t tag, std::function<SyncAnswer(DispatchContext&)> handler) {
  return DispatchRow{.tag = tag,
                     .states = {S::SyncDb, S::UnlockedKeys, S::AccountStore, S::SyncState, S::AppState},
                     .handler = std::move(handler)};
}

}  // namespace

DispatchRow adopt_page_row() {
  return decision_row(kAdoptPageTag, [](DispatchContext& d) { return serve_decision(d, adopt_page); });
}

DispatchRow supersede_page_row() {
  return decision_row(kSupersedePageTag, [](DispatchContext& d) { return serve_decision(d, supersede_page); });
}

DispatchRow adopt_all_pages_row() {
  return decision_row(kAdoptAllPagesTag, [](DispatchContext& d) {
    // The lambda drops the path, so a path sent with a bulk request has no effect.
    return serve_decision(d, [](const PageVerbInput& in, std::string_view) { return adopt_all_pages(in); });
  });
}

DispatchRow supersede_all_pages_row() {
  return decision_row(kSupersedeAllPagesTag, [](DispatchContext& d) {
    return serve_decision(d, [](const PageVerbInput& in, std::string_view) { return supersede_all_pages(in); });
  });
}

}  // namespace tovel::sync
