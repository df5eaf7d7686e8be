#pragma once
// One data root in the command harness with a vault whose notes the test writes, and the reads the
// transfer tests make of a package: every entry under a folder, a store's integrity, the
// activity registry's entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "features/activity/activity.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/transfer/vault_transfer.hpp"
#include "harness/harness.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/store/store.hpp"
#include "support/file_bytes.hpp"

namespace tovel::sync::transfer_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::spit(path, bytes);
}

// Every entry below `root` by relative path: files with their bytes, folders as "<dir>", links as
// "<link>".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = testing::slurp(it->path());
    }
  }
  return out;
}

// The names directly inside a folder.
inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

inline std::string quick_check(const fs::path& store) {
  auto conn = sqlite::Connection::open(store, sqlite::kOpenReadOnly);
  if (!conn) return "open: " + conn.error().message();
  auto checked = run_quick_check(*conn);
  return checked ? "ok" : checked.error().message();
}

inline std::string kind_of(const testing::Reply& reply) { return reply.value.value("kind", std::string()); }

// The activity registry's finished entries of a source, oldest first.
inline std::vector<ActivityEntry> finished_of(ActivitySource source) {
  std::vector<ActivityEntry> out;
  for (const auto& e : ActivityRegistry::global().copy().finished) {
    if (e.source == source) out.push_back(e);
  }
  return out;
}

struct Device {
  testing::Harness h;
  std::string vault_id;
  fs::path folder;

  explicit Device(const std::string& name = "Notes") {
    folder = h.root() / "home" / name;
    auto created = h.invoke("create_vault", {{"path", folder.string()}});
    if (!created.ok) throw std::runtime_error("no vault: " + created.value.dump());
    vault_id = created.value.value("id", "");
  }

  template <class T>
  std::shared_ptr<T> state() {
    auto s = h.app().states().get<T>();
    if (!s) throw std::runtime_error("a managed state is missing");
    return s;
  }
  fs::path data_root() { return state<SyncDb>()->data_root(); }
  fs::path home() { return h.root() / "home"; }
  fs::path sync_store(const std::string& id) { return sync_db_path(data_root(), id).value(); }
  fs::path history_store(const std::string& id) { return history::history_db_path(data_root(), id).value(); }

  // The vault's sync store made and naming a relay vault.
  void give_sync_identity(std::uint8_t first) {
    VaultId vault{};
    for (std::size_t i = 0; i < vault.size(); ++i) vault[i] = static_cast<std::uint8_t>(first + i);
    if (!store_vault_id(*state<SyncDb>(), vault_id, vault)) throw std::runtime_error("no sync identity");
  }
  // The vault's history store, opened (and so made) through the managed history handle.
  void make_history_store() {
    auto slot = state<history::HistoryDb>()->vault_slot(vault_id).value();
    if (!state<history::HistoryDb>()->store_for_vault(*slot)) throw std::runtime_error("no history store");
  }

  TransferContext context() {
    return TransferContext{*state<SyncDb>(), *state<history::HistoryDb>(), *state<AppState>(),
                           state<AccountStore>().get(), state<CacheDb>().get(), {}};
  }

  testing::Reply export_to(const fs::path& dest, bool history = true) {
    return h.invoke("sync_export_vault", {{"vaultId", vault_id}, {"dest", dest.string()}, {"includeHistory", history}});
  }
  testing::Reply import_from(const fs::path& src, const fs::path& dest, bool strip = false) {
    return h.invoke("sync_import_vault", {{"src", src.string()}, {"dest", dest.string()}, {"strip", strip}});
  }
  std::vector<Vault> registered() { return state<AppState>()->registered_vaults().value(); }
  bool is_registered(const std::string& id) {
    for (const auto& v : registered())
      if (v.id == id) return true;
    return false;
  }
};

}  // namespace tovel::sync::transfer_test
