// The pane layout tree of a vault's workspace: splits that share out their area by ratios, and
// groups of tabs at the leaves. The reader (layout_json.hpp) only ever produces trees that keep the
// rules below; the operations here keep them too.
//
//   - a split has at least two children and one finite, positive ratio per child, the ratios adding
//     up to the number of children (1.0 is an equal share);
//   - splits lie at depth 4 at most (the root is depth 1);
//   - every group but an empty root holds 1 to 20 tabs and its active tab is one of them;
//   - tab ids are non-empty and unique in the tree, and there is at most one journal and one tasks tab;
//   - a note path is absent or non-empty, a scroll finite and not negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovel {

struct ModulesConfig;

namespace session {

inline constexpr std::size_t kMaxGroupTabs = 20;
inline constexpr std::size_t kMaxPanes = 12;
inline constexpr int kMaxSplitDepth = 4;

enum class SplitAxis : std::uint8_t { Row = 0, Col = 1 };
enum class TabView : std::uint8_t { Editor = 0, Journal = 1, Tasks = 2 };

std::string_view axis_name(SplitAxis axis);
std::string_view view_name(TabView view);
// "journal" and "tasks" for the views of which a layout holds one at most; empty for the editor.
std::string_view singleton_view_key(TabView view);

struct PaneTab {
  std::string id;
  TabView view = TabView::Editor;
  std::optional<std::string> note_path;
  double scroll = 0.0;
  friend bool operator==(const PaneTab&, const PaneTab&) = default;
};

struct PaneLayout;

struct PaneGroup {
  std::vector<PaneTab> tabs;
  std::optional<std::string> active_tab;
  friend bool operator==(const PaneGroup&, const PaneGroup&) = default;
};

struct PaneSplit {
  SplitAxis axis = SplitAxis::Row;
  std::vector<double> ratios;
  std::vector<PaneLayout> children;
  friend bool operator==(const PaneSplit&, const PaneSplit&);
};

struct PaneLayout {
  std::variant<PaneGroup, PaneSplit> node;

  PaneLayout() = default;
  PaneLayout(PaneGroup group) : node(std::move(group)) {}  // NOLINT: implicit on purpose
  PaneLayout(PaneSplit split) : node(std::move(split)) {}  // NOLINT: implicit on purpose

  const PaneGroup* group() const { return std::get_if<PaneGroup>(&node); }
  PaneGroup* group() { return std::get_if<PaneGroup>(&node); }
  const PaneSplit* split() const { return std::get_if<PaneSplit>(&node); }
  PaneSplit* split() { return std::get_if<PaneSplit>(&node); }
  friend bool operator==(const PaneLayout&, const PaneLayout&) = default;
};

inline bool operator==(const PaneSplit& a, const PaneSplit& b) {
  return a.axis == b.axis && a.ratios == b.ratios && a.children == b.children;
}

// A path from the root to a group: at each split, the index of the child taken.
using FocusPath = std::vector<std::uint64_t>;

// The group with no tabs and no active tab: a layout with nothing valid in it.
PaneLayout empty_group();

// The number of groups.
std::size_t count_layout_panes(const PaneLayout& layout);
// 1 for a group and for a split without children, else 1 plus the greatest height of a child.
std::size_t layout_height(const PaneLayout& layout);

// At most 20 tabs. Over 20, the first 20 stay; when the active candidate lies beyond them, a copy of
// it takes the place of the 20th so that the active tab survives.
std::vector<PaneTab> cap_group_tabs(std::vector<PaneTab> tabs, const std::optional<std::string>& candidate);

// One group holding the tabs of every group of the subtree, in depth-first order, capped at 20; the
// active tab is that of the first group when it is kept.
PaneGroup merge_into_group(const PaneLayout& layout);

struct Reduction {
  PaneLayout layout;
  bool reduced = false;
};
// One step: the deepest split reached by always taking the first child of greatest height is merged
// into one group, which inherits its place and ratio. A group is left as it is (not reduced).
Reduction normalize_pane_layout(const PaneLayout& layout);

// The path to the first group in depth-first order.
FocusPath first_group_path(const PaneLayout& layout);

// Whether `path` leads from the root through splits to a group.
bool focus_path_reaches_group(const PaneLayout& layout, const FocusPath& path);

// Journal tabs while the journal is off and tasks tabs while tasks are off become editor tabs with no
// note and scroll 0; ids and active tabs stay.
void disable_module_tabs(PaneLayout& layout, const ModulesConfig& modules);

}  // namespace session
}  // namespace tovel
