// The decisions sync leaves to the user, walked on two devices through the commands alone: both
// hold a different Ideas.md before their first sync, the device that syncs second is asked, and
// its answer reaches the other device. After each, both folders are the same byte for byte.
#include "features/sync/running/road.hpp"

namespace tovel::sync::running {
namespace {

constexpr std::string_view kIdeasA = "# Ideas\n\n- from A\n";
constexpr std::string_view kIdeasB = "# Ideas\n\n- from B\n";

// Whether `status` lists a decision on `path` of `kind`.
bool lists_decision(const json::Value& status, std::string_view path, std::string_view kind) {
  for (const auto& d : status.value("decisions", json::Value::array())) {
    if (d.value("path", "") == path && d.value("kind", "") == kind) return true;
  }
  return false;
}

// A turns sync on with its Ideas.md and closes; B recovers the vault and writes its own Ideas.md
// before its first round has heard from the relay. B's rounds run until its status lists the decision:
// whether it came.
bool both_hold_ideas(Road& road, Device& a, Device& b) {
  road.sign_in(a);
  road.enable_new_vault(a, {{"Plan.md", "# Plan\n"}, {"Ideas.md", std::string(kIdeasA)}});
  if (!rounds_until({&a}, [&] { return a.state() == "synced"; })) return false;
  // A is closed meanwhile, so the held exchange below can only be B's (an A merely set offline
  // could still be in a round it began before, and that round's exchange would be the one held).
  if (a.finish() != 0) throw std::runtime_error("device A did not close: " + a.child().standard_error());
  road.sign_in(b);
  // B's first round is held at its first exchange with the relay while B's own Ideas.md is
  // written, so it has taken nothing from the relay yet.
  const auto hold = road.relay().hold("POST", "/sync");
  road.recover_only_vault(b);
  const bool held = road.relay().wait_held(hold) == "held";
  write_file(b.folder() / "Ideas.md", kIdeasB);
  road.relay().release(hold);
  if (!held) return false;
  const bool asked = rounds_until({&b}, [&] { return lists_decision(b.status(), "Ideas.md", "lineage"); });
  a.start();
  (void)a.call("activate_vault", {{"id", a.vault}});
  return asked;
}

TEST(DecisionsWalk, TheAnswerOnOneDeviceReachesTheOther) {
  struct Case {
    std::string command;
    // What both devices' Ideas.md holds once the answer went round.
    std::function<void(const std::string&)> expect;
  };
  const std::vector<Case> cases = {
      {"sync_supersede_page", [](const std::string& ideas) { EXPECT_EQ(ideas, kIdeasB); }},
      {"sync_adopt_page",
       [](const std::string& ideas) { EXPECT_NE(ideas.find("- from B"), std::string::npos) << ideas; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Road road;
    auto a = road.device("device A");
    auto b = road.device("device B");
    ASSERT_TRUE(both_hold_ideas(road, *a, *b))
        << describe(*a) << describe(*b) << "B's Ideas.md: " << testing::slurp(b->folder() / "Ideas.md");
    EXPECT_EQ(testing::slurp(b->folder() / "Ideas.md"), kIdeasB) << "the round wrote nothing over B's file";
    EXPECT_FALSE(lists_decision(a->status(), "Ideas.md", "lineage")) << "only the device syncing second is asked";

    EXPECT_EQ(b->call(c.command, {{"vaultId", b->vault}, {"path", "Ideas.md"}}), json::Value(nullptr));
    EXPECT_TRUE(rounds_until({a.get(), b.get()}, [&] {
      return same_folders(*a, *b) && both_synced(*a, *b) && testing::slurp(a->folder() / "Ideas.md") != kIdeasA;
    })) << describe(*a) << describe(*b) << folder_difference(*a, *b);
    EXPECT_FALSE(lists_decision(b->status(), "Ideas.md", "lineage"));
    c.expect(testing::slurp(a->folder() / "Ideas.md"));
    EXPECT_EQ(read_folder(a->folder()).size(), 3u) << "no copy of Ideas.md was left beside Plan.md and Welcome.md";
    expect_clean_run(*a);
    expect_clean_run(*b);
  }
}

}  // namespace
}  // namespace tovel::sync::running
