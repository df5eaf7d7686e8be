#pragma once
// The doctor's five checks of a synced vault's sync.db. Each body answers its problem lines, or the
// error that ended it; none writes anything.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::doctor {

inline constexpr std::string_view kCoherenceCheck = "files ↔ sync.db coherence";
inline constexpr std::string_view kGcCheckpointCheck = "GC checkpoint validity";
inline constexpr std::string_view kRegistryAgreementCheck = "registry agreement";
inline constexpr std::string_view kAdvisoryFrontierCheck = "advisory frontier progress";
inline constexpr std::string_view kWaitingDecisionCheck = "notes waiting for a decision";

inline constexpr std::uint64_t kAdvisoryStallMs = 2'592'000'000;  // 30 days

using CheckLinesResult = Result<std::vector<std::string>>;

// The synced vault a check reads: its local id (the state folder's name), its sync identity and
// its folder.
struct SyncedVault {
  sync::SyncDb& db;
  std::string_view vault;
  sync::VaultId vault_id{};
  std::filesystem::path folder;
};

CheckLinesResult check_files_coherence(const SyncedVault& v, std::uint64_t actor, sync_protocol::KeyView key);
CheckLinesResult check_gc_checkpoints(const SyncedVault& v, sync_protocol::KeyView key);
CheckLinesResult check_registry_agreement(const SyncedVault& v);
CheckLinesResult check_advisory_frontier(const SyncedVault& v, std::uint64_t now_ms);
CheckLinesResult waiting_decision_lines(const SyncedVault& v);

// The page's file text as the store would write it: none when no baseline is stored.
Result<std::optional<std::string>> project_registered_page(sync::SyncDb& db, std::string_view vault,
                                                           const sync::PageId& page,
                                                           const sync_engine::Engine& engine);

}  // namespace tovel::doctor
