// Builders for layout values in tests: tabs, groups and splits in the JSON form the front end sends.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/json/strict_json.hpp"

namespace tovel::testing {

using json::Value;

inline Value tab(const std::string& id, const std::string& view = "editor", Value note = nullptr, Value scroll = 0.0) {
  return Value{{"id", id}, {"view", view}, {"note_path", std::move(note)}, {"scroll", std::move(scroll)}};
}

inline Value group(std::vector<Value> tabs, Value active) {
  return Value{{"kind", "group"}, {"tabs", Value(std::move(tabs))}, {"active_tab", std::move(active)}};
}

// A group of editor tabs with these ids, the first one active.
inline Value group_of(std::initializer_list<std::string> ids) {
  std::vector<Value> tabs;
  for (const auto& id : ids) tabs.push_back(tab(id));
  return group(std::move(tabs), Value(*ids.begin()));
}

inline Value split(const std::string& axis, std::vector<double> ratios, std::vector<Value> children) {
  Value r = Value::array();
  for (double x : ratios) r.push_back(x);
  return Value{{"kind", "split"}, {"axis", axis}, {"ratios", std::move(r)}, {"children", Value(std::move(children))}};
}

// Editor tabs "<prefix>1" … "<prefix>n".
inline std::vector<Value> numbered_tabs(const std::string& prefix, int n) {
  std::vector<Value> tabs;
  for (int i = 1; i <= n; ++i) tabs.push_back(tab(prefix + std::to_string(i)));
  return tabs;
}

}  // namespace tovel::testing
