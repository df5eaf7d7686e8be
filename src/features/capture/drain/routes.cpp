/*
 * Turns the one pending route into a JSON reply for the front end, and answers when a vault last
 * filed a capture. A route is resolved only against the active vault: it becomes a record reply,
 * the block a capture landed in, or an append to today's journal. Taking a route empties the
 * shared PendingRoute, so later trouble in finding the capture or its page is logged and still
 * ends in a journal reply instead of an error.
 */
#include "features/capture/drain/routes.hpp"

#include "features/capture/drain/clock.hpp"
#include "features/capture/drain/drain.hpp"
#include "features/capture/filing.hpp"
#include "features/capture/drain/witness.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/journal.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::capture {

namespace {

constexpr std::string_view kTarget = "tovel::features::capture::routes";

// The test is for presence, not value: a seq of 0 still gives a "seq" target, and only an absent
// one gives "append".
Json journal_reply(std::string_view day, std::optional<std::uint64_t> seq) {
  Json target = seq ? Json{{"kind", "seq"}, {"seq", *seq}} : Json{{"kind", "append"}};
  return Json{{"kind", "journal"}, {"day", day}, {"target", std::move(target)}};
}

Json todays_journal(AppHandle& app, std::string_view vault_id) {
  const std::string day = capture_filing_day(std::nullopt, app);
  auto ctx = files::files_context(app);
  Result<std::string> ensured = ctx ? files::ensure_journal_day(*ctx, vault_id, day, false)
                                    : Result<std::string>(std::unexpected(std::move(ctx.error())));
  // The day was fixed before this attempt, so the reply can name it even when the context or the
  // page could not be had.
  if (!ensured) {
    log::warn(kTarget, "a bare capture route could not ensure its journal day", {{"day", day}, {"error", ensured.error().message()}});
  }
  return journal_reply(day, std::nullopt);
}

Json capture_route(AppHandle& app, std::string_view vault_id, const std::string& id) {
  const auto report = drain_capture_inbox(app, vault_id, app_capture_inbox(app), id, DrainMode::Wait);
  // A landing in this very drain already carries day and block. Otherwise the capture may have
  // been filed earlier, and its witness row tells on which day.
  if (report.landed) return journal_reply(report.landed->day, report.landed->block);
  auto cache = app.states().get<CacheDb>();
  auto state = app.states().get<AppState>();
  if (cache && state) {
    auto day = query_capture_witness_day(*cache, vault_id, id);
    // The first test rules out a failed query, the second a capture without a row. The row holds
    // no position, so the block must still be searched for on that day's page.
    if (day && *day) {
      if (auto block = find_filed_capture_block(*state, vault_id, **day, id)) return journal_reply(block->day, block->block);
    }
  }
  log::info(kTarget, "a capture route named a record the drain could not place", {{"id", id}});
  return todays_journal(app, vault_id);
}

Result<Json> capture_take_pending_command(AppHandle& app) { return resolve_capture_route(app); }

Result<Json> clipper_last_clip_command(std::string vault_id, CacheDb& cache, AppState& state) {
  auto latest = query_last_capture_filed_ms(cache, state, vault_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  return Json{{"receivedMs", *latest ? Json(**latest) : Json(nullptr)}};
}

}  // namespace

Json resolve_capture_route(AppHandle& app) {
  auto active = app.states().get<vaults::ActiveVaultState>();
  auto routes = app.states().get<PendingRoute>();
  if (!active || !routes) return nullptr;
  auto current = active->current();
  if (!current || !*current) return nullptr;  // a route waits for a vault
  const std::string vault_id = **current;
  // Taking empties the state, so it has to follow the vault checks; done sooner, a call made
  // before a vault is active would lose the route.
  auto route = routes->take();
  if (!route) return nullptr;
  if (auto* record = std::get_if<PendingRoute::Record>(&*route)) {
    // Both times must come from the steady clock. With the 60 second limit, a wait of exactly 60
    // seconds still gets the record reply; at 61 seconds a route with confirm set gives null, and
    // one without it opens today's journal.
    const auto waited = capture_clock().monotonic() - record->recorded;
    if (waited <= kRecordRouteWait) return Json{{"kind", "record"}, {"confirm", record->confirm}};
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (record->confirm) {
      log::info(kTarget, "a record route waited too long for a vault; it is dropped without asking", {{"waited_ms", waited_ms}});
      return nullptr;
    }
    log::info(kTarget, "a record route waited too long for a vault; it opens the journal instead", {{"waited_ms", waited_ms}});
    return todays_journal(app, vault_id);
  }
  if (auto* capture = std::get_if<PendingRoute::Capture>(&*route)) return capture_route(app, vault_id, capture->id);
  return todays_journal(app, vault_id);
}

void register_capture_commands(CommandTable& table) {
  // Resolving a route can run a drain, while the last clip is a single query. The names follow the
  // order of each function's parameters.
  table.add("capture_take_pending", CommandRun::SpawnedBlocking, {"app"}, &capture_take_pending_command);
  table.add("clipper_last_clip", CommandRun::InPlace, {"vaultId", "cache", "state"}, &clipper_last_clip_command);
}

}  // namespace tovel::capture
