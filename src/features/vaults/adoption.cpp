#include "features/vaults/adoption.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "features/vaults/active_vault.hpp"
#include "features/vaults/folders.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/services.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::adoption";

bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// The names of the data root's folders (entries whose type cannot be read count as folders);
// nothing when the data root does not exist.
Result<std::vector<std::string>> store_folder_names(const fs::path& data_root) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(data_root.c_str());
  if (!dir) {
    if (errno == ENOENT) return names;
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), data_root)));
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      if (::stat((data_root / name).c_str(), &st) == 0) {
        folder = S_ISDIR(st.st_mode);
      } else {
        folder = errno != ENOENT;
      }
    }
    if (folder && valid_utf8(name)) names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(err), data_root)));
  return names;
}

// Whether a path may exist: true also when its status cannot be read for another reason than absence.
bool may_exist(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Puts back a registry entry the adoption retired.
void restore_retired_entry(AppState& state, const std::optional<Vault>& retired) {
  if (!retired) return;
  if (auto r = commit_vault_registration(state, *retired); !r) {
    log::warn(kTarget, "could not put back the registry entry a failed adoption retired",
              {{"error", r.error().message()}});
  }
}

// While an adoption moves a store folder, nothing may use or reopen the stores of either id: the
// history and sync stores are held by their owners, the cache connections are dropped under the
// cache-db lock, which stays taken until the adoption has finished or been put back. The registry
// write happens meanwhile, so here the configuration lock is taken after the cache-db lock; nothing
// takes the cache-db lock while it holds the configuration lock.
class StoreHold {
 public:
  static Result<StoreHold> take(AppHandle& app, std::string_view old_id, std::string_view new_id) {
    StoreHold hold;
    if (auto services = app.states().get<VaultServices>()) {
      for (std::string_view id : {old_id, new_id}) {
        if (services->hold_history_store) hold.holds_.push_back(services->hold_history_store(id));
        if (services->hold_sync_store) hold.holds_.push_back(services->hold_sync_store(id));
      }
    }
    if (auto cache = app.states().get<CacheDb>()) {
      auto guard = cache->lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      for (std::string_view id : {old_id, new_id}) {
        if (auto it = (*guard)->find(id); it != (*guard)->end()) (*guard)->erase(it);
      }
      hold.cache_.emplace(std::move(*guard));
    }
    return hold;
  }

 private:
  std::vector<std::shared_ptr<void>> holds_;
  std::optional<CacheDb::Guard> cache_;
};

}  // namespace

Result<std::optional<AdoptionCandidate>> find_adoptable_stores(CacheDb& cache, AppState& state, const fs::path& folder,
                                                               std::string_view new_id) {
  const fs::path& data_root = cache.data_root();
  auto own = vault_state_dir(data_root, new_id);
  if (!own || may_exist(*own)) return std::nullopt;
  auto registered = state.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto names = store_folder_names(data_root);
  if (!names) return std::unexpected(std::move(names.error()));
  const auto identity = is_existing_dir(folder);
  if (!identity) return std::nullopt;

  std::optional<AdoptionCandidate> found;
  for (const auto& id : *names) {
    if (id == new_id) continue;
    // The earlier vault's folder is not known here: a damaged file is not rebuilt from this one.
    const WitnessReading reading = read_cache_vault_witness(cache, id, std::nullopt);
    if (reading.kind != WitnessReading::Kind::Recorded || reading.recorded != *identity) continue;
    AdoptionCandidate candidate{id, std::nullopt};
    for (const auto& vault : *registered) {
      if (vault.id != id) continue;
      fs::path path(vault.path);
      if (path.is_relative()) path = state.config_path().parent_path() / path;
      // That vault is alive at its own folder: the folder at hand is not its new place.
      if (is_existing_dir(path)) return std::nullopt;
      candidate.entry = vault;
      break;
    }
    // Two earlier vaults claiming one folder: nothing is offered.
    if (found) return std::nullopt;
    found = std::move(candidate);
  }
  return found;
}

Result<Vault> adopt_vault_stores(AppHandle& app, const AdoptionCandidate& candidate, std::string_view new_id,
                                 const fs::path& folder) {
  auto state = app.states().get<AppState>();
  auto cache = app.states().get<CacheDb>();
  if (!state || !cache) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "vault stores are not managed")));
  }
  auto entry = vault_record_for_folder(folder, std::nullopt);
  if (!entry) return entry;
  if (entry->id != new_id) return std::unexpected(AppError::vault("unknown vault: " + std::string(new_id)));
  auto old_dir = vault_state_dir(cache->data_root(), candidate.id);
  if (!old_dir) return std::unexpected(std::move(old_dir.error()));
  auto new_dir = vault_state_dir(cache->data_root(), new_id);
  if (!new_dir) return std::unexpected(std::move(new_dir.error()));

  // Retire the earlier registry entry first, so that nothing reaches the old id through the registry.
  if (candidate.entry) {
    auto retired = state->write_config([&](toml::Document& doc) -> Result<void> {
      auto removed = remove_vault_entries(doc, candidate.id);
      if (!removed) return std::unexpected(std::move(removed.error()));
      return {};
    });
    if (!retired) return std::unexpected(std::move(retired.error()));
  }

  // The stores of both ids stay closed from before the move until the adoption is settled: a
  // connection left on a moved database could write its journal beside the old path, and a query
  // could create an empty store under the old id.
  auto hold = StoreHold::take(app, candidate.id, new_id);
  if (!hold) {
    restore_retired_entry(*state, candidate.entry);
    return std::unexpected(std::move(hold.error()));
  }
  if (auto moved = move_folder_or_copy(*old_dir, *new_dir); !moved) {
    restore_retired_entry(*state, candidate.entry);
    return std::unexpected(std::move(moved.error()));
  }
  auto registered = state->write_config([&](toml::Document& doc) -> Result<void> {
    if (auto r = forget_closed_vault_records(doc, candidate.id); !r) return r;
    return add_vault_entry(doc, entry->id, entry->name, entry->path);
  });
  if (!registered) {
    if (auto back = move_folder_or_copy(*new_dir, *old_dir); !back) {
      log::warn(kTarget, "could not move the stores of an adoption that failed back where they were",
                {{"error", back.error().message()}});
    }
    restore_retired_entry(*state, candidate.entry);
    return std::unexpected(std::move(registered.error()));
  }
  log::info(kTarget, "adopted the stores of an earlier vault id", {{"from", candidate.id}, {"to", new_id}});
  return entry;
}

}  // namespace tovel::vaults
