/*
 * Moves a vault's sync store between its live, staged and closed file names, and surveys the
 * identity and root of every local store. The set of registered vaults is read once at the start;
 * it decides which folders are left alone and whose identities count as taken. Staged stores are
 * settled before identities are read, since settling can change which store is live. Trouble in
 * one folder or vault becomes an entry in the survey's problems, while a failed listing of vaults
 * or store folders ends the walk.
 */
#include "features/sync/recovery/staged_stores.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "features/sync/account/records.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/connection.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"
#include "kernel/store/quarantine.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::recovery::staged_stores";

AppError store_error(IoErrorKind kind, std::string message) {
  return AppError::io(IoError::with_message(kind, std::move(message)));
}

// The prefix is 16 bytes long, so the bare prefix with an empty suffix still counts as staged. A
// name that is not valid UTF-8 is passed over.
bool is_staged_name(const std::filesystem::path& name) {
  const std::string text = name.string();
  return log::is_valid_utf8(text) && text.size() >= 16 && text.starts_with(kStagedStorePrefix);
}

// Whether the file exists; a path with a component that is not a folder counts as missing.
Result<bool> file_present(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink at the live path counts as a
  // present store and not as a free name.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  }
  return std::filesystem::exists(status);
}

Result<void> rename_refusing_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename_no_replace(from.c_str(), to.c_str()) != 0) return std::unexpected(AppError::io_errno(errno));
  fsync_dir_after_rename(to.parent_path());
  return {};
}

// The vault's connection closed under the registry lock and its gate, and the store kept shut
// while the hold lives.
Result<std::shared_ptr<void>> shut_store(SyncDb& sync, std::string_view local_vault_id) {
  // A failed close returns before any hold is taken. Callers must keep the returned hold in a
  // variable until their rename is over, because dropping it lets the store be opened again.
  if (auto closed = sync.close_vault_connection(local_vault_id); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  return sync.hold_vault_store(local_vault_id);
}

// The folder's staged stores in ascending path order.
Result<std::vector<std::filesystem::path>> staged_stores(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (is_staged_name(it->path().filename())) out.push_back(it->path());
  }
  // On an error, increment(ec) makes the iterator equal to the end iterator, so only this check
  // tells a listing that broke off from one that finished.
  if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  std::sort(out.begin(), out.end());
  return out;
}

// Resolves one unregistered folder's staged stores; the first problem stops it.
Result<void> resolve_folder(SyncDb& sync, AccountStore& store, const std::set<std::string>& registered,
                            const std::string& id, std::vector<std::filesystem::path> staged) {
  auto live = sync_db_path(sync.data_root(), id);
  if (!live) return std::unexpected(std::move(live.error()));
  // Each round either finds a live store and finishes, or makes the last staged path live and
  // drops it from the list. With a, b and c staged and no live store, c goes live. If no
  // registered vault shares its identity, the next round finds it there and reports 2 left over;
  // if one does, c is set aside as closed and b gets its turn.
  while (!staged.empty()) {
    auto present = file_present(*live);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) {
      if (!shares_identity_with_registered(sync, store, registered, id)) {
        return std::unexpected(store_error(IoErrorKind::AlreadyExists,
                                           std::to_string(staged.size()) +
                                               " sync stores staged for a fresh copy are left beside a live one"));
      }
      for (const auto& path : staged) {
        if (auto closed = close_staged_store(path); !closed) return std::unexpected(std::move(closed.error()));
      }
      return {};
    }
    // The identity reads go by vault id and not by path, so a staged store has to become the live
    // one before its identity can be compared.
    if (auto put_back = reinstate_staged_store(sync, id, staged.back()); !put_back) return put_back;
    if (shares_identity_with_registered(sync, store, registered, id)) {
      auto aside = set_aside_live_store(sync, id, kQuarantineClosed);
      if (!aside) return std::unexpected(std::move(aside.error()));
    }
    staged.pop_back();
  }
  return {};
}

}  // namespace

Result<std::optional<std::filesystem::path>> set_aside_live_store(SyncDb& sync, std::string_view local_vault_id,
                                                                  std::string_view reason) {
  auto live = sync_db_path(sync.data_root(), local_vault_id);
  if (!live) return std::unexpected(std::move(live.error()));
  // The hold is taken before the file is looked at and lives until the function returns, so it
  // covers both the check and the rename.
  auto hold = shut_store(sync, local_vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto present = file_present(*live);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::nullopt;
  auto moved = quarantine_store_file("sync.db", *live, reason, sync.clock());
  if (!moved) return std::unexpected(std::move(moved.error()));
  return std::move(*moved);
}

Result<void> reinstate_staged_store(SyncDb& sync, std::string_view local_vault_id,
                                    const std::filesystem::path& staged) {
  auto live = sync_db_path(sync.data_root(), local_vault_id);
  if (!live) return std::unexpected(std::move(live.error()));
  auto hold = shut_store(sync, local_vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  return rename_refusing_replace(staged, *live);
}

Result<std::filesystem::path> close_staged_store(const std::filesystem::path& staged) {
  const auto name = staged.filename();
  if (!is_staged_name(name)) return std::unexpected(store_error(IoErrorKind::InvalidInput, "not a staged sync store"));
  const std::string suffix = name.string().substr(kStagedStorePrefix.size());
  const auto closed = staged.parent_path() / (std::string(kClosedStorePrefix) + suffix);
  if (auto r = rename_refusing_replace(staged, closed); !r) return std::unexpected(std::move(r.error()));
  return closed;
}

std::optional<RootId> local_vault_root_id(SyncDb& sync, AccountStore& store, std::string_view local_vault_id) {
  if (auto row = vault_root(store, local_vault_id); row && *row) return (*row)->root;
  // A failed read of the account row falls through to here just as a missing row does. The cached
  // root counts only when the sync store also names a vault id.
  auto vault = read_sync_vault_id(sync, local_vault_id);
  if (!vault || !*vault) return std::nullopt;
  auto cached = sync.read_vault_root(local_vault_id);
  if (!cached || !*cached) return std::nullopt;
  return (*cached)->root;
}

bool shares_identity_with_registered(SyncDb& sync, AccountStore& store, const std::set<std::string>& registered,
                                     std::string_view local_vault_id) {
  auto own_vault = read_sync_vault_id(sync, local_vault_id);
  const std::optional<VaultId> vault = own_vault ? *own_vault : std::nullopt;
  const std::optional<RootId> root = local_vault_root_id(sync, store, local_vault_id);
  for (const auto& other : registered) {
    if (other == local_vault_id) continue;
    auto other_vault = read_sync_vault_id(sync, other);
    // A registered vault whose store names no vault id, or cannot be read, is skipped before its
    // root is looked at, so a root in its account row alone is no match.
    if (!other_vault || !*other_vault) continue;
    if (vault && **other_vault == *vault) return true;
    // Testing root first keeps two vaults without a root from matching, since two empty optionals
    // compare equal.
    if (root && local_vault_root_id(sync, store, other) == root) return true;
  }
  return false;
}

Result<StoreBaseSurvey> resolve_staged_sync_stores(SyncDb& sync, AccountStore& store, AppState& config) {
  StoreBaseSurvey survey;
  auto vaults = config.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) survey.registered.insert(v.id);

  auto folders = list_store_base_folders(sync.data_root());
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const auto& id : *folders) {
    auto resolved = [&]() -> Result<void> {
      auto folder = vault_state_dir(sync.data_root(), id);
      if (!folder) return std::unexpected(std::move(folder.error()));
      auto staged = staged_stores(*folder);
      if (!staged) return std::unexpected(std::move(staged.error()));
      // The listing comes before this test, so a registered vault's unreadable folder is still
      // reported although its staged stores are left alone.
      if (staged->empty() || survey.registered.contains(id)) return {};
      return resolve_folder(sync, store, survey.registered, id, std::move(*staged));
    }();
    if (!resolved) {
      log::warn(kTarget, "a sync store staged for a fresh copy could not be resolved",
                {{"vault_id", id}, {"error", resolved.error().message()}});
      survey.problems.push_back({id, std::move(resolved.error())});
    }
  }

  // The folders are listed again now that staged stores are settled. Registered ids are added
  // because such a vault may have no folder, and sorting with unique visits each id once.
  auto again = list_store_base_folders(sync.data_root());
  if (!again) return std::unexpected(std::move(again.error()));
  std::vector<std::string> ids = std::move(*again);
  ids.insert(ids.end(), survey.registered.begin(), survey.registered.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    auto vault = read_sync_vault_id(sync, id);
    if (!vault) {
      log::warn(kTarget, "a local sync store could not be read while walking the store base",
                {{"vault_id", id}, {"error", vault.error().message()}});
      survey.problems.push_back({id, std::move(vault.error())});
    } else if (*vault) {
      survey.identities.emplace(id, **vault);
    }
    const bool has_vault = vault && *vault;
    // An unregistered folder without a readable vault id is not asked for a root. A registered
    // vault is asked even after its identity failed to read, so one id can appear twice in the
    // problems.
    if (!has_vault && !survey.registered.contains(id)) continue;
    auto row = vault_root(store, id);
    if (!row) {
      log::warn(kTarget, "a local vault's root could not be read while walking the store base",
                {{"vault_id", id}, {"error", row.error().message()}});
      survey.problems.push_back({id, std::move(row.error())});
    } else if (*row) {
      survey.roots.emplace_back(id, (*row)->root);
    }
  }
  return survey;
}

}  // namespace tovel::sync
