/*
 * Turns JSON values into pane layout trees and trees back into JSON. The reader goes down
 * recursively from the root with one LayoutSeen shared by the whole read, so when a tab id or a
 * journal or tasks view turns up twice, the tab placed first wins. A node that yields nothing is
 * dropped by its parent together with its ratio, and a split left with one child is replaced by
 * that child. A split that is too deep or has no usable axis ends the descent: its tabs are
 * gathered and go through the same group building as an ordinary group. The writer checks nothing,
 * so a tree built in memory gets the rules enforced only when its JSON is read again.
 */
#include "features/session/layout_json.hpp"

#include <cmath>
#include <utility>

namespace tovel::session {

namespace {

// Sums this close to the target count as exact, so ratios that are only off by rounding are kept
// bit for bit instead of being rescaled at every read.
constexpr double kRatioTolerance = 1e-6;

// Null means the key is absent. A key that holds JSON null gives a real pointer, so callers that
// treat both alike test is_null() too. The pointer leads into `object` and lives no longer than
// it.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A group from tab values in order: unreadable tabs, ids already placed anywhere and a second journal
// or tasks tab are dropped; then the cap of 20 applies. Only the tabs kept reserve their id and view.
std::optional<PaneLayout> build_group(const std::vector<const json::Value*>& values,
                                      const std::optional<std::string>& candidate, LayoutSeen& seen) {
  std::vector<PaneTab> tabs;
  // Kept apart from `seen` until the cap has run. With 22 tabs and the 22nd active, tabs 1 to 19
  // and 22 stay, and the ids of 20 and 21 remain free for a later group.
  std::set<std::string> ids;
  std::set<std::string> views;
  for (const json::Value* value : values) {
    auto tab = parse_pane_tab(*value);
    if (!tab) continue;
    if (seen.ids.contains(tab->id) || ids.contains(tab->id)) continue;
    const std::string key(singleton_view_key(tab->view));
    if (!key.empty() && (seen.views.contains(key) || views.contains(key))) continue;
    // Noted only after both tests, so a tab refused as a second journal does not block its id for
    // a later tab.
    ids.insert(tab->id);
    if (!key.empty()) views.insert(key);
    tabs.push_back(std::move(*tab));
  }
  tabs = cap_group_tabs(std::move(tabs), candidate);
  // Nothing rather than an empty group: the parent split then drops this child, and only the root
  // can end up empty.
  if (tabs.empty()) return std::nullopt;
  bool candidate_kept = false;
  for (const PaneTab& tab : tabs) {
    seen.ids.insert(tab.id);
    if (auto key = singleton_view_key(tab.view); !key.empty()) seen.views.insert(std::string(key));
    if (candidate && tab.id == *candidate) candidate_kept = true;
  }
  PaneGroup group;
  // Has to read the first tab's id before the next line moves the list away.
  group.active_tab = candidate_kept ? *candidate : tabs.front().id;
  group.tabs = std::move(tabs);
  return PaneLayout(std::move(group));
}

// No result does not make the node unusable: the caller flattens such a split into a group.
std::optional<SplitAxis> read_axis(const json::Value& split) {
  const json::Value* axis = member(split, "axis");
  if (!axis || !axis->is_string()) return std::nullopt;
  const auto& text = axis->get_ref<const std::string&>();
  if (text == "row") return SplitAxis::Row;
  if (text == "col") return SplitAxis::Col;
  return std::nullopt;
}

// The reader takes these nulls back: a null scroll becomes 0, a null ratio gives the whole split
// equal shares.
json::Value number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

// An optional key that is absent or null takes its default, while one of the wrong type, or an
// unknown view name, costs the whole tab.
std::optional<PaneTab> parse_pane_tab(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  PaneTab tab;
  const json::Value* id = member(value, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  tab.id = id->get<std::string>();

  if (const json::Value* view = member(value, "view"); view && !view->is_null()) {
    if (!view->is_string()) return std::nullopt;
    const auto& text = view->get_ref<const std::string&>();
    if (text == "editor") {
      tab.view = TabView::Editor;
    } else if (text == "journal") {
      tab.view = TabView::Journal;
    } else if (text == "tasks") {
      tab.view = TabView::Tasks;
    } else {
      return std::nullopt;
    }
  }

  if (const json::Value* note = member(value, "note_path"); note && !note->is_null()) {
    if (!note->is_string()) return std::nullopt;
    if (!note->get_ref<const std::string&>().empty()) tab.note_path = note->get<std::string>();
  }

  if (const json::Value* scroll = member(value, "scroll"); scroll && !scroll->is_null()) {
    if (!scroll->is_number()) return std::nullopt;
    const double s = scroll->get<double>();
    // A bad number is repaired rather than refused: -12.5 becomes 0 and the tab stays.
    tab.scroll = (std::isfinite(s) && s >= 0.0) ? s : 0.0;
  }
  return tab;
}

// All or nothing: for n = 2, [0.5, 1.5] is kept, but [1, 2] adds up to 3 and gives [1, 1].
std::vector<double> parse_split_ratios(const json::Value& value, std::size_t n) {
  std::vector<double> defaults(n, 1.0);
  if (!value.is_array() || value.size() != n) return defaults;
  std::vector<double> ratios;
  ratios.reserve(n);
  double sum = 0.0;
  for (const auto& element : value) {
    if (!element.is_number()) return defaults;
    const double r = element.get<double>();
    if (!std::isfinite(r) || !(r > 0.0)) return defaults;
    ratios.push_back(r);
    sum += r;
  }
  // Finite ratios can still overflow to an infinite sum, which fails this comparison and gives the
  // defaults.
  if (!(std::fabs(sum - static_cast<double>(n)) <= kRatioTolerance)) return defaults;
  return ratios;
}

// The pointers returned lead into `value`, which must outlive them. `kind` is not looked at, so
// tabs placed on a split object are gathered too.
SubtreeTabs collect_subtree_tabs(const json::Value& value) {
  SubtreeTabs out;
  bool candidate_taken = false;
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    if (const json::Value* tabs = member(*node, "tabs"); tabs && tabs->is_array()) {
      for (const auto& tab : *tabs) out.tabs.push_back(&tab);
      if (!candidate_taken) {
        // A null leaves the search open for a later object, whereas a number ends it without a
        // candidate.
        if (const json::Value* active = member(*node, "active_tab"); active && !active->is_null()) {
          candidate_taken = true;
          if (active->is_string()) out.candidate = active->get<std::string>();
        }
      }
    }
    if (const json::Value* children = member(*node, "children"); children && children->is_array()) {
      // Pushed last to first so that the first child is walked next.
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(&*it);
    }
  }
  return out;
}

std::optional<PaneLayout> deserialize_pane_layout(const json::Value& value, int depth, LayoutSeen& seen) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* kind = member(value, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const auto& kind_text = kind->get_ref<const std::string&>();

  if (kind_text == "group") {
    std::vector<const json::Value*> values;
    if (const json::Value* tabs = member(value, "tabs"); tabs && tabs->is_array()) {
      for (const auto& tab : *tabs) values.push_back(&tab);
    }
    std::optional<std::string> candidate;
    if (const json::Value* active = member(value, "active_tab"); active && active->is_string()) {
      candidate = active->get<std::string>();
    }
    return build_group(values, candidate, seen);
  }
  if (kind_text != "split") return std::nullopt;

  const auto axis = read_axis(value);
  // With the root at depth 1, the fifth split in a row is flattened here, which also bounds the
  // recursion. The group takes the split's place in its parent.
  if (!axis || depth > kMaxSplitDepth) {
    const SubtreeTabs subtree = collect_subtree_tabs(value);
    return build_group(subtree.tabs, subtree.candidate, seen);
  }
  const json::Value* children = member(value, "children");
  if (!children || !children->is_array()) return std::nullopt;

  std::vector<PaneLayout> kept;
  // Original indexes of the children kept, needed to pick their ratios, since the ratio list is
  // matched against the unfiltered children.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < children->size(); ++i) {
    if (auto child = deserialize_pane_layout((*children)[i], depth + 1, seen)) {
      kept.push_back(std::move(*child));
      positions.push_back(i);
    }
  }
  if (kept.empty()) return std::nullopt;
  // The child takes over this split's place and share in the parent. It only moves up a level, so
  // the depth limit still holds.
  if (kept.size() == 1) return std::move(kept.front());

  const json::Value* ratios_value = member(value, "ratios");
  const std::vector<double> all = parse_split_ratios(ratios_value ? *ratios_value : json::Value(), children->size());
  std::vector<double> ratios;
  double sum = 0.0;
  for (std::size_t position : positions) {
    ratios.push_back(all[position]);
    sum += all[position];
  }
  const auto k = static_cast<double>(kept.size());
  if (std::isfinite(sum) && sum > 0.0) {
    if (!(std::fabs(sum - k) <= kRatioTolerance)) {
      // Scales the remaining shares to add up to k. If the first of [1.5, 0.5, 1.0] was dropped,
      // 0.5 and 1.0 add up to 1.5 with k = 2 and become about 0.667 and 1.333.
      for (double& r : ratios) r = r * k / sum;
    }
  } else {
    ratios.assign(kept.size(), 1.0);
  }
  PaneSplit split;
  split.axis = *axis;
  split.ratios = std::move(ratios);
  split.children = std::move(kept);
  return PaneLayout(std::move(split));
}

PaneLayout read_root_layout(const json::Value& value) {
  // Fresh for each root, so ids are unique within one layout but may recur in another vault's.
  LayoutSeen seen;
  auto layout = deserialize_pane_layout(value, 1, seen);
  return layout ? std::move(*layout) : empty_group();
}

json::Value serialize_pane_layout(const PaneLayout& layout) {
  json::Value out = json::Value::object();
  if (const PaneGroup* group = layout.group()) {
    out["kind"] = "group";
    json::Value tabs = json::Value::array();
    for (const PaneTab& tab : group->tabs) {
      json::Value t = json::Value::object();
      t["id"] = tab.id;
      t["view"] = std::string(view_name(tab.view));
      t["note_path"] = tab.note_path ? json::Value(*tab.note_path) : json::Value(nullptr);
      t["scroll"] = number_or_null(tab.scroll);
      tabs.push_back(std::move(t));
    }
    out["tabs"] = std::move(tabs);
    out["active_tab"] = group->active_tab ? json::Value(*group->active_tab) : json::Value(nullptr);
    return out;
  }
  const PaneSplit& split = *layout.split();
  out["kind"] = "split";
  out["axis"] = std::string(axis_name(split.axis));
  json::Value ratios = json::Value::array();
  for (double r : split.ratios) ratios.push_back(number_or_null(r));
  out["ratios"] = std::move(ratios);
  json::Value children = json::Value::array();
  // Recursion follows the height of the tree, which is at most five levels for one the reader
  // made: four splits and a group.
  for (const PaneLayout& child : split.children) children.push_back(serialize_pane_layout(child));
  out["children"] = std::move(children);
  return out;
}

}  // namespace tovel::session
