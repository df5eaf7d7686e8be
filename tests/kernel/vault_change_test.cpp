/*
 * Checks when a vault change is sent to the front end and what JSON it carries. A recording sink
 * behind an AppHandle keeps events in order as name and dumped payload, so a call that emits
 * nothing shows as a gap in the expected sequence.
 */
#include "kernel/store/vault_change.hpp"

#include <gtest/gtest.h>

#include "kernel/command/command.hpp"

namespace tovel {
namespace {

struct Recorder final : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload.dump()); }
};

TEST(VaultChange, EmitsUnlessTheScopeListsNothing) {
  auto sink = std::make_shared<Recorder>();
  AppHandle app("test", sink);
  emit_vault_changed(app, "v1", VaultChangeScope::everything());
  emit_vault_changed(app, "v1", VaultChangeScope::paths({}, {}, {}, {}));
  // An outside delete alone must reach the front end.
  emit_vault_changed(app, "v1", VaultChangeScope::paths({}, {}, {"gone.md"}, {}));
  // Input is unsorted and holds duplicates: b, a, b must come out as a, b, and the repeated x.md
  // rename once, after old.md.
  emit_vault_changed(app, "v1", VaultChangeScope::paths({"b.md", "a.md", "b.md"}, {}, {},
                                                        {{"x.md", "y.md"}, {"old.md", "new.md"}, {"x.md", "y.md"}}));
  // Four calls give three events, since the scope with four empty lists stays silent.
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[0].first, "vault://changed");
  EXPECT_EQ(sink->events[0].second, R"({"vault_id":"v1","scope":{"kind":"all"}})");
  EXPECT_EQ(sink->events[1].second,
            R"({"vault_id":"v1","scope":{"kind":"paths","markdown":[],"assets":[],"removed":["gone.md"],"renamed":[]}})");
  EXPECT_EQ(sink->events[2].second,
            R"({"vault_id":"v1","scope":{"kind":"paths","markdown":["a.md","b.md"],"assets":[],"removed":[],)"
            R"("renamed":[{"from":"old.md","to":"new.md"},{"from":"x.md","to":"y.md"}]}})");
}

}  // namespace
}  // namespace tovel
