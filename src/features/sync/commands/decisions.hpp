#pragma once
// The decisions sync leaves to the user: adopting the relay's page over a differing local file or
// letting the file replace it (queued, the verbs run on the sync thread), ruling whether a file at
// a deleted note's path is that note, a new one or trash (recorded in the vault's sync store, the
// next round carries it out), and dismissing a notice that only informs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/sync/db/pending.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"

namespace tovel {

// The `ruling` of a bulk ruling: exactly "same", "new" or "delete".
template <>
struct ArgTraits<sync::IdentityRuling> {
  static constexpr std::string_view type_name = "value";
  static std::expected<sync::IdentityRuling, std::string> decode(const Json& v);
};

}  // namespace tovel

namespace tovel::sync {

// "this note no longer needs a decision"
AppError no_decision_needed();

// The ruling recorded on the path's open question of a known vault; "unknown vault: <id>" first,
// and the refusal above when there is no open question (none, or already ruled: the first wins).
Result<void> record_identity_ruling(AppState& config, SyncDb& sync, std::string_view vault_id, std::string_view path,
                                    IdentityRuling ruling);

struct RulingCounts {
  std::uint32_t ruled = 0;
  std::uint32_t failed = 0;
};
// One statement per path, in the order given; a failing path is logged and counted, the rest go on.
// A path without an open question counts neither way. The vault is checked by the caller.
RulingCounts record_identity_rulings(SyncDb& sync, std::string_view vault_id, const std::vector<std::string>& paths,
                                     IdentityRuling ruling);

// Every notice of the path in the vault's in-memory state is removed; none is no error.
Result<void> dismiss_sync_notice(SyncState& state, std::string_view vault_id, std::string_view path);

Result<nlohmann::ordered_json> sync_adopt_page(std::string vault_id, std::string path, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_supersede_page(std::string vault_id, std::string path, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_adopt_all_pages(std::string vault_id, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_supersede_all_pages(std::string vault_id, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_identity_same_document(std::string vault_id, std::string path,
                                                           SyncScheduler& scheduler, AppHandle& app);
Result<nlohmann::ordered_json> sync_identity_new_document(std::string vault_id, std::string path,
                                                          SyncScheduler& scheduler, AppHandle& app);
Result<nlohmann::ordered_json> sync_identity_delete_file(std::string vault_id, std::string path,
                                                         SyncScheduler& scheduler, AppHandle& app);
Result<nlohmann::ordered_json> sync_identity_rule_all(std::string vault_id, std::vector<std::string> paths,
                                                      IdentityRuling ruling, SyncScheduler& scheduler, AppHandle& app);
Result<nlohmann::ordered_json> sync_dismiss_notice(std::string vault_id, std::string path, SyncState& sync_state);

void register_page_decision_commands(CommandTable& table);

}  // namespace tovel::sync
