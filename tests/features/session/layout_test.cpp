#include <pthread.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "features/session/layout.hpp"
#include "features/session/layout_json.hpp"
#include "features/settings/modules.hpp"
#include "features/session/support.hpp"

namespace tovel::session {
namespace {

using testing::group;
using testing::group_of;
using testing::numbered_tabs;
using testing::split;
using testing::tab;
using json::Value;

Value read_back(const Value& input) { return serialize_pane_layout(read_root_layout(input)); }

const Value kEmptyGroup = group({}, nullptr);

struct ReadCase {
  const char* name;
  Value input;
  Value expected;
};

TEST(PaneLayoutReader, ReadsWhatItCanAndDropsTheRest) {
  const auto t25 = numbered_tabs("t", 25);
  const std::vector<Value> first20(t25.begin(), t25.begin() + 20);
  std::vector<Value> keep_23rd(t25.begin(), t25.begin() + 19);
  keep_23rd.push_back(t25[22]);

  const ReadCase cases[] = {
      {"not an object", Value(42), kEmptyGroup},
      {"no kind", Value{{"tabs", Value::array({tab("a")})}}, kEmptyGroup},
      {"kind Group", Value{{"kind", "Group"}, {"tabs", Value::array({tab("a")})}, {"active_tab", "a"}}, kEmptyGroup},
      {"group without tabs", Value{{"kind", "group"}}, kEmptyGroup},
      {"group whose tabs all fail", group({Value(1), tab("")}, "x"), kEmptyGroup},
      {"active tab defaults to the first", group({tab("a"), tab("b")}, nullptr), group({tab("a"), tab("b")}, "a")},
      {"active tab naming no tab", group({tab("a"), tab("b")}, "zz"), group({tab("a"), tab("b")}, "a")},
      {"ratios rescaled over the kept children",
       split("row", {0.25, 0.75, 2.0}, {group_of({"a"}), group_of({"b"}), Value("bad")}),
       split("row", {0.5, 1.5}, {group_of({"a"}), group_of({"b"})})},
      {"ratios summing to 1 are reset", split("col", {0.5, 0.5}, {group_of({"a"}), group_of({"b"})}),
       split("col", {1.0, 1.0}, {group_of({"a"}), group_of({"b"})})},
      {"ratios 0.5 and 1.5 are kept", split("col", {0.5, 1.5}, {group_of({"a"}), group_of({"b"})}),
       split("col", {0.5, 1.5}, {group_of({"a"}), group_of({"b"})})},
      {"three ratios for two children", split("row", {1.0, 1.0, 1.0}, {group_of({"a"}), group_of({"b"})}),
       split("row", {1.0, 1.0}, {group_of({"a"}), group_of({"b"})})},
      {"a zero ratio", split("row", {0.0, 2.0}, {group_of({"a"}), group_of({"b"})}),
       split("row", {1.0, 1.0}, {group_of({"a"}), group_of({"b"})})},
      {"a ratio given as a string",
       Value{{"kind", "split"}, {"axis", "row"}, {"ratios", Value::array({"0.5", 1.5})},
             {"children", Value::array({group_of({"a"}), group_of({"b"})})}},
       split("row", {1.0, 1.0}, {group_of({"a"}), group_of({"b"})})},
      {"one valid child replaces the split", split("row", {1.0, 1.0}, {group_of({"a"}), Value(nullptr)}),
       group_of({"a"})},
      {"no valid child", split("row", {1.0, 1.0}, {Value(1), group({}, nullptr)}), kEmptyGroup},
      {"children not an array", Value{{"kind", "split"}, {"axis", "row"}, {"children", "x"}}, kEmptyGroup},
      {"axis column flattens the subtree in pre-order",
       split("column", {1.0, 1.0}, {split("row", {1.0, 1.0}, {group_of({"a", "b"}), group_of({"c"})}), group_of({"d"})}),
       group({tab("a"), tab("b"), tab("c"), tab("d")}, "a")},
      {"missing axis flattens, first active tab offered wins",
       Value{{"kind", "split"},
             {"children", Value::array({group({tab("a"), tab("b")}, "b"), group({tab("c")}, "c")})}},
       group({tab("a"), tab("b"), tab("c")}, "b")},
      {"a split at depth 5 becomes one group",
       split("row", {1.0, 1.0},
             {group_of({"a"}),
              split("col", {1.0, 1.0},
                    {group_of({"b"}),
                     split("row", {1.0, 1.0},
                           {group_of({"c"}),
                            split("col", {1.0, 1.0},
                                  {group_of({"d"}), split("row", {1.0, 1.0}, {group_of({"e"}), group_of({"f"})})})})})}),
       split("row", {1.0, 1.0},
             {group_of({"a"}),
              split("col", {1.0, 1.0},
                    {group_of({"b"}),
                     split("row", {1.0, 1.0},
                           {group_of({"c"}),
                            split("col", {1.0, 1.0}, {group_of({"d"}), group({tab("e"), tab("f")}, "e")})})})})},
      {"25 tabs, the 23rd active", group(t25, "t23"), group(keep_23rd, "t23")},
      {"25 tabs, no active tab", group(t25, nullptr), group(first20, "t1")},
      {"25 tabs, active naming none", group(t25, "t99"), group(first20, "t1")},
      {"a repeated id in one group", group({tab("a"), tab("a", "journal"), tab("b")}, "a"),
       group({tab("a"), tab("b")}, "a")},
      {"a repeated id in another group, and a second journal tab",
       split("row", {1.0, 1.0}, {group({tab("a"), tab("j1", "journal")}, "a"), group({tab("a"), tab("j2", "journal"), tab("b")}, "b")}),
       split("row", {1.0, 1.0}, {group({tab("a"), tab("j1", "journal")}, "a"), group({tab("b")}, "b")})},
      {"a second tasks tab is dropped",
       group({tab("j", "journal"), tab("k", "tasks"), tab("k2", "tasks")}, "j"),
       group({tab("j", "journal"), tab("k", "tasks")}, "j")},
      {"bad tabs dropped, odd values repaired",
       group({tab("v1", "Editor"), Value{{"id", "v2"}, {"view", 1}}, Value{{"id", "n"}, {"note_path", 3}},
              Value{{"id", "s"}, {"scroll", "1"}}, tab("neg", "editor", nullptr, -5), tab("empty", "editor", ""),
              Value{{"id", "bare"}}, tab("int", "tasks", "x.md", 7)},
             "v1"),
       group({tab("neg"), tab("empty"), tab("bare"), tab("int", "tasks", "x.md", 7.0)}, "neg")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.input), c.expected) << c.name;
}

// Runs `body` on a thread with a small stack, so that a walk that recurses per level would overflow.
void on_small_stack(void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->body(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(PaneLayoutReader, FlattensAnyDepthWithoutRecursion) {
  // A chain of splits far deeper than a small stack allows for one frame per level; the tabs sit at
  // the bottom.
  Value root = group({tab("deep"), tab("deeper")}, "deeper");
  for (int i = 0; i < 50000; ++i) {
    Value parent = Value{{"kind", "split"}, {"axis", "row"}, {"children", Value::array()}};
    parent["children"].push_back(std::move(root));
    root = std::move(parent);
  }
  struct Io {
    const Value* in;
    Value out;
  } io{&root, {}};
  on_small_stack([](void* p) {
    auto* io = static_cast<Io*>(p);
    io->out = read_back(*io->in);
  }, &io);
  EXPECT_EQ(io.out, group({tab("deep"), tab("deeper")}, "deeper"));
}

TEST(PaneLayoutReader, NonFiniteNumbersAreWrittenAsNullAndReadAsDefaults) {
  PaneGroup left{{PaneTab{"a", TabView::Editor, std::nullopt, std::numeric_limits<double>::infinity()}}, "a"};
  PaneGroup right{{PaneTab{"b", TabView::Editor, std::string("b.md"), 3.5}}, "b"};
  PaneSplit s{SplitAxis::Col, {std::nan(""), 1.0}, {PaneLayout(left), PaneLayout(right)}};
  const Value written = serialize_pane_layout(PaneLayout(s));
  EXPECT_TRUE(written["ratios"][0].is_null());
  EXPECT_TRUE(written["children"][0]["tabs"][0]["scroll"].is_null());
  EXPECT_EQ(read_back(written),
            split("col", {1.0, 1.0}, {group({tab("a")}, "a"), group({tab("b", "editor", "b.md", 3.5)}, "b")}));
}

// The layout after the session's reduction loop: one step at a time while over 12 panes.
PaneLayout reduce(PaneLayout layout) {
  while (count_layout_panes(layout) > kMaxPanes) {
    auto step = normalize_pane_layout(layout);
    if (!step.reduced) break;
    layout = std::move(step.layout);
  }
  return layout;
}

TEST(PaneLayoutReduction, KeepsAtMostTwelvePanes) {
  std::vector<Value> thirteen;
  std::vector<Value> all_tabs;
  for (int g = 1; g <= 13; ++g) {
    const std::string a = "g" + std::to_string(g) + "a", b = "g" + std::to_string(g) + "b";
    thirteen.push_back(group({tab(a), tab(b)}, b));
    all_tabs.push_back(tab(a));
    all_tabs.push_back(tab(b));
  }
  std::vector<Value> twelve(thirteen.begin() + 1, thirteen.end());
  const std::vector<Value> first20(all_tabs.begin(), all_tabs.begin() + 20);

  const ReadCase cases[] = {
      {"a row split of 13 groups merges into one", split("row", std::vector<double>(13, 1.0), thirteen),
       group(first20, "g1b")},
      {"a group beside a split of 12 groups",
       split("col", {0.5, 1.5}, {thirteen[0], split("row", std::vector<double>(12, 1.0), twelve)}),
       split("col", {0.5, 1.5},
             {thirteen[0], group(std::vector<Value>(all_tabs.begin() + 2, all_tabs.begin() + 22), "g2b")})},
      {"12 panes stay", split("row", std::vector<double>(12, 1.0), twelve),
       split("row", std::vector<double>(12, 1.0), twelve)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_pane_layout(reduce(read_root_layout(c.input))), c.expected) << c.name;
  }
}

TEST(PaneLayoutReduction, OneStepMergesTheDeepestFirstSplitOfGreatestHeight) {
  // Root split: a group, then two inner splits of equal height; only the first of them is merged.
  const Value input = split("row", {1.0, 1.0, 1.0},
                            {group_of({"a"}), split("col", {1.0, 1.0}, {group_of({"b"}), group_of({"c"})}),
                             split("col", {1.0, 1.0}, {group_of({"d"}), group_of({"e"})})});
  const PaneLayout layout = read_root_layout(input);
  EXPECT_EQ(layout_height(layout), 3u);
  EXPECT_EQ(count_layout_panes(layout), 5u);
  auto step = normalize_pane_layout(layout);
  EXPECT_TRUE(step.reduced);
  EXPECT_EQ(serialize_pane_layout(step.layout),
            split("row", {1.0, 1.0, 1.0},
                  {group_of({"a"}), group({tab("b"), tab("c")}, "b"),
                   split("col", {1.0, 1.0}, {group_of({"d"}), group_of({"e"})})}));
  EXPECT_FALSE(normalize_pane_layout(empty_group()).reduced);
}

TEST(PaneLayout, FirstGroupPath) {
  EXPECT_EQ(first_group_path(read_root_layout(group_of({"a"}))), FocusPath{});
  const Value nested = split("row", {1.0, 1.0},
                             {split("col", {1.0, 1.0}, {group_of({"a"}), group_of({"b"})}), group_of({"c"})});
  EXPECT_EQ(first_group_path(read_root_layout(nested)), (FocusPath{0, 0}));
}

TEST(PaneLayout, SwitchedOffModulesLeaveEditorTabs) {
  const Value input = group({tab("e", "editor", "e.md", 4.0), tab("j", "journal", "2026-01-01.md", 9.0),
                             tab("k", "tasks", nullptr, 2.0)},
                            "j");
  struct Case {
    ModulesConfig modules;
    Value expected;
  };
  const Case cases[] = {
      {{.journal = true, .tasks = true, .voice = true}, input},
      {{.journal = false, .tasks = true, .voice = true},
       group({tab("e", "editor", "e.md", 4.0), tab("j"), tab("k", "tasks", nullptr, 2.0)}, "j")},
      {{.journal = true, .tasks = false, .voice = false},
       group({tab("e", "editor", "e.md", 4.0), tab("j", "journal", "2026-01-01.md", 9.0), tab("k")}, "j")},
  };
  for (const auto& c : cases) {
    PaneLayout layout = read_root_layout(input);
    disable_module_tabs(layout, c.modules);
    EXPECT_EQ(serialize_pane_layout(layout), c.expected) << c.modules.journal << c.modules.tasks;
  }
}

}  // namespace
}  // namespace tovel::session
