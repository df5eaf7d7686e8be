// A vault moved to a new identity while both devices run: A gives it a new permanent identity, B's
// next round stops at the decision that its lineage was replaced, and once B rejoins, B shows that it
// is recovering, the two folders agree again and a note written on B afterwards reaches A. Each
// status read on the way tells the state the device is really in.
#include "features/sync/running/road.hpp"

namespace tovel::sync::running {
namespace {

Folder small_vault() {
  return {{"first.md", "# First\n\nOn A before sync.\n"},
          {"second.md", "# Second\n\nAlso on A.\n"},
          {"pictures/small.png", pseudo_bytes(4'000, 3)}};
}

TEST(SyncLineage, ANewIdentityOnAIsFollowedByBAfterItsRejoin) {
  Road road;
  auto a = road.device("device A");
  auto b = road.device("device B");
  ASSERT_TRUE(bring_up(road, *a, *b, small_vault())) << describe(*a) << describe(*b);
  const Folder before = read_folder(a->folder());

  // A moves the vault; its own rounds carry on under the new identity.
  a->settle_rounds();
  (void)a->call("sync_new_vault_identity", {{"vaultId", a->vault}});
  ASSERT_TRUE(rounds_until({a.get()}, [&] { return a->state() == "synced"; })) << describe(*a);
  EXPECT_FALSE(a->status()["vault_lineage_replaced"].get<bool>());

  // B's next round finds its lineage replaced and asks the person; nothing on disk moved.
  b->settle_rounds();
  ASSERT_TRUE(rounds_until({b.get()}, [&] { return b->state() == "decision"; })) << describe(*b);
  {
    const auto status = b->status();
    EXPECT_TRUE(status["vault_lineage_replaced"].get<bool>()) << status.dump();
    EXPECT_FALSE(status["recovering"].get<bool>()) << status.dump();
  }
  EXPECT_EQ(read_folder(b->folder()), before);
  EXPECT_EQ(read_folder(a->folder()), before);

  // B rejoins, and the round the rejoin asks for is held at B's batch: while it waits on the relay
  // the status says B recovers onto the new identity (read without the hold, a busy machine could
  // end the round before the read).
  b->settle_rounds();
  TestRelay& relay = road.relay();
  const auto hold = relay.hold("POST", "/sync", std::stoull(own_actor(*b), nullptr, 16));
  EXPECT_EQ(b->call("sync_rejoin_vault", {{"vaultId", b->vault}}), json::Value("Rejoined"));
  ASSERT_EQ(relay.wait_held(hold), "held");
  {
    const auto status = b->status();
    EXPECT_TRUE(status["recovering"].get<bool>()) << status.dump();
  }
  relay.release(hold);
  ASSERT_TRUE(rounds_until({b.get(), a.get()}, [&] {
    const auto status = b->status();
    return status.value("state", "") == "synced" && !status["vault_lineage_replaced"].get<bool>() &&
           !status["recovering"].get<bool>() && a->state() == "synced";
  })) << describe(*a) << describe(*b);
  EXPECT_EQ(read_folder(b->folder()), before);

  // A note written on B after the rejoin reaches A.
  const std::string note = "# After the move\n\nWritten on B under the new identity.\n";
  write_file(b->folder() / "after-move.md", note);
  ASSERT_TRUE(rounds_until({b.get(), a.get()}, [&] {
    return read_folder(a->folder()).contains("after-move.md") && same_folders(*a, *b) && both_synced(*a, *b);
  })) << describe(*a) << describe(*b) << folder_difference(*a, *b);
  EXPECT_EQ(testing::slurp(a->folder() / "after-move.md"), note);

  EXPECT_EQ(a->finish(), 0) << a->child().standard_error();
  EXPECT_EQ(b->finish(), 0) << b->child().standard_error();
  // Under the new identity both devices registered the picture they hold, and the higher revision
  // owns its path; the relay answered B's rounds on the old identity that it was gone.
  constexpr std::string_view kTwoClaims = "more than one live identity claims one asset path";
  expect_clean_run(*a, {kTwoClaims});
  expect_clean_run(*b, {kTwoClaims, "relay tombstoned this vault's lineage", "relay request failed op=batch fault=terminal"});
}

}  // namespace
}  // namespace tovel::sync::running
