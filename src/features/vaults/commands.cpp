/*
 * Connects the front end's vault commands to the functions that carry them out. Arguments arrive
 * as JSON and are decoded through ArgTraits; the two specialisations here cover the argument types
 * that belong to this feature. Each handler then passes its values on and hands back the Result it
 * receives, so errors travel unchanged. The folder and storage handlers build a fresh
 * FolderContext from the app on each call, while the registry handlers pass on the app, or the
 * state and cache. make_vault_services builds the services object that such a context points to.
 */
#include "features/vaults/commands.hpp"

#include "features/settings/commands.hpp"
#include "features/vaults/activation.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/explorer.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "features/vaults/storage.hpp"
#include "features/vaults/vault_commands.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel {

// A specialisation has to be seen before the compiler first needs it, so both stand above the
// handlers and the registration that use these argument types.
template <>
struct ArgTraits<vaults::AppLocation> {
  static constexpr std::string_view type_name = "value";
  static std::expected<vaults::AppLocation, std::string> decode(const Json& v) {
    // The names and the enum are tied together by order: "voiceModels" is the third name as
    // VoiceModels is the third enumerator. A new location has to be added at the same place in
    // both.
    return settings::decode_name<vaults::AppLocation>(v, vaults::kAppLocationNames);
  }
};

// Decoding is all or nothing: the first malformed item fails the whole argument, so a cleanup is
// not started with part of the list. An empty array gives an empty vector, and keys other than
// rel_path and scope are ignored.
template <>
struct ArgTraits<std::vector<vaults::UnusedAsset>> {
  static constexpr std::string_view type_name = "value";
  static std::expected<std::vector<vaults::UnusedAsset>, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    static constexpr std::array<std::string_view, 2> kScopes = {"everywhere", "local-only"};
    std::vector<vaults::UnusedAsset> out;
    for (const auto& item : v) {
      if (!item.is_object()) return std::unexpected(detail::invalid_type(item, "struct UnusedAsset"));
      // The path is checked before the scope, so an empty object reports the missing `rel_path`
      // and says nothing of `scope`. A key that is present with a null value counts as found and
      // fails as a wrong type instead.
      auto path = item.find("rel_path");
      if (path == item.end()) return std::unexpected(std::string("missing field `rel_path`"));
      if (!path->is_string()) return std::unexpected(detail::invalid_type(*path, "a string"));
      auto scope = item.find("scope");
      if (scope == item.end()) return std::unexpected(std::string("missing field `scope`"));
      auto decoded = settings::decode_name<vaults::DeleteScope>(*scope, kScopes);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back({path->get<std::string>(), *decoded});
    }
    return out;
  }
};

namespace {

using namespace vaults;

Result<Json> cmd_list_folders(std::string vault_id, bool tree_only, AppHandle& app) {
  auto items = list_folders(folder_context(app), vault_id, tree_only);
  if (!items) return std::unexpected(std::move(items.error()));
  // Started as an array, since a default Json is null: a vault without folders must answer [] and
  // not null.
  Json out = Json::array();
  for (const auto& item : *items)
    out.push_back(Json{{"rel_path", item.rel_path}, {"fixed", item.fixed}, {"deletable", item.deletable}});
  return out;
}

Result<void> cmd_reveal_in_file_manager(std::string vault_id, std::string rel_path, AppHandle& app) {
  return reveal_in_file_manager(folder_context(app), vault_id, rel_path);
}

Result<void> cmd_reveal_app_location(AppLocation location, AppHandle& app) {
  return reveal_app_location(folder_context(app), location);
}

Result<void> cmd_open_in_default_app(std::string vault_id, std::string rel_path, AppHandle& app) {
  return open_in_default_app(folder_context(app), vault_id, rel_path);
}

Result<Json> cmd_storage_summary(std::string vault_id, AppHandle& app) {
  return storage_summary_task(folder_context(app), vault_id);
}

Result<Json> cmd_storage_inventory(std::string vault_id, AppHandle& app) {
  return storage_inventory_task(folder_context(app), vault_id);
}

Result<Json> cmd_storage_unmentioned(std::string vault_id, AppHandle& app) {
  return storage_unmentioned_task(folder_context(app), vault_id);
}

Result<Json> cmd_storage_clean_unused(std::string vault_id, std::vector<UnusedAsset> assets, AppHandle& app) {
  return storage_clean_unused_task(folder_context(app), vault_id, assets);
}

Result<Json> cmd_storage_mentions(std::string vault_id, std::string rel_path, AppHandle& app) {
  return storage_mentions_task(folder_context(app), vault_id, rel_path);
}

Result<void> cmd_activate_vault(std::string id, AppHandle& app) { return run_vault_activation(app, id); }

Result<Json> cmd_list_vaults(AppState& state, CacheDb& cache) { return list_vaults(state, cache); }

// The unnamed AppState& is not used by the body but is still a parameter, so the registration
// below has to name "state" in the matching place. The same holds for the open and close handlers.
Result<Json> cmd_create_vault(std::optional<std::string> path, std::optional<std::string> name, AppState&,
                              AppHandle& app) {
  return create_vault(app, path, name);
}

Result<Json> cmd_open_vault(std::string path, std::optional<bool> adopt, AppState&, AppHandle& app) {
  return open_vault(app, path, adopt);
}

Result<void> cmd_close_vault(std::string id, AppState&, AppHandle& app) { return close_vault(app, id); }

Result<Json> cmd_reopen_vault(std::string store_id, std::string vault_hex, std::string path, AppHandle& app) {
  return reopen_vault(app, store_id, vault_hex, path);
}

Result<Json> cmd_reconfirm_vault(std::string id, AppHandle& app) { return reconfirm_vault(app, id); }

}  // namespace

// The braces list one name per handler parameter, in the handler's order, with the parameters the
// program supplies itself ("state", "cache", "app") last. For example {"vaultId", "treeOnly",
// "app"} stands for (vault_id, tree_only, app). Reordering a handler's parameters means reordering
// its list too.
void register_vault_commands(CommandTable& table) {
  // The registry commands: the picker's reads run in place, the changes in their own task.
  table.add("list_vaults", CommandRun::InPlace, {"state", "cache"}, &cmd_list_vaults);
  table.add("open_vault", CommandRun::Spawned, {"path", "adopt", "state", "app"}, &cmd_open_vault);
  table.add("create_vault", CommandRun::Spawned, {"path", "name", "state", "app"}, &cmd_create_vault);
  table.add("close_vault", CommandRun::Spawned, {"id", "state", "app"}, &cmd_close_vault);
  table.add("reopen_vault", CommandRun::Spawned, {"storeId", "vaultHex", "path", "app"}, &cmd_reopen_vault);
  table.add("activate_vault", CommandRun::Spawned, {"id", "app"}, &cmd_activate_vault);
  table.add("reconfirm_vault", CommandRun::InPlace, {"id", "app"}, &cmd_reconfirm_vault);

  // These handlers walk folders, touch files or wait for a desktop reply, which can take seconds,
  // so they are registered to run where blocking is allowed.
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  table.add("list_folders", kBlocking, {"vaultId", "treeOnly", "app"}, &cmd_list_folders);
  table.add("reveal_in_file_manager", kBlocking, {"vaultId", "relPath", "app"}, &cmd_reveal_in_file_manager);
  table.add("reveal_app_location", kBlocking, {"location", "app"}, &cmd_reveal_app_location);
  table.add("open_in_default_app", kBlocking, {"vaultId", "relPath", "app"}, &cmd_open_in_default_app);
  table.add("storage_summary", kBlocking, {"vaultId", "app"}, &cmd_storage_summary);
  table.add("storage_inventory", kBlocking, {"vaultId", "app"}, &cmd_storage_inventory);
  table.add("storage_unmentioned", kBlocking, {"vaultId", "app"}, &cmd_storage_unmentioned);
  table.add("storage_clean_unused", kBlocking, {"vaultId", "assets", "app"}, &cmd_storage_clean_unused);
  table.add("storage_mentions", kBlocking, {"vaultId", "relPath", "app"}, &cmd_storage_mentions);
}

namespace vaults {

// Fills in only the environment, the host name and the desktop. Hooks such as
// begin_in_app_lifecycle keep their defaults here, and the folder operations test each hook before
// calling it.
std::shared_ptr<VaultServices> make_vault_services(Env env, std::string clipper_host_name) {
  auto services = std::make_shared<VaultServices>();
  services->env = std::move(env);
  services->clipper_host_name = std::move(clipper_host_name);
  services->desktop = make_system_desktop();
  return services;
}

}  // namespace vaults

}  // namespace tovel
