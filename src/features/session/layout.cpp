/*
 * Works on a pane tree whose nodes are either groups of tabs or splits with child nodes. It
 * measures the tree, shrinks it one step at a time, finds and checks focus paths made of child
 * indexes, and turns tabs of switched-off modules into editor tabs without a note. Shrinking
 * merges the groups below a split and caps the joined tabs. Only disable_module_tabs changes the
 * layout it is given; the other functions return results.
 */
#include "features/session/layout.hpp"

#include <algorithm>

#include "features/settings/modules.hpp"

namespace tovel::session {

std::string_view axis_name(SplitAxis axis) { return axis == SplitAxis::Row ? "row" : "col"; }

std::string_view view_name(TabView view) {
  switch (view) {
    case TabView::Journal: return "journal";
    case TabView::Tasks: return "tasks";
    // Leads to the return below, which also names a value outside the enumeration.
    case TabView::Editor: break;
  }
  return "editor";
}

std::string_view singleton_view_key(TabView view) {
  return view == TabView::Editor ? std::string_view() : view_name(view);
}

PaneLayout empty_group() { return PaneLayout(PaneGroup{}); }

std::size_t count_layout_panes(const PaneLayout& layout) {
  const PaneSplit* split = layout.split();
  if (!split) return 1;
  std::size_t count = 0;
  for (const auto& child : split->children) count += count_layout_panes(child);
  return count;
}

// A split without children has height 1 like a group, though count_layout_panes counts 0 panes in
// it.
std::size_t layout_height(const PaneLayout& layout) {
  const PaneSplit* split = layout.split();
  if (!split || split->children.empty()) return 1;
  std::size_t highest = 0;
  for (const auto& child : split->children) highest = std::max(highest, layout_height(child));
  return 1 + highest;
}

std::vector<PaneTab> cap_group_tabs(std::vector<PaneTab> tabs, const std::optional<std::string>& candidate) {
  if (tabs.size() <= kMaxGroupTabs) return tabs;
  std::optional<PaneTab> late_active;
  if (candidate) {
    const auto has_candidate = [&](const PaneTab& tab) { return tab.id == *candidate; };
    const auto first_kept_end = tabs.begin() + static_cast<std::ptrdiff_t>(kMaxGroupTabs);
    // Only a candidate beyond the cap needs help. If the cap were 3, tabs a b c d e with candidate
    // e would become a b e: the last kept tab gives way.
    if (std::find_if(tabs.begin(), first_kept_end, has_candidate) == first_kept_end) {
      auto later = std::find_if(first_kept_end, tabs.end(), has_candidate);
      // Copied now, because the resize below destroys the original.
      if (later != tabs.end()) late_active = *later;
    }
  }
  tabs.resize(kMaxGroupTabs);
  if (late_active) tabs.back() = std::move(*late_active);
  return tabs;
}

namespace {

void collect_groups(const PaneLayout& layout, std::vector<const PaneGroup*>& out) {
  if (const PaneGroup* group = layout.group()) {
    out.push_back(group);
    return;
  }
  for (const auto& child : layout.split()->children) collect_groups(child, out);
}

}  // namespace

PaneGroup merge_into_group(const PaneLayout& layout) {
  std::vector<const PaneGroup*> groups;
  collect_groups(layout, groups);
  std::vector<PaneTab> tabs;
  for (const PaneGroup* group : groups) tabs.insert(tabs.end(), group->tabs.begin(), group->tabs.end());
  // Only the first group's active tab is carried over; those of the other groups are dropped.
  const std::optional<std::string> candidate = groups.empty() ? std::nullopt : groups.front()->active_tab;

  PaneGroup merged;
  merged.tabs = cap_group_tabs(std::move(tabs), candidate);
  if (merged.tabs.empty()) return merged;
  const bool candidate_kept =
      candidate && std::any_of(merged.tabs.begin(), merged.tabs.end(), [&](const PaneTab& t) { return t.id == *candidate; });
  // The candidate may name no tab in the list, so the first tab steps in and the active id always
  // names a tab that is present.
  merged.active_tab = candidate_kept ? *candidate : merged.tabs.front().id;
  return merged;
}

// Each call replaces one split by a group, so repeated calls end at a single group, where the flag
// turns false. For a split of group A and a split of B and C, the first call merges B and C, the
// second merges A with the result.
Reduction normalize_pane_layout(const PaneLayout& layout) {
  const PaneSplit* split = layout.split();
  if (!split) return {layout, false};
  std::size_t highest = 0;
  for (const auto& child : split->children) highest = std::max(highest, layout_height(child));
  if (split->children.empty() || highest < 2) return {PaneLayout(merge_into_group(layout)), true};

  PaneSplit reduced = *split;
  for (auto& child : reduced.children) {
    // Only the first of the tallest children is reduced; the others keep their shape until a later
    // call.
    if (layout_height(child) != highest) continue;
    child = normalize_pane_layout(child).layout;
    break;
  }
  return {PaneLayout(std::move(reduced)), true};
}

FocusPath first_group_path(const PaneLayout& layout) {
  FocusPath path;
  const PaneLayout* node = &layout;
  while (const PaneSplit* split = node->split()) {
    // The path then ends at a split without children, and focus_path_reaches_group refuses it.
    if (split->children.empty()) break;
    path.push_back(0);
    node = &split->children.front();
  }
  return path;
}

bool focus_path_reaches_group(const PaneLayout& layout, const FocusPath& path) {
  const PaneLayout* node = &layout;
  for (const std::uint64_t index : path) {
    const PaneSplit* split = node->split();
    if (!split || index >= split->children.size()) return false;
    node = &split->children[static_cast<std::size_t>(index)];
  }
  // A path that stops at a split is refused too, so an empty path is valid only when the root is a
  // group.
  return node->group() != nullptr;
}

void disable_module_tabs(PaneLayout& layout, const ModulesConfig& modules) {
  if (PaneSplit* split = layout.split()) {
    for (auto& child : split->children) disable_module_tabs(child, modules);
    return;
  }
  for (PaneTab& tab : layout.group()->tabs) {
    const bool off = (tab.view == TabView::Journal && !modules.journal) || (tab.view == TabView::Tasks && !modules.tasks);
    if (!off) continue;
    // The tab keeps its id and place, so an active tab id that names it still holds.
    tab.view = TabView::Editor;
    tab.note_path.reset();
    tab.scroll = 0.0;
  }
}

}  // namespace tovel::session
