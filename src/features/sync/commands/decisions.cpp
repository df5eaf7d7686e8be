/*
 * Carries the user's sync decisions along three routes. Adopting or superseding pages is sent to
 * the scheduler under a tag, and the command waits for its answer. Identity rulings are written to
 * the sync store by the command itself, which then requests a round to carry them out. Dismissing
 * a notice touches only the in-memory sync state. Single rulings share `rule_one`, while the bulk
 * ruling checks the vault once and then counts results path by path.
 */
#include "features/sync/commands/decisions.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "features/sync/adoption/rows.hpp"
#include "features/sync/commands/managed_states.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/managed.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

std::expected<sync::IdentityRuling, std::string> ArgTraits<sync::IdentityRuling>::decode(const Json& v) {
  constexpr std::string_view kExpected = "one of `same`, `new`, `delete`";
  // This check has to come first: `get_ref` throws when the value is not a string.
  if (!v.is_string()) return std::unexpected(detail::invalid_type(v, kExpected));
  const auto& text = v.get_ref<const std::string&>();
  // Compared exactly, case included: "same" gives `Same`, but "Same" is refused as an unknown
  // variant. A new ruling has to be added to this list and to the expected text above, or it
  // cannot be decoded.
  for (auto ruling : {sync::IdentityRuling::Same, sync::IdentityRuling::New, sync::IdentityRuling::Delete}) {
    if (text == sync::identity_ruling_label(ruling)) return ruling;
  }
  return std::unexpected("unknown variant `" + text + "`, expected " + std::string(kExpected));
}

}  // namespace tovel

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::commands::decisions";

using Answer = Result<nlohmann::ordered_json>;

// Both strings move into an arguments object that the request owns, so nothing in the queue refers
// back to the command's parameters. The command returns only once the request is answered.
Answer queue_decision(SyncScheduler& scheduler, std::uint8_t tag, std::string vault_id, std::string path) {
  return send_sync_request_and_wait(scheduler, tag,
                                    std::make_unique<PageDecisionArguments>(std::move(vault_id), std::move(path)));
}

// Shared ownership keeps both stores alive while a ruling is being recorded, whatever happens to
// the registered states meanwhile.
struct RulingStores {
  std::shared_ptr<AppState> config;
  std::shared_ptr<SyncDb> sync;
};

Result<RulingStores> ruling_stores(AppHandle& app) {
  RulingStores stores{app.states().get<AppState>(), app.states().get<SyncDb>()};
  // Either store missing is enough to refuse, so callers may dereference both pointers without a
  // check of their own.
  if (!stores.config || !stores.sync) return std::unexpected(sync_state_not_initialised());
  return stores;
}

// The blocking body of the three single rulings: recorded first, the round asked for only then.
Answer rule_one(std::string_view vault_id, std::string_view path, IdentityRuling ruling, SyncScheduler& scheduler,
                AppHandle& app) {
  auto stores = ruling_stores(app);
  if (!stores) return std::unexpected(std::move(stores.error()));
  if (auto recorded = record_identity_ruling(*stores->config, *stores->sync, vault_id, path, ruling); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  scheduler.request_round(vault_id);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

AppError no_decision_needed() { return AppError::sync("this note no longer needs a decision"); }

Result<void> record_identity_ruling(AppState& config, SyncDb& sync, std::string_view vault_id, std::string_view path,
                                    IdentityRuling ruling) {
  // Checked before the question is touched, so an unknown vault is reported as such and not as a
  // note that needs no decision.
  if (auto known = ensure_known_vault(config, sync.data_root(), vault_id); !known) return known;
  auto landed = rule_identity_question(sync, vault_id, path, ruling);
  if (!landed) return std::unexpected(std::move(landed.error()));
  // Here the store worked but no open question took the ruling. That is an error for a single
  // ruling, whereas the bulk one passes over it.
  if (!*landed) return std::unexpected(no_decision_needed());
  return {};
}

RulingCounts record_identity_rulings(SyncDb& sync, std::string_view vault_id, const std::vector<std::string>& paths,
                                     IdentityRuling ruling) {
  // The two counts need not add up to the number of paths. With five paths, of which one fails in
  // the store and one has no open question, the result is 3 ruled and 1 failed. A path listed
  // twice is ruled the first time and counts neither way the second, its question being closed by
  // then.
  RulingCounts counts;
  for (const auto& path : paths) {
    auto landed = rule_identity_question(sync, vault_id, path, ruling);
    if (!landed) {
      log::warn(kTarget, "bulk identity ruling: one path failed", {{"path", path}, {"error", landed.error().message()}});
      ++counts.failed;
    } else if (*landed) {
      ++counts.ruled;
    }
  }
  return counts;
}

Result<void> dismiss_sync_notice(SyncState& state, std::string_view vault_id, std::string_view path) {
  // A path is meant to hold one notice; should two have piled up, the user dismissed them both.
  for (;;) {
    auto removed = state.dismiss_notice_of(vault_id, path);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (!*removed) return {};
  }
}

Answer sync_adopt_page(std::string vault_id, std::string path, SyncScheduler& scheduler) {
  return queue_decision(scheduler, kAdoptPageTag, std::move(vault_id), std::move(path));
}

Answer sync_supersede_page(std::string vault_id, std::string path, SyncScheduler& scheduler) {
  return queue_decision(scheduler, kSupersedePageTag, std::move(vault_id), std::move(path));
}

Answer sync_adopt_all_pages(std::string vault_id, SyncScheduler& scheduler) {
  // The path is left empty because the tag already covers every page of the vault;
  // `sync_supersede_all_pages` does the same.
  return queue_decision(scheduler, kAdoptAllPagesTag, std::move(vault_id), {});
}

Answer sync_supersede_all_pages(std::string vault_id, SyncScheduler& scheduler) {
  return queue_decision(scheduler, kSupersedeAllPagesTag, std::move(vault_id), {});
}

Answer sync_identity_same_document(std::string vault_id, std::string path, SyncScheduler& scheduler, AppHandle& app) {
  // The strings are this function's own parameters, so the views passed on stay valid for the
  // whole call. The other two single rulings rely on the same.
  return rule_one(vault_id, path, IdentityRuling::Same, scheduler, app);
}

Answer sync_identity_new_document(std::string vault_id, std::string path, SyncScheduler& scheduler, AppHandle& app) {
  return rule_one(vault_id, path, IdentityRuling::New, scheduler, app);
}

Answer sync_identity_delete_file(std::string vault_id, std::string path, SyncScheduler& scheduler, AppHandle& app) {
  return rule_one(vault_id, path, IdentityRuling::Delete, scheduler, app);
}

Answer sync_identity_rule_all(std::string vault_id, std::vector<std::string> paths, IdentityRuling ruling,
                              SyncScheduler& scheduler, AppHandle& app) {
  auto stores = ruling_stores(app);
  if (!stores) return std::unexpected(std::move(stores.error()));
  // Checked once for the whole list, because `record_identity_rulings` does not check the vault
  // itself. An unknown vault therefore records nothing and requests no round.
  if (auto known = ensure_known_vault(*stores->config, stores->sync->data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  const RulingCounts counts = record_identity_rulings(*stores->sync, vault_id, paths, ruling);
  // The paths that were ruled take effect in this round whatever failed beside them.
  scheduler.request_round(vault_id);
  // Only failures in the store make the command fail. If every path had already been ruled, the
  // failed count is 0 and the answer is null, as after a full success.
  if (counts.failed == 0) return nlohmann::ordered_json(nullptr);
  // The rulings that landed are kept despite this error. With 10 paths and 2 failures the text
  // starts "2 of these notes", and repeating the whole list is harmless because paths already
  // ruled are passed over.
  return std::unexpected(AppError::sync(fmt::format("{} of these notes couldn't be updated. Try them again", counts.failed)));
}

Answer sync_dismiss_notice(std::string vault_id, std::string path, SyncState& sync_state) {
  if (auto dismissed = dismiss_sync_notice(sync_state, vault_id, path); !dismissed) {
    // The error is rewrapped because the helper's result holds no value and the command's holds
    // JSON; success, even with no notice to remove, answers null.
    return std::unexpected(std::move(dismissed.error()));
  }
  return nlohmann::ordered_json(nullptr);
}

// The rulings run as `SpawnedBlocking` because they work on the sync store in the command itself.
// The page decisions are `Spawned`, as their work is handed to the scheduler. Argument names
// follow the order of each handler's parameters.
void register_page_decision_commands(CommandTable& table) {
  table.add("sync_adopt_page", CommandRun::Spawned, {"vaultId", "path", "scheduler"}, &sync_adopt_page);
  table.add("sync_supersede_page", CommandRun::Spawned, {"vaultId", "path", "scheduler"}, &sync_supersede_page);
  table.add("sync_adopt_all_pages", CommandRun::Spawned, {"vaultId", "scheduler"}, &sync_adopt_all_pages);
  table.add("sync_supersede_all_pages", CommandRun::Spawned, {"vaultId", "scheduler"}, &sync_supersede_all_pages);
  table.add("sync_identity_same_document", CommandRun::SpawnedBlocking, {"vaultId", "path", "scheduler", "app"},
            &sync_identity_same_document);
  table.add("sync_identity_new_document", CommandRun::SpawnedBlocking, {"vaultId", "path", "scheduler", "app"},
            &sync_identity_new_document);
  table.add("sync_identity_delete_file", CommandRun::SpawnedBlocking, {"vaultId", "path", "scheduler", "app"},
            &sync_identity_delete_file);
  // "ruling" is decoded by the `ArgTraits` specialisation at the top, the only row here that needs
  // it; the single rulings fix theirs in code.
  table.add("sync_identity_rule_all", CommandRun::SpawnedBlocking, {"vaultId", "paths", "ruling", "scheduler", "app"},
            &sync_identity_rule_all);
  table.add("sync_dismiss_notice", CommandRun::Spawned, {"vaultId", "path", "syncState"}, &sync_dismiss_notice);
}

}  // namespace tovel::sync
