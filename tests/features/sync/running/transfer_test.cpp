// A vault carried to a third computer in a transfer package: A, synced with B, exports its vault
// with its page history; C signs in to the account, imports the package into a folder of its own,
// and its first round syncs it as the same vault, with the history A had.
#include "features/sync/running/road.hpp"

namespace tovel::sync::running {
namespace {

// A history's rows as both devices show them: when each version was made, and what it holds.
std::vector<std::pair<std::int64_t, std::string>> versions(const json::Value& rows) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& row : rows) out.emplace_back(row.value("minted_at_ms", std::int64_t{0}), row["content"].dump());
  return out;
}

TEST(SyncTransferPackage, ImportedOnAThirdRootSyncsAsTheSameVaultWithItsHistory) {
  Road road;
  auto a = road.device("device A");
  auto b = road.device("device B");
  ASSERT_TRUE(bring_up(road, *a, *b, {{"plan.md", "# Plan\n\nFirst draft.\n"}, {"other.md", "# Other\n"}}))
      << describe(*a) << describe(*b);
  a->save("plan.md", "# Plan\n\nSecond draft, on A.\n");
  ASSERT_TRUE(rounds_until({a.get(), b.get()}, [&] { return same_folders(*a, *b) && both_synced(*a, *b); }));
  b->save("plan.md", "# Plan\n\nThird draft, on B.\n");
  // A's history is read once both history lanes are idle too: what A lists for B's draft can still
  // change while B's version of it is on its way (seen on a busy machine).
  const auto history_idle = [](Device& d) {
    const auto history = d.status()["history"];
    return history["pending_up"] == 0 && history["owed_down"] == 0;
  };
  ASSERT_TRUE(rounds_until({b.get(), a.get()}, [&] {
    return same_folders(*a, *b) && both_synced(*a, *b) && history_idle(*b) && history_idle(*a);
  })) << describe(*a) << describe(*b);
  const auto history_on_a = a->history("plan.md");
  ASSERT_GE(history_on_a.size(), 2u) << history_on_a.dump();

  const auto package = road.dir() / "package";
  (void)a->call("sync_export_vault", {{"vaultId", a->vault}, {"dest", package.string()}, {"includeHistory", true}});
  auto c = road.device("device C");
  road.sign_in(*c);
  const auto imported =
      c->call("sync_import_vault", {{"src", package.string()}, {"dest", c->folder().string()}, {"strip", false}});
  c->vault = imported["vault"].value("id", "");
  ASSERT_FALSE(c->vault.empty()) << imported.dump();
  EXPECT_EQ(imported["history_spec"].value("kind", ""), "current") << imported.dump();

  ASSERT_TRUE(rounds_until({c.get()}, [&] { return c->state() == "synced"; })) << describe(*c);
  // The same vault: no vault of the account is left for C to recover, and C's folder is A's.
  EXPECT_TRUE(c->call("sync_list_remote_vaults")["vaults"].empty());
  EXPECT_EQ(read_folder(c->folder()), read_folder(a->folder()));
  EXPECT_EQ(versions(c->history("plan.md")), versions(history_on_a));

  // A note written on C afterwards reaches A and B.
  c->save("other.md", "# Other\n\nWritten on C after the import.\n");
  ASSERT_TRUE(rounds_until({c.get(), a.get(), b.get()}, [&] {
    return read_folder(c->folder()) == read_folder(a->folder()) && same_folders(*a, *b);
  }));
  EXPECT_EQ(testing::slurp(b->folder() / "other.md"), "# Other\n\nWritten on C after the import.\n");

  for (auto* d : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(d->finish(), 0) << d->child().standard_error();
    expect_clean_run(*d);
  }
}

}  // namespace
}  // namespace tovel::sync::running
