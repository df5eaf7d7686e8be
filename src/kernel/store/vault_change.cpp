/*
 * Builds the description of what changed in a vault and sends it to the front end as an event. The
 * scope factory puts its lists in order, scope_json turns a scope into JSON, and both the
 * serializer and the emitter use that one function, so their output has the same shape.
 */
#include "kernel/store/vault_change.hpp"

#include <algorithm>
#include <exception>

#include "kernel/command/command.hpp"
#include "kernel/log/log.hpp"

namespace tovel {
namespace {

constexpr std::string_view kTarget = "tovel::kernel::vault_change";

// std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b,
// b and then a, b.
template <class T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

Json scope_json(const VaultChangeScope& scope) {
  Json out = Json::object();
  // The flag wins over the lists: when it is set, any paths in the scope are left out.
  if (scope.all) {
    out["kind"] = "all";
    return out;
  }
  out["kind"] = "paths";
  out["markdown"] = scope.markdown;
  out["assets"] = scope.assets;
  out["removed"] = scope.removed;
  // Created as an array up front so that a scope without renames gives [] and not null.
  Json renamed = Json::array();
  for (const auto& r : scope.renamed) {
    Json pair = Json::object();
    pair["from"] = r.from;
    pair["to"] = r.to;
    renamed.push_back(std::move(pair));
  }
  out["renamed"] = std::move(renamed);
  return out;
}

}  // namespace

VaultChangeScope VaultChangeScope::paths(std::vector<std::string> markdown, std::vector<std::string> assets,
                                         std::vector<std::string> removed, std::vector<VaultRename> renamed) {
  VaultChangeScope scope;
  scope.markdown = std::move(markdown);
  scope.assets = std::move(assets);
  scope.removed = std::move(removed);
  scope.renamed = std::move(renamed);
  sort_unique(scope.markdown);
  sort_unique(scope.assets);
  sort_unique(scope.removed);
  // Renames compare by `from`, then `to`, so two renames of one path to different targets are both
  // kept.
  sort_unique(scope.renamed);
  return scope;
}

std::string serialize_vault_change_scope(const VaultChangeScope& scope) {
  // Paths are checked as UTF-8 by the scope builder; replace rather than throw if one slips through.
  return scope_json(scope).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_vault_changed(AppHandle& app, std::string_view vault_id, VaultChangeScope scope) {
  // An outside delete or rename alone must still reach the front end: only an empty scope is dropped.
  if (scope.is_empty()) return;
  // Building the payload or emitting it may throw. Catching std::exception here keeps a lost event
  // from failing the caller's work.
  try {
    Json payload = Json::object();
    payload["vault_id"] = std::string(vault_id);
    payload["scope"] = scope_json(scope);
    app.emit("vault://changed", payload);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    log::warn(kTarget, "failed to emit vault://changed", {{"error", text}});
  }
}

}  // namespace tovel
