// The JSON form of a pane layout: a lenient reader that turns any JSON value into a well-formed tree
// (dropping what it cannot use, never failing) and the writer of the same form.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/session/layout.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::session {

// What one read of a whole layout has placed so far: tab ids, and the keys of the views a layout may
// hold once ("journal", "tasks").
struct LayoutSeen {
  std::set<std::string> ids;
  std::set<std::string> views;
};

// The node at `depth` (1 for a root), or nothing when the value holds no usable layout. Splits below
// depth 4 and splits without a known axis are flattened into one group of their subtree's tabs.
std::optional<PaneLayout> deserialize_pane_layout(const json::Value& value, int depth, LayoutSeen& seen);

// A root layout: a value without a usable layout gives the empty group.
PaneLayout read_root_layout(const json::Value& value);

// The tab, or nothing when one of its keys breaks the rules.
std::optional<PaneTab> parse_pane_tab(const json::Value& value);

// The n ratios when `value` is an array of n finite, positive numbers adding up to n (within 1e-6);
// otherwise n ratios of 1.0.
std::vector<double> parse_split_ratios(const json::Value& value, std::size_t n);

// The tab values of every object of the subtree, in pre-order, and the first `active_tab` offered by
// an object that has a `tabs` array (a candidate that is not a string counts as none, and no later
// one replaces it). Walks with its own stack, so any depth is safe.
struct SubtreeTabs {
  std::vector<const json::Value*> tabs;
  std::optional<std::string> candidate;
};
SubtreeTabs collect_subtree_tabs(const json::Value& value);

// The layout's JSON value: `kind` first, doubles that are not finite as null.
json::Value serialize_pane_layout(const PaneLayout& layout);

}  // namespace tovel::session
