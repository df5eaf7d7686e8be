/*
 * Builds the list of relay copies that can be recovered here and answers which local store, if
 * any, already holds a given vault or root. One relay listing supplies both the usage figures and
 * the entries, and one survey of the local sync stores decides for each entry whether it is
 * skipped, shown as closed here or shown plain. The holder lookups read nothing but that survey,
 * so their answers agree as long as the caller passes the same one. A failed listing or survey
 * ends the call, while a missing account key or a failed label read only costs labels.
 */
#include "features/sync/recovery/picker.hpp"

#include <limits>
#include <map>

#include "features/sync/recovery/lookups/lookups.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {
// Wide enough that a byte count times 10 cannot overflow.
__extension__ typedef unsigned __int128 Wide;

constexpr std::string_view kTarget = "tovel::features::sync::recovery::picker";

// The closed vaults' folders by local id: absolute, and as shown (relative to the configuration's
// folder when inside it).
std::map<std::string, RemoteLastFolder> closed_folders(AppState& config) {
  std::map<std::string, RemoteLastFolder> out;
  auto closed = vaults::read_closed_vaults(config);
  // An unreadable list gives an empty map, so the picker still lists the vaults and only their
  // folders are missing.
  if (!closed) return out;
  const std::filesystem::path base = config.config_path().parent_path();
  for (const auto& record : *closed) {
    std::filesystem::path path(record.path);
    if (path.is_relative()) path = base / path;
    path = path.lexically_normal();
    const std::filesystem::path relative = path.lexically_relative(base);
    // The first component decides: with the base /c/cfg, a record "../notes" becomes /c/notes,
    // whose relative form starts with "..", so it is shown absolute, while "v/a" is shown as
    // "v/a". An empty relative path means none could be formed.
    const bool inside = !relative.empty() && *relative.begin() != "..";
    out.emplace(record.id, RemoteLastFolder{path.string(), inside ? relative.generic_string() : path.string()});
  }
  return out;
}

}  // namespace

RecoveryUsage recovery_usage(const VaultsResponse& list) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  RecoveryUsage usage;
  for (const auto& entry : list.vaults) {
    // Comparing against the room left, rather than adding first, keeps the test itself from
    // wrapping.
    usage.used_bytes = entry.bytes > kMax - usage.used_bytes ? kMax : usage.used_bytes + entry.bytes;
  }
  usage.allowance_bytes = list.allowance_bytes;
  // Cross-multiplying avoids the rounding of an integer division: for an allowance of 1000, 900
  // used gives 9000 >= 9000 and is near, 899 gives 8990 and is not.
  usage.near_limit = static_cast<Wide>(usage.used_bytes) * 10 >=
                     static_cast<Wide>(usage.allowance_bytes) * 9;
  return usage;
}

nlohmann::ordered_json RecoveryCandidates::serialize() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : vaults) list.push_back(v.serialize());
  return {{"vaults", std::move(list)},
          {"usage",
           {{"used_bytes", usage.used_bytes},
            {"allowance_bytes", usage.allowance_bytes},
            {"near_limit", usage.near_limit}}}};
}

std::optional<StoreHolder> closed_store_holding_vault(const StoreBaseSurvey& survey, const VaultId& vault) {
  // The last argument of the lookup names the ids to pass over. With stores a, b and c and only a
  // registered, the first search passes over b and c, the second over a.
  std::set<std::string> unregistered;
  for (const auto& [id, held] : survey.identities) {
    if (!survey.registered.contains(id)) unregistered.insert(id);
  }
  // A registered holder is the copy open here; it wins over any closed one.
  if (auto open = find_local_store_of_vault(survey, vault, std::nullopt, unregistered)) {
    return StoreHolder{true, *open, vault};
  }
  if (auto closed = find_local_store_of_vault(survey, vault, std::nullopt, survey.registered)) {
    return StoreHolder{false, *closed, vault};
  }
  return std::nullopt;
}

std::optional<StoreHolder> closed_store_holding_root(const StoreBaseSurvey& survey, const RootId& root) {
  std::set<std::string> unregistered;
  std::set<std::string> not_closed = survey.registered;  // a closed holder must name the vault it holds
  for (const auto& [id, held] : survey.roots) {
    if (!survey.registered.contains(id)) unregistered.insert(id);
    // A store with a root but no identity can thus be reported as open but not as closed, which is
    // what lets the `at` below find its entry.
    if (!survey.identities.contains(id)) not_closed.insert(id);
  }
  if (auto open = find_local_store_of_root(survey, root, std::nullopt, unregistered)) return StoreHolder{true, *open, {}};
  if (auto closed = find_local_store_of_root(survey, root, std::nullopt, not_closed)) {
    return StoreHolder{false, *closed, survey.identities.at(*closed)};
  }
  return std::nullopt;
}

std::optional<AppError> unreadable_store_refusal(const StoreBaseSurvey& survey, AppState& config) {
  std::optional<std::string> unreadable;
  if (!survey.problems.empty()) unreadable = survey.problems.front().local_vault_id;
  auto refused = refuse_unreadable_other_store(unreadable, config);
  // Success and error swap places: a passed check becomes no refusal, and its error becomes a
  // plain value that the picker can show and a recovery can return.
  if (refused) return std::nullopt;
  return std::move(refused.error());
}

Result<RecoveryCandidates> list_recovery_candidates(const RelayReads& reads, SyncDb& sync, AppState& config,
                                                    SessionKeys& session_keys, const SyncConfig& sync_config,
                                                    RecoveryServices& services) {
  auto list = list_relay_vaults_with_session(reads.shared, reads.store, reads.clock, reads.pacing);
  if (!list) return std::unexpected(std::move(list.error()));
  RecoveryCandidates out;
  out.usage = recovery_usage(*list);
  auto survey = resolve_staged_sync_stores(sync, reads.store, config);
  if (!survey) return std::unexpected(std::move(survey.error()));
  // Worked out once and copied to each listed vault, so an unreadable store does not stop the
  // listing.
  const std::optional<AppError> refusal = unreadable_store_refusal(*survey, config);
  const auto folders = closed_folders(config);
  std::optional<Key32> wrapping;
  if (auto key = load_unlocked_account_key(session_keys, sync_config, unix_now_secs(reads.clock))) {
    wrapping = std::move(*key);
  }
  bool read_labels = wrapping.has_value();
  std::set<RootId> roots_listed;
  for (const auto& entry : list->vaults) {
    const auto by_vault = closed_store_holding_vault(*survey, entry.vault);
    std::optional<StoreHolder> by_root;
    if (entry.root) by_root = closed_store_holding_root(*survey, *entry.root);
    if ((by_vault && by_vault->open_here) || (by_root && by_root->open_here)) continue;
    // The first entry in relay order keeps the root. Entries without a root are not compared, and
    // one skipped as open does not claim its root.
    if (entry.root && !roots_listed.insert(*entry.root).second) continue;

    RemoteVault v;
    v.vault = entry.vault;
    v.created_ms = created_ms_of(entry.created_at);
    v.bytes = entry.bytes;
    // A match by vault id goes before one by root. A root match may hold another vault id than
    // this entry's, so the state carries the id the store really holds.
    if (const auto& holder = by_vault ? by_vault : by_root) {
      const auto folder = folders.find(holder->store_id);
      v.state = RemoteClosedHere{holder->store_id, holder->held_vault,
                                 folder == folders.end() ? std::nullopt : std::optional(folder->second)};
    }
    if (read_labels) {
      // The key is present here, because `read_labels` starts as its presence and can only turn
      // false.
      auto label = services.fetch_vault_label(entry, *wrapping);
      if (label) {
        v.label = std::move(*label);
      } else {
        // One failure stops the reads: the relay is likely to fail the rest the same way.
        log::debug(kTarget, "a label read failed; the picker shows the rest by id",
                   {{"error", label.error().message()}});
        read_labels = false;
      }
    }
    v.recover_refused = refusal;
    out.vaults.push_back(std::move(v));
  }
  return out;
}

}  // namespace tovel::sync
