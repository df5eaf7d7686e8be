#include "features/session/session.hpp"

#include <unordered_set>
#include <utility>

#include "features/session/layout_json.hpp"
#include "features/settings/modules.hpp"

namespace tovel::session {

namespace {

// Drops empty entries and repeats (the earliest stays, order kept), then keeps the first `cap`.
void clean_list(std::vector<std::string>& list, std::size_t cap) {
  std::unordered_set<std::string> met;
  std::vector<std::string> kept;
  for (auto& entry : list) {
    if (kept.size() == cap) break;
    if (entry.empty() || !met.insert(entry).second) continue;
    kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

void normalise_context(VaultContext& ctx, const ModulesConfig& modules) {
  // Revalidated through its JSON form, so a layout built in memory keeps the reader's rules too.
  ctx.layout = read_root_layout(serialize_pane_layout(ctx.layout));
  disable_module_tabs(ctx.layout, modules);
  while (count_layout_panes(ctx.layout) > kMaxPanes) {
    auto step = normalize_pane_layout(ctx.layout);
    if (!step.reduced) break;
    ctx.layout = std::move(step.layout);
  }
  if (!focus_path_reaches_group(ctx.layout, ctx.focused_group)) ctx.focused_group = first_group_path(ctx.layout);
  clean_list(ctx.recent, kMaxRecent);
  clean_list(ctx.expanded, kMaxExpanded);
}

}  // namespace

void load_workspace_session(WorkspaceSession& session, const ModulesConfig& modules) {
  for (auto& [id, ctx] : session.vaults) normalise_context(ctx, modules);
  session.vaults.erase(std::string());
}

}  // namespace tovel::session
